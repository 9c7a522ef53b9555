// Signs tokens the way the site does, for the benchmark's logged-in requests.
//
//   bench_tokens SECRET ISSUER USER-ID COUNT
// prints one "access=...; refresh=..." cookie header, then COUNT lines of
// "refresh=..." alone, each with its own identifier (a refresh revokes the one it used).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/jwt/jwt.hpp"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SECRET ISSUER USER-ID COUNT\n", argv[0]);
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
    std::int64_t user = std::atoll(argv[3]);
    long count = std::atol(argv[4]);
    auto access = (*gen)->NewAccess(user, false, false);
    auto refresh = (*gen)->NewRefresh(user, false);
    if (!access || !refresh) return 1;
    std::printf("access=%s; refresh=%s\n", access->Token.c_str(), refresh->Token.c_str());
    for (long i = 0; i < count; ++i) {
        auto r = (*gen)->NewRefresh(user, false);
        if (!r) return 1;
        std::printf("refresh=%s\n", r->Token.c_str());
    }
    return 0;
}
