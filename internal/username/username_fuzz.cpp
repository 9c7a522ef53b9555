// Usernames as the registration form and the live check send them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/username/username.hpp"
#include "tests/support/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw = fuzzing::Text(data, size);
    // Any bytes have a key, the same each time: uniqueness is decided by it.
    if (username::Key(raw) != username::Key(raw)) std::abort();
    if (auto name = username::Normalize(raw)) {
        // What is stored is accepted again unchanged, so a stored name always passes the check it passed.
        auto again = username::Normalize(*name);
        if (!again || *again != *name) std::abort();
        if (name->empty() || name->size() > username::kMaxLength * 4) std::abort();
    }
    return 0;
}
