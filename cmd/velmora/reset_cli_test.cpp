// -reset-db through the real binary, answers on standard input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/pg/testing.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ResetCli : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "velmora_reset.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        std::ofstream(dir / ".env").close();
        auto s = pg::testing::SettingsFromEnv();
        ASSERT_TRUE(s) << s.error().Message();
        auto name = pg::testing::ScratchDatabase();
        ASSERT_TRUE(name) << name.error().Message();
        auto p = pg::testing::ScratchPool();
        ASSERT_TRUE(p) << p.error().Message();
        pool = *p;
        env = {{"DB_HOST", s->Host},
               {"DB_PORT", s->Port},
               {"DB_USER", s->User},
               {"DB_PASSWORD", s->Password},
               {"DB_NAME", *name},
               {"DB_SSL", "disable"},
               {"ZORVAUTH_SECRET_KEY", "dummy-secret"},
               {"DISCORD_CLIENT_ID", "dummy"},
               {"DISCORD_CLIENT_SECRET", "dummy-secret"},
               {"DISCORD_REDIRECT_PATH", "auth/callback"},
               {"OAUTH_PRIVATE_KEY", "dummy-key"}};
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs velmora -reset-db with `input` on standard input; bounded to 30 seconds.
    Outcome reset(const std::string& input, const std::map<std::string, std::string>& vars) {
        fs::path outFile = dir / ".stdout", errFile = dir / ".stderr", inFile = dir / ".stdin";
        std::ofstream(inFile, std::ios::binary) << input;
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            int i = ::open(inFile.c_str(), O_RDONLY);
            int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(i, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<std::string> envs;
            for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
            std::vector<char*> argv{const_cast<char*>(VELMORA_BIN), const_cast<char*>("-reset-db"), nullptr};
            std::vector<char*> envp;
            for (auto& s : envs) envp.push_back(s.data());
            envp.push_back(nullptr);
            ::execve(VELMORA_BIN, argv.data(), envp.data());
            ::_exit(127);
        }
        Outcome o;
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "velmora did not exit within 30 seconds";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.out = slurp(outFile);
        o.err = slurp(errFile);
        return o;
    }

    std::int64_t users() {
        auto r = pool->QueryRow(context::Background(), "SELECT count(*) FROM users");
        EXPECT_TRUE(r) << r.error().Message();
        return r ? *r->Int64(0) : -1;
    }

    fs::path dir;
    std::shared_ptr<pg::Pool> pool;
    std::map<std::string, std::string> env;
};

TEST_F(ResetCli, AnswersOnStandardInput) {
    const std::string prompt =
        "\u26A0\uFE0F  WARNING: This will DELETE ALL DATA in the database!\nType 'yes' to continue: ";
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
    ASSERT_EQ(first.status, 0) << first.err;
    for (const auto& c : cases) {
        auto ins = pool->Exec(context::Background(),
                              "INSERT INTO users (username, created_at, discord_id) VALUES ('u', 1, '1')");
        ASSERT_TRUE(ins) << ins.error().Message();
        auto o = reset(c.input, env);
        EXPECT_EQ(o.status, c.status) << "'" << c.input << "' " << o.err;
        EXPECT_EQ(o.out, c.out) << "'" << c.input << "'";
        EXPECT_EQ(o.err, c.err) << "'" << c.input << "'";
        EXPECT_EQ(users(), c.dropped ? 0 : 1) << "'" << c.input << "'";
        (void)pool->Exec(context::Background(), "DELETE FROM users");
    }
}

TEST_F(ResetCli, SetupFailureNamesTheStepButNotThePassword) {
    auto wrong = env;
    wrong["DB_PASSWORD"] = "not-the-password-" + env["DB_PASSWORD"];
    auto o = reset("yes\n", wrong);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Error setting up database: loadModels: create table users: pg: connect: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("password authentication failed"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("not-the-password"), std::string::npos) << o.err;
}

}  // namespace
