// OAuth state values and "oauth_uak" cookies as the callback receives them.
// Input: the state, a NUL, the Cookie header.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/oauth/state.hpp"
#include "tests/support/fuzz_input.hpp"

namespace {

const oauth::Config kCfg{"fuzz-private-key"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzzing::Text(data, size);
    std::string_view state = fuzzing::NextPart(in), cookie = fuzzing::NextPart(in);

    http::Request r;
    r.header.Set("Cookie", std::string(cookie));
    auto key = oauth::GetStateCookie(&r);
    oauth::Bytes uak = key ? *key : oauth::Bytes(32, 7);
    if (auto verified = oauth::VerifyState(&kCfg, state, uak)) {
        // Only a state this key signed verifies; it carries its data part.
        if (verified->empty() || state.substr(0, verified->size()) != *verified) std::abort();
    }
    // Any text: a nonce or an error, never a crash; a nonce is the state's middle part.
    if (auto nonce = oauth::ReadStateNonce(state)) {
        if (nonce->ID.size() != 43 || state.find(nonce->ID) == std::string_view::npos) std::abort();
    }
    if (oauth::CodeVerifier(kCfg, state, uak).size() != 43) std::abort();
    return 0;
}
