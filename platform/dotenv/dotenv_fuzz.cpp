// Any text as a .env file: parsed or refused, never a crash; names are never empty.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/dotenv/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto entries = dotenv::Parse(std::string(reinterpret_cast<const char*>(data), size));
    if (entries) {
        for (const auto& [name, value] : *entries) {
            if (name.empty()) std::abort();
        }
    }
    return 0;
}
