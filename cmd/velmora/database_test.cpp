#include "cmd/velmora/database.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "platform/pg/testing.hpp"
#include "tests/support/site_env.hpp"

namespace {

context::Context bg() { return context::Background(); }

TEST(ConnectionString, EncodesUserAndPassword) {
    db::Config cfg;
    cfg.User = "us er@x";
    cfg.Password = "p@ss:w/rd%?#";
    cfg.Host = "db.internal";
    cfg.Port = 5433;
    cfg.DB = "velmora";
    cfg.SSL = "disable";
    EXPECT_EQ(connectionString(cfg),
              "postgres://us%20er%40x:p%40ss%3Aw%2Frd%25%3F%23@db.internal:5433/velmora?sslmode=disable");
}

// A login of its own whose password needs encoding; dropped with what it owns.
class SetupDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        auto scratch = velmora::testing::ScratchDBConfig();
        ASSERT_TRUE(scratch) << scratch.error().Message();
        cfg = *scratch;
        cfg.User = role = fmt::format("r_{}_{:08x}", ::getpid(), std::random_device{}());
        cfg.Password = password;
        auto p = pg::testing::ScratchPool();
        ASSERT_TRUE(p) << p.error().Message();
        admin = *p;
        auto r =
            admin->Exec(bg(), fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}'", pg::QuoteIdentifier(role), password));
        ASSERT_TRUE(r) << r.error().Message();
        r = admin->Exec(bg(), fmt::format("GRANT CREATE ON SCHEMA public TO {}", pg::QuoteIdentifier(role)));
        ASSERT_TRUE(r) << r.error().Message();
    }
    void TearDown() override {
        if (!admin) return;
        (void)admin->Exec(bg(), fmt::format("DROP OWNED BY {}", pg::QuoteIdentifier(role)));
        (void)admin->Exec(bg(), fmt::format("DROP ROLE IF EXISTS {}", pg::QuoteIdentifier(role)));
    }

    std::int64_t tableCount() {
        auto r = admin->QueryRow(bg(),
                                 "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public' "
                                 "AND table_name IN ('users', 'discord_tokens')");
        EXPECT_TRUE(r) << r.error().Message();
        return r ? *r->Int64(0) : -1;
    }

    const std::string password = "p@ss:w/rd %?#&=";
    std::string role;
    std::shared_ptr<pg::Pool> admin;
    db::Config cfg;
};

TEST_F(SetupDatabase, CreatesMissingTablesAndLeavesExistingOnes) {
    EXPECT_EQ(tableCount(), 0);
    auto conn = setupDatabase(bg(), cfg, 1);
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(tableCount(), 2);
    auto ins = conn->DB->Exec(bg(), "INSERT INTO users (username, created_at, discord_id) VALUES ('kept', 1, '1')");
    ASSERT_TRUE(ins) << ins.error().Message();
    EXPECT_TRUE(conn->Close());
    EXPECT_FALSE(conn->DB->Begin(bg())) << "closed";

    auto again = setupDatabase(bg(), cfg, 1);
    ASSERT_TRUE(again) << again.error().Message();
    auto row = again->DB->QueryRow(bg(), "SELECT count(*) FROM users WHERE username = 'kept'");
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(*row->Int64(0), 1);
    EXPECT_TRUE(again->Close());
}

TEST_F(SetupDatabase, FailuresNameTheStepAndNeverThePassword) {
    struct Case {
        const char* name;
        std::function<void(db::Config&)> change;
        const char* prefix;
    } cases[] = {
        {"wrong password", [](db::Config& c) { c.Password += "-wrong"; }, "loadModels: create table users: "},
        {"no server", [](db::Config& c) { c.Port = 1; }, "loadModels: create table users: "},
        {"unparseable", [](db::Config& c) { c.Host = "[::1"; }, "pg: invalid connection string"},
    };
    for (auto& c : cases) {
        auto changed = cfg;
        c.change(changed);
        auto conn = setupDatabase(bg(), changed, 1);
        ASSERT_FALSE(conn) << c.name;
        auto text = conn.error().Message();
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.name << ": " << text;
        EXPECT_EQ(text.find("p@ss"), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(text.find("p%40ss"), std::string::npos) << c.name << ": " << text;
    }
}

TEST_F(SetupDatabase, ResetAsksFirst) {
    const std::string prompt = "\u26A0\uFE0F  WARNING: This will DELETE ALL DATA in the database!\n   Database \"" +
                               cfg.DB + "\" on " + cfg.Host + ":" + std::to_string(cfg.Port) +
                               "\nType 'yes' to continue: ";
    struct Case {
        const char* input;
        bool reset;
        const char* error;  // "" for success
    } cases[] = {
        {"yes\n", true, ""},
        {"  yes \t\r\n", true, ""},
        {"YES\n", false, ""},
        {"y\n", false, ""},
        {"\n", false, ""},
        {"", false, "read input: EOF"},
        {"yes", false, "read input: EOF"},
    };
    auto conn = setupDatabase(bg(), cfg, 1);
    ASSERT_TRUE(conn) << conn.error().Message();
    for (const auto& c : cases) {
        auto ins = conn->DB->Exec(bg(), "INSERT INTO users (username, created_at, discord_id) VALUES ('u', 1, '1')");
        ASSERT_TRUE(ins) << ins.error().Message();
        std::istringstream in(c.input);
        std::ostringstream out;
        auto st = resetDatabase(bg(), *conn->DB, cfg, in, out);
        if (*c.error) {
            ASSERT_FALSE(st) << c.input;
            EXPECT_EQ(st.error().Message(), c.error);
            EXPECT_EQ(out.str(), prompt);
        } else {
            ASSERT_TRUE(st) << c.input << ": " << st.error().Message();
            EXPECT_EQ(out.str(), prompt + (c.reset ? "\u2705 Database reset complete\n" : "\u274C Reset cancelled\n"))
                << c.input;
        }
        auto left = conn->DB->QueryRow(bg(), "SELECT count(*) FROM users");
        ASSERT_TRUE(left) << left.error().Message();
        EXPECT_EQ(*left->Int64(0), c.reset ? 0 : 1) << "'" << c.input << "'";
        (void)conn->DB->Exec(bg(), "DELETE FROM users");
    }
    EXPECT_EQ(tableCount(), 2);
}

}  // namespace
