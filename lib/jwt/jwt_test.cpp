/*
 * Runs the token generator against tokens it issued itself and tokens built by hand, comparing
 * claims and exact error messages. generator() gives the signer under test a fixed host and key;
 * accessClaims() and refreshClaims() give claim sets it accepts, and sign() signs them with the
 * same key, so a case can alter one claim and reach the check behind the signature. decodeClaims()
 * reads a payload without validation, to see what was really written. Generators get nullptr as
 * their second argument, so nothing here needs a database. Several tests read the real clock in
 * whole seconds and have to allow for a second passing in between.
 */
#include "lib/jwt/jwt.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "lib/jwt/detail/jws.hpp"
#include "platform/encoding/encoding.hpp"

namespace json = boost::json;

namespace {

// Shared by generator() and the default key of sign(); the two must agree, or hand-made tokens
// would fail at the signature before their claims are looked at.
constexpr const char* kKey = "test-secret";
constexpr const char* kHost = "site.example";

// Truncated to whole seconds since the epoch, the unit of "iat", "exp", "nbf" and "fresh", so the
// result can be compared with claims directly.
std::int64_t now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The three lifetimes are minutes, while claims count seconds: an access lifetime of 5 shows up
// below as iat + 300. Nothing is checked here, so the tests can also pass zero, negative or empty
// settings.
jwt::GeneratorConfig settings(std::int64_t access, std::int64_t refresh, std::int64_t fresh, std::string host,
                              std::string key) {
    jwt::GeneratorConfig c;
    c.AccessExpireAfter = access;
    c.RefreshExpireAfter = refresh;
    c.FreshExpireAfter = fresh;
    c.TrustedHost = std::move(host);
    c.SecretKey = std::move(key);
    return c;
}

// Makes a new generator on each call, from equal settings. With 5, 1440 and 5 minutes the tests
// expect access tokens to end at iat + 300 and refresh tokens at iat + 86400.
std::shared_ptr<const jwt::TokenGenerator> generator() {
    auto gen = jwt::CreateGenerator(settings(5, 1440, 5, kHost, kKey), nullptr);
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns without a value and
    // doesn't compile in a function that returns one.
    EXPECT_TRUE(gen) << gen.error().Message();
    return *gen;
}

// Takes the text between the first two dots: in "aa.bbb.cc" they are at 2 and 6, so substr(3, 3)
// gives "bbb". The signature isn't looked at, and the token must be well formed, since neither the
// decoding nor the parse is checked.
json::object decodeClaims(const std::string& token) {
    auto first = token.find('.');
    auto second = token.find('.', first + 1);
    auto bytes = encoding::Base64URLDecode(token.substr(first + 1, second - first - 1));
    return json::parse(*bytes).as_object();
}

// The eight claims of a valid access token, good for 300 seconds from the call. "fresh" equals
// "iat", which is how a token that isn't fresh looks. The table of forged tokens relies on the
// subject being 42.
json::object accessClaims() {
    std::int64_t t = now();
    return {{"iss", kHost}, {"scope", "access"}, {"ttl", "exp"}, {"jti", "0f8fad5b-d9cb-469f-a165-70867728950e"},
            {"iat", t},     {"exp", t + 300},    {"fresh", t},   {"sub", 42}};
}

// Derived from the access claims so that the two differ just in "scope" and the absent "fresh";
// "exp" stays at 300 seconds, not the 1440 minutes of an issued refresh token.
json::object refreshClaims() {
    json::object c = accessClaims();
    c.erase("fresh");
    c["scope"] = "refresh";
    return c;
}

// Writes alg into the header as given, but signs with HS256 when alg isn't an HMAC algorithm.
// "RS256" therefore yields a token whose header says RS256 over an HS256 signature made with the
// right key, which lets a test see that the header's algorithm alone gets it refused.
std::string sign(const json::object& claims, std::string_view alg = "HS256", std::string_view key = kKey) {
    json::object header{{"alg", alg}, {"typ", "JWT"}};
    auto text = jwt::detail::Sign(jwt::detail::IsHMACAlgorithm(alg) ? alg : "HS256", key, json::serialize(header),
                                  json::serialize(claims));
    return *text;
}

TEST(TokenGenerator, IssuesTokensWithTheClaimsOfTheFormat) {
    auto gen = generator();
    // The second argument asks for a fresh token; the third chooses "ttl", true giving "exp" and
    // false "session". NewRefresh has only the latter choice.
    auto access = gen->NewAccess(7, true, true);
    ASSERT_TRUE(access);
    auto refresh = gen->NewRefresh(7, false);
    ASSERT_TRUE(refresh);

    json::object a = decodeClaims(access->Token);
    // The exact size catches a claim added by accident, such as a "sid" that nobody asked for.
    EXPECT_EQ(a.size(), 8u);
    EXPECT_EQ(a.at("iss"), kHost);
    EXPECT_EQ(a.at("scope"), "access");
    EXPECT_EQ(a.at("ttl"), "exp");
    EXPECT_EQ(a.at("sub"), 7);
    std::int64_t iat = a.at("iat").as_int64();
    // The clock may tick between issuing and this line, hence the tolerance of 2 seconds. The
    // later comparisons use the token's own iat and can be exact.
    EXPECT_NEAR(double(iat), double(now()), 2);
    EXPECT_EQ(a.at("exp").as_int64(), iat + 300);
    // "fresh" is a time and not a flag: the end of the fresh period, 5 minutes after issue.
    EXPECT_EQ(a.at("fresh").as_int64(), iat + 300);
    EXPECT_EQ(access->EXP, iat + 300);
    std::string jti(a.at("jti").as_string());
    EXPECT_EQ(jti.size(), 36u);
    // In the 8-4-4-4-12 text form of a UUID, index 14 is the first digit of the third group (8 + 1
    // + 4 + 1), which holds the version: 4, a random one.
    EXPECT_EQ(jti[14], '4');
    // Pins lower-case hex digits.
    EXPECT_EQ(jti.find_first_of("ABCDEF"), std::string::npos);

    json::object r = decodeClaims(refresh->Token);
    EXPECT_EQ(r.size(), 7u);
    EXPECT_FALSE(r.contains("fresh"));
    EXPECT_EQ(r.at("scope"), "refresh");
    EXPECT_EQ(r.at("ttl"), "session");
    EXPECT_EQ(r.at("exp").as_int64(), r.at("iat").as_int64() + 1440 * 60);
    EXPECT_EQ(refresh->EXP, r.at("exp").as_int64());

    auto header = encoding::Base64URLDecode(access->Token.substr(0, access->Token.find('.')));
    // Both sides are parsed first, so the order of the header's keys doesn't matter.
    EXPECT_EQ(json::parse(*header), json::parse(R"({"alg":"HS256","typ":"JWT"})"));

    // Not fresh: "fresh" equals "iat".
    json::object stale = decodeClaims(gen->NewAccess(7, false, false)->Token);
    EXPECT_EQ(stale.at("fresh"), stale.at("iat"));
    EXPECT_EQ(stale.at("ttl"), "session");
}

// Subject and "ttl" are the same for each token and many share their second, so only the
// identifier can tell them apart. A repeated one would collapse in the set and leave fewer than
// 100.
TEST(TokenGenerator, IdentifiersDiffer) {
    auto gen = generator();
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i)
        seen.insert(std::string(decodeClaims(gen->NewRefresh(1, true)->Token).at("jti").as_string()));
    EXPECT_EQ(seen.size(), 100u);
}

TEST(TokenGenerator, ValidatesWhatItIssued) {
    auto gen = generator();
    auto access = gen->ValidateAccess(nullptr, gen->NewAccess(9, true, false)->Token);
    // The streamed message is evaluated only if the assertion fails, so error() isn't called on a
    // successful result.
    ASSERT_TRUE(access) << access.error().Message();
    EXPECT_EQ(access->SUB, 9);
    EXPECT_EQ(access->GetSUB(), 9);
    EXPECT_EQ(access->TTL, "session");
    // Asked for as fresh but not remembered: the two choices are independent, so "ttl" is
    // "session" while the fresh period still runs its 300 seconds.
    EXPECT_EQ(access->Fresh, access->IAT + 300);
    EXPECT_EQ(access->GetScope(), "access");
    EXPECT_EQ(access->ISS, kHost);

    auto refresh = gen->ValidateRefresh(nullptr, gen->NewRefresh(9, true)->Token);
    ASSERT_TRUE(refresh) << refresh.error().Message();
    EXPECT_EQ(refresh->TTL, "exp");
    EXPECT_EQ(refresh->GetScope(), "refresh");
    EXPECT_EQ(refresh->GetEXP(), refresh->IAT + 1440 * 60);

    // Without a database revocation is unavailable, and validation does not need it.
    auto revoke = refresh->Revoke(nullptr);
    ASSERT_FALSE(revoke);
    EXPECT_EQ(revoke.error().Message(), "No DB provided, unable to use this function");
    auto check = access->CheckNotRevoked(nullptr);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().Message(), "No DB provided, unable to use this function");
}

// Forged and altered tokens; an empty message means the token is accepted.
TEST(TokenGenerator, RefusesForgedAndAlteredTokens) {
    auto gen = generator();
    // Both helpers take the object by value and return the edited copy, so calls can be nested to
    // put two faults into one token.
    auto without = [](json::object c, std::string_view name) {
        c.erase(name);
        return c;
    };
    auto with = [](json::object c, std::string_view name, json::value v) {
        c[name] = std::move(v);
        return c;
    };
    std::int64_t t = now();
    // The signature is empty but its dot stays, so the token still has three segments and gets as
    // far as the check of the algorithm.
    auto noneToken = [&] {
        std::string h = encoding::Base64URLEncode(R"({"alg":"none","typ":"JWT"})");
        return h + "." + encoding::Base64URLEncode(json::serialize(accessClaims())) + ".";
    }();
    // Header and signature are well formed and come from the right key, but the signature covers
    // subject 42 while the claims say 1.
    auto tampered = [&] {
        std::string tok = sign(accessClaims());
        std::string forged = sign(with(accessClaims(), "sub", 1));
        // The claims of one token under the signature of another.
        return forged.substr(0, forged.rfind('.')) + tok.substr(tok.rfind('.'));
    }();

    // access selects ValidateAccess or ValidateRefresh, so the same kind of token can be offered
    // to the wrong one.
    struct Case {
        const char* name;
        std::string token;
        bool access;
        std::string message;
    };
    // The prefix of a message names the step that refused, so the table also pins where a fault is
    // noticed. An "exp" of the wrong type fails inside the parse, but a missing one passes the
    // parse and fails in checkTokenExpired. A "sub" of 42.9 is cut to 42 and accepted, while 1e300
    // doesn't fit 64 bits and is refused. The claims "[1]" are signed directly, because sign()
    // takes only objects.
    const Case cases[] = {
        {"empty access", "", true, "Access token string not provided"},
        {"empty refresh", "", false, "Refresh token string not provided"},
        {"alg none", noneToken, true, "parseToken: jwt.Parse: Unexpected signing method: none"},
        {"RS256 header", sign(accessClaims(), "RS256"), true,
         "parseToken: jwt.Parse: Unexpected signing method: RS256"},
        {"HS384 same key", sign(accessClaims(), "HS384"), true, ""},
        {"HS512 same key", sign(refreshClaims(), "HS512"), false, ""},
        {"wrong key", sign(accessClaims(), "HS256", "other-secret"), true,
         "parseToken: jwt.Parse: token signature is invalid"},
        {"claims swapped under a signature", tampered, true, "parseToken: jwt.Parse: token signature is invalid"},
        {"two segments", "a.b", true, "parseToken: jwt.Parse: token contains an invalid number of segments"},
        {"claims not an object", *jwt::detail::Sign("HS256", kKey, R"({"alg":"HS256"})", "[1]"), true,
         "parseToken: Failed to parse claims"},
        {"issuer differs in case", sign(with(accessClaims(), "iss", "Site.Example")), true,
         "checkTokenIssuer: Issuer does not matched trusted host"},
        {"issuer missing", sign(without(accessClaims(), "iss")), true,
         "checkTokenIssuer: Missing or invalid 'iss' claim"},
        {"unknown ttl", sign(with(accessClaims(), "ttl", "forever")), true, "getTokenTTL: TTL value is not recognised"},
        {"ttl a number", sign(with(accessClaims(), "ttl", 1)), true, "getTokenTTL: Missing or invalid 'ttl' claim"},
        {"string sub", sign(with(accessClaims(), "sub", "42")), true,
         "getTokenSubject: Missing or invalid 'sub' claim"},
        {"access without fresh", sign(without(accessClaims(), "fresh")), true,
         "getFreshTime: Missing or invalid 'fresh' claim"},
        {"refresh without fresh", sign(refreshClaims()), false, ""},
        {"expired by one second", sign(with(accessClaims(), "exp", t - 1)), true,
         "parseToken: jwt.Parse: token has invalid claims: token is expired"},
        {"exp missing", sign(without(accessClaims(), "exp")), true,
         "checkTokenExpired: Missing or invalid 'exp' claim"},
        {"exp a string", sign(with(accessClaims(), "exp", "1")), true,
         "parseToken: jwt.Parse: token has invalid claims: invalid type for claim 'exp'"},
        {"issued in the future", sign(with(accessClaims(), "iat", t + 60)), true,
         "parseToken: jwt.Parse: token has invalid claims: token used before issued"},
        {"not valid yet", sign(with(accessClaims(), "nbf", t + 60)), true,
         "parseToken: jwt.Parse: token has invalid claims: token is not valid yet"},
        {"access offered as refresh", sign(accessClaims()), false, "Token is not an Refresh token"},
        {"refresh offered as access", sign(refreshClaims()), true, "Token is not an Access token"},
        {"scope missing", sign(without(accessClaims(), "scope")), true,
         "getTokenScope: Missing or invalid 'scope' claim"},
        {"iat missing", sign(without(accessClaims(), "iat")), true, "getIssuedTime: Missing or invalid 'iat' claim"},
        {"jti not a uuid", sign(with(accessClaims(), "jti", "not-a-uuid")), true,
         "getTokenJTI: JTI is not a valid UUID"},
        {"jti missing", sign(without(accessClaims(), "jti")), true, "getTokenJTI: Missing or invalid 'jti' claim"},
        // Several faults: the earliest check decides.
        {"wrong issuer and ttl", sign(with(with(accessClaims(), "iss", "x"), "ttl", "y")), true,
         "checkTokenIssuer: Issuer does not matched trusted host"},
        {"sub out of range", sign(with(accessClaims(), "sub", 1e300)), true,
         "getTokenSubject: Missing or invalid 'sub' claim"},
        {"fractional numbers truncate", sign(with(accessClaims(), "sub", 42.9)), true, ""},
    };
    for (const Case& c : cases) {
        // Stays empty when the token is accepted, which is what an empty expected message compares
        // equal to.
        std::string got;
        if (c.access) {
            auto r = gen->ValidateAccess(nullptr, c.token);
            if (!r)
                got = r.error().Message();
            else
                EXPECT_EQ(r->SUB, 42) << c.name;
        } else {
            auto r = gen->ValidateRefresh(nullptr, c.token);
            if (!r) got = r.error().Message();
        }
        // The case's name goes into the failure text, since all cases share this line.
        EXPECT_EQ(got, c.message) << c.name;
    }
}

// Random edits of a valid token: none may pass, and none may crash the parser.
TEST(TokenGenerator, EditedTokensNeverPass) {
    auto gen = generator();
    // The rule tested is that any text other than this one is refused, even if it differs only in
    // bits that Base64 leaves unused: a 32-byte signature takes 43 characters, 258 bits for 256.
    const std::string good = gen->NewAccess(42, true, true)->Token;
    // The Base64URL characters, then ones that break the encoding or the segment count, or that
    // mean something in JSON.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.=+/ {}\"\\";
    // The seed is fixed, but good carries a new identifier and time in each run, so a failure
    // can't be replayed from the seed alone; the assertion prints the token for that reason.
    std::mt19937 rng(7);
    // Uniform over 0 to n - 1. n must be at least 1, because 0 - 1 wraps round to the largest
    // size_t and would give an index far outside the text.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    int tried = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string t = good;
        // One to three edits on top of each other, so a later one may undo an earlier one.
        for (int edits = 1 + int(pick(3)); edits > 0; --edits) {
            switch (pick(4)) {
                case 0:
                    t[pick(t.size())] = alphabet[pick(alphabet.size())];
                    break;
                case 1:
                    t.erase(pick(t.size()), 1);
                    break;
                case 2:
                    // The + 1 admits the position after the last character, so text can also be
                    // appended.
                    t.insert(pick(t.size() + 1), 1, alphabet[pick(alphabet.size())]);
                    break;
                default:
                    // Cuts to a shorter length, possibly 0.
                    t.resize(pick(t.size()));
                    break;
            }
            // Keeps the next edit's pick(t.size()) from being called with 0.
            if (t.empty()) t = "x";
        }
        // A character may be replaced by itself, or an insertion erased again; the unchanged token
        // is valid and would fail the assertion below.
        if (t == good) continue;
        ++tried;
        ASSERT_FALSE(gen->ValidateAccess(nullptr, t)) << t;
    }
    // Guards against a run that proves little: at most 999 of the 20000 rounds may have been
    // skipped.
    EXPECT_GT(tried, 19000);
}

TEST(TokenGenerator, AcceptsUntilTheSecondOfExpiry) {
    auto gen = generator();
    json::object c = accessClaims();
    // A token is good up to the instant of its expiry, the start of the next second
    // here. Only a check that ran within the current second tells, so a run that
    // straddled a second is repeated.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto second = now();
        c["exp"] = second + 1;
        auto validated = gen->ValidateAccess(nullptr, sign(c));
        // An equal reading after the check shows that it ran within the second read before it,
        // with "exp" still one ahead. Otherwise the result says nothing either way and is dropped.
        if (now() != second) continue;
        EXPECT_TRUE(validated) << validated.error().Message();
        return;
    }
    // Five straddled seconds point to a slow machine and not to a wrong answer, so the test is
    // skipped and doesn't fail.
    GTEST_SKIP() << "no check ran within one second";
}

TEST(CreateGenerator, ChecksSettingsInOrder) {
    struct Case {
        jwt::GeneratorConfig cfg;
        const char* message;
    };
    // Each case is also wrong in every later setting: the first check decides.
    const Case cases[] = {
        {settings(0, 0, 0, "", ""), "accessExpireAfter must be greater than 0"},
        {settings(1, -1, 0, "", ""), "refreshExpireAfter must be greater than 0"},
        {settings(1, 1, 0, "", ""), "freshExpireAfter must be greater than 0"},
        {settings(1, 1, 1, "", ""), "trustedHost cannot be an empty string"},
        {settings(1, 1, 1, "h", ""), "secretKey cannot be an empty string"},
    };
    for (const Case& c : cases) {
        auto gen = jwt::CreateGenerator(c.cfg, nullptr);
        ASSERT_FALSE(gen) << c.message;
        EXPECT_EQ(gen.error().Message(), c.message);
    }
    // The least that is accepted: one minute for each lifetime and one character for each string.
    EXPECT_TRUE(jwt::CreateGenerator(settings(1, 1, 1, "h", "k"), nullptr));
}

}  // namespace

namespace {

// The same SID goes into both tokens and has to come back from each. A token without the claim
// validates with an empty SID, but a claim that is present must be a string holding a UUID.
TEST(TokenGenerator, SessionIdClaimIsOptionalButChecked) {
    auto gen = generator();
    auto sid = gen->NewID();
    ASSERT_TRUE(sid);
    jwt::IssueOptions o;
    o.Subject = 42;
    o.Fresh = true;
    o.RememberMe = true;
    o.SID = *sid;
    auto at = gen->ValidateAccess(nullptr, gen->IssueAccess(o)->Token);
    ASSERT_TRUE(at) << at.error().Message();
    EXPECT_EQ(at->SID, *sid);
    auto rt = gen->ValidateRefresh(nullptr, gen->IssueRefresh(o)->Token);
    ASSERT_TRUE(rt) << rt.error().Message();
    EXPECT_EQ(rt->SID, *sid);
    EXPECT_FALSE(gen->ValidateAccess(nullptr, gen->NewAccess(42, true, true)->Token)->SID) << "tokens from before";

    struct Case {
        json::value sid;
        const char* error;
    };
    // The two faults have different messages: 17 has the wrong type, while "not-a-uuid" is a
    // string that doesn't parse.
    for (const Case& c : {Case{json::value(17), "getTokenSID: Invalid 'sid' claim"},
                          Case{json::value("not-a-uuid"), "getTokenSID: SID is not a valid UUID"}}) {
        json::object claims = accessClaims();
        claims["sid"] = c.sid;
        auto token = *jwt::detail::Sign("HS256", kKey, R"({"alg":"HS256","typ":"JWT"})", json::serialize(claims));
        auto got = gen->ValidateAccess(nullptr, token);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.error);
    }
}

// With subject, session, identifier and time all given, nothing in the token is left to chance or
// to the clock, so issuing twice must give the same text.
TEST(TokenGenerator, ChosenIdentifierAndTimeReissueTheSameToken) {
    auto gen = generator();
    auto from = *gen->NewID();
    // The result depends on the starting identifier, the label and the generator's secret; the
    // comparisons below repeat the call once and then change the label and the secret in turn.
    jwt::UUID derived = gen->DeriveID(from, "refresh");
    EXPECT_EQ(derived, gen->DeriveID(from, "refresh"));
    EXPECT_NE(derived, gen->DeriveID(from, "access"));
    EXPECT_TRUE(jwt::ParseUUID(jwt::ToString(derived))) << "a well-formed identifier";
    auto other = jwt::CreateGenerator(settings(5, 1440, 5, kHost, "another-secret"), nullptr);
    EXPECT_NE((*other)->DeriveID(from, "refresh"), derived) << "the secret decides";

    jwt::IssueOptions o;
    o.Subject = 7;
    o.SID = from;
    o.JTI = derived;
    // Lies in the past because a token issued in the future is refused, and differs from the clock
    // so that the expiry check below can tell which of the two was used.
    o.IAT = now() - 3;
    auto a = gen->IssueRefresh(o), b = gen->IssueRefresh(o);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Token, b->Token);
    EXPECT_EQ(a->JTI, derived);
    // The lifetime counts from the chosen time, so a reissued token doesn't live longer than the
    // first.
    EXPECT_EQ(a->EXP, *o.IAT + 1440 * 60);
}

}  // namespace

// A token accepted once is accepted again quickly, but never by another generator, nor once
// its time is over.
TEST(TokenGenerator, AnAcceptedTokenIsJudgedAgainAtEveryUse) {
    auto gen = generator();
    auto issued = gen->NewAccess(9, false, false);
    ASSERT_TRUE(issued);
    // The first round meets the token for the first time; the later ones must give the same claims
    // for a token already accepted.
    for (int i = 0; i < 3; ++i) {
        auto again = gen->ParseAccess(issued->Token);
        ASSERT_TRUE(again) << again.error().Message();
        EXPECT_EQ(again->SUB, 9);
        EXPECT_EQ(again->JTI, issued->JTI);
        // A result points back to the generator that accepted it, so no other generator's result
        // can be mistaken for this one's.
        EXPECT_EQ(again->gen, gen.get());
    }

    // Another secret, or another trusted host, refuses what the first accepted.
    for (auto [host, key] : {std::pair{kHost, "another-secret"}, std::pair{"other.example", kKey}}) {
        // Each round changes one setting and keeps the other: first the secret with the same host,
        // then the host with the same secret. Either alone must be enough for a refusal.
        auto other = jwt::CreateGenerator(settings(5, 1440, 5, host, key), nullptr);
        ASSERT_TRUE(other);
        EXPECT_FALSE((*other)->ParseAccess(issued->Token)) << host << " " << key;
    }

    // Accepted while it holds, refused from the second after its expiry on.
    json::object c = accessClaims();
    // Short enough to wait for. The loop below ends once the clock has passed this second, so with
    // an "exp" of 100 the second check runs at 101 or later.
    c["exp"] = now() + 1;
    const std::string shortLived = sign(c);
    auto first = gen->ParseAccess(shortLived);
    if (!first) GTEST_SKIP() << "the second went by before the first check";
    while (now() <= c["exp"].as_int64()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The very text accepted above: an earlier acceptance must not outlive the token.
    auto late = gen->ParseAccess(shortLived);
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().Message().find("expired"), std::string::npos) << late.error().Message();

    // A token that is not valid yet stays refused until it is.
    c = accessClaims();
    c["nbf"] = now() + 3600;
    EXPECT_FALSE(gen->ParseAccess(sign(c)));
}
