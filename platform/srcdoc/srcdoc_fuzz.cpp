// Any text as a source file for the settings documentation reader.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/srcdoc/srcdoc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto fields = srcdoc::ParseSource(std::string(reinterpret_cast<const char*>(data), size));
    if (fields) {
        for (const auto& f : *fields) {
            if (f.Name.empty() || f.Line < 1) std::abort();
        }
    }
    return 0;
}
