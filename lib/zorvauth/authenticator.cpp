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

std::int64_t nowUnix() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace detail

}  // namespace zorvauth
