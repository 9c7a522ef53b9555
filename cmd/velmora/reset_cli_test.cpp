// -reset-db through the real binary, answers on standard input.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "cmd/velmora/binary_test.hpp"

namespace {

namespace fs = std::filesystem;

// Feeds answers to the reset prompt of the real program and checks its exit status, both output
// streams and, through a separate connection pool, what is left in the users table. One test runs
// a table of answers against a single database, putting one row in before each run. The other
// gives a wrong password and checks that set-up fails before the prompt is printed.
class ResetCli : public velmora::testing::BinaryTest {
  protected:
    struct Outcome {
        int status = -1;
        std::string out;
        std::string err;
    };

    // Runs velmora -reset-db with `input` on standard input; bounded to 30 seconds.
    Outcome reset(const std::string& input, const std::map<std::string, std::string>& vars) {
        // The limit keeps a program stuck waiting for input from hanging the test.
        auto done = velmora({"-reset-db"}, vars, dir, input, std::chrono::seconds(30));
        return {done.ExitStatus, done.Stdout, done.Stderr};
    }

    std::int64_t users() {
        auto r = pool->QueryRow(context::Background(), "SELECT count(*) FROM users");
        EXPECT_TRUE(r) << r.error().Message();
        // A failed query yields -1, which matches neither of the expected counts, 0 and 1.
        return r ? *r->Int64(0) : -1;
    }
};

TEST_F(ResetCli, AnswersOnStandardInput) {
    // The prompt names the database it will empty.
    const std::string prompt = "\u26A0\uFE0F  WARNING: This will DELETE ALL DATA in the database!\n   Database \"" +
                               env["DB_NAME"] + "\" on " + env["DB_HOST"] + ":" + env["DB_PORT"] +
                               "\nType 'yes' to continue: ";
    // Spaces around the answer are ignored but its case matters: "  yes  " resets, "YES" cancels.
    // An empty line is an answer and cancels with status 0, while input that ends without a line
    // is an error with status 1.
    struct Case {
        const char* input;
        int status;
        std::string out;
        std::string err;
        bool dropped;
    } cases[] = {
        {"  yes  \n", 0, prompt + "\u2705 Database reset complete\n", "", true},
        {"YES\n", 0, prompt + "\u274C Reset cancelled\n", "", false},
        {"y\n", 0, prompt + "\u274C Reset cancelled\n", "", false},
        {"\n", 0, prompt + "\u274C Reset cancelled\n", "", false},
        {"", 1, prompt, "Error: read input: EOF\n", false},
    };
    // The first run creates the tables (as every database mode does) before asking.
    auto first = reset("no\n", env);
    // The inserts below need the users table, so nothing further can be checked if this run
    // failed.
    ASSERT_EQ(first.status, 0) << first.err;
    for (const auto& c : cases) {
        // Username and discord_id are unique, so the row has to be deleted after each case or this
        // insert would fail in the next.
        auto ins = pool->Exec(context::Background(),
                              "INSERT INTO users (username, created_at, discord_id) VALUES ('u', 1, '1')");
        ASSERT_TRUE(ins) << ins.error().Message();
        auto o = reset(c.input, env);
        EXPECT_EQ(o.status, c.status) << "'" << c.input << "' " << o.err;
        EXPECT_EQ(o.out, c.out) << "'" << c.input << "'";
        EXPECT_EQ(o.err, c.err) << "'" << c.input << "'";
        // The count also shows that the table exists again after a reset, since the query would
        // fail without it.
        EXPECT_EQ(users(), c.dropped ? 0 : 1) << "'" << c.input << "'";
        (void)pool->Exec(context::Background(), "DELETE FROM users");
    }
}

TEST_F(ResetCli, SetupFailureNamesTheStepButNotThePassword) {
    auto wrong = env;
    // The prefix makes the password wrong and gives a marker to search for in the error text.
    wrong["DB_PASSWORD"] = "not-the-password-" + env["DB_PASSWORD"];
    auto o = reset("yes\n", wrong);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // rfind from position 0 can match only at the start, so this tests a prefix; the rest of the
    // message may vary.
    EXPECT_EQ(o.err.rfind("Error setting up database: loadModels: create table users: pg: connect: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("password authentication failed"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("not-the-password"), std::string::npos) << o.err;
}

}  // namespace
