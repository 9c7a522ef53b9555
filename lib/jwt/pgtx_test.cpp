// The revocation table and the row operations against a real PostgreSQL.
#include "lib/jwt/pgtx.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lib/jwt/jwt.hpp"
#include "platform/pg/testing.hpp"

namespace {

// An unset variable and an empty one both give "".
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::shared_ptr<pg::Pool> openPool() {
    auto pool = pg::testing::ScratchPool();
    EXPECT_TRUE(pool) << pool.error().Message();
    return *pool;
}

// A table name no other test uses.
std::string uniqueTable() {
    static std::atomic<int> n = 0;
    return fmt::format("jwt_test_{}_{}", getpid(), n++);
}

// Gives each test its own pool and a fresh table name. Only the name is chosen here; the table
// itself appears when a test creates a generator that is set to create it.
class Revocation : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(env("DB_HOST").empty()) << "run through scripts/test, which provides DB_*";
        pool = openPool();
        table = uniqueTable();
    }
    void TearDown() override {
        // TearDown runs even when the assertion in SetUp has stopped it before the pool was
        // opened.
        if (!pool) return;
        auto ctx = context::Background();
        // IF EXISTS is needed because some tests create no table or no function.
        EXPECT_TRUE(pool->Exec(ctx, fmt::format("DROP TABLE IF EXISTS {}", table)));
        EXPECT_TRUE(pool->Exec(ctx, fmt::format("DROP FUNCTION IF EXISTS cleanup_{}()", table)));
        (void)pool->Close();  // only refuses further work: nothing to report
    }

    // The kind only selects the statement texts; the handle still leads to the PostgreSQL pool.
    // Set-up statements use that handle, while revoking and checking run in transactions from
    // PGBeginTX.
    jwt::GeneratorConfig settings(std::string kind = "postgres") const {
        jwt::GeneratorConfig c;
        c.AccessExpireAfter = 5;
        c.RefreshExpireAfter = 60;
        c.FreshExpireAfter = 5;
        c.TrustedHost = "localhost";
        c.SecretKey = "secret";
        c.DB = jwt::PGDB(pool);
        c.DBType = {std::move(kind), "15"};
        c.TableConfig = jwt::DefaultTableConfig();
        c.TableConfig.TableName = table;
        return c;
    }

    std::int64_t count(const std::string& sql) const {
        auto row = pool->QueryRow(context::Background(), sql);
        EXPECT_TRUE(row) << row.error().Message();
        return *row->Int64(0);
    }
    // Packs two counts into one number: tens for the table and its two named indexes, units for
    // the cleanup function. A full set-up gives 3 * 10 + 1 = 31, and a table without the function
    // gives 30. The index behind the primary key has another name and is not counted.
    std::int64_t objects() const {
        return count(fmt::format(
            "SELECT (SELECT count(*) FROM pg_class WHERE relname IN ('{0}', 'idx_{0}_exp', 'idx_{0}_sub')) * 10 + "
            "(SELECT count(*) FROM pg_proc WHERE proname = 'cleanup_{0}')",
            table));
    }

    std::shared_ptr<pg::Pool> pool;
    std::string table;
};

TEST_F(Revocation, CreatesTableIndexesAndCleanupOnce) {
    ASSERT_TRUE(jwt::CreateGenerator(settings(), jwt::PGBeginTX(pool)));
    EXPECT_EQ(objects(), 31);  // table, two indexes, one function

    // A second start sends no creation text (a dropped index stays dropped)
    // and replaces the cleanup function.
    auto ctx = context::Background();
    // The dropped index serves as a marker: it would come back if the second start sent the
    // creation text again.
    ASSERT_TRUE(pool->Exec(ctx, fmt::format("DROP INDEX idx_{}_sub", table)));
    ASSERT_TRUE(pool->Exec(ctx, fmt::format("DROP FUNCTION cleanup_{}()", table)));
    ASSERT_TRUE(jwt::CreateGenerator(settings(), jwt::PGBeginTX(pool)));
    // The table and the remaining index give 20, and the function created anew gives 1.
    EXPECT_EQ(objects(), 21);

    // The function removes expired rows only.
    ASSERT_TRUE(
        pool->Exec(ctx, fmt::format("INSERT INTO {} (jti, exp, sub) VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e', "
                                    "1, 1), ('1f8fad5b-d9cb-469f-a165-70867728950e', 4000000000, 1)",
                                    table)));
    // Of the two rows just inserted, exp 1 lies one second after the start of 1970 and 4000000000
    // falls in 2096, so only the first has expired.
    ASSERT_TRUE(pool->Exec(ctx, fmt::format("SELECT cleanup_{}()", table)));
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {} WHERE exp = 4000000000", table)), 1);
    // Together with the count above, this shows that the one remaining row is the unexpired one.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {}", table)), 1);
}

// Instances started together on an empty database each set the table up; none may fail for it.
TEST_F(Revocation, SetUpFromSeveralInstancesAtOnce) {
    auto ctx = context::Background();
    for (int round = 0; round < 10; ++round) {
        // Dropping both objects at the start of each round makes all six threads meet a missing
        // table again; the indexes go with the table.
        ASSERT_TRUE(
            pool->Exec(ctx, fmt::format("DROP TABLE IF EXISTS {0}; DROP FUNCTION IF EXISTS cleanup_{0}()", table)));
        // One slot per thread: each writes only its own element and the slots are read after the
        // joins, so no lock is needed.
        std::vector<std::string> errs(6);
        std::vector<std::thread> ts;
        for (std::size_t i = 0; i < errs.size(); ++i) {
            ts.emplace_back([&, i] {
                auto gen = jwt::CreateGenerator(settings(), jwt::PGBeginTX(pool));
                if (!gen) errs[i] = gen.error().Message();
            });
        }
        for (auto& t : ts) t.join();
        for (const auto& e : errs) ASSERT_EQ(e, "") << "round " << round;
        // Losing the race must not leave anything out either: the table, both indexes and the
        // function are there after each round.
        EXPECT_EQ(objects(), 31);
    }
}

TEST_F(Revocation, CleanupUsesTheExpiryIndex) {
    ASSERT_TRUE(jwt::CreateGenerator(settings(), jwt::PGBeginTX(pool)));
    auto ctx = context::Background();
    // Even values of i get exp 1 and odd ones a far future time, so 100 of the 200 rows have
    // expired.
    ASSERT_TRUE(pool->Exec(ctx, fmt::format("INSERT INTO {} (jti, exp, sub) SELECT gen_random_uuid(), "
                                            "CASE WHEN i % 2 = 0 THEN 1 ELSE 4000000000 END, 1 "
                                            "FROM generate_series(1, 200) AS i",
                                            table)));
    ASSERT_TRUE(pool->Exec(ctx, fmt::format("ANALYZE {}", table)));
    // Within one transaction the index's scan count of that transaction shows whether the
    // clean-up's comparison could use the index (a bigint against a numeric cannot).
    auto tx = pool->Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().Message();
    // On so small a table the planner could well prefer a sequential scan. With that discouraged
    // it takes the index if the comparison allows it, and otherwise still scans the table and
    // leaves the index count at 0. SET LOCAL ends with the transaction, so the pooled connection
    // keeps its normal setting.
    ASSERT_TRUE(tx->Exec("SET LOCAL enable_seqscan = off"));
    ASSERT_TRUE(tx->Exec(fmt::format("SELECT cleanup_{}()", table)));
    // This counter covers the current transaction only, so it has to be read before the commit.
    auto scans = tx->QueryRow(fmt::format("SELECT pg_stat_get_xact_numscans('idx_{}_exp'::regclass)", table));
    ASSERT_TRUE(scans) << scans.error().Message();
    EXPECT_GE(*scans->Int64(0), 1);
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {}", table)), 100);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {} WHERE exp = 1", table)), 0);

    // The running service's pass does the same.
    ASSERT_TRUE(pool->Exec(ctx, fmt::format("INSERT INTO {} (jti, exp, sub) VALUES (gen_random_uuid(), 1, 1)", table)));
    // Built directly rather than through a generator, so that Cleanup can be called at a chosen
    // moment and its effect counted.
    jwt::TableManager manager(jwt::PGDB(pool), {"postgres", "15"}, settings().TableConfig);
    ASSERT_TRUE(manager.Cleanup(ctx));
    // The insert made 101 rows; removing the expired one leaves the 100 from before.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {}", table)), 100);

    // More than a batch: the pass goes on until none are left.
    ASSERT_TRUE(pool->Exec(ctx, fmt::format("INSERT INTO {} (jti, exp, sub) SELECT gen_random_uuid(), 1, 1 "
                                            "FROM generate_series(1, {})",
                                            table, 2 * jwt::kCleanupBatch + 5)));
    ASSERT_TRUE(manager.Cleanup(ctx));
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {}", table)), 100);
}

// Runs set-up with different kinds and switches, and compares both the error text and the objects
// left in the database.
TEST_F(Revocation, SetUpFollowsTheTableSettings) {
    struct Case {
        const char* kind;
        bool autoCreate, cleanup;
        const char* message;  // "" for success
        std::int64_t objects;
    };
    // With creation on, an unknown kind already fails at the existence check; with creation off it
    // gets as far as cleanup and fails there. sqlite has no cleanup statements, so that case
    // succeeds and leaves nothing. The function alone gives 1, since PostgreSQL accepts a plpgsql
    // body that names a table not yet there.
    const Case cases[] = {
        {"oracle", true, true,
         "failed to create blacklist table: failed to check if table exists: unsupported database type: oracle", 0},
        {"oracle", false, true, "failed to setup automatic cleanup: unsupported database type: oracle", 0},
        {"sqlite", false, true, "", 0},
        {"postgres", false, false, "", 0},
        {"postgres", false, true, "", 1},
        {"postgres", true, false, "", 30},
    };
    for (const Case& c : cases) {
        auto s = settings(c.kind);
        s.TableConfig.AutoCreate = c.autoCreate;
        s.TableConfig.EnableAutoCleanup = c.cleanup;
        auto gen = jwt::CreateGenerator(s, jwt::PGBeginTX(pool));
        EXPECT_EQ(gen ? "" : gen.error().Message(), c.message) << c.kind;
        EXPECT_EQ(objects(), c.objects) << c.kind << c.autoCreate << c.cleanup;
        // Called by hand to drop what this case created, so that the next one counts from zero. It
        // also closes the pool, hence the new one; the last of these is used by the fixture's own
        // TearDown.
        TearDown();
        pool = openPool();
    }
}

TEST_F(Revocation, FailedSetUpStatementsAreReported) {
    // A table name the server refuses: the creation itself fails.
    auto s = settings();
    // The existence check passes the name as an argument and simply finds no such table. The
    // creation text contains the name itself, where the space is a syntax error.
    s.TableConfig.TableName = "bad name";
    auto gen = jwt::CreateGenerator(s, jwt::PGBeginTX(pool));
    ASSERT_FALSE(gen);
    // rfind with position 0 tests for a prefix; the rest of the message is the server's wording
    // and is left open.
    EXPECT_EQ(gen.error().Message().rfind("failed to create blacklist table: failed to create table bad name: ", 0), 0u)
        << gen.error().Message();
}

TEST_F(Revocation, RevokeAndCheckRunInTheCallersTransaction) {
    auto begin = jwt::PGBeginTX(pool);
    auto gen = jwt::CreateGenerator(settings(), begin);
    ASSERT_TRUE(gen) << gen.error().Message();
    const jwt::TokenGenerator& g = **gen;
    std::string access = g.NewAccess(5, true, false)->Token;
    std::string refresh = g.NewRefresh(5, false)->Token;
    auto ctx = context::Background();

    // Revoked, then rolled back: the token stands.
    {
        auto tx = begin(ctx);
        ASSERT_TRUE(tx);
        auto at = g.ValidateAccess(tx->get(), access);
        ASSERT_TRUE(at) << at.error().Message();
        ASSERT_TRUE(at->Revoke(tx->get()));
        // The revocation is visible inside its own transaction before any commit.
        EXPECT_EQ(g.ValidateAccess(tx->get(), access).error().Message(), "Token has been revoked");
        ASSERT_TRUE((*tx)->Rollback());
    }
    {
        auto tx = begin(ctx);
        // Validation succeeds again in a new transaction, which shows that the rollback took the
        // revocation with it.
        auto at = g.ValidateAccess(tx->get(), access);
        ASSERT_TRUE(at) << at.error().Message();
        ASSERT_TRUE(at->Revoke(tx->get()));
        auto rt = g.ValidateRefresh(tx->get(), refresh);
        ASSERT_TRUE(rt);
        ASSERT_TRUE(rt->Revoke(tx->get()));
        ASSERT_TRUE((*tx)->Commit());
    }
    // One row for the access token and one for the refresh token, both with subject 5. The insert
    // does not name created_at, so a value there comes from the column's default.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {} WHERE sub = 5 AND exp > 0 AND created_at IS NOT NULL", table)),
              2);
    {
        auto tx = begin(ctx);
        EXPECT_EQ(g.ValidateAccess(tx->get(), access).error().Message(), "Token has been revoked");
        EXPECT_EQ(g.ValidateRefresh(tx->get(), refresh).error().Message(), "Token has been revoked");
        // Other tokens are unaffected.
        EXPECT_TRUE(g.ValidateAccess(tx->get(), g.NewAccess(5, false, false)->Token));
    }

    // Revoking twice fails on the primary key.
    {
        auto tx = begin(ctx);
        auto fresh = g.ValidateRefresh(tx->get(), g.NewRefresh(6, true)->Token);
        ASSERT_TRUE(fresh->Revoke(tx->get()));
        // The first insert is still uncommitted, yet the second conflicts with it because both are
        // in the same transaction. PostgreSQL refuses further statements after such an error, so
        // nothing else is run on this transaction.
        auto again = fresh->Revoke(tx->get());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().Message().rfind("tx.ExecContext: ", 0), 0u) << again.error().Message();
        // The unique violation must stay recognisable beneath the text that was put in front of
        // it.
        EXPECT_TRUE(pg::IsUniqueViolation(again.error()));
    }
}

TEST_F(Revocation, CheckFailureIsReported) {
    // The generator knows a table that was never created.
    auto s = settings();
    // With both switches off, set-up sends nothing that needs the table, so the generator is
    // created without error and the missing table first shows at the check.
    s.TableConfig.AutoCreate = false;
    s.TableConfig.EnableAutoCleanup = false;
    auto begin = jwt::PGBeginTX(pool);
    auto gen = jwt::CreateGenerator(s, begin);
    ASSERT_TRUE(gen);
    auto tx = begin(context::Background());
    auto at = (*gen)->ValidateAccess(tx->get(), (*gen)->NewAccess(1, false, false)->Token);
    // A check that cannot be carried out must refuse the token rather than count it as not
    // revoked.
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().Message().rfind("token.CheckNotRevoked: tx.QueryContext: ", 0), 0u) << at.error().Message();
}

}  // namespace
