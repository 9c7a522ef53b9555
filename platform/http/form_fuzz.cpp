// Query strings, urlencoded bodies and Cookie headers as a request carries them.
// Input: the query, a NUL, the body, a NUL, the Cookie header.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/form.hpp"
#include "platform/http/http.hpp"
#include "tests/support/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzzing::Text(data, size);
    std::string_view query = fuzzing::NextPart(in), body = fuzzing::NextPart(in), cookie = fuzzing::NextPart(in);

    // What ParseQuery keeps encodes to a query that parses to the same values.
    http::Values values = http::ParseQuery(query);
    if (http::ParseQuery(http::EncodeQuery(values)) != values) std::abort();

    http::Request r;
    r.method = "POST";
    r.url.path = "/";
    r.url.rawQuery = std::string(query);
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    r.header.Set("Cookie", std::string(cookie));
    r.body = std::string(body);
    (void)r.FormValue("a");
    (void)r.PostFormValue("a");
    for (const http::Cookie& c : r.Cookies()) {
        auto again = r.GetCookie(c.name);
        if (!again || again->name != c.name) std::abort();
    }
    return 0;
}
