/*
 * Exercises the migration registry and runner, mostly against a scratch PostgreSQL database. The
 * fixture registers steps that create and drop small tables and log their names; a test then
 * builds a Migrator over that registry, calls Init so that the bookkeeping tables exist, and
 * migrates or rolls back. Outcomes are compared from three sides: the bookkeeping rows as a
 * compact string, the tables that really exist, and the log of steps that ran. The log lives in
 * memory, so it keeps steps whose database changes were rolled back. The file name tests at the
 * end work on a registry alone and need no database.
 */
#include "platform/pg/migrate.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/pg/testing.hpp"

namespace {

// The registered steps capture this fixture's address and the Migrator takes the registry by
// reference, so a Migrator built in a test body must not outlive the fixture.
class Runner : public ::testing::Test {
  protected:
    void SetUp() override {
        auto p = pg::testing::ScratchPool();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
        // empty pool.
        ASSERT_TRUE(p) << p.error().Message();
        pool = *p;
        // Tables of their own per test: tests of this binary may share the scratch database.
        prefix = std::string("mt_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Lower case matters because exists() passes the name unquoted to to_regclass, which folds
        // it to lower case, while the tables are created under quoted, case-preserving names. The
        // cast to unsigned char is needed because std::tolower is undefined for negative values.
        for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        opts.Table = prefix + "_history";
        opts.LocksTable = prefix + "_locks";
    }

    // A migration that creates (and on the way down drops) table <prefix>_<tag>, logging its steps.
    void add(const std::string& file, const std::string& tag, std::string failUp = "", std::string failDown = "") {
        auto table = pg::QuoteIdentifier(prefix + "_" + tag);
        // The strings are captured by copy because the registry keeps these functions after add()
        // has returned.
        auto st = registry.Register(
            file,
            [=, this](const context::Context&, pg::Tx& tx) -> errors::Status {
                // Logged before any SQL runs, so a step that fails still shows up in the log.
                steps.push_back("up " + tag);
                auto r = tx.Exec("CREATE TABLE " + table + " (id int)");
                if (!r) return errors::Fail(r.error());
                // A non-empty failUp makes the step fail either way, after its table was created:
                // "SELECT 1/0" passes on the server's error, while "SELECT 1" succeeds and leads
                // to the plain refusal below.
                if (!failUp.empty()) {
                    auto f = tx.Exec(failUp);
                    if (!f) return errors::Fail(f.error());
                    return errors::Fail(errors::New("up step refused"));
                }
                return {};
            },
            [=, this](const context::Context&, pg::Tx& tx) -> errors::Status {
                steps.push_back("down " + tag);
                auto r = tx.Exec("DROP TABLE " + table);
                if (!r) return errors::Fail(r.error());
                // Here failDown is only a flag and its text is never executed. The refusal comes
                // after the DROP, so the rollback has a real change to undo.
                if (!failDown.empty()) return errors::Fail(errors::New("down step refused"));
                return {};
            });
        // A fatal assertion in a helper returns from the helper only; the calling test goes on.
        ASSERT_TRUE(st) << st.error().Message();
    }

    bool exists(const std::string& tag) {
        // For a missing table to_regclass gives NULL instead of an error, so the query returns
        // false and needs no error handling for that case.
        auto r = pool->QueryRow(context::Background(), "SELECT to_regclass($1) IS NOT NULL", {prefix + "_" + tag});
        EXPECT_TRUE(r) << r.error().Message();
        return r && *r->Bool(0);
    }

    // "name:group" for each registered migration.
    std::string status(pg::Migrator& m) {
        auto st = m.Status(context::Background());
        // ASSERT_TRUE cannot be used in a function that returns a value, hence the expectation
        // followed by an early return.
        EXPECT_TRUE(st) << st.error().Message();
        if (!st) return "";
        std::string out;
        for (const auto& mig : st->Migrations) {
            // Two pending migrations give "1:0 2:0 last 0"; an empty registry gives " last 0",
            // with the leading space.
            out += (out.empty() ? "" : " ") + mig.Name + ":" + std::to_string(mig.GroupID);
            EXPECT_EQ(mig.MigratedAt.has_value(), mig.IsApplied()) << mig.Name;
        }
        return out + " last " + std::to_string(st->LastGroupID);
    }

    // Group number, colon, then migration names: "2: 0" is group 2 holding the migration named 0.
    static std::string names(const pg::MigrationGroup& g) {
        std::string out = std::to_string(g.ID) + ":";
        for (const auto& m : g.Migrations) out += " " + m.Name;
        return out;
    }

    std::shared_ptr<pg::Pool> pool;
    std::string prefix;
    pg::MigratorOptions opts;
    pg::Migrations registry;
    std::vector<std::string> steps;
};

TEST_F(Runner, GroupsApplyInOrderAndRollBackLastFirst) {
    // Registered out of order and with a directory in front, so the expected order 1 2 3 shows
    // that sorting goes by the name taken from the base file name.
    add("cmd/x/3_c.cpp", "c");
    add("1_a.cpp", "a");
    add("2_b.cpp", "b");
    pg::Migrator m(registry, *pool, opts);
    auto ctx = context::Background();
    ASSERT_TRUE(m.Init(ctx));
    ASSERT_TRUE(m.Init(ctx)) << "Init twice";
    EXPECT_EQ(status(m), "1:0 2:0 3:0 last 0");

    auto g1 = m.Migrate(ctx);
    ASSERT_TRUE(g1) << g1.error().Message();
    EXPECT_EQ(names(*g1), "1: 1 2 3");
    EXPECT_EQ(steps, (std::vector<std::string>{"up a", "up b", "up c"}));
    EXPECT_TRUE(exists("a") && exists("b") && exists("c"));
    EXPECT_EQ(status(m), "1:1 2:1 3:1 last 1");

    // A migration added later (with a lower name, as after a merge) forms group 2 alone.
    add("0_z.cpp", "z");
    auto g2 = m.Migrate(ctx);
    ASSERT_TRUE(g2) << g2.error().Message();
    EXPECT_EQ(names(*g2), "2: 0");
    EXPECT_EQ(status(m), "0:2 1:1 2:1 3:1 last 2");
    auto none = m.Migrate(ctx);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->IsZero());

    steps.clear();
    auto r2 = m.Rollback(ctx);
    ASSERT_TRUE(r2) << r2.error().Message();
    EXPECT_EQ(names(*r2), "2: 0");
    EXPECT_EQ(status(m), "0:0 1:1 2:1 3:1 last 1");
    auto r1 = m.Rollback(ctx);
    ASSERT_TRUE(r1) << r1.error().Message();
    EXPECT_EQ(names(*r1), "1: 1 2 3");
    // The log spans both rollbacks: z from group 2, then group 1 from the highest name down. The
    // returned groups still list their names ascending.
    EXPECT_EQ(steps, (std::vector<std::string>{"down z", "down c", "down b", "down a"}));
    EXPECT_FALSE(exists("a") || exists("b") || exists("c") || exists("z"));
    EXPECT_EQ(status(m), "0:0 1:0 2:0 3:0 last 0");
    auto r0 = m.Rollback(ctx);
    ASSERT_TRUE(r0);
    EXPECT_EQ(r0->ID, 0);
    EXPECT_TRUE(r0->IsZero());
}

// A group applies whole or not at all: a failing step undoes the steps before it too.
TEST_F(Runner, FailingStepUndoesTheWholeGroup) {
    add("1_a.cpp", "a");
    add("2_b.cpp", "b", "SELECT 1/0");
    add("3_c.cpp", "c");
    pg::Migrator m(registry, *pool, opts);
    auto ctx = context::Background();
    ASSERT_TRUE(m.Init(ctx));
    auto g = m.Migrate(ctx);
    ASSERT_FALSE(g);
    // SQLSTATE 22012 is division by zero. The error must gain the "2_b: " prefix without losing
    // the server's payload, or SQLState would return an empty string.
    EXPECT_EQ(pg::SQLState(g.error()), "22012");
    EXPECT_NE(g.error().Message().find("2_b: "), std::string::npos) << g.error().Message();
    EXPECT_EQ(steps, (std::vector<std::string>{"up a", "up b"}));
    EXPECT_FALSE(exists("a")) << "the step before the failed one must be rolled back with it";
    EXPECT_FALSE(exists("b") || exists("c"));
    EXPECT_EQ(status(m), "1:0 2:0 3:0 last 0");
}

TEST_F(Runner, StepErrorsAndFailedChecksLeaveNoRecord) {
    add("1_a.cpp", "a", "SELECT 1");
    add("2_b.cpp", "b", "", "refuse");
    auto ctx = context::Background();
    {
        pg::Migrator m(registry, *pool, opts);
        ASSERT_TRUE(m.Init(ctx));
        auto g = m.Migrate(ctx);
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().Message(), "1_a: up step refused");
        EXPECT_FALSE(exists("a"));
        EXPECT_EQ(status(m), "1:0 2:0 last 0");
    }
    // A check runs before each migration; one that fails undoes the group.
    auto checked = opts;
    int checks = 0;
    checked.Check = [&](const context::Context&, pg::Tx& tx) -> errors::Status {
        // The first call precedes 2_b and passes; the second precedes 3_c and fails, so "up b" is
        // logged and "up c" is not. The counter keeps rising, which lets the later Migrate through
        // with the same check.
        if (++checks == 2) return errors::Fail(errors::New("lock lost"));
        auto r = tx.Exec("SELECT 1");
        if (!r) return errors::Fail(r.error());
        return {};
    };
    pg::Migrations one;
    steps.clear();
    // Empties the fixture's registry, since 1_a would fail every run. The bookkeeping tables from
    // the block above are reused, so Init is not called again.
    std::swap(one, registry);
    add("2_b.cpp", "b", "", "refuse");
    add("3_c.cpp", "c");
    pg::Migrator m(registry, *pool, checked);
    auto g = m.Migrate(ctx);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message(), "3_c: lock lost");
    EXPECT_EQ(steps, (std::vector<std::string>{"up b"}));
    EXPECT_FALSE(exists("b"));
    EXPECT_EQ(status(m), "2:0 3:0 last 0");

    auto applied = m.Migrate(ctx);
    ASSERT_TRUE(applied) << applied.error().Message();
    EXPECT_EQ(status(m), "2:1 3:1 last 1");
    // A failing down step keeps the whole group applied: c's step, which ran before it, is undone.
    steps.clear();
    auto r = m.Rollback(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "2_b: down step refused");
    EXPECT_EQ(steps, (std::vector<std::string>{"down c", "down b"}));
    EXPECT_TRUE(exists("b") && exists("c"));
    EXPECT_EQ(status(m), "2:1 3:1 last 1");
}

TEST_F(Runner, EmptyRegistryAndUnknownRows) {
    pg::Migrator m(registry, *pool, opts);
    auto ctx = context::Background();
    ASSERT_TRUE(m.Init(ctx));
    EXPECT_EQ(status(m), " last 0");
    // Both calls finish, Migrate first, before the loop looks at either result. An empty registry
    // is an error, unlike a registry with nothing pending, which yields an empty group.
    for (auto r : {m.Migrate(ctx), m.Rollback(ctx)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "migrate: there are no migrations");
    }
    // A last group recorded by a program that knew other migrations is not silently skipped.
    add("1_a.cpp", "a");
    ASSERT_TRUE(
        pool->Exec(ctx, "INSERT INTO " + pg::QuoteIdentifier(opts.Table) + " (name, group_id) VALUES ('9', 4)"));
    // The row named 9 is not listed because it is not registered, yet its group counts as the last
    // one. That is why the next Migrate below gets number 5.
    EXPECT_EQ(status(m), "1:0 last 4");
    auto r = m.Rollback(ctx);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("group 4"), std::string::npos) << r.error().Message();
    auto g = m.Migrate(ctx);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(names(*g), "5: 1");
}

// In PostgreSQL, sessions that create the same table at once can collide even with IF NOT EXISTS,
// so Init has to cope with simultaneous callers.
TEST_F(Runner, ConcurrentInitCreatesTheTablesOnce) {
    pg::Migrator m(registry, *pool, opts);
    std::vector<std::thread> ts;
    // Sized before the threads start, so each writes its own element and nothing reallocates; the
    // strings are read only after the joins.
    std::vector<std::string> errs(6);
    for (std::size_t i = 0; i < errs.size(); ++i) {
        ts.emplace_back([&, i] {
            auto st = m.Init(context::Background());
            if (!st) errs[i] = st.error().Message();
        });
    }
    for (auto& t : ts) t.join();
    for (const auto& e : errs) EXPECT_EQ(e, "");
    auto cols = pool->Exec(context::Background(),
                           "SELECT column_name, data_type, is_nullable FROM information_schema.columns "
                           "WHERE table_name = $1 ORDER BY ordinal_position",
                           {opts.Table});
    ASSERT_TRUE(cols);
    std::string got;
    for (int i = 0; i < cols->Size(); ++i) {
        got += std::string((*cols)[i].Text(0)) + " " + std::string((*cols)[i].Text(1)) + " " +
               std::string((*cols)[i].Text(2)) + ";";
    }
    EXPECT_EQ(got,
              "id bigint NO;name character varying YES;group_id bigint YES;"
              "migrated_at timestamp with time zone NO;");
}

TEST(MigrationNames, FileNamePattern) {
    struct Case {
        const char* file;
        const char* name;  // nullptr: refused
        const char* comment;
    } cases[] = {
        {"20250124000001_initial_schema.cpp", "20250124000001", "initial_schema"},
        {"/src/cmd/velmora/migrations/1_a-b_c9.cpp", "1", "a-b_c9"},
        {"12345678901234_x.cpp", "12345678901234", "x"},
        {"123456789012345_x.cpp", nullptr, nullptr},
        {"_x.cpp", nullptr, nullptr},
        {"2025a_x.cpp", nullptr, nullptr},
        {"2025_Upper.cpp", nullptr, nullptr},
        {"2025_with space.cpp", nullptr, nullptr},
        {"2025_.cpp", nullptr, nullptr},
        {"2025.cpp", nullptr, nullptr},
        {"2025_x", nullptr, nullptr},
    };
    // The cases pin the limits: 14 digits pass and 15 are refused, the part after "_" may not be
    // empty, and the .cpp extension is required.
    for (const auto& c : cases) {
        pg::Migrations reg;
        auto st = reg.Register(c.file, {}, {});
        if (!c.name) {
            ASSERT_FALSE(st) << c.file;
            // Without a slash find_last_of returns npos, and adding 1 wraps to 0, so the whole
            // name is kept.
            std::string base = std::string(c.file).substr(std::string(c.file).find_last_of('/') + 1);
            EXPECT_EQ(st.error().Message(), "migrate: unsupported migration name format: \"" + base + "\"");
            continue;
        }
        ASSERT_TRUE(st) << c.file << ": " << st.error().Message();
        auto all = reg.Sorted();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].Name, c.name);
        EXPECT_EQ(all[0].Comment, c.comment);
    }
    pg::Migrations reg;
    ASSERT_TRUE(reg.Register("5_a.cpp", {}, {}));
    // Only the digits identify a migration: 5_a and 5_b clash although their comments differ.
    auto dup = reg.Register("5_b.cpp", {}, {});
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().Message().find("duplicate migration name"), std::string::npos);
}

TEST(MigrationNames, MustRegisterStopsTheProgram) {
    pg::Migrations reg;
    // The exit happens in a child process, so the test program survives. The default
    // source_location is taken at this call, which makes this test's own file name, lacking
    // leading digits, the refused one.
    EXPECT_EXIT(reg.MustRegister({}, {}), ::testing::ExitedWithCode(1),
                "migrate: unsupported migration name format: \"migrate_test.cpp\"");
}

}  // namespace
