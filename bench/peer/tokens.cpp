// Signs tokens the way the site's sign-in does, each pair in a login session of its own,
// for the benchmark's logged-in and refresh requests.
//
//   bench_tokens SECRET ISSUER USER-ID COUNT SESSIONS-CSV
// prints one "access=...; refresh=..." cookie header, then COUNT lines of "refresh=..."
// alone, each in its own session (a refresh rotates its session's token, so each is used
// once); SESSIONS-CSV gets the sessions' rows for the user_sessions table, in its column order
// (id, user_id, created_at, last_seen_at, user_agent, client_addr, revoked_at, expires_at,
// refresh_jti, previous_jti, rotated_at).

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/jwt/jwt.hpp"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s SECRET ISSUER USER-ID COUNT SESSIONS-CSV\n", argv[0]);
        return 2;
    }
    jwt::GeneratorConfig gc;
    gc.AccessExpireAfter = 600;  // outlives the run
    gc.RefreshExpireAfter = 1440;
    gc.FreshExpireAfter = 5;
    gc.TrustedHost = argv[2];
    gc.SecretKey = argv[1];
    gc.DBType = jwt::DatabaseType{"postgres", "15"};
    auto gen = jwt::CreateGenerator(std::move(gc), {});
    if (!gen) {
        std::fprintf(stderr, "%s\n", gen.error().Message().c_str());
        return 1;
    }
    std::FILE* csv = std::fopen(argv[5], "w");
    if (!csv) {
        std::perror(argv[5]);
        return 1;
    }
    const std::int64_t user = std::atoll(argv[3]);
    const long count = std::atol(argv[4]);
    const std::int64_t now = std::time(nullptr);
    // One signed-in browser: a session, its access and refresh tokens.
    auto login = [&](bool withAccess) -> std::string {
        auto sid = (*gen)->NewID();
        if (!sid) return "";
        jwt::IssueOptions opts;
        opts.Subject = user;
        opts.SID = *sid;
        auto refresh = (*gen)->IssueRefresh(opts);
        if (!refresh) return "";
        std::fprintf(csv, "%s,%lld,%lld,%lld,bench,127.0.0.1,,%lld,%s,,\n", jwt::ToString(*sid).c_str(),
                     static_cast<long long>(user), static_cast<long long>(now), static_cast<long long>(now),
                     static_cast<long long>(refresh->EXP), jwt::ToString(refresh->JTI).c_str());
        if (!withAccess) return "refresh=" + refresh->Token;
        auto access = (*gen)->IssueAccess(opts);
        if (!access) return "";
        return "access=" + access->Token + "; refresh=" + refresh->Token;
    };
    for (long i = 0; i <= count; ++i) {
        auto line = login(i == 0);
        if (line.empty()) return 1;
        std::printf("%s\n", line.c_str());
    }
    return std::fclose(csv) == 0 ? 0 : 1;
}
