/*
 * Holds the parts of the authenticator that do not depend on the user model or transaction type,
 * so the templates in the header can share them. The middleware calls on them to classify database
 * failures and withdraw uncommitted cookies, while set-up and session code use the path,
 * environment, address and clock helpers.
 */
#include "lib/zorvauth/authenticator.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cstdlib>

namespace zorvauth {

const context::Key& AuthenticatedModelKey() {
    static const context::Key key("zorvauth context key ", "authenticated-model");
    return key;
}

namespace detail {

errors::Status validatePaths(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        auto u = boost::urls::parse_uri_reference(p);
        // Entries are compared with the request's path alone, so "/a?x=1" is refused, as is
        // "//host/a", which parses as an authority.
        if (!u || u->has_scheme() || u->has_authority() || u->has_query() || u->has_fragment()) {
            return errors::Fail(errors::Plain(fmt::format("Invalid path: '{}'", p)));
        }
    }
    return {};
}

bool testRun() {
    const char* v = std::getenv(kTestRunVariable);
    return v != nullptr && std::string_view(v) == "1";
}

std::string remoteHost(const http::Request& r) {
    std::string_view a = r.remoteAddr;
    if (a.starts_with('[')) {
        // For "[::1]:443" the bracket closes at index 4, so three characters from index 1 give
        // "::1".
        if (auto end = a.find(']'); end != std::string_view::npos) return std::string(a.substr(1, end - 1));
    }
    if (auto colon = a.rfind(':'); colon != std::string_view::npos && a.find(':') == colon) {
        return std::string(a.substr(0, colon));
    }
    return std::string(a);
}

void dropTokenCookies(http::ResponseWriter& w) {
    std::vector<std::string> kept;
    for (std::string& line : w.Headers().Values("Set-Cookie")) {
        std::string_view v = line;
        bool token =
            v.starts_with(std::string(cookies::kAccess) + "=") || v.starts_with(std::string(cookies::kRefresh) + "=");
        if (!token) kept.push_back(std::move(line));
    }
    // Deleting by name drops every Set-Cookie line, so the unrelated ones are added back in their
    // order.
    w.Headers().Del("Set-Cookie");
    for (std::string& line : kept) w.Headers().Add("Set-Cookie", std::move(line));
}

bool databaseDown(const errors::Error& err) { return err.Has<jwt::Unreachable>() || context::IsDeadlineExceeded(err); }

std::int64_t nowUnix() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace detail

}  // namespace zorvauth
