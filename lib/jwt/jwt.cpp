/*
 * Issues HMAC-signed access and refresh tokens, validates them, and stores or looks up their
 * revocation in a transaction the caller owns. CreateGenerator checks the settings, prepares the
 * table and hands out a generator that is const from then on. Validation goes from text to claims
 * to a typed token: parseToken checks signature and times, then validate checks the claims in a
 * fixed order. The Later methods hand their query to the transaction and return a callable that
 * yields the outcome; it is good for one call, since the default QueryLater moves its rows out. A
 * per-thread cache spares repeated access tokens the parsing, but not the revocation lookup.
 */
#include "lib/jwt/jwt.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cmath>
#include <limits>

#include "lib/jwt/detail/jws.hpp"
#include "platform/encoding/encoding.hpp"

namespace jwt {

namespace json = boost::json;

namespace {

// Signed exactly as written, so its algorithm must stay the one issue passes to Sign. Changing a
// byte here also changes the text of tokens reissued with the same claims.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
// Reported when the generator has no transaction getter; whether config.DB was given plays no part
// in it.
constexpr std::string_view kNoDB = "No DB provided, unable to use this function";

// Keeps the fraction of a second, so time claims are compared more finely than they are issued: an
// "exp" of 1000 is already over at 1000.5.
double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Dropping the fraction keeps a new token usable at once: issued at 1000.9 it carries "iat" 1000,
// which is not ahead of the clock parseToken compares it with.
std::int64_t nowUnix() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

errors::Result<UUID> newUUID() {
    UUID id{};
    // RAND_bytes reports success only as 1. Going on after any other result could hand out an
    // identifier that is not random, and revocation tells tokens apart by it.
    if (RAND_bytes(id.data, sizeof id.data) != 1) return errors::Fail(errors::New("random source unavailable"));
    // Keeps the low four bits and sets the high four to 4, so 0xab becomes 0x4b. With the two
    // variant bits set next, 122 of the 128 bits stay random.
    id.data[6] = (id.data[6] & 0x0f) | 0x40;  // version 4
    id.data[8] = (id.data[8] & 0x3f) | 0x80;  // RFC 4122 variant
    return id;
}

}  // namespace

// Takes one step over each of the four hyphens and two over each digit pair, which fills exactly
// 16 bytes. Version and variant bits are not looked at, so any UUID in this form is accepted.
std::optional<UUID> ParseUUID(std::string_view s) {
    // The fixed length keeps s[i + 1] and id.data[k] in range: the groups hold an even number of
    // digits, so the last pair starts at 34 and ends at 35.
    if (s.size() != 36) return std::nullopt;
    UUID id{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = encoding::HexValue(s[i]), lo = encoding::HexValue(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "4b" gives 4 << 4 | 11, which is 0x4b.
        id.data[k++] = std::uint8_t(hi << 4 | lo);
        i += 2;
    }
    return id;
}

std::string ToString(const UUID& id) { return boost::uuids::to_string(id); }

namespace {

// JSON numbers as the claims carry them: any number, as a double.
std::optional<double> number(const json::object& claims, std::string_view name) {
    auto it = claims.find(name);
    // An absent claim and one of another type look the same to the caller; parseToken therefore
    // checks the types of the time claims separately.
    if (it == claims.end() || !it->value().is_number()) return std::nullopt;
    // A double holds whole numbers exactly up to 2^53 in magnitude, and wholeNumber builds on this
    // value.
    return it->value().to_number<double>();
}

// Truncated to whole units; values outside the 64-bit range count as invalid.
std::optional<std::int64_t> wholeNumber(const json::object& claims, std::string_view name) {
    auto v = number(claims, name);
    // The bounds are 2^63 and -2^63. The upper one is excluded because the largest 64-bit integer
    // is 2^63 - 1, the lower one is itself a valid value. Casting a double from outside this
    // range, or a NaN, would be undefined behaviour.
    if (!v || !std::isfinite(*v) || *v >= 9223372036854775808.0 || *v < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

// Null when the claim is absent or not a string. The pointer leads into `claims`, so it must not
// outlive that object or a change to it.
const json::string* text(const json::object& claims, std::string_view name) {
    auto it = claims.find(name);
    return it == claims.end() ? nullptr : it->value().if_string();
}

// For error messages: a string appears without quotes, any other value as JSON, and an absent one
// as "<nil>".
std::string printed(const json::value* v) {
    if (v == nullptr) return "<nil>";
    if (const json::string* s = v->if_string()) return std::string(*s);
    return json::serialize(*v);
}

// `isJSON` separates two failures that both return nothing: it stays false when the part cannot be
// decoded or parsed, and is true for valid JSON that is not an object, such as [1].
std::optional<json::object> decodeObject(std::string_view part, bool& isJSON) {
    isJSON = false;
    auto bytes = encoding::Base64URLDecode(part);
    if (!bytes) return std::nullopt;
    // With an error code, malformed text comes back as a result instead of an exception.
    boost::system::error_code ec;
    json::value v = json::parse(*bytes, ec);
    if (ec) return std::nullopt;
    isJSON = true;
    if (!v.is_object()) return std::nullopt;
    return std::move(v.as_object());
}

// The span of time in which a token's time claims hold (both ends included).
struct ValidSpan {
    // Infinite ends mean that a claim which is absent sets no limit on its side.
    double from = -std::numeric_limits<double>::infinity();
    double until = std::numeric_limits<double>::infinity();
    bool Holds(double now) const { return now >= from && now <= until; }
};

// Splits, decodes, verifies the signature and applies the standard time checks.
errors::Result<json::object> parseToken(std::string_view token, std::string_view key) {
    // Every failure carries the "parseToken" label; parseFail adds "jwt.Parse" beneath it for
    // faults of the token's form, signature or times.
    auto fail = [](errors::Error e) { return errors::Fail(errors::Wrap(std::move(e), "parseToken")); };
    auto parseFail = [&](std::string message) {
        return fail(errors::Wrap(errors::New(std::move(message)), "jwt.Parse"));
    };

    std::size_t first = token.find('.');
    // Without a first dot the search must not go on: npos + 1 wraps to 0 and would start again at
    // the beginning.
    std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    // Exactly two dots are accepted, so both "a.b" and "a.b.c.d" are refused here.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return parseFail("token contains an invalid number of segments");
    }
    std::string_view headerPart = token.substr(0, first);
    // For "aa.bb.cc" the dots are at 2 and 5, so the claims start at 3 and are 5 - 2 - 1 = 2 long.
    // All three parts are views into the caller's text.
    std::string_view claimsPart = token.substr(first + 1, second - first - 1);
    std::string_view signature = token.substr(second + 1);

    bool isJSON = false;
    auto header = decodeObject(headerPart, isJSON);
    if (!header) return parseFail("token is malformed: could not decode header");
    auto claims = decodeObject(claimsPart, isJSON);
    if (!claims) {
        // The second decodeObject call has overwritten the flag, so it now speaks of the claims
        // and no longer of the header.
        if (isJSON) return fail(errors::New("Failed to parse claims"));
        return parseFail("token is malformed: could not decode claims");
    }

    auto alg = header->find("alg");
    const json::string* algName = alg == header->end() ? nullptr : alg->value().if_string();
    // The algorithm name comes from the token itself, so it is held to the HMAC family before it
    // may choose how the key is used. A missing or non-string "alg" is refused here too.
    if (algName == nullptr || !detail::IsHMACAlgorithm(*algName)) {
        return parseFail(
            fmt::format("Unexpected signing method: {}", printed(alg == header->end() ? nullptr : &alg->value())));
    }
    // The MAC covers the text as received, up to the second dot. Serialising the decoded JSON
    // again could give other bytes and break a valid signature.
    if (!detail::Verify(*algName, key, token.substr(0, second), signature)) {
        return parseFail("token signature is invalid");
    }

    double now = nowSeconds();
    // Needed before the comparisons below: number() gives nothing for a claim of the wrong type,
    // so an "exp" written as a string would otherwise pass as absent and skip its check.
    for (std::string_view name : {"exp", "iat", "nbf"}) {
        auto it = claims->find(name);
        if (it != claims->end() && !it->value().is_number()) {
            return parseFail(fmt::format("token has invalid claims: invalid type for claim '{}'", name));
        }
    }
    // Absent claims pass at this stage. validate insists on "exp" and "iat" afterwards, while
    // "nbf" stays optional.
    if (auto exp = number(*claims, "exp"); exp && now > *exp)
        return parseFail("token has invalid claims: token is expired");
    if (auto iat = number(*claims, "iat"); iat && now < *iat) {
        return parseFail("token has invalid claims: token used before issued");
    }
    if (auto nbf = number(*claims, "nbf"); nbf && now < *nbf) {
        return parseFail("token has invalid claims: token is not valid yet");
    }
    return std::move(*claims);
}

errors::Error wrapped(std::string message, std::string label) {
    return errors::Wrap(errors::New(std::move(message)), std::move(label));
}

// The claims both kinds share, checked in the order that decides which fault is reported.
template <class T>
errors::Result<T> validate(const TokenGenerator& gen, std::string_view key, std::string_view trustedHost,
                           std::string_view tokenString, bool access, ValidSpan* span = nullptr) {
    if (tokenString.empty()) {
        return errors::Fail(
            errors::New(access ? "Access token string not provided" : "Refresh token string not provided"));
    }
    auto claims = parseToken(tokenString, key);
    if (!claims) return errors::Fail(claims.error());

    // Filled claim by claim and returned only when every check has passed. T and `access` must
    // agree: the flag picks the scope and messages, the type decides whether "fresh" is required.
    T tok;
    auto exp = wholeNumber(*claims, "exp");
    if (!exp) return errors::Fail(wrapped("Missing or invalid 'exp' claim", "checkTokenExpired"));
    // Stricter than parseToken for a fractional "exp": 1000.7 still holds there at 1000.5, but is
    // cut to 1000 and refused here.
    if (nowSeconds() > double(*exp)) return errors::Fail(wrapped("Token has expired", "checkTokenExpired"));
    tok.EXP = *exp;

    const json::string* iss = text(*claims, "iss");
    if (iss == nullptr) return errors::Fail(wrapped("Missing or invalid 'iss' claim", "checkTokenIssuer"));
    // An exact comparison: another letter case or a trailing slash makes a different issuer.
    if (*iss != trustedHost) return errors::Fail(wrapped("Issuer does not matched trusted host", "checkTokenIssuer"));
    tok.ISS = std::string(*iss);

    const json::string* ttl = text(*claims, "ttl");
    if (ttl == nullptr) return errors::Fail(wrapped("Missing or invalid 'ttl' claim", "getTokenTTL"));
    // The two values issue writes: "exp" with RememberMe, "session" without.
    if (*ttl != "exp" && *ttl != "session") return errors::Fail(wrapped("TTL value is not recognised", "getTokenTTL"));
    tok.TTL = std::string(*ttl);

    const json::string* scope = text(*claims, "scope");
    if (scope == nullptr) return errors::Fail(wrapped("Missing or invalid 'scope' claim", "getTokenScope"));
    // Both kinds are signed with the same key, so this claim is what stops a refresh token from
    // serving as an access token, and the reverse.
    if (*scope != (access ? "access" : "refresh")) {
        return errors::Fail(errors::New(access ? "Token is not an Access token" : "Token is not an Refresh token"));
    }
    tok.Scope = access ? "access" : "refresh";

    auto iat = wholeNumber(*claims, "iat");
    if (!iat) return errors::Fail(wrapped("Missing or invalid 'iat' claim", "getIssuedTime"));
    tok.IAT = *iat;

    auto sub = wholeNumber(*claims, "sub");
    if (!sub) return errors::Fail(wrapped("Missing or invalid 'sub' claim", "getTokenSubject"));
    tok.SUB = *sub;

    // Compiled only for a type with a Fresh member, so a refresh token is not refused for lacking
    // the claim.
    if constexpr (requires { tok.Fresh; }) {
        auto fresh = wholeNumber(*claims, "fresh");
        if (!fresh) return errors::Fail(wrapped("Missing or invalid 'fresh' claim", "getFreshTime"));
        tok.Fresh = *fresh;
    }

    const json::string* jti = text(*claims, "jti");
    if (jti == nullptr) return errors::Fail(wrapped("Missing or invalid 'jti' claim", "getTokenJTI"));
    auto id = ParseUUID(*jti);
    if (!id) return errors::Fail(wrapped("JTI is not a valid UUID", "getTokenJTI"));
    tok.JTI = *id;

    // Optional: tokens from before login sessions were recorded carry none.
    if (auto it = claims->find("sid"); it != claims->end()) {
        const json::string* sid = it->value().if_string();
        // A "sid" that is present but not a string is an error; it is not treated like an absent
        // one.
        if (sid == nullptr) return errors::Fail(wrapped("Invalid 'sid' claim", "getTokenSID"));
        auto parsed = ParseUUID(*sid);
        if (!parsed) return errors::Fail(wrapped("SID is not a valid UUID", "getTokenSID"));
        tok.SID = *parsed;
    }
    // Lets the token's own Revoke and CheckNotRevoked reach the generator. It is a plain pointer,
    // so the generator must outlive the token.
    tok.gen = &gen;
    // The minimum matters because truncation goes towards zero: 1000.7 becomes 1000, but -1.5
    // becomes -1, which is later. "exp" is known to be a number by now. With "iat" 900 and "nbf"
    // 950 the span starts at 950.
    if (span != nullptr) {
        // The checks of parseToken and the one of the whole "exp" above, as one span.
        span->until = std::min(*number(*claims, "exp"), double(tok.EXP));
        if (auto iat = number(*claims, "iat")) span->from = *iat;
        if (auto nbf = number(*claims, "nbf")) span->from = std::max(span->from, *nbf);
    }
    return tok;
}

// The access tokens this thread validated last. A browser sends the same access token with
// every request until it expires, and checking its signature and claims again would give
// the same answer but for the time, which is checked again at every use. Only tokens that
// passed are kept, with the generator that passed them: the whole text must match.
class RecentAccessTokens {
  public:
    // The result points into the ring and is good only until Add overwrites that slot, so
    // ParseAccess copies it at once.
    const AccessToken* Find(std::uint64_t gen, std::string_view text, double now) const {
        for (const Entry& e : entries_) {
            // The serial keeps a token passed by one generator from counting for another with a
            // different key or host. An entry outside its span is skipped and stays until its slot
            // is reused.
            if (e.gen == gen && sameText(e.text, text) && e.span.Holds(now)) return &e.token;
        }
        return nullptr;
    }
    void Add(std::uint64_t gen, std::string_view text, const AccessToken& token, ValidSpan span) {
        Entry& e = entries_[next_];
        // Slots are reused in order of arrival, however often an entry was found: the ninth token
        // added replaces the first.
        next_ = (next_ + 1) % entries_.size();
        e.gen = gen;
        e.text.assign(text);
        e.token = token;
        e.span = span;
    }

  private:
    // In constant time for texts of one length: how far a guess matches a kept token's text
    // must not show in the time it takes to be refused.
    static bool sameText(const std::string& kept, std::string_view text) {
        // The length test comes first because CRYPTO_memcmp reads the same number of bytes from
        // both sides.
        return kept.size() == text.size() && CRYPTO_memcmp(kept.data(), text.data(), text.size()) == 0;
    }
    struct Entry {
        std::uint64_t gen = 0;  // 0: empty (serials start at 1)
        std::string text;
        AccessToken token;
        ValidSpan span;
    };
    std::array<Entry, 8> entries_;
    std::size_t next_ = 0;
};

// One cache for each thread needs no lock; the price is that a token seen by one thread is checked
// in full again on the next.
RecentAccessTokens& recentAccessTokens() {
    thread_local RecentAccessTokens recent;
    return recent;
}

}  // namespace

// Reached through the token's own methods when `gen` is null, as in a token that was
// default-constructed.
errors::Error detail::notValidated() { return errors::New("token was not made by a generator"); }

errors::Result<std::shared_ptr<const TokenGenerator>> CreateGenerator(GeneratorConfig config, BeginTX txGetter) {
    if (config.AccessExpireAfter <= 0) return errors::Fail(errors::New("accessExpireAfter must be greater than 0"));
    if (config.RefreshExpireAfter <= 0) return errors::Fail(errors::New("refreshExpireAfter must be greater than 0"));
    if (config.FreshExpireAfter <= 0) return errors::Fail(errors::New("freshExpireAfter must be greater than 0"));
    if (config.TrustedHost.empty()) return errors::Fail(errors::New("trustedHost cannot be an empty string"));
    // DeriveID has no way to report an error and relies on the key being non-empty.
    if (config.SecretKey.empty()) return errors::Fail(errors::New("secretKey cannot be an empty string"));

    // Shared by all generators and counted atomically, so concurrent calls get different serials.
    // The first is 1, which leaves 0 to mark empty cache entries.
    static std::atomic<std::uint64_t> serials{0};
    // The constructor is private and open to this friend function, but not to std::make_shared.
    std::shared_ptr<TokenGenerator> gen(new TokenGenerator());
    gen->serial_ = ++serials;
    if (config.DB) {
        gen->tableManager_.emplace(config.DB, config.DBType, config.TableConfig);
        if (config.TableConfig.AutoCreate) {
            // Each set-up step has its own 30 seconds, so a slow creation takes nothing from the
            // cleanup that follows. A failure in either means no generator is returned.
            context::ScopedCancel deadline(context::WithTimeout(context::Background(), std::chrono::seconds(30)));
            auto st = gen->tableManager_->CreateTable(deadline.ctx());
            if (!st) return errors::Fail(errors::Wrap(st.error(), "failed to create blacklist table"));
        }
        if (config.TableConfig.EnableAutoCleanup) {
            context::ScopedCancel deadline(context::WithTimeout(context::Background(), std::chrono::seconds(30)));
            auto st = gen->tableManager_->SetupAutoCleanup(deadline.ctx());
            if (!st) return errors::Fail(errors::Wrap(st.error(), "failed to setup automatic cleanup"));
        }
    }
    gen->accessExpireAfter_ = config.AccessExpireAfter;
    gen->refreshExpireAfter_ = config.RefreshExpireAfter;
    gen->freshExpireAfter_ = config.FreshExpireAfter;
    gen->trustedHost_ = std::move(config.TrustedHost);
    gen->secretKey_ = std::move(config.SecretKey);
    gen->beginTx_ = std::move(txGetter);
    // Moved only now because the table manager and the set-up conditions above read it. The
    // queries below must therefore take the table name from the member, not from `config`.
    gen->tableConfig_ = std::move(config.TableConfig);
    gen->revokeQuery_ = RevokeQuery(gen->tableConfig_.TableName);
    gen->checkQuery_ = CheckQuery(gen->tableConfig_.TableName);
    return gen;
}

// Shorthand for IssueAccess with a random identifier, the current time and no session.
errors::Result<Issued> TokenGenerator::NewAccess(std::int64_t subjectID, bool fresh, bool rememberMe) const {
    IssueOptions o;
    o.Subject = subjectID;
    o.Fresh = fresh;
    o.RememberMe = rememberMe;
    return IssueAccess(o);
}

errors::Result<Issued> TokenGenerator::NewRefresh(std::int64_t subjectID, bool rememberMe) const {
    IssueOptions o;
    o.Subject = subjectID;
    o.RememberMe = rememberMe;
    return IssueRefresh(o);
}

namespace {

// The one path for both kinds. With JTI and IAT given, nothing here depends on the clock or on
// chance, so equal options under the same generator give the same text again.
errors::Result<Issued> issue(const IssueOptions& o, std::string_view scope, std::int64_t lifetimeMinutes,
                             std::optional<std::int64_t> freshMinutes, std::string_view trustedHost,
                             std::string_view secret) {
    std::int64_t iat = o.IAT ? *o.IAT : nowUnix();
    // Lifetimes are in minutes: issued at 1000 with 15 minutes, a token expires at 1000 + 15 * 60
    // = 1900.
    std::int64_t exp = iat + lifetimeMinutes * 60;
    UUID jti{};
    if (o.JTI) {
        jti = *o.JTI;
    } else {
        auto made = newUUID();
        if (!made) return errors::Fail(errors::Wrap(made.error(), "uuid.NewRandom"));
        jti = *made;
    }
    // Boost.JSON serialises members in the order they were added, so that order is part of the
    // signed text; rearranging these lines would change a reissued token.
    json::object claims;
    claims["iss"] = trustedHost;
    claims["scope"] = scope;
    claims["ttl"] = o.RememberMe ? "exp" : "session";
    claims["jti"] = ToString(jti);
    claims["iat"] = iat;
    claims["exp"] = exp;
    // The claim is a point in time, not a flag. With "iat" 1000 and 10 minutes a fresh token
    // carries 1600; one that is not fresh carries 1000, a span of no length.
    if (freshMinutes) claims["fresh"] = o.Fresh ? iat + *freshMinutes * 60 : iat;
    claims["sub"] = o.Subject;
    // Left out when unset, since validate refuses a "sid" that is not a string, null included.
    if (o.SID) claims["sid"] = ToString(*o.SID);
    auto signed_ = detail::Sign("HS256", secret, kHeader, json::serialize(claims));
    if (!signed_) return errors::Fail(errors::Wrap(signed_.error(), "token.SignedString"));
    return Issued{std::move(*signed_), exp, jti};
}

}  // namespace

errors::Result<Issued> TokenGenerator::IssueAccess(const IssueOptions& opts) const {
    return issue(opts, "access", accessExpireAfter_, freshExpireAfter_, trustedHost_, secretKey_);
}

errors::Result<Issued> TokenGenerator::IssueRefresh(const IssueOptions& opts) const {
    // Passing no fresh minutes leaves the "fresh" claim out, so opts.Fresh has no effect here.
    return issue(opts, "refresh", refreshExpireAfter_, std::nullopt, trustedHost_, secretKey_);
}

errors::Result<UUID> TokenGenerator::NewID() const { return newUUID(); }

// Takes the first 16 of the MAC's 32 bytes. Nothing is stored: the same id can be worked out again
// from the same id, purpose and key.
UUID TokenGenerator::DeriveID(const UUID& from, std::string_view purpose) const {
    std::string input(purpose);
    // Marks the end of the purpose before the raw id bytes. A change to this layout changes every
    // derived id.
    input.push_back('\0');
    input.append(reinterpret_cast<const char*>(from.data), sizeof from.data);
    auto mac = detail::HMAC("HS256", secretKey_, input);
    UUID id{};
    // HMAC-SHA-256 under a non-empty key does not fail; the fallback only keeps the id well-formed.
    if (mac && mac->size() >= sizeof id.data) std::copy_n(mac->data(), sizeof id.data, id.data);
    // The same version and variant bits as in newUUID, so a derived id has the form of a random
    // one.
    id.data[6] = (id.data[6] & 0x0f) | 0x40;
    id.data[8] = (id.data[8] & 0x3f) | 0x80;
    return id;
}

namespace {

// A parsed token with the revocation check that travels with the transaction's next statement.
template <class T>
errors::Result<Checked<T>> withRevocationCheck(const TokenGenerator& gen, DBTransaction* tx, errors::Result<T> tok) {
    // A token that fails its own checks puts no query on the transaction.
    if (!tok) return errors::Fail(tok.error());
    // Must come before the move in the next statement, because the check takes the identifier from
    // the token.
    auto check = gen.CheckNotRevokedLater(tx, *tok);
    return Checked<T>{std::move(*tok), std::move(check)};
}

// The token once its revocation check has run.
template <class T>
errors::Result<T> checkedNow(errors::Result<Checked<T>> checked) {
    if (!checked) return errors::Fail(checked.error());
    // A failed lookup and a revoked token both end here as an error, so the token is returned only
    // after a clear answer.
    if (auto st = checked->NotRevoked(); !st) return errors::Fail(st.error());
    return std::move(checked->Token);
}

}  // namespace

errors::Result<AccessToken> TokenGenerator::ValidateAccess(DBTransaction* tx, std::string_view tokenString) const {
    // Reads the outcome straight away, so the lookup shares its round trip with no later
    // statement.
    return checkedNow(ValidateAccessLater(tx, tokenString));
}

errors::Result<AccessToken> TokenGenerator::ParseAccess(std::string_view tokenString) const {
    RecentAccessTokens& recent = recentAccessTokens();
    // A hit skips signature and claims but says nothing about revocation; ValidateAccess asks for
    // that separately on each call.
    if (const AccessToken* seen = recent.Find(serial_, tokenString, nowSeconds())) return *seen;
    ValidSpan span;
    auto tok = validate<AccessToken>(*this, secretKey_, trustedHost_, tokenString, true, &span);
    // Refused texts are not kept, so they are checked in full each time and cannot push valid
    // entries out.
    if (tok) recent.Add(serial_, tokenString, *tok, span);
    return tok;
}

errors::Result<RefreshToken> TokenGenerator::ParseRefresh(std::string_view tokenString) const {
    // Refresh tokens bypass the cache, so no span is asked for.
    return validate<RefreshToken>(*this, secretKey_, trustedHost_, tokenString, false);
}

errors::Result<RefreshToken> TokenGenerator::ValidateRefresh(DBTransaction* tx, std::string_view tokenString) const {
    return checkedNow(ValidateRefreshLater(tx, tokenString));
}

errors::Status TokenGenerator::Revoke(DBTransaction* tx, const Token& token) const {
    // The getter serves only as the sign that revocation is in use. The statement itself runs in
    // the caller's `tx` and becomes lasting with the caller's commit.
    if (!beginTx_) return errors::Fail(errors::New(std::string(kNoDB)));
    if (tx == nullptr) return errors::Fail(errors::Wrap(errors::New("no transaction given"), "tx.ExecContext"));
    // The arguments must follow the order of the placeholders in the revoke query. Only an error
    // counts as failure; the number of affected rows is not looked at.
    auto res = tx->Exec(revokeQuery_, {boost::uuids::to_string(token.GetJTI()), token.GetEXP(), token.GetSUB()});
    if (!res) return errors::Fail(errors::Wrap(res.error(), "tx.ExecContext"));
    return {};
}

std::function<errors::Status()> TokenGenerator::RevokeLater(DBTransaction* tx, const Token& token) const {
    // Even faults known at once are delivered through the callable, so the caller has a single
    // place to look for the outcome.
    if (!beginTx_) return [] { return errors::Status(errors::Fail(errors::New(std::string(kNoDB)))); };
    if (tx == nullptr) {
        return [] {
            return errors::Status(errors::Fail(errors::Wrap(errors::New("no transaction given"), "tx.ExecContext")));
        };
    }
    // The values are read from the token now, so the callable holds no reference to it.
    auto rows = tx->QueryLater(revokeQuery_, {boost::uuids::to_string(token.GetJTI()), token.GetEXP(), token.GetSUB()});
    return [rows = std::move(rows)]() -> errors::Status {
        auto res = rows();
        if (!res) return errors::Fail(errors::Wrap(res.error(), "tx.ExecContext"));
        return {};
    };
}

// Whether the revocation check's rows are empty.
static errors::Result<bool> noRowFound(errors::Result<std::unique_ptr<Rows>> rows) {
    if (!rows) return errors::Fail(errors::Wrap(rows.error(), "tx.QueryContext"));
    // One step is enough, because a single row already means the token is revoked.
    bool found = (*rows)->Next();
    // Next also returns false on failure. Without this test a broken read would look like an empty
    // result and let a revoked token pass.
    if (auto err = (*rows)->Err()) {
        (*rows)->Close();
        return errors::Fail(errors::Wrap(*err, "rows iteration"));
    }
    (*rows)->Close();
    return !found;
}

errors::Result<bool> TokenGenerator::CheckNotRevoked(DBTransaction* tx, const Token& token) const {
    // Without a getter this fails, whereas CheckNotRevokedLater reports success in the same
    // situation.
    if (!beginTx_) return errors::Fail(errors::New(std::string(kNoDB)));
    if (tx == nullptr) return errors::Fail(errors::Wrap(errors::New("no transaction given"), "tx.QueryContext"));
    return noRowFound(tx->Query(checkQuery_, {boost::uuids::to_string(token.GetJTI())}));
}

std::function<errors::Status()> TokenGenerator::CheckNotRevokedLater(DBTransaction* tx, const Token& token) const {
    if (!beginTx_) return [] { return errors::Status{}; };  // without a table every signed token stands
    if (tx == nullptr) {
        return [] {
            return errors::Fail(errors::Wrap(errors::Wrap(errors::New("no transaction given"), "tx.QueryContext"),
                                             "token.CheckNotRevoked"));
        };
    }
    auto rows = tx->QueryLater(checkQuery_, {boost::uuids::to_string(token.GetJTI())});
    return [rows = std::move(rows)]() -> errors::Status {
        auto notRevoked = noRowFound(rows());
        // Keeps a lookup that failed, labelled "token.CheckNotRevoked", apart from one that found
        // a row. Both refuse the token.
        if (!notRevoked) return errors::Fail(errors::Wrap(notRevoked.error(), "token.CheckNotRevoked"));
        if (!*notRevoked) return errors::Fail(errors::New("Token has been revoked"));
        return {};
    };
}

errors::Result<Checked<AccessToken>> TokenGenerator::ValidateAccessLater(DBTransaction* tx,
                                                                         std::string_view tokenString) const {
    return withRevocationCheck(*this, tx, ParseAccess(tokenString));
}

errors::Result<Checked<RefreshToken>> TokenGenerator::ValidateRefreshLater(DBTransaction* tx,
                                                                           std::string_view tokenString) const {
    return withRevocationCheck(*this, tx, ParseRefresh(tokenString));
}

}  // namespace jwt
