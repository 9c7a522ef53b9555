// A visitor who goes away while the site waits on the database for them: the statement
// is cancelled at the server at once, not left to run until the request's deadline.

#include <gmock/gmock.h>

#include "tests/e2e/fixture_test.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// A connection of a client that sends one request and then hangs up without reading.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { Close(); }
    bool Send(const std::string& bytes) const {
        return connected_ &&
               ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    bool connected_ = false;
};

class ClientLeaves : public Site {};

TEST_F(ClientLeaves, TheirRunningStatementEndsAtTheServer) {
    StartVelmora();
    auto pool = pg::testing::ScratchPool();
    ASSERT_TRUE(pool) << pool.error().Message();
    auto added = (*pool)->Exec(context::Background(),
                               "INSERT INTO users (id, username, created_at, discord_id) "
                               "VALUES (7002, 'leaver', 0, '7002') ON CONFLICT DO NOTHING");
    ASSERT_TRUE(added) << added.error().Message();
    const std::string cookie = "access=" + AccessToken(7002);
    ASSERT_THAT(visitor_.Get(base_ + "/", {{"Cookie", cookie}}).body, HasSubstr("leaver"));

    // The signed-in check reads the user's row: a lock on the table holds it at the server
    // (the check's own deadline is 10 s).
    auto lock = (*pool)->Begin(context::Background());
    ASSERT_TRUE(lock) << lock.error().Message();
    ASSERT_TRUE(lock->Exec("LOCK TABLE users IN ACCESS EXCLUSIVE MODE")) << "lock";
    auto holder = lock->QueryRow("SELECT pg_backend_pid()");
    ASSERT_TRUE(holder) << holder.error().Message();
    auto holderPid = holder->Int64(0);
    ASSERT_TRUE(holderPid);

    RawClient client(port_);
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nCookie: " + cookie +
                            "\r\n\r\n"));
    // The site's backend waiting on the lock.
    auto waitingOnTheLock = [&]() -> std::optional<std::int64_t> {
        auto r = (*pool)->Exec(context::Background(),
                               "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                               "AND state = 'active' AND wait_event_type = 'Lock' AND pid <> $1",
                               {*holderPid});
        EXPECT_TRUE(r) << r.error().Message();
        if (!r || r->Empty()) return std::nullopt;
        auto pid = (*r)[0].Int64(0);
        return pid ? std::optional(*pid) : std::nullopt;
    };
    std::optional<std::int64_t> blocked;
    for (auto until = Clock::now() + kPatience; !blocked && Clock::now() < until; std::this_thread::sleep_for(10ms))
        blocked = waitingOnTheLock();
    ASSERT_TRUE(blocked) << "the request's statement never waited on the lock";

    client.Close();
    auto left = Clock::now();
    bool ended = false;
    while (!ended && Clock::now() - left < 3s) {
        auto r = (*pool)->QueryRow(context::Background(),
                                   "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active' "
                                   "AND wait_event_type = 'Lock'",
                                   {*blocked});
        ASSERT_TRUE(r) << r.error().Message();
        ended = r->Int64(0).value_or(1) == 0;
        if (!ended) std::this_thread::sleep_for(5ms);
    }
    auto took = Clock::now() - left;
    EXPECT_TRUE(ended) << "the statement still waited 3 s after the client left";
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ASSERT_TRUE(lock->Rollback());

    // The site goes on serving, its connection to the database intact or replaced.
    EXPECT_THAT(visitor_.Get(base_ + "/", {{"Cookie", cookie}}).body, HasSubstr("leaver"));
    EXPECT_EQ(StopVelmora(), 0) << Log();
}

}  // namespace
}  // namespace e2e
