/*
 * Parses Discord's token and user answers and fetches the signed-in user with a bearer token. Both
 * parsers go through parseObject, then read members leniently and refuse only what the caller
 * can't do without. GetUser sends the request, may sleep and repeat it once after a 429, and
 * passes a 200 body to ParseUser. Its failures are wrapped with "s.User", and each attempt is
 * counted in the metrics.
 */
#include "internal/discord/session.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "internal/discord/detail/wait.hpp"
#include "lib/metrics/metrics.hpp"
#include "platform/fiber/fiber.hpp"

namespace discord {

namespace json = boost::json;

namespace {

// A longer Retry-After is not waited out; GetUser then reports the 429 at once.
constexpr std::chrono::seconds kMaxUserRetryAfter{30};

// Missing, null and non-string members all give an empty string, so callers can't tell these
// apart. ParseUser relies on this for its required members.
std::string stringMember(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return {};
    return std::string(it->value().as_string());
}

errors::Result<json::object> parseObject(std::string_view body) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec) return errors::Fail(errors::New(ec.message()));
    if (!v.is_object()) return errors::Fail(errors::New("expected a JSON object"));
    return std::move(v.as_object());
}

// Retry-After as Discord sends it (seconds, fractions allowed).
std::optional<std::chrono::nanoseconds> retryAfter(const http::Header& h) {
    std::string s = h.Get("Retry-After");
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a positive, finite number: "0.2" gives 200 ms, while "", "0", "-1",
    // "5s" and an HTTP date give nullopt.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || v <= 0) {
        return std::nullopt;
    }
    // Keeps the conversion below in range: 1e9 seconds are 1e18 nanoseconds, under the int64 limit
    // of about 9.2e18. A larger double would make the cast undefined.
    if (v > 1e9) v = 1e9;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(v * 1e9));
}

}  // namespace

errors::Result<Token> ParseToken(std::string_view body) {
    auto o = parseObject(body);
    if (!o) return errors::Fail(o.error());
    Token t;
    t.AccessToken = stringMember(*o, "access_token");
    t.TokenType = stringMember(*o, "token_type");
    t.RefreshToken = stringMember(*o, "refresh_token");
    t.Scope = stringMember(*o, "scope");
    if (auto it = o->find("expires_in"); it != o->end()) {
        // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tried. Null
        // counts as missing; 1.5, "soon" and integers beyond INT64_MAX are refused.
        const json::value& v = it->value();
        if (v.is_int64()) {
            t.ExpiresIn = v.as_int64();
        } else if (v.is_uint64() && v.as_uint64() <= std::uint64_t(INT64_MAX)) {
            t.ExpiresIn = std::int64_t(v.as_uint64());
        } else if (!v.is_null()) {
            return errors::Fail(errors::New("expires_in is not an integer"));
        }
    }
    return t;
}

errors::Result<User> ParseUser(std::string_view body) {
    auto o = parseObject(body);
    if (!o) return errors::Fail(o.error());
    User u;
    u.ID = stringMember(*o, "id");
    u.Username = stringMember(*o, "username");
    if (u.ID.empty()) return errors::Fail(errors::New("user object has no id"));
    if (u.Username.empty()) return errors::Fail(errors::New("user object has no username"));
    u.GlobalName = stringMember(*o, "global_name");
    u.Discriminator = stringMember(*o, "discriminator");
    u.Avatar = stringMember(*o, "avatar");
    u.Email = stringMember(*o, "email");
    if (auto it = o->find("verified"); it != o->end() && it->value().is_bool()) u.Verified = it->value().as_bool();
    return u;
}

OAuthSession::OAuthSession(std::string apiURL, std::string authorization, std::chrono::steady_clock::duration timeout)
    : apiURL_(std::move(apiURL)),
      authorization_(std::move(authorization)),
      client_(http::ClientOptions{timeout, true, 10}) {}

errors::Result<User> OAuthSession::GetUser(const context::Context& ctx) const {
    http::ClientRequest req;
    req.method = "GET";
    req.url = apiURL_ + "/api/v9/users/@me";
    req.header.Set("Authorization", authorization_);
    req.header.Set("Accept", "application/json");
    req.ctx = ctx;

    auto resp = client_.Do(req);
    // Status 0 records an attempt that got no answer.
    metrics::DiscordCall("/users/@me", resp ? resp->status : 0);
    if (resp && resp->status == 429) {
        auto wait = retryAfter(resp->header);
        // A wait past the deadline would only end in a failed retry: the 429 is the answer.
        if (wait && *wait <= kMaxUserRetryAfter && !detail::Outlasts(ctx, *wait)) {
            (void)fiber::Sleep(ctx, *wait);
            metrics::DiscordRateLimitWait(*wait);
            resp = client_.Do(req);
            metrics::DiscordCall("/users/@me", resp ? resp->status : 0);
        }
    }
    // First and repeated attempts both end here, so a second 429 falls into the status check and
    // isn't waited out.
    if (!resp) return errors::Fail(errors::Wrap(resp.error(), "s.User"));
    if (resp->status != 200) {
        return errors::Fail(errors::Wrap(
            errors::New(fmt::format("discord API returned status {}: {}", resp->status, resp->body)), "s.User"));
    }
    auto user = ParseUser(resp->body);
    if (!user) return errors::Fail(errors::Wrap(user.error(), "s.User"));
    return user;
}

}  // namespace discord
