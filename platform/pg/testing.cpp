/*
 * Gives tests a real database and a way to cut the connection to it. The first call for the
 * scratch database creates it over an admin connection and stores the name or the error, which
 * later calls in the process return. The relay runs one thread that polls a wake pipe, a listener
 * and pairs of sockets, and copies bytes within each pair. Stop, Resume and the destructor change
 * the shared state under its mutex and then write to the pipe, so that the thread looks at it
 * again. StartScratchRelay puts such a relay before the scratch database.
 */
#include "platform/pg/testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace pg::testing {

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Quoting lets a value be empty or hold blanks; inside the quotes libpq wants a backslash before '
// and \, so a'b becomes 'a\'b'.
std::string quoteValue(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// Reduced to lower-case letters, digits and underscores. The cut at 24 keeps the database name,
// with its process id and random part, under PostgreSQL's 63-byte limit for identifiers.
std::string programName() {
    std::ifstream f("/proc/self/comm");
    std::string name;
    std::getline(f, name);
    std::string out;
    for (char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::tolower(c));
        else
            out += '_';
    }
    return out.substr(0, 24);
}

struct Scratch {
    std::mutex mu;
    // Empty until the first request. A failure is stored too, so later tests get the same error at
    // once instead of trying the server again.
    std::optional<errors::Result<std::string>> name;
    // Points at the configured database, not the scratch one, since PostgreSQL refuses to drop the
    // database a session is connected to.
    std::string adminConnInfo;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

// Drops the scratch database when the tests are over. It runs as a test environment's
// tear-down, not from a static destructor: libpq's TLS library is gone by then.
class DropScratch : public ::testing::Environment {
  public:
    void TearDown() override {
        auto& sc = scratch();
        std::lock_guard lk(sc.mu);
        if (!sc.name || !*sc.name) return;
        auto pool = Pool::Open(sc.adminConnInfo);
        if (!pool) return;
        // FORCE ends sessions that tests still hold on the database, which would otherwise block
        // the drop. The result is ignored, and the time limit keeps a hanging server from holding
        // up the end of the run.
        auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(20));
        (void)(*pool)->Exec(ctx, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", QuoteIdentifier(**sc.name)));
        cancel();
        // With the name cleared, a later request would create a new database instead of returning
        // one that was dropped.
        sc.name.reset();
    }
};

}  // namespace

errors::Result<Settings> SettingsFromEnv() {
    Settings s{envOr("DB_HOST", ""),     envOr("DB_PORT", "5432"), envOr("DB_USER", ""),
               envOr("DB_PASSWORD", ""), envOr("DB_NAME", ""),     envOr("DB_SSL", "disable")};
    if (s.Host.empty() || s.User.empty() || s.DB.empty()) {
        return errors::Fail(errors::New("DB_HOST, DB_USER and DB_NAME must be set (scripts/test starts a server)"));
    }
    return s;
}

std::string ConnInfo(const Settings& s, const std::string& dbname, const std::string& port) {
    return fmt::format("host={} port={} user={} password={} dbname={} sslmode={}", quoteValue(s.Host),
                       quoteValue(port.empty() ? s.Port : port), quoteValue(s.User), quoteValue(s.Password),
                       quoteValue(dbname), quoteValue(s.SSL));
}

errors::Result<std::string> ScratchDatabase() {
    auto& sc = scratch();
    // Held until the database exists, so that threads asking at the same time share one instead of
    // creating several.
    std::lock_guard lk(sc.mu);
    if (sc.name) return *sc.name;
    auto settings = SettingsFromEnv();
    if (!settings) {
        sc.name = errors::Result<std::string>(std::unexpected(settings.error()));
        return *sc.name;
    }
    std::random_device rd;
    std::string name = fmt::format("t_{}_{}_{:08x}", programName(), ::getpid(), rd());
    sc.adminConnInfo = ConnInfo(*settings, settings->DB);
    auto pool = Pool::Open(sc.adminConnInfo);
    if (!pool) {
        sc.name = errors::Result<std::string>(std::unexpected(pool.error()));
        return *sc.name;
    }
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(60));
    auto r = (*pool)->Exec(ctx, fmt::format("CREATE DATABASE {}", QuoteIdentifier(name)));
    cancel();
    if (!r) {
        sc.name = errors::Result<std::string>(std::unexpected(errors::Wrap(r.error(), "create scratch database")));
    } else {
        // The clean-up is registered only once there is something to drop. GoogleTest takes
        // ownership of the environment object.
        sc.name = name;
        ::testing::AddGlobalTestEnvironment(new DropScratch);
    }
    return *sc.name;
}

errors::Result<std::string> ScratchConnInfo() {
    auto name = ScratchDatabase();
    if (!name) return errors::Fail(name.error());
    auto settings = SettingsFromEnv();
    if (!settings) return errors::Fail(settings.error());
    return ConnInfo(*settings, *name);
}

errors::Result<std::shared_ptr<Pool>> ScratchPool(PoolOptions opts) {
    auto ci = ScratchConnInfo();
    if (!ci) return errors::Fail(ci.error());
    return Pool::Open(*ci, opts);
}

// ---- relay ----

struct Relay::State {
    std::string host;
    std::uint16_t targetPort = 0;
    // 0 until the first bind lets the kernel choose; from then on bound() asks for this same port
    // again.
    std::uint16_t port = 0;
    // Read end, then write end. A byte written here gets the loop out of poll.
    int wake[2] = {-1, -1};

    // While the loop thread runs, the sockets and flags from here down to silent are touched only
    // with this held.
    std::mutex mu;
    int listener = -1;
    // While stopped the port stays bound without listening, so connections are refused
    // and no other socket can take the port before Resume.
    int reserved = -1;
    std::vector<std::pair<int, int>> pairs;  // client, server
    bool quit = false;
    bool silent = false;  // relayed connections stay open, their bytes are dropped
    std::thread loop;

    // Leaves the reserved socket alone. The -1 matters: run passes it to poll and Resume tests it.
    void closeAll() {
        if (listener >= 0) ::close(listener);
        listener = -1;
        for (auto [a, b] : pairs) {
            ::close(a);
            ::close(b);
        }
        pairs.clear();
    }

    // The pipe is non-blocking, so a full one drops the byte; that loses nothing, because the
    // bytes already in it wake the loop.
    void poke() {
        char c = 1;
        (void)!::write(wake[1], &c, 1);
    }

    // A socket bound to `port` (0: any free one), not yet listening.
    errors::Result<int> bound() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return errors::Fail(errors::New(fmt::format("socket: {}", std::strerror(errno))));
        // Allows the port to be bound again while connections closed a moment ago still linger in
        // the TCP stack.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            auto e = errors::New(fmt::format("bind: {}", std::strerror(errno)));
            ::close(fd);
            return errors::Fail(e);
        }
        // Reads back the port the kernel picked when 0 was asked for.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return fd;
    }

    errors::Status listen() {
        // Takes over the socket that Stop kept on the port. It is cleared first, so after a failed
        // listen no closed descriptor stays behind.
        int fd = reserved;
        reserved = -1;
        if (fd < 0) {
            auto b = bound();
            if (!b) return errors::Fail(b.error());
            fd = *b;
        }
        if (::listen(fd, 64) != 0) {
            auto e = errors::New(fmt::format("listen: {}", std::strerror(errno)));
            ::close(fd);
            return errors::Fail(e);
        }
        listener = fd;
        return {};
    }

    // The host must be a dotted IPv4 address; names are not resolved and give -1, like a refused
    // connection.
    int dialTarget() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(targetPort);
        if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Each pass copies the descriptors under the lock, polls without it so that other threads can
    // change them, then locks again and checks the copy against the present state before using it.
    void run() {
        std::vector<char> buf(64 * 1024);
        while (true) {
            std::vector<pollfd> fds;
            {
                std::lock_guard lk(mu);
                if (quit) return;
                fds.push_back({wake[0], POLLIN, 0});
                fds.push_back({listener, POLLIN, 0});  // -1 is ignored by poll
                for (auto [a, b] : pairs) {
                    fds.push_back({a, POLLIN, 0});
                    fds.push_back({b, POLLIN, 0});
                }
            }
            if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
            std::lock_guard lk(mu);
            if (quit) return;
            if (fds[0].revents) {
                char drain[64];
                (void)!::read(wake[0], drain, sizeof drain);
                continue;  // the sets changed
            }
            // The listener may have been closed or replaced during poll, so the event counts only
            // if it belongs to the present one.
            if (fds[1].revents && listener >= 0 && fds[1].fd == listener) {
                int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    int s = dialTarget();
                    if (s < 0)
                        ::close(c);
                    else
                        pairs.emplace_back(c, s);
                }
            }
            std::vector<std::size_t> dead;
            // A pair accepted just above has no poll entry yet and waits for the next pass. With
            // one polled pair fds has 4 entries, and i = 1 would need index 5.
            for (std::size_t i = 0; i < pairs.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
                auto [a, b] = pairs[i];
                if (fds[2 + 2 * i].fd != a) break;
                bool gone = false;
                for (auto [from, to, idx] : {std::tuple{a, b, 2 + 2 * i}, std::tuple{b, a, 3 + 2 * i}}) {
                    if (!fds[idx].revents) continue;
                    ssize_t n = ::read(from, buf.data(), buf.size());
                    // 0 means the peer closed its side. Either end closing takes down the whole
                    // pair.
                    if (n <= 0) {
                        gone = true;
                        break;
                    }
                    // The bytes are still read while stalled, or poll would report the same data
                    // again without pause.
                    if (silent) continue;
                    // write may accept only part of the data, so the rest is sent from off
                    // onwards.
                    for (ssize_t off = 0; off < n;) {
                        ssize_t w = ::write(to, buf.data() + off, static_cast<std::size_t>(n - off));
                        if (w <= 0) {
                            gone = true;
                            break;
                        }
                        off += w;
                    }
                }
                if (gone) dead.push_back(i);
            }
            // Erasing from the back keeps the smaller indices valid: with 0 and 2 dead, 2 goes
            // first and 0 still names the same pair.
            for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
                ::close(pairs[*it].first);
                ::close(pairs[*it].second);
                pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(*it));
            }
        }
    }
};

errors::Result<std::unique_ptr<Relay>> Relay::Start(const std::string& targetHost, std::uint16_t targetPort) {
    auto s = std::make_shared<State>();
    s->host = targetHost;
    s->targetPort = targetPort;
    if (::pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return errors::Fail(errors::New(fmt::format("pipe: {}", std::strerror(errno))));
    }
    if (auto st = s->listen(); !st) return errors::Fail(st.error());
    // The raw pointer stays valid because the destructor joins the thread before it lets go of the
    // state.
    s->loop = std::thread([raw = s.get()] { raw->run(); });
    return std::unique_ptr<Relay>(new Relay(std::move(s)));
}

Relay::~Relay() {
    {
        std::lock_guard lk(s_->mu);
        s_->quit = true;
        s_->poke();
    }
    // Joined outside the lock, which the loop needs in order to see quit. The descriptors are
    // closed only afterwards, when nobody polls them.
    if (s_->loop.joinable()) s_->loop.join();
    s_->closeAll();
    if (s_->reserved >= 0) ::close(s_->reserved);
    ::close(s_->wake[0]);
    ::close(s_->wake[1]);
}

std::uint16_t Relay::Port() const { return s_->port; }

// The listener is closed before the port is bound again, as the two would clash. A second Stop
// keeps the socket already reserved.
void Relay::Stop() {
    std::lock_guard lk(s_->mu);
    s_->closeAll();
    if (s_->reserved < 0) {
        if (auto b = s_->bound()) s_->reserved = *b;
    }
    s_->poke();
}

// No wake-up is needed: the loop reads the flag when it next has bytes to pass on.
void Relay::Stall() {
    std::lock_guard lk(s_->mu);
    s_->silent = true;
}

errors::Status Relay::Resume() {
    std::lock_guard lk(s_->mu);
    s_->silent = false;
    // After a mere stall the listener is still open and clearing the flag is enough. Bytes dropped
    // meanwhile are not sent later.
    if (s_->listener >= 0) return {};
    auto st = s_->listen();
    s_->poke();
    return st;
}

errors::Result<ScratchRelay> StartScratchRelay() {
    auto settings = SettingsFromEnv();
    if (!settings) return errors::Fail(settings.error());
    auto name = ScratchDatabase();
    if (!name) return errors::Fail(name.error());
    auto relay = Relay::Start(settings->Host, static_cast<std::uint16_t>(std::stoi(settings->Port)));
    if (!relay) return errors::Fail(relay.error());
    // Only the port is swapped, so DB_HOST must lead to loopback, where the relay listens.
    auto info = ConnInfo(*settings, *name, std::to_string((*relay)->Port()));
    return ScratchRelay{std::move(*relay), std::move(info)};
}

}  // namespace pg::testing
