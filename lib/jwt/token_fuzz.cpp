// Token texts through the validation the authenticator runs on every cookie.
// The first byte picks the form of the rest: a raw token text, or a header and
// claims (separated by a NUL) that get a valid signature first, so that the
// claim checks behind the signature are reached too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/jwt/detail/jws.hpp"
#include "lib/jwt/jwt.hpp"
#include "tests/support/fuzz_input.hpp"

namespace {

constexpr std::string_view kKey = "fuzz-secret";

const jwt::TokenGenerator& generator() {
    static auto gen = [] {
        jwt::GeneratorConfig c;
        c.AccessExpireAfter = 5;
        c.RefreshExpireAfter = 1440;
        c.FreshExpireAfter = 5;
        c.TrustedHost = "site.example";
        c.SecretKey = std::string(kKey);
        auto g = jwt::CreateGenerator(c, nullptr);
        if (!g) std::abort();
        return *g;
    }();
    return *gen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view in = fuzzing::Text(data + 1, size - 1);
    std::string token(in);
    if (data[0] & 1) {
        std::string_view header = fuzzing::NextPart(in);
        auto signed_ = jwt::detail::Sign("HS256", kKey, header, in);
        if (!signed_) std::abort();
        token = *signed_;
    }
    const jwt::TokenGenerator& gen = generator();
    if (auto a = gen.ValidateAccess(nullptr, token)) {
        if (a->ISS != "site.example" || a->gen != &gen) std::abort();
    }
    if (auto r = gen.ValidateRefresh(nullptr, token)) {
        if (r->ISS != "site.example" || r->gen != &gen) std::abort();
    }
    return 0;
}
