#pragma once
// PostgreSQL client over libpq's asynchronous API: a pool of connections shared by
// all requests, transactions whose statements honour the context's deadline (a
// statement still running at the deadline is cancelled at the server), prepared
// statements prepared once per connection, and results read as text.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace pg {

// Payload of the error a single-row query gives when no row came back.
struct NoRows {};
bool IsNoRows(const errors::Error& err);

// Payload of errors the server reported: the SQLSTATE code and the fields around it.
struct ServerError {
    std::string SQLState;  // for example "23505" (unique_violation)
    std::string Severity;
    std::string Message;
    std::string Detail;
    std::string Constraint;
};
// The SQLSTATE of a server error along the chain, or "" when the failure was not the server's.
std::string SQLState(const errors::Error& err);
bool IsUniqueViolation(const errors::Error& err);

// Payload of errors caused by a broken or closed connection.
struct ConnectionError {};
bool IsConnectionError(const errors::Error& err);

// A statement parameter, sent as text ($1, $2, ... in the SQL). Values are never
// spliced into the SQL text.
class Arg {
  public:
    Arg(std::nullopt_t) {}
    Arg(std::nullptr_t) {}
    Arg(std::string v) : value_(std::move(v)) {}
    Arg(std::string_view v) : value_(std::string(v)) {}
    Arg(const char* v) : value_(std::string(v)) {}
    Arg(bool v) : value_(v ? "true" : "false") {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Arg(T v) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        value_ = std::string(buf, end);
    }
    Arg(double v);
    template <class T>
    Arg(const std::optional<T>& v) {
        if (v) *this = Arg(*v);
    }

    bool IsNull() const { return !value_.has_value(); }
    const std::string& Text() const { return *value_; }

  private:
    std::optional<std::string> value_;
};
using Args = std::vector<Arg>;

// A statement that is prepared on each connection the first time it runs there and
// reused afterwards. Define the statements every request runs once, for example as
// function-local statics; each gets a process-unique name.
class Statement {
  public:
    explicit Statement(std::string sql);
    const std::string& SQL() const { return sql_; }
    const std::string& Name() const { return name_; }
    std::uint64_t ID() const { return id_; }

  private:
    std::string sql_;
    std::string name_;
    std::uint64_t id_;
};

class Rows;
namespace detail {
Rows makeRows(std::shared_ptr<const void> res);
}  // namespace detail

// One row of a result; valid as long as any copy of its Rows (or itself) lives.
class Row {
  public:
    int Columns() const;
    bool IsNull(int col) const;
    std::string_view Text(int col) const;
    errors::Result<std::int64_t> Int64(int col) const;
    errors::Result<bool> Bool(int col) const;
    errors::Result<double> Double(int col) const;

    // Reads the columns, left to right, into the given variables: std::string,
    // integers, bool, double, and std::optional of those for columns that may be NULL.
    // Fails when the column count differs, a NULL meets a non-optional or a value does
    // not convert.
    template <class... T>
    errors::Status Scan(T&... out) const {
        if (static_cast<int>(sizeof...(T)) != Columns()) return columnCountError(sizeof...(T));
        errors::Status st;
        int col = 0;
        ((st ? (st = scanOne(col++, out), 0) : 0), ...);
        return st;
    }

  private:
    friend class Rows;
    Row(std::shared_ptr<const void> res, int row) : res_(std::move(res)), row_(row) {}
    errors::Status columnCountError(std::size_t want) const;
    errors::Status scanOne(int col, std::string& out) const;
    errors::Status scanOne(int col, bool& out) const;
    errors::Status scanOne(int col, double& out) const;
    errors::Status scanOne(int col, std::int64_t& out) const;
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>) errors::Status
        scanOne(int col, T& out)
    const {
        std::int64_t v = 0;
        if (auto st = scanOne(col, v); !st) return st;
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return rangeError(col);
        }
        out = static_cast<T>(v);
        return {};
    }
    template <class T>
    errors::Status scanOne(int col, std::optional<T>& out) const {
        if (IsNull(col)) {
            out.reset();
            return {};
        }
        T v{};
        if (auto st = scanOne(col, v); !st) return st;
        out = std::move(v);
        return {};
    }
    errors::Status rangeError(int col) const;

    std::shared_ptr<const void> res_;  // the PGresult
    int row_;
};

// The outcome of a statement: its rows (possibly none) and the affected-row count.
class Rows {
  public:
    Rows() = default;
    int Size() const;
    bool Empty() const { return Size() == 0; }
    int Columns() const;
    std::string ColumnName(int col) const;
    // The column's index, or -1.
    int ColumnIndex(std::string_view name) const;
    Row operator[](int row) const { return Row(res_, row); }
    // Rows changed by INSERT, UPDATE, DELETE (and rows returned by SELECT); 0 for others.
    std::int64_t RowsAffected() const;
    // The command tag, for example "INSERT 0 1".
    std::string Command() const;

  private:
    friend Rows detail::makeRows(std::shared_ptr<const void> res);
    explicit Rows(std::shared_ptr<const void> res) : res_(std::move(res)) {}
    std::shared_ptr<const void> res_;
};

struct PoolOptions {
    // Upper bound on open connections; a request beyond it waits for a free one
    // until its context ends.
    int MaxConns = 50;
    // Idle connections beyond MinIdle are closed once they have been idle this long;
    // zero keeps them open.
    std::chrono::milliseconds IdleTimeout{0};
    int MinIdle = 2;
};

struct PoolStats {
    int Max = 0;                           // the bound on open connections
    int Open = 0;                          // connections held, idle or in use
    int Idle = 0;                          // connections waiting in the pool
    int InUse = 0;                         // connections taken by callers
    int Waiting = 0;                       // callers waiting for a connection
    std::int64_t Waits = 0;                // waits for a connection so far
    std::chrono::nanoseconds WaitTime{0};  // their total time
};

namespace detail {
struct PoolState;
struct Conn;
struct Step;
struct Deferred;
}  // namespace detail

// A statement queued by Tx::Defer, whose rows Tx::Take hands out.
class Deferred {
  public:
    Deferred() = default;

  private:
    friend class Tx;
    explicit Deferred(std::shared_ptr<detail::Deferred> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::Deferred> state_;
};

// A transaction on one pooled connection. Statements run one at a time; the
// transaction belongs to one caller at a time. BEGIN is sent together with the first
// statement, so a transaction that runs none costs no round trip. Every statement honours the context
// the transaction was begun under: at its deadline (or cancellation) the running
// statement is cancelled at the server and an error naming the deadline is returned.
// Commit once; destroying an unfinished transaction rolls it back without waiting for the
// server (the connection's next user reads the answer).
class Tx {
  public:
    Tx(Tx&&) noexcept;
    Tx& operator=(Tx&&) noexcept;
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    ~Tx();

    // Runs a statement with $n parameters. Without arguments the text may hold several
    // statements separated by ";" (the result is then the last one's).
    errors::Result<Rows> Exec(std::string_view sql, const Args& args = {});
    errors::Result<Rows> Exec(const Statement& stmt, const Args& args = {});
    // Same as Exec; the name says that rows are expected.
    errors::Result<Rows> Query(std::string_view sql, const Args& args = {}) { return Exec(sql, args); }
    errors::Result<Rows> Query(const Statement& stmt, const Args& args = {}) { return Exec(stmt, args); }
    // The first row, or an error with the NoRows payload when there is none.
    errors::Result<Row> QueryRow(std::string_view sql, const Args& args = {});
    errors::Result<Row> QueryRow(const Statement& stmt, const Args& args = {});

    // Queues a statement to go out with the next one this transaction runs, in the same
    // round trip (with BEGIN too when it is the first). Take gives its rows once, sending
    // what is queued by itself if nothing has yet. Commit runs what is still queued first;
    // a rollback drops it unsent.
    Deferred Defer(const Statement& stmt, Args args = {});
    errors::Result<Rows> Take(Deferred& d);

    // The transaction commits together with the next statement it runs: COMMIT goes out
    // behind it in the same round trip (when that statement fails, the transaction is rolled
    // back). For work that decides nothing from that statement's rows it would have to undo.
    // Statements after it run in a new transaction; Commit reports how both went.
    void CommitWithNext();

    // Commits. A second call fails; a failed commit leaves the transaction rolled back.
    errors::Status Commit();
    // Rolls back; does nothing (and succeeds) once the transaction has ended.
    errors::Status Rollback();
    // True until Commit or Rollback has run.
    bool Active() const;
    const context::Context& Context() const { return ctx_; }

  private:
    friend class Pool;
    Tx(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Conn> conn, context::Context ctx, bool reused);
    errors::Result<Rows> run(const Statement* stmt, std::string_view sql, const Args& args);
    // Sends the steps in one exchange, beginning the transaction first when it has not;
    // returns the exchange's own failure, else each step holds its result.
    std::optional<errors::Error> send(std::span<detail::Step> steps);
    void sendQueued();
    // Ends the transaction whose COMMIT travelled with a statement, and makes ready for a new one.
    void endTravelled(std::optional<errors::Error> failure);
    errors::Status commitOpen();
    // Ends the transaction without waiting (for destructors): its ROLLBACK goes out, and the
    // pool reads the answer before it hands the connection out again.
    void abandon();
    void dropQueued();
    void release();
    errors::Error failure() const;

    std::shared_ptr<detail::PoolState> pool_;
    std::unique_ptr<detail::Conn> conn_;
    context::Context ctx_;
    std::vector<std::shared_ptr<detail::Deferred>> queue_;
    bool done_ = false;
    bool begun_ = false;                             // BEGIN has run on the server
    bool failed_ = false;                            // the first statement failed before BEGIN took effect
    bool reused_ = false;                            // the connection came from the idle list
    bool commitNext_ = false;                        // COMMIT travels with the next statement
    std::optional<errors::Error> failure_;           // why it failed before it began, when known
    std::optional<errors::Error> travelledFailure_;  // a COMMIT sent with a statement failed
};

// A pool of connections, safe for concurrent use. Connections are opened lazily and
// a broken one is dropped and replaced, so the pool recovers by itself when the
// server comes back after a restart.
class Pool {
  public:
    // Checks the connection string (a libpq key=value string or a postgres:// URI)
    // without contacting the server. Error texts never carry the password.
    static errors::Result<std::shared_ptr<Pool>> Open(const std::string& conninfo, PoolOptions opts = {});
    ~Pool();

    // Takes a connection (opening one when none is idle and the bound allows, else
    // waiting), under ctx. Fails when the server cannot be reached.
    errors::Result<Tx> Begin(const context::Context& ctx);
    // A transaction that takes its connection at its first statement, so that one that
    // runs none holds no connection. When the server cannot be reached, that statement
    // fails with a ConnectionError, and so does every later one.
    Tx BeginLazy(const context::Context& ctx);
    // Runs one statement (or a script, without arguments) outside any transaction.
    errors::Result<Rows> Exec(const context::Context& ctx, std::string_view sql, const Args& args = {});
    errors::Result<Row> QueryRow(const context::Context& ctx, std::string_view sql, const Args& args = {});
    // The same for a statement prepared once per connection.
    errors::Result<Rows> Exec(const context::Context& ctx, const Statement& stmt, const Args& args = {});
    errors::Result<Row> QueryRow(const context::Context& ctx, const Statement& stmt, const Args& args = {});

    // Closes idle connections and refuses new work; connections in use are closed
    // when their transaction ends. Safe to call more than once.
    errors::Status Close();
    PoolStats Stats() const;
    int MaxConns() const;

  private:
    explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::PoolState> state_;
    std::thread closer_;  // closes idle connections past their time, with an IdleTimeout
};

// Turns "?" placeholders into $1, $2, ... in order, leaving "?" inside quoted
// literals, quoted identifiers, dollar-quoted strings and comments alone.
std::string Rebind(std::string_view sql);

// Quotes a name (table, database) for use as an SQL identifier: "name" with inner
// double quotes doubled. For names only; values travel as parameters.
std::string QuoteIdentifier(std::string_view name);

}  // namespace pg
