#pragma once
// What the pool and the transactions share: a connection, the exchange of statements with
// the server over it, and the errors made from libpq's reports.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/fiber/fiber.hpp"
#include "platform/pg/pg.hpp"

namespace pg::detail {

using Clock = context::Clock;

// How long a cancelled statement (or the rollback that follows a finished
// transaction's failure) may take before its connection is given up.
inline constexpr auto kGrace = std::chrono::seconds(5);

// One statement of an exchange and, once run, its result.
struct Step {
    const Statement* stmt = nullptr;  // null: `sql` is sent as it is
    std::string_view sql;
    const Args* args = nullptr;
    std::optional<errors::Result<Rows>> result;
};

struct Conn {
    PGconn* pg = nullptr;
    // Registered with a loop once and kept while the connection lives; a fiber of another
    // loop registers it with its own.
    std::unique_ptr<fiber::Socket> sock;
    std::vector<bool> prepared;  // by statement id
    bool broken = false;
    bool rollbackPending = false;  // a ROLLBACK went out whose answer is still to be read
    Clock::time_point idleSince;

    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    // A broken connection is finished on a background thread: libpq may block on its socket.
    ~Conn();

    // libpq has found the connection broken and closed its socket: the registration goes at
    // once, before another socket can take the descriptor's number.
    void markBad() {
        broken = true;
        sock.reset();
    }

    bool isPrepared(std::uint64_t id) const { return id < prepared.size() && prepared[id]; }
    void markPrepared(std::uint64_t id) {
        if (id >= prepared.size()) prepared.resize(id + 1);
        prepared[id] = true;
    }
};

// What the first statement of a transaction learnt about its BEGIN.
enum class Begun { NotAsked, Yes, No };

// Runs the steps in order. With `begin` they are preceded by BEGIN. Several steps, BEGIN
// and the preparation of statements not yet prepared on this connection go out together
// with one sync, in one round trip (libpq's pipeline mode). A failure of the exchange
// itself is returned and leaves the steps without results.
std::optional<errors::Error> execute(Conn& c, const context::Context& ctx, std::span<Step> steps,
                                     Begun* begin = nullptr);
// One statement.
errors::Result<Rows> execute(Conn& c, const context::Context& ctx, const Statement* stmt, std::string_view sql,
                             const Args& args, Begun* begin = nullptr);

// Sends ROLLBACK without waiting for its answer, which whoever takes the connection next
// reads (settle); marks the connection broken when it cannot be sent.
void sendRollback(Conn& c);
// Makes a connection taken from the pool ready for a new transaction: reads the answer of a
// pending ROLLBACK and checks that the server has not gone meanwhile. False: drop it.
bool settle(Conn& c, const context::Context& ctx);

struct Waited {
    enum Kind { Ready, Done, Failed } kind;
    std::error_code error;  // why it failed
};
// Waits until the socket is ready for `events` (POLLIN, POLLOUT or both), the context is
// done or `hardStop` passes.
Waited waitSocket(fiber::Socket& sock, short events, const context::Context* ctx,
                  std::optional<Clock::time_point> hardStop);

// libpq's text on one line.
std::string oneLine(std::string_view text);
std::string pqMessage(PGconn* pg);
// An error with the ConnectionError payload.
errors::Error connectionError(std::string message);
// Why the context ended, labelled.
errors::Error ctxFailure(const context::Context& ctx, std::string_view what);

}  // namespace pg::detail
