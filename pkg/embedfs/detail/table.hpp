#pragma once
// The generated table of embedded files (see embed.cmake).

#include <cstddef>
#include <string_view>

namespace embedfs::detail {

struct RawFile {
    std::string_view path;    // e.g. "files/css/output.css"
    std::string_view data;    // the bytes
    std::string_view sha256;  // lower-case hex of the bytes
};

extern const RawFile kFiles[];
extern const std::size_t kFileCount;

}  // namespace embedfs::detail
