#pragma once
// Reading a fuzz input that carries several texts, separated by NUL bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzzing {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Cuts the text up to the next NUL (or the end) off the front of `in`.
inline std::string_view NextPart(std::string_view& in) {
    auto nul = in.find('\0');
    std::string_view part = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
    return part;
}

}  // namespace fuzzing
