// The incident commands through the real binary: -list-users and -revoke-sessions.

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "cmd/velmora/binary_test.hpp"

namespace {

// Runs the built program with real arguments against a seeded database, then judges it by exit
// status, printed text and the rows left behind. Each test seeds first, and stops if seeding
// failed, since a fatal assertion inside a helper ends only that helper. The seeded users differ
// in their mix of active, revoked and expired sessions, so a wrong filter shows up as a wrong
// number.
class IncidentCli : public velmora::testing::BinaryTest {
  protected:
    exec::Finished velmora(std::vector<std::string> args) {
        args.insert(args.begin(), {"-envfile", (dir / ".env").string()});
        // The qualified name is needed because this overload hides the base class's one.
        return BinaryTest::velmora(std::move(args), env, dir);
    }

    // Sessions per user id: active ones, one revoked and one expired for user 1.
    void seed() {
        auto ctx = context::Background();
        ASSERT_EQ(velmora({"-migrate-status"}).ExitStatus, 0);  // the tables
        ASSERT_TRUE(pool->Exec(ctx,
                               "INSERT INTO users (id, username, created_at, discord_id) VALUES "
                               "(1, 'Alice', 1700000000, '111'), (2, 'bob', 1700000000, '222'), "
                               "(3, 'ali_ce', 1700000000, '333')"));
        std::int64_t now = std::time(nullptr);
        // A `revoked` of 0 means not revoked: NULLIF in the insert below turns it into NULL.
        struct S {
            int user;
            std::int64_t revoked, expires;
        };
        // User 1 gets two active sessions, one revoked and one expired, user 2 one active, user 3
        // none. The listing must therefore show 2, 1 and 0.
        for (const S& s : {S{1, 0, now + 3600}, S{1, 0, now + 3600}, S{1, now - 10, now + 3600}, S{1, 0, now - 10},
                           S{2, 0, now + 3600}}) {
            ASSERT_TRUE(pool->Exec(ctx,
                                   "INSERT INTO user_sessions (id, user_id, created_at, last_seen_at, user_agent, "
                                   "client_addr, revoked_at, expires_at, refresh_jti) VALUES (gen_random_uuid(), $1, "
                                   "$2, $2, 'Firefox on Linux', '127.0.0.1', NULLIF($3, 0), $4, gen_random_uuid())",
                                   {std::int64_t{s.user}, now, s.revoked, s.expires}));
        }
    }

    // Looks at revocation only, so an expired session still counts, unlike in the listing. A
    // failed query gives -1, which no expected count can equal.
    std::int64_t activeSessions(int user) {
        auto r = pool->QueryRow(context::Background(),
                                "SELECT count(*) FROM user_sessions WHERE user_id = $1 AND revoked_at IS NULL",
                                {std::int64_t{user}});
        EXPECT_TRUE(r);
        return r ? *r->Int64(0) : -1;
    }
};

TEST_F(IncidentCli, ListUsersShowsActiveSessionsAndFilters) {
    seed();
    if (HasFatalFailure()) return;
    auto all = velmora({"-list-users"});
    ASSERT_EQ(all.ExitStatus, 0) << all.Stderr;
    // The creation times are matched by shape, not value, because they are printed in local time.
    EXPECT_TRUE(std::regex_search(all.Stdout, std::regex("^USERNAME +DISCORD ID +CREATED +ACTIVE SESSIONS\n"
                                                         "-------- +---------- +------- +---------------\n"
                                                         "ali_ce +333 +\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d +0\n"
                                                         "Alice +111 +[-0-9: ]+ +2\n"
                                                         "bob +222 +[-0-9: ]+ +1\n\n3 users\n$")))
        << all.Stdout;
    // Any case, part of the name or the whole Discord id; LIKE's wildcards are literal.
    for (const auto& [pattern, want] : std::initializer_list<std::pair<const char*, const char*>>{
             {"ALI", "2 users"}, {"i_c", "1 user"}, {"222", "1 user"}, {"%", "0 users"}, {"22", "0 users"}}) {
        auto some = velmora({"-list-users", pattern});
        ASSERT_EQ(some.ExitStatus, 0) << some.Stderr;
        // The newlines on both sides pin the whole footer line, so "1 user" cannot match inside
        // "11 users" or "1 users". No match at all is still a successful run.
        EXPECT_NE(some.Stdout.find(std::string("\n") + want + "\n"), std::string::npos) << pattern << some.Stdout;
    }
}

TEST_F(IncidentCli, RevokeSessionsEndsEveryLoginOfThatUserOnly) {
    seed();
    if (HasFatalFailure()) return;
    auto revoked = velmora({"-revoke-sessions", "ALICE"});
    ASSERT_EQ(revoked.ExitStatus, 0) << revoked.Stderr;
    // Three, not two: the expired session was never revoked, so it is included, while the one
    // already revoked is left out. The name appears as stored, not as typed.
    EXPECT_EQ(revoked.Stdout,
              "[INFO] Revoked 3 sessions of Alice (Discord id 111): their tokens are refused from the next request "
              "on\n");
    EXPECT_EQ(activeSessions(1), 0);
    EXPECT_EQ(activeSessions(2), 1);
    // Repeating the command is harmless: no unrevoked row remains, so it reports 0 and still exits
    // with 0.
    auto again = velmora({"-revoke-sessions", "Alice"});
    EXPECT_EQ(again.ExitStatus, 0);
    EXPECT_NE(again.Stdout.find("Revoked 0 sessions of Alice"), std::string::npos) << again.Stdout;

    auto nobody = velmora({"-revoke-sessions", "mallory"});
    EXPECT_EQ(nobody.ExitStatus, 1);
    EXPECT_EQ(nobody.Stderr, "Error: no user named \"mallory\"\n");
}

}  // namespace
