// The page-of-origin round: a Referer recorded into "pagefrom", then a
// "pagefrom" cookie read back; what comes back is always a path of this site.
// Input: the Referer, a NUL, the Cookie header.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/cookies/cookies.hpp"
#include "platform/http/recorder.hpp"
#include "tests/support/fuzz_input.hpp"

namespace {

bool local(std::string_view p) {
    return !p.empty() && p[0] == '/' && p.substr(0, 2) != "//" && p.substr(0, 2) != "/\\";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzzing::Text(data, size);
    std::string_view referer = fuzzing::NextPart(in), cookie = fuzzing::NextPart(in);

    http::Request r = http::NewRequest("GET", "/login");
    r.header.Set("Referer", std::string(referer));
    http::ResponseRecorder set;
    cookies::SetPageFrom(set, r, "site.example:3000");

    http::Request back = http::NewRequest("GET", "/auth/callback");
    back.header.Set("Cookie", std::string(cookie));
    http::ResponseRecorder got;
    if (!local(cookies::CheckPageFrom(got, back))) std::abort();
    (void)cookies::GetTokenCookies(back);
    return 0;
}
