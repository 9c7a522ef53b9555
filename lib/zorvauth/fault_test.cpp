// The middleware while its database is down and after it is back, on a
// private cluster that this test starts, stops and removes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lib/zorvauth/fixture_test.hpp"
#include "tests/support/tempdir.hpp"

namespace {

// Runs a bash snippet with the cluster helpers loaded; its exit status.
int shell(const std::string& script) {
    std::string cmd = "bash -c 'source ../../scripts/pg-cluster && " + script + "' >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

class Cluster {
  public:
    Cluster() {
        std::filesystem::permissions(dir_, std::filesystem::perms(0755));
        started_ = shell("pg_cluster_start " + dir_ + " && printf \"%s %s\" \"$DB_PORT\" \"$DB_PASSWORD\" > " + dir_ +
                         "/conn") == 0;
        std::ifstream in(dir_ + "/conn");
        in >> port_ >> password_;
        // Make the database the fixture expects.
        shell("PGPASSWORD=" + password_ + " psql -h 127.0.0.1 -p " + port_ +
              " -U velmora -d postgres -qc \"CREATE DATABASE " + authtest::env("DB_NAME") + "\"");
    }
    ~Cluster() { Stop(); }
    bool Started() const { return started_ && !port_.empty(); }
    std::string Conninfo() const { return authtest::conninfo(port_, password_); }
    bool Stop() { return shell("pg_cluster_stop " + dir_) == 0; }
    // Starts the same cluster again on the same port.
    bool Restart() {
        return shell("pg_as_owner \"$pg_bin/pg_ctl\" -D " + dir_ + "/data -l " + dir_ +
                     "/server.log -w -t 30 start -o \"-p " + port_ + " -c listen_addresses=127.0.0.1 -k " + dir_ +
                     " -c fsync=off\"") == 0;
    }

  private:
    velmora::testing::TempDir tmp_{"velmora-auth-pg"};
    std::string dir_ = tmp_.path().string();
    std::string port_, password_;
    bool started_ = false;
};

TEST(AuthenticatorFaults, DatabaseDownGives503AndRecovers) {
    ASSERT_FALSE(authtest::env("DB_HOST").empty()) << "run through scripts/test";
    Cluster cluster;
    ASSERT_TRUE(cluster.Started());
    {
        authtest::Site site(cluster.Conninfo());
        site.AddUser(1, "alice");
        site.Start(site.Settings());
        authtest::Cookies c = site.LoginCookies(authtest::TestUser{1, "alice"}, true);
        EXPECT_EQ(site.Request("GET", "/", c).body.rfind("alice ", 0), 0u);

        ASSERT_TRUE(cluster.Stop());
        for (int i = 0; i < 3; ++i) {
            auto res = site.Request("GET", "/", c);
            EXPECT_EQ(res.status, 503) << res.body;
            EXPECT_EQ(res.body, "error page 503 Unable to start transaction");
        }
        EXPECT_NE(site.log->String().find("Unable to start transaction"), std::string::npos);
        // The server itself still answers what needs no database.
        EXPECT_EQ(site.Request("GET", "/static/skip").status, 200);

        ASSERT_TRUE(cluster.Restart());
        for (int i = 0; i < 3; ++i) {
            auto res = site.Request("GET", "/", c);
            EXPECT_EQ(res.status, 200) << "request " << i << ": " << res.body;
            EXPECT_EQ(res.body.rfind("alice ", 0), 0u) << res.body;
        }
    }
}

}  // namespace
