/*
 * Runs SQL on PostgreSQL through libpq's nonblocking calls, over a bounded pool of connections. A
 * statement enters through Pool or Tx, becomes one or more Steps, and execute() sends them, drives
 * the socket through an Exchange and turns what comes back into Rows or an error. Waits are cut
 * into short slices so that a finished context is noticed and the statement cancelled at the
 * server. A Tx puts BEGIN in front of its first statement and may carry deferred statements and
 * COMMIT in the same trip. Pool and Tx share one PoolState, which outlives the Pool while
 * transactions remain, and a connection marked broken is closed instead of going back to the idle
 * list.
 */
#include "platform/pg/pg.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>

#include "platform/encoding/encoding.hpp"

namespace pg {

using Clock = context::Clock;
using namespace std::chrono_literals;

namespace {

// How often a wait wakes to look at the context; a cancelled context is noticed
// within this time, a deadline exactly.
constexpr auto kWakeEvery = 50ms;
// How long a cancelled statement (or the rollback that follows a finished
// transaction's failure) may take before its connection is given up.
constexpr auto kGrace = 5s;

// Results travel as an untyped shared_ptr. The deleter that hold() attaches runs PQclear when the
// last owner lets go, so the pointer returned here is good only while such an owner exists.
const PGresult* asResult(const std::shared_ptr<const void>& p) { return static_cast<const PGresult*>(p.get()); }

// A space is written only once another character follows it, so leading and trailing whitespace
// vanish and inner runs shrink to one space: "ERROR:  a\n\tb\n" becomes "ERROR: a b".
std::string oneLine(std::string_view text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// The ConnectionError payload is what IsConnectionError() looks for; the message text alone does
// not mark an error as one.
errors::Error connectionError(std::string message) {
    return errors::WithPayload(errors::New(std::move(message)), ConnectionError{});
}

// libpq refuses a malformed escape, so the raw text is the one to hide then.
std::string percentDecoded(const std::string& raw) { return encoding::PercentDecode(raw).value_or(raw); }

// The password as it may appear in a connection string, found without libpq so
// that it can be kept out of error texts even when libpq cannot parse the string.
std::vector<std::string> secretsOf(std::string_view conninfo) {
    std::vector<std::string> out;
    auto scheme = conninfo.find("://");
    // A "://" selects the URI form; anything else is read as keyword=value pairs.
    if (scheme != std::string_view::npos) {
        auto rest = conninfo.substr(scheme + 3);
        auto authority = rest.substr(0, rest.find_first_of("/?#"));
        // The last @ splits off the host, so a password holding an unescaped @ is taken whole: in
        // "u:a@b@host" the user part is "u:a@b" and the password "a@b".
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            auto userinfo = authority.substr(0, at);
            auto colon = userinfo.find(':');
            if (colon != std::string_view::npos) {
                std::string raw(userinfo.substr(colon + 1));
                // Both spellings are kept, because an error text may quote the string as written
                // or the value after decoding.
                out.push_back(raw);
                out.push_back(percentDecoded(raw));
            }
        }
        auto query = rest.find('?');
        if (query != std::string_view::npos) {
            auto q = rest.substr(query + 1);
            // The search also matches the tail of a longer key, such as "sslpassword=", so that
            // value is hidden as well. Moving on by one character finds repeated parameters.
            for (auto pos = q.find("password="); pos != std::string_view::npos; pos = q.find("password=", pos + 1)) {
                auto value = q.substr(pos + 9);
                std::string raw(value.substr(0, value.find('&')));
                out.push_back(raw);
                out.push_back(percentDecoded(raw));
            }
        }
    } else {
        // Keyword form, with optional blanks around the equals sign. For "password = 'a\'b'
        // host=h" the quoted branch collects a'b and stops at the closing quote.
        for (auto pos = conninfo.find("password"); pos != std::string_view::npos;
             pos = conninfo.find("password", pos + 1)) {
            auto rest = conninfo.substr(pos + 8);
            auto eq = rest.find_first_not_of(" \t");
            // The word can also stand inside another value; without an equals sign after it there
            // is nothing to collect.
            if (eq == std::string_view::npos || rest[eq] != '=') continue;
            rest = rest.substr(eq + 1);
            auto start = rest.find_first_not_of(" \t");
            if (start == std::string_view::npos) continue;
            rest = rest.substr(start);
            std::string value;
            if (rest.front() == '\'') {
                for (std::size_t i = 1; i < rest.size() && rest[i] != '\''; ++i) {
                    // A backslash makes the next character literal, so an escaped quote does not
                    // end the value.
                    if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                    value += rest[i];
                }
            } else {
                value = std::string(rest.substr(0, rest.find_first_of(" \t")));
            }
            out.push_back(value);
        }
    }
    // An empty string must not reach redact(): it matches at every position, and the loop there
    // would never end. One or two characters would match ordinary words all over a message.
    std::erase_if(out, [](const std::string& s) { return s.size() < 3; });
    return out;
}

// Replaces each occurrence of each secret; the secrets must not be empty.
std::string redact(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos)) {
            text.replace(pos, s.size(), "xxxxx");
            // Continues behind the replacement. A secret such as "xxx" would otherwise be found in
            // the inserted text again and again.
            pos += 5;
        }
    }
    return text;
}

// Shared by the whole process. Ids only have to be unique, so relaxed ordering is enough.
std::atomic<std::uint64_t> nextStatementID{1};

}  // namespace

// ---- errors ----

bool IsNoRows(const errors::Error& err) { return err.Has<NoRows>(); }

// Empty for errors that carry no server report, such as a lost connection or a failed conversion.
std::string SQLState(const errors::Error& err) {
    if (const auto* s = err.Find<ServerError>()) return s->SQLState;
    return "";
}

// 23505 is PostgreSQL's code for unique_violation.
bool IsUniqueViolation(const errors::Error& err) { return SQLState(err) == "23505"; }

bool IsConnectionError(const errors::Error& err) { return err.Has<ConnectionError>(); }

// ---- values ----

Arg::Arg(double v) : value_(fmt::format("{}", v)) {}

// The id serves twice: as the index into each connection's list of prepared statements and as the
// source of the server-side name. Being unique in the process, two statements cannot claim the
// same name on one connection.
Statement::Statement(std::string sql)
    : sql_(std::move(sql)), id_(nextStatementID.fetch_add(1, std::memory_order_relaxed)) {
    name_ = fmt::format("pgstmt_{}", id_);
}

Rows detail::makeRows(std::shared_ptr<const void> res) { return Rows(std::move(res)); }

// Rows without a result behave as an empty set with no columns.
int Rows::Size() const { return res_ ? PQntuples(asResult(res_)) : 0; }
int Rows::Columns() const { return res_ ? PQnfields(asResult(res_)) : 0; }
std::string Rows::ColumnName(int col) const {
    const char* n = res_ ? PQfname(asResult(res_), col) : nullptr;
    return n ? n : "";
}
// Compares names exactly, case included. With duplicate column names the leftmost wins; -1 means
// there is none.
int Rows::ColumnIndex(std::string_view name) const {
    for (int i = 0; i < Columns(); ++i) {
        if (ColumnName(i) == name) return i;
    }
    return -1;
}
// libpq gives the count as text, and an empty text for commands that have none. from_chars then
// leaves v untouched, so the answer is 0.
std::int64_t Rows::RowsAffected() const {
    if (!res_) return 0;
    std::string_view n = PQcmdTuples(const_cast<PGresult*>(asResult(res_)));
    std::int64_t v = 0;
    std::from_chars(n.data(), n.data() + n.size(), v);
    return v;
}
// The server's command tag. Commit handling relies on it: a COMMIT on a failed transaction
// succeeds as a command but carries the tag "ROLLBACK".
std::string Rows::Command() const {
    const char* c = res_ ? PQcmdStatus(const_cast<PGresult*>(asResult(res_))) : nullptr;
    return c ? c : "";
}

int Row::Columns() const { return PQnfields(asResult(res_)); }
bool Row::IsNull(int col) const { return PQgetisnull(asResult(res_), row_, col) != 0; }
// The view points into the result, so it must not outlive the rows it came from. NULL and a column
// out of range both read as empty text; IsNull() tells NULL from an empty string.
std::string_view Row::Text(int col) const {
    const PGresult* r = asResult(res_);
    if (col < 0 || col >= PQnfields(r)) return {};
    return std::string_view(PQgetvalue(r, row_, col), static_cast<std::size_t>(PQgetlength(r, row_, col)));
}

namespace {
// Names a column for error texts by its position and name, as in "column 0 (id)".
std::string columnLabel(const PGresult* r, int col) {
    const char* n = PQfname(r, col);
    return fmt::format("column {} ({})", col, n ? n : "?");
}
}  // namespace

// Values arrive in text format and the whole text must be a number. "12a" fails because parsing
// stops at the a, and a value beyond 64 bits fails through ec.
errors::Result<std::int64_t> Row::Int64(int col) const {
    if (col < 0 || col >= Columns()) return errors::Fail(errors::New(fmt::format("pg: no column {}", col)));
    if (IsNull(col)) return errors::Fail(errors::New(fmt::format("pg: {} is NULL", columnLabel(asResult(res_), col))));
    auto t = Text(col);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) {
        return errors::Fail(
            errors::New(fmt::format("pg: {}: \"{}\" is not a 64-bit integer", columnLabel(asResult(res_), col), t)));
    }
    return v;
}

// PostgreSQL sends booleans as t and f; the long words are accepted too, for a text column that
// holds them.
errors::Result<bool> Row::Bool(int col) const {
    if (col < 0 || col >= Columns()) return errors::Fail(errors::New(fmt::format("pg: no column {}", col)));
    if (IsNull(col)) return errors::Fail(errors::New(fmt::format("pg: {} is NULL", columnLabel(asResult(res_), col))));
    auto t = Text(col);
    if (t == "t" || t == "true") return true;
    if (t == "f" || t == "false") return false;
    return errors::Fail(
        errors::New(fmt::format("pg: {}: \"{}\" is not a boolean", columnLabel(asResult(res_), col), t)));
}

// from_chars also reads "NaN" and "Infinity", the spellings PostgreSQL uses, so those come back as
// values and not as errors.
errors::Result<double> Row::Double(int col) const {
    if (col < 0 || col >= Columns()) return errors::Fail(errors::New(fmt::format("pg: no column {}", col)));
    if (IsNull(col)) return errors::Fail(errors::New(fmt::format("pg: {} is NULL", columnLabel(asResult(res_), col))));
    auto t = Text(col);
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) {
        return errors::Fail(
            errors::New(fmt::format("pg: {}: \"{}\" is not a number", columnLabel(asResult(res_), col), t)));
    }
    return v;
}

errors::Status Row::columnCountError(std::size_t want) const {
    return errors::Fail(errors::New(fmt::format("pg: scan into {} values, the row has {} columns", want, Columns())));
}

errors::Status Row::rangeError(int col) const {
    return errors::Fail(errors::New(fmt::format("pg: {}: value out of range", columnLabel(asResult(res_), col))));
}

// Copies the text, so the string stays valid after the rows are gone. NULL is an error here, not
// an empty string, and leaves out unchanged.
errors::Status Row::scanOne(int col, std::string& out) const {
    if (IsNull(col)) return errors::Fail(errors::New(fmt::format("pg: {} is NULL", columnLabel(asResult(res_), col))));
    out = std::string(Text(col));
    return {};
}
// The target is written only after a successful conversion; on failure it keeps its old value. The
// overloads below follow the same rule.
errors::Status Row::scanOne(int col, bool& out) const {
    auto v = Bool(col);
    if (!v) return errors::Fail(v.error());
    out = *v;
    return {};
}
errors::Status Row::scanOne(int col, double& out) const {
    auto v = Double(col);
    if (!v) return errors::Fail(v.error());
    out = *v;
    return {};
}
errors::Status Row::scanOne(int col, std::int64_t& out) const {
    auto v = Int64(col);
    if (!v) return errors::Fail(v.error());
    out = *v;
    return {};
}

// ---- connections ----

namespace detail {

// One statement of an exchange and, once run, its result.
struct Step {
    const Statement* stmt = nullptr;  // null: `sql` is sent as it is
    std::string_view sql;
    // Must be set before execute() runs, which dereferences it without a check. The arguments are
    // borrowed and have to live until they have been sent.
    const Args* args = nullptr;
    std::optional<errors::Result<Rows>> result;
};

// A statement queued on a transaction until its next exchange.
struct Deferred {
    // Borrowed: the Statement has to live until the queue has been sent.
    const Statement* stmt = nullptr;
    Args args;
    // Empty while the statement waits in the queue. It is filled by the exchange that carries it
    // or by Rollback(), and Take() reads it from there.
    std::optional<errors::Result<Rows>> result;
};

// One libpq connection with what this process knows about it. It owns the PGconn and closes it on
// destruction, hence no copying.
struct Conn {
    PGconn* pg = nullptr;
    std::vector<bool> prepared;  // by statement id
    // Once set it stays set: execute() refuses the connection and the pool closes it on release.
    bool broken = false;

    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        if (pg) PQfinish(pg);
    }

    bool isPrepared(std::uint64_t id) const { return id < prepared.size() && prepared[id]; }
    // Grows the list up to the id, with the gaps false: marking id 7 on an empty list leaves eight
    // entries of which only the last is true.
    void markPrepared(std::uint64_t id) {
        if (id >= prepared.size()) prepared.resize(id + 1);
        prepared[id] = true;
    }
};

}  // namespace detail

namespace {

// Done covers both the end of the context and the hard stop; the caller has to know which one it
// passed. After Failed the callers read errno.
enum class Wait { Ready, Done, Failed };

// Waits until the socket is ready for `events`, the context is done or `hardStop` passes;
// waking every kWakeEvery to look at the context.
Wait waitSocket(int fd, short events, const context::Context* ctx, std::optional<Clock::time_point> hardStop) {
    while (true) {
        // Looked at before the socket, so a context that is already over wins even when data is
        // waiting.
        if (ctx && ctx->Done()) return Wait::Done;
        auto now = Clock::now();
        if (hardStop && now >= *hardStop) return Wait::Done;
        auto until = now + kWakeEvery;
        // The slice ends at the earliest of the three times. With a deadline 20 ms away the wait
        // lasts 20 ms instead of 50, and the next turn reports Done.
        if (ctx && ctx->Deadline() && *ctx->Deadline() < until) until = *ctx->Deadline();
        if (hardStop && *hardStop < until) until = *hardStop;
        if (context::SocketWaiter* waiter = context::CurrentSocketWaiter()) {
            // On a request fiber: the thread serves other requests meanwhile.
            auto ready = waiter->WaitSocket(fd, events, until);
            if (ready == context::SocketWaiter::Ready::Yes) return Wait::Ready;
            if (ready == context::SocketWaiter::Ready::Failed) return Wait::Failed;
            // Neither ready nor failed means the slice ran out, so the context and the times are
            // looked at again.
            continue;
        }
        // Rounded up: 0.4 ms left becomes 1. Rounded down it would be 0, and the loop would spin
        // until the deadline.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd p{fd, events, 0};
        // A first look without waiting. Only when nothing is there yet is the Blocking object made
        // and the thread put to sleep for the slice.
        int r = ::poll(&p, 1, 0);
        if (r == 0) {
            context::Blocking waiting;
            r = ::poll(&p, 1, static_cast<int>(ms));
        }
        if (r > 0) return Wait::Ready;
        // A signal that interrupts poll is no failure; the loop goes round and works out a new
        // slice.
        if (r < 0 && errno != EINTR) return Wait::Failed;
    }
}

std::string pqMessage(PGconn* pg) { return oneLine(PQerrorMessage(pg)); }

// Copies every field out of the result, as its strings disappear with it. The text reads like
// "ERROR: duplicate key (SQLSTATE 23505)", and the fields go along as payload for SQLState() and
// others.
errors::Error serverError(const PGresult* r) {
    auto field = [&](int code) {
        const char* v = PQresultErrorField(r, code);
        return std::string(v ? v : "");
    };
    ServerError se{field(PG_DIAG_SQLSTATE), field(PG_DIAG_SEVERITY), field(PG_DIAG_MESSAGE_PRIMARY),
                   field(PG_DIAG_MESSAGE_DETAIL), field(PG_DIAG_CONSTRAINT_NAME)};
    std::string text;
    // Errors raised by libpq itself may have no primary message field; its complete text is used
    // then.
    if (se.Message.empty()) {
        text = oneLine(PQresultErrorMessage(r));
    } else {
        text = fmt::format("{}: {}", se.Severity.empty() ? "ERROR" : se.Severity, se.Message);
        if (!se.SQLState.empty()) text += fmt::format(" (SQLSTATE {})", se.SQLState);
    }
    return errors::WithPayload(errors::New(text), std::move(se));
}

// Marks the connection broken when libpq says so and turns the failure into an error.
errors::Error connFailure(detail::Conn& c, std::string_view what) {
    std::string msg = pqMessage(c.pg);
    if (PQstatus(c.pg) == CONNECTION_BAD) c.broken = true;
    auto err = errors::New(fmt::format("pg: {}: {}", what, msg.empty() ? "connection failed" : msg));
    // Only a dead connection makes this a connection error. A call that libpq refused on a live
    // one stays an ordinary error.
    if (c.broken) err = errors::WithPayload(std::move(err), ConnectionError{});
    return err;
}

errors::Error ctxFailure(const context::Context& ctx, std::string_view what) {
    auto e = ctx.Err();
    return errors::Wrap(e ? *e : errors::Plain("context done"), fmt::format("pg: {}", what));
}

// Drives one exchange with the server: flushes what was queued and hands out the
// results. At the context's end the running statement is cancelled at the server
// once; if the server does not answer within the grace time the connection is
// given up.
class Exchange {
  public:
    // Keeps references to the connection and the context, so an Exchange must not outlive the call
    // that made it.
    Exchange(detail::Conn& c, const context::Context& ctx) : c_(c), ctx_(ctx), fd_(PQsocket(c.pg)) {}

    std::optional<errors::Error> flush() {
        int f;
        while ((f = PQflush(c_.pg)) == 1) {
            // Waits for reading as well as writing. With a large batch the server may stop reading
            // until its own results are taken; if this side only waited to write, both would wait
            // for ever.
            if (auto err = waitFor(POLLIN | POLLOUT)) return err;
            if (!PQconsumeInput(c_.pg)) return connFailure(c_, "send");
        }
        if (f < 0) return connFailure(c_, "send");
        return std::nullopt;
    }

    // The next result, nullptr at the end of one query's results.
    errors::Result<PGresult*> next() {
        // PQgetResult blocks while a result is incomplete, so input is fed in until libpq says it
        // would not. The caller owns the result and has to clear it.
        while (PQisBusy(c_.pg)) {
            if (auto err = waitFor(POLLIN)) return errors::Fail(*err);
            if (!PQconsumeInput(c_.pg)) return errors::Fail(connFailure(c_, "receive"));
        }
        return PQgetResult(c_.pg);
    }

    bool cancelled() const { return cancelled_; }

  private:
    // Has two stages. When the context ends, the cancel is sent and the wait goes on without the
    // context, which would otherwise report Done at once, until the grace time is over. If the
    // context ends at 1 s, the server has until 6 s to finish; then the connection is given up.
    std::optional<errors::Error> waitFor(short events) {
        while (true) {
            Wait w = waitSocket(fd_, events, cancelled_ ? nullptr : &ctx_, graceUntil_);
            if (w == Wait::Ready) return std::nullopt;
            if (w == Wait::Failed) {
                // After a failed poll nobody knows how much of the exchange is still to come, so
                // the connection cannot be used again.
                c_.broken = true;
                return connectionError(fmt::format("pg: poll: {}", std::strerror(errno)));
            }
            if (cancelled_) {
                c_.broken = true;  // the server did not answer the cancel in time
                return ctxFailure(ctx_, "statement cancelled");
            }
            cancel();
        }
    }

    void cancel() {
        cancelled_ = true;
        // Set before the request goes out, so the time PQcancel itself takes counts towards the
        // grace.
        graceUntil_ = Clock::now() + kGrace;
        if (PGcancel* pc = PQgetCancel(c_.pg)) {
            char buf[256];
            // The request travels over a connection of its own and its outcome is not examined. If
            // it works, the statement ends with an error that is read like any other result and
            // the connection stays usable; if not, the grace time ends the wait.
            PQcancel(pc, buf, sizeof buf);
            PQfreeCancel(pc);
        }
    }

    detail::Conn& c_;
    const context::Context& ctx_;
    int fd_;
    bool cancelled_ = false;
    // Empty until the cancel; from then on it is the hard stop of each wait.
    std::optional<Clock::time_point> graceUntil_;
};

using Held = std::shared_ptr<const void>;
// Takes over the result: whoever holds the last copy of the pointer clears it.
Held hold(PGresult* r) {
    return Held(r, [](const void* p) { PQclear(static_cast<PGresult*>(const_cast<void*>(p))); });
}

// What one query gave: its last good result or its first failure.
struct Outcome {
    Held last;
    std::optional<errors::Error> failure;
};

// Reads the results of one query, up to the nullptr that ends them.
std::optional<errors::Error> readQuery(Exchange& ex, detail::Conn& c, Outcome& out) {
    // A returned error means the exchange itself broke. A statement that failed is noted in out
    // and reading goes on, because libpq needs the results taken up to the nullptr before the next
    // query's can be read.
    while (true) {
        auto r = ex.next();
        if (!r) return r.error();
        if (!*r) return std::nullopt;
        Held held = hold(*r);
        switch (PQresultStatus(*r)) {
            case PGRES_COMMAND_OK:
            case PGRES_TUPLES_OK:
            case PGRES_EMPTY_QUERY:
                // A later good result replaces an earlier one, so a script such as "INSERT ...;
                // SELECT 1" yields the rows of its last statement.
                out.last = std::move(held);
                break;
            case PGRES_FATAL_ERROR:
            case PGRES_BAD_RESPONSE:
            case PGRES_NONFATAL_ERROR:
                // The first failure is kept, being the cause of those that follow.
                if (!out.failure) out.failure = serverError(*r);
                break;
            // After a failure in a pipeline the server skips everything up to the sync and libpq
            // reports each skipped query with this status.
            case PGRES_PIPELINE_ABORTED:
                if (!out.failure) out.failure = errors::New("pg: not run: an earlier statement failed");
                break;
            default:
                // COPY and other streaming modes are not used here; the connection state is unknown after them.
                c.broken = true;
                if (!out.failure) {
                    out.failure =
                        connectionError(fmt::format("pg: unexpected result {}", PQresStatus(PQresultStatus(*r))));
                }
                // Stops without reading on: during a COPY libpq hands out the same state again and
                // again, so the nullptr would not come.
                return std::nullopt;
        }
    }
}

// Turns an outcome into what the caller sees, in order of weight: a cancel first, then a failure,
// then the rows.
errors::Result<Rows> finish(Exchange& ex, detail::Conn& c, const context::Context& ctx, Outcome& o) {
    if (PQstatus(c.pg) == CONNECTION_BAD) c.broken = true;
    // A cancel wins even over a good result, since the statement may have finished before the
    // request arrived. Such an error therefore does not prove that the statement had no effect.
    if (ex.cancelled()) return errors::Fail(ctxFailure(ctx, "statement cancelled"));
    if (o.failure) {
        // The server may report an error and then close the connection, as when it shuts down. The
        // payload lets callers recognise this as a lost connection.
        if (c.broken && !o.failure->Has<ConnectionError>())
            o.failure = errors::WithPayload(*o.failure, ConnectionError{});
        return errors::Fail(*o.failure);
    }
    if (!o.last) return errors::Fail(connFailure(c, "receive"));
    return detail::makeRows(std::move(o.last));
}

// What the first statement of a transaction learnt about its BEGIN.
enum class Begun { NotAsked, Yes, No };

using detail::Step;

// The parameters as libpq takes them; fails for a value that holds a NUL byte, which
// would end a text parameter early.
std::optional<errors::Error> paramValues(const Args& args, std::vector<const char*>& values) {
    values.reserve(args.size());
    for (const auto& a : args) {
        // Parameters go out as plain C strings without lengths, which is why the end of the text
        // has to be unambiguous.
        if (!a.IsNull() && a.Text().find('\0') != std::string::npos)
            return errors::New(fmt::format("pg: parameter ${} contains a NUL byte", values.size() + 1));
        // A null pointer is libpq's way to pass SQL NULL. The other pointers refer to the text
        // inside args, which must stay unchanged until the statement has been sent.
        values.push_back(a.IsNull() ? nullptr : a.Text().c_str());
    }
    return std::nullopt;
}

// Runs the steps in order. With `begin` they are preceded by BEGIN. Several steps, BEGIN
// and the preparation of statements not yet prepared on this connection go out together
// with one sync, in one round trip (libpq's pipeline mode). A failure of the exchange
// itself is returned and leaves the steps without results.
std::optional<errors::Error> execute(detail::Conn& c, const context::Context& ctx, std::span<Step> steps,
                                     Begun* begin = nullptr) {
    if (c.broken) return connectionError("pg: connection is broken");
    // Checked before anything is written, so with this error the server has seen nothing of the
    // steps.
    if (ctx.Done()) return ctxFailure(ctx, "statement not sent");

    std::vector<std::vector<const char*>> values(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (auto err = paramValues(*steps[i].args, values[i])) {
            steps[i].result = errors::Fail(*err);
            return std::nullopt;
        }
    }
    auto count = [&](std::size_t i) { return static_cast<int>(values[i].size()); };
    // Each statement is prepared once per connection, at its first use in the exchange.
    std::vector<bool> prepare(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Statement* st = steps[i].stmt;
        prepare[i] = st && !c.isPrepared(st->ID());
        // A statement used twice in one batch is prepared once. For steps A, B, A on a fresh
        // connection, prepare becomes true, true, false, and the third step relies on the first
        // one's preparation.
        for (std::size_t j = 0; j < i && prepare[i]; ++j)
            if (prepare[j] && steps[j].stmt->ID() == st->ID()) prepare[i] = false;
    }
    // Plain text without parameters is the only kind that may hold several statements separated by
    // semicolons.
    const bool simple = steps.size() == 1 && !steps[0].stmt && steps[0].args->empty();

    // The short way, for one step that needs no company. A statement's first use on a connection,
    // or BEGIN with a parameterised statement, means several messages and takes the pipeline
    // below.
    if (steps.size() == 1 && (simple || (!begin && !prepare[0]))) {
        Step& s = steps[0];
        if (begin) {
            // A script may hold several statements, which only the simple protocol takes;
            // BEGIN goes first on its own.
            static const Args none;
            // Calls this function again with a lone plain BEGIN, which takes the short way itself.
            // If BEGIN fails, the script is not sent and gets BEGIN's error as its result.
            Step b{nullptr, "BEGIN", &none, std::nullopt};
            if (auto err = execute(c, ctx, std::span(&b, 1))) return err;
            *begin = *b.result ? Begun::Yes : Begun::No;
            if (!*b.result) {
                s.result = std::move(*b.result);
                return std::nullopt;
            }
        }
        int sent;
        if (s.stmt) {
            // The two null arrays and the final 0 ask for text parameters and text results, the
            // form that the conversions in Row expect.
            sent = PQsendQueryPrepared(c.pg, s.stmt->Name().c_str(), count(0), values[0].data(), nullptr, nullptr, 0);
        } else if (simple) {
            sent = PQsendQuery(c.pg, std::string(s.sql).c_str());
        } else {
            sent = PQsendQueryParams(c.pg, std::string(s.sql).c_str(), count(0), nullptr, values[0].data(), nullptr,
                                     nullptr, 0);
        }
        if (!sent) return connFailure(c, "send");
        Exchange ex(c, ctx);
        if (auto err = ex.flush()) return err;
        Outcome o;
        if (auto err = readQuery(ex, c, o)) return err;
        s.result = finish(ex, c, ctx, o);
        return std::nullopt;
    }

    if (!PQenterPipelineMode(c.pg)) return connFailure(c, "pipeline");
    bool sent = true;
    // Every query sent from here on yields its own run of results, in the order of sending; the
    // reading part below must mirror this order exactly.
    if (begin) sent = PQsendQueryParams(c.pg, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0);
    for (std::size_t i = 0; i < steps.size() && sent; ++i) {
        const Step& s = steps[i];
        // Placed directly before the first use. No parameter types are given, so the server infers
        // them from the SQL.
        if (prepare[i]) sent = PQsendPrepare(c.pg, s.stmt->Name().c_str(), s.stmt->SQL().c_str(), 0, nullptr);
        if (sent) {
            sent = s.stmt ? PQsendQueryPrepared(c.pg, s.stmt->Name().c_str(), count(i), values[i].data(), nullptr,
                                                nullptr, 0)
                          : PQsendQueryParams(c.pg, std::string(s.sql).c_str(), count(i), nullptr, values[i].data(),
                                              nullptr, nullptr, 0);
        }
    }
    // Marks the end of the batch. With a single sync, one failing statement makes the server skip
    // all that follow it.
    if (sent) sent = PQpipelineSync(c.pg);
    if (!sent) {
        auto err = connFailure(c, "send");
        c.broken = true;  // half a pipeline may be queued
        return err;
    }

    Exchange ex(c, ctx);
    if (auto err = ex.flush()) return err;
    Outcome beginOutcome;
    // Preparation and execution are separate queries with results of their own, so each gets its
    // own Outcome.
    std::vector<Outcome> prepared(steps.size()), outcomes(steps.size());
    if (begin) {
        if (auto err = readQuery(ex, c, beginOutcome)) return err;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (prepare[i]) {
            if (auto err = readQuery(ex, c, prepared[i])) return err;
        }
        if (auto err = readQuery(ex, c, outcomes[i])) return err;
    }
    // The sync has a result of its own after those of the queries, and libpq refuses to leave
    // pipeline mode while anything is unread. If either goes wrong, both sides disagree on the
    // position and the connection is dropped.
    if (!c.broken) {
        auto sync = ex.next();
        if (!sync) return sync.error();
        bool ok = *sync && PQresultStatus(*sync) == PGRES_PIPELINE_SYNC;
        if (*sync) PQclear(*sync);
        if (!ok || !PQexitPipelineMode(c.pg)) c.broken = true;
    }
    if (begin) *begin = beginOutcome.failure ? Begun::No : Begun::Yes;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (begin && beginOutcome.failure) outcomes[i].failure = beginOutcome.failure;
        if (prepare[i]) {
            if (prepared[i].failure) {
                // The execution after a failed preparation only reports that it was not run; the
                // preparation's error names the cause.
                outcomes[i].failure = errors::Wrap(*prepared[i].failure, "prepare");
            } else {
                // Marked only after success. Prepared statements outlive a rollback on the server,
                // so the mark stays right even if this transaction fails.
                c.markPrepared(steps[i].stmt->ID());
            }
        }
        steps[i].result = finish(ex, c, ctx, outcomes[i]);
    }
    return std::nullopt;
}

// One statement.
errors::Result<Rows> execute(detail::Conn& c, const context::Context& ctx, const Statement* stmt, std::string_view sql,
                             const Args& args, Begun* begin = nullptr) {
    // Wraps the statement as a batch of one. An error of the exchange and an error of the
    // statement both come back as the failed result.
    Step s{stmt, sql, &args, std::nullopt};
    if (auto err = execute(c, ctx, std::span(&s, 1), begin)) return errors::Fail(*err);
    return std::move(*s.result);
}

}  // namespace

// ---- pool ----

namespace detail {

// The pool's shared state. mu guards idle, open, waiting, wakers and closed; the connection
// string, the secrets and the limit are set in Pool::Open() before anyone shares the state and are
// only read afterwards.
struct PoolState {
    std::string conninfo;
    std::vector<std::string> secrets;
    int maxConns = 0;

    mutable std::mutex mu;
    std::condition_variable cv;
    // Used as a stack: the connection released last is handed out first.
    std::vector<std::unique_ptr<Conn>> idle;
    // Counts idle connections, those in use and those still being set up. A slot is taken before
    // connecting, which keeps the count within maxConns.
    int open = 0;
    int waiting = 0;
    std::vector<int> wakers;  // events of the fibers waiting for a connection, oldest first
    bool closed = false;

    // Called with mu held: wakes one waiter of each kind (a woken one that finds nothing waits again).
    void wakeOne() {
        cv.notify_one();
        if (!wakers.empty()) signal(wakers.front());
    }
    void wakeAll() {
        cv.notify_all();
        for (int w : wakers) signal(w);
    }
    // Adds to the event's counter, which makes it readable until somebody reads it. A signal sent
    // just before the fiber starts to wait is therefore not lost.
    static void signal(int event) {
        std::uint64_t one = 1;
        (void)!::write(event, &one, sizeof one);
    }

    errors::Error redacted(const errors::Error& err) const {
        std::string text = err.Message();
        std::string clean = redact(text, secrets);
        // An error with nothing to hide passes unchanged. Otherwise a new one is built from the
        // cleaned text, and of the payloads only ConnectionError is carried over, so SQLState() is
        // empty for it.
        if (clean == text) return err;
        auto e = errors::Plain(clean);
        if (err.Has<ConnectionError>()) e = errors::WithPayload(std::move(e), ConnectionError{});
        return e;
    }

    // Runs without mu, since it may take long. On each failure the unfinished connection is closed
    // when c goes out of scope.
    errors::Result<std::unique_ptr<Conn>> connect(const context::Context& ctx) {
        auto c = std::make_unique<Conn>();
        c->pg = PQconnectStart(conninfo.c_str());
        if (!c->pg) return errors::Fail(connectionError("pg: connect: out of memory"));
        auto fail = [&](std::string why) {
            return errors::Fail(redacted(connectionError(fmt::format("pg: connect: {}", why))));
        };
        if (PQstatus(c->pg) == CONNECTION_BAD) return fail(pqMessage(c->pg));
        // libpq asks callers to begin as if the last poll had wanted to write.
        PostgresPollingStatusType st = PGRES_POLLING_WRITING;
        while (st != PGRES_POLLING_OK) {
            if (st == PGRES_POLLING_FAILED) return fail(pqMessage(c->pg));
            short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
            // The socket is asked for on each turn, because libpq may switch to another one while
            // connecting, for instance when it tries the next address.
            Wait w = waitSocket(PQsocket(c->pg), events, &ctx, std::nullopt);
            if (w == Wait::Done) {
                auto e = ctx.Err();
                return errors::Fail(errors::WithPayload(
                    errors::Wrap(e ? *e : errors::Plain("context done"), "pg: connect"), ConnectionError{}));
            }
            if (w == Wait::Failed) return fail(std::strerror(errno));
            st = PQconnectPoll(c->pg);
        }
        // Without this PQflush would block on a full socket instead of returning 1, and
        // Exchange::flush() could not watch the context.
        if (PQsetnonblocking(c->pg, 1) != 0) return fail(pqMessage(c->pg));
        // Notices ("relation already exists, skipping") would go to stderr by default.
        PQsetNoticeProcessor(
            c->pg, [](void*, const char*) {}, nullptr);
        return c;
    }

    // An idle connection is healthy when the server has sent nothing since: a
    // terminated backend announces itself with a message and the end of the stream.
    static bool healthy(Conn& c) {
        if (c.broken || PQstatus(c.pg) != CONNECTION_OK || PQtransactionStatus(c.pg) != PQTRANS_IDLE) return false;
        pollfd p{PQsocket(c.pg), POLLIN, 0};
        // Does not wait. Anything readable, a hang-up and a failed poll all count as unhealthy;
        // only silence passes.
        return ::poll(&p, 1, 0) == 0;
    }

    // A connection and whether it came from the idle list.
    errors::Result<std::pair<std::unique_ptr<Conn>, bool>> acquire(const context::Context& ctx) {
        std::unique_lock lk(mu);
        while (true) {
            // Looked at on each turn, so waiters that Close() wakes leave with this error.
            if (closed) return errors::Fail(connectionError("pg: pool is closed"));
            if (ctx.Done()) return errors::Fail(ctxFailure(ctx, "waiting for a connection"));
            if (!idle.empty()) {
                auto c = std::move(idle.back());
                idle.pop_back();
                // Probing and closing happen without the lock so that others are not held up. The
                // slot is given back only after the dead connection is closed, and the next turn
                // can use it.
                lk.unlock();
                if (healthy(*c)) return std::pair{std::move(c), true};
                c.reset();
                lk.lock();
                --open;
                continue;
            }
            if (open < maxConns) {
                // Reserves the slot before the lock is dropped; otherwise several callers could
                // pass the test together and exceed maxConns.
                ++open;
                lk.unlock();
                auto c = connect(ctx);
                if (!c) {
                    lk.lock();
                    --open;
                    // The slot is free again, and a waiter may now try to connect with it.
                    wakeOne();
                    return errors::Fail(c.error());
                }
                return std::pair{std::move(*c), false};
            }
            auto until = Clock::now() + kWakeEvery;
            if (ctx.Deadline() && *ctx.Deadline() < until) until = *ctx.Deadline();
            ++waiting;
            if (context::SocketWaiter* waiter = context::CurrentSocketWaiter()) {
                // On a request fiber: suspended until a release signals its event, so the
                // thread goes on serving (among others the requests whose connections it waits for).
                int event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
                // Without a descriptor the fiber falls back to the condition variable and blocks
                // its thread for at most one slice.
                if (event >= 0) {
                    wakers.push_back(event);
                    lk.unlock();
                    // The outcome does not matter: woken or timed out, the loop looks at the pool
                    // again. The event was registered before the lock was dropped, so a release in
                    // between reaches it.
                    waiter->WaitSocket(event, POLLIN, until);
                    lk.lock();
                    std::erase(wakers, event);
                    ::close(event);
                } else {
                    context::Blocking blocked;
                    cv.wait_until(lk, until);
                }
            } else {
                context::Blocking blocked;
                cv.wait_until(lk, until);
            }
            --waiting;
        }
    }

    void release(std::unique_ptr<Conn> c) {
        // A connection still inside a transaction is not kept, as its next user would continue
        // that transaction unknowingly.
        bool keep = c && !c->broken && PQstatus(c->pg) == CONNECTION_OK && PQtransactionStatus(c->pg) == PQTRANS_IDLE;
        std::unique_lock lk(mu);
        if (keep && !closed) {
            idle.push_back(std::move(c));
        } else {
            --open;
            // Closing talks to the network and so happens outside the lock, which is taken again
            // because wakeOne() needs it.
            lk.unlock();
            c.reset();
            lk.lock();
        }
        wakeOne();
    }
};

}  // namespace detail

// Only checks the string and the options. No connection is made before the first acquire, so a
// wrong host or password shows up there.
errors::Result<std::shared_ptr<Pool>> Pool::Open(const std::string& conninfo, PoolOptions opts) {
    // Collected before the parse, because a parse error may quote the connection string.
    auto secrets = secretsOf(conninfo);
    char* err = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &err);
    if (!parsed) {
        std::string msg = err ? oneLine(err) : "out of memory";
        if (err) PQfreemem(err);
        return errors::Fail(errors::New(redact(fmt::format("pg: invalid connection string: {}", msg), secrets)));
    }
    for (PQconninfoOption* o = parsed; o->keyword; ++o) {
        // Adds the password as libpq understood it, with the same minimum length as in
        // secretsOf().
        if (o->val && std::strcmp(o->keyword, "password") == 0 && std::strlen(o->val) >= 3) secrets.push_back(o->val);
    }
    PQconninfoFree(parsed);
    if (opts.MaxConns < 1) return errors::Fail(errors::New("pg: MaxConns must be at least 1"));

    auto state = std::make_shared<detail::PoolState>();
    state->conninfo = conninfo;
    state->secrets = std::move(secrets);
    state->maxConns = opts.MaxConns;
    return std::shared_ptr<Pool>(new Pool(std::move(state)));
}

Pool::~Pool() { (void)Close(); }

// Takes the connection at once, so a full pool or an unreachable server is reported here and not
// by the first statement.
errors::Result<Tx> Pool::Begin(const context::Context& ctx) {
    // BEGIN itself travels with the transaction's first statement.
    auto got = state_->acquire(ctx);
    if (!got) return errors::Fail(got.error());
    // Whether the connection came from the idle list goes along, because Tx::send() replaces a
    // dead connection only if it was a reused one.
    return Tx(state_, std::move(got->first), ctx, got->second);
}

// Takes no connection until something is sent, so a transaction that runs nothing leaves the pool
// alone.
Tx Pool::BeginLazy(const context::Context& ctx) { return Tx(state_, nullptr, ctx, false); }

namespace {

// One statement outside a transaction. The connection goes back before the result is looked at,
// and release() decides whether to keep it. Unlike Tx::send(), nothing is sent a second time when
// a reused connection turns out dead.
errors::Result<Rows> execPooled(detail::PoolState& pool, const context::Context& ctx, const Statement* stmt,
                                std::string_view sql, const Args& args) {
    auto got = pool.acquire(ctx);
    if (!got) return errors::Fail(got.error());
    auto r = execute(*got->first, ctx, stmt, sql, args);
    pool.release(std::move(got->first));
    if (!r) return errors::Fail(pool.redacted(r.error()));
    return r;
}

// Rows after the first are ignored. An empty result becomes an error that IsNoRows() recognises.
errors::Result<Row> firstRow(errors::Result<Rows> r) {
    if (!r) return errors::Fail(r.error());
    if (r->Empty()) return errors::Fail(errors::WithPayload(errors::New("pg: no rows in result set"), NoRows{}));
    return (*r)[0];
}

}  // namespace

errors::Result<Rows> Pool::Exec(const context::Context& ctx, std::string_view sql, const Args& args) {
    return execPooled(*state_, ctx, nullptr, sql, args);
}

errors::Result<Rows> Pool::Exec(const context::Context& ctx, const Statement& stmt, const Args& args) {
    return execPooled(*state_, ctx, &stmt, stmt.SQL(), args);
}

errors::Result<Row> Pool::QueryRow(const context::Context& ctx, std::string_view sql, const Args& args) {
    return firstRow(Exec(ctx, sql, args));
}

errors::Result<Row> Pool::QueryRow(const context::Context& ctx, const Statement& stmt, const Args& args) {
    return firstRow(Exec(ctx, stmt, args));
}

// Idle connections move to a local list and are closed after the lock is dropped. Those in use
// carry on and are closed by release() when they come back. A second call finds nothing left to
// do.
errors::Status Pool::Close() {
    std::vector<std::unique_ptr<detail::Conn>> drop;
    {
        std::lock_guard lk(state_->mu);
        state_->closed = true;
        state_->open -= static_cast<int>(state_->idle.size());
        drop.swap(state_->idle);
        state_->wakeAll();
    }
    return {};
}

PoolStats Pool::Stats() const {
    std::lock_guard lk(state_->mu);
    return PoolStats{state_->open, static_cast<int>(state_->idle.size()), state_->waiting};
}

int Pool::MaxConns() const { return state_->maxConns; }

// ---- transactions ----

Tx::Tx(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Conn> conn, context::Context ctx, bool reused)
    : pool_(std::move(pool)), conn_(std::move(conn)), ctx_(std::move(ctx)), reused_(reused) {}

// Deferred handles stay valid through a move, as they share their state with the queue and do not
// point to the Tx.
Tx::Tx(Tx&& o) noexcept
    : pool_(std::move(o.pool_)),
      conn_(std::move(o.conn_)),
      ctx_(std::move(o.ctx_)),
      queue_(std::move(o.queue_)),
      done_(o.done_),
      begun_(o.begun_),
      failed_(o.failed_),
      reused_(o.reused_),
      commitNext_(o.commitNext_),
      failure_(std::move(o.failure_)),
      travelledFailure_(std::move(o.travelledFailure_)) {
    // Marks the source as ended, so its destructor does not try to roll back what has moved on.
    o.done_ = true;
}

// A transaction still open in the target is rolled back before it is replaced.
Tx& Tx::operator=(Tx&& o) noexcept {
    if (this != &o) {
        (void)Rollback();
        pool_ = std::move(o.pool_);
        conn_ = std::move(o.conn_);
        ctx_ = std::move(o.ctx_);
        queue_ = std::move(o.queue_);
        done_ = o.done_;
        begun_ = o.begun_;
        failed_ = o.failed_;
        reused_ = o.reused_;
        commitNext_ = o.commitNext_;
        failure_ = std::move(o.failure_);
        travelledFailure_ = std::move(o.travelledFailure_);
        o.done_ = true;
    }
    return *this;
}

Tx::~Tx() { (void)Rollback(); }

// Stays true after a COMMIT that travelled with a statement; only Commit(), Rollback() or a move
// ends the Tx.
bool Tx::Active() const { return !done_; }

// May be called repeatedly: once the connection is handed over, conn_ is empty and nothing more
// happens.
void Tx::release() {
    if (conn_ && pool_) pool_->release(std::move(conn_));
    conn_.reset();
}

errors::Error Tx::failure() const {
    return failure_ ? *failure_ : errors::New("pg: the transaction failed before it began");
}

// The one way to the server for a transaction's statements. An ended Tx is refused, and one that
// failed to begin keeps returning the same failure. Otherwise the connection is taken if needed,
// and BEGIN goes along until one has succeeded.
std::optional<errors::Error> Tx::send(std::span<detail::Step> steps) {
    if (done_) return errors::New("pg: the transaction has already ended");
    if (failed_) return failure();
    if (!conn_) {
        // Begun lazily: the connection is taken now.
        auto got = pool_->acquire(ctx_);
        if (!got) {
            failed_ = true;
            failure_ = got.error();
            return got.error();
        }
        conn_ = std::move(got->first);
        reused_ = got->second;
    }
    auto redactSteps = [&] {
        for (auto& s : steps)
            if (s.result && !*s.result) s.result = errors::Fail(pool_->redacted(s.result->error()));
    };
    if (begun_) {
        // No second try here: with the connection, the transaction's earlier statements are lost
        // as well.
        if (auto err = execute(*conn_, ctx_, steps)) return pool_->redacted(*err);
        redactSteps();
        return std::nullopt;
    }
    // Allows as many replacements as the pool has connections. With maxConns 4 and four dead idle
    // ones, attempts 0 to 3 use those up and attempt 4 runs on a fresh connection.
    for (int attempt = 0;; ++attempt) {
        for (auto& s : steps) s.result.reset();
        Begun b = Begun::NotAsked;
        auto err = execute(*conn_, ctx_, steps, &b);
        auto status = PQtransactionStatus(conn_->pg);
        // The status counts besides the answer, because an exchange that broke off leaves b at
        // NotAsked although BEGIN may have run. With begun_ set, a later Rollback() really sends
        // ROLLBACK.
        if (b == Begun::Yes || status == PQTRANS_INTRANS || status == PQTRANS_INERROR) {
            begun_ = true;
            if (err) return pool_->redacted(*err);
            redactSteps();
            return std::nullopt;
        }
        // Nothing of this transaction took effect. A reused connection that turns out
        // dead (the server restarted while it was idle) is replaced and the work sent again.
        if (conn_->broken && reused_ && attempt < pool_->maxConns && !ctx_.Done()) {
            pool_->release(std::move(conn_));
            auto got = pool_->acquire(ctx_);
            if (got) {
                conn_ = std::move(got->first);
                reused_ = got->second;
                continue;
            }
            failed_ = true;
            failure_ = got.error();
            return got.error();
        }
        failed_ = true;
        if (err) {
            failure_ = pool_->redacted(*err);
            return failure_;
        }
        // The exchange worked but BEGIN was refused; its error then sits in the results of the
        // steps.
        for (auto& s : steps) {
            if (s.result && !*s.result) {
                failure_ = pool_->redacted(s.result->error());
                return failure_;
            }
        }
        failure_ = errors::New("pg: the transaction did not begin");
        return failure_;
    }
}

// Sends the deferred statements, this one and, if asked for, COMMIT as one batch. With two
// deferred, results 0 and 1 go to their handles, 2 is returned and 3 is the COMMIT's.
errors::Result<Rows> Tx::run(const Statement* stmt, std::string_view sql, const Args& args) {
    // A script without parameters goes out alone (a pipeline takes one statement at a time).
    const bool script = !stmt && args.empty();
    // The queue goes first in an exchange of its own, so the statements keep the order in which
    // they were issued.
    if (script && !queue_.empty()) sendQueued();
    // A script cannot carry the COMMIT. commitNext_ then stays set for a later statement, and
    // failing that Commit() sends COMMIT itself.
    const bool withCommit = commitNext_ && !script;
    std::vector<std::shared_ptr<detail::Deferred>> queued;
    if (!script) queued.swap(queue_);
    std::vector<detail::Step> steps;
    steps.reserve(queued.size() + 2);
    for (const auto& q : queued) steps.push_back(detail::Step{q->stmt, q->stmt->SQL(), &q->args, std::nullopt});
    steps.push_back(detail::Step{stmt, sql, &args, std::nullopt});
    static const Args none;
    if (withCommit) steps.push_back(detail::Step{nullptr, "COMMIT", &none, std::nullopt});
    auto err = send(steps);
    for (std::size_t i = 0; i < queued.size(); ++i)
        queued[i]->result = err ? errors::Fail(*err) : std::move(*steps[i].result);
    auto result = err ? errors::Result<Rows>(errors::Fail(*err)) : std::move(*steps[queued.size()].result);
    if (withCommit) {
        std::optional<errors::Error> failure = err;
        if (!failure) {
            auto& commit = *steps.back().result;
            if (!commit)
                failure = commit.error();
            else if (commit->Command() == "ROLLBACK")
                failure = errors::New("pg: the transaction was rolled back after an earlier failure");
        }
        // A failed COMMIT is not reported by this statement but kept for Commit(), which the
        // caller still has to call.
        endTravelled(std::move(failure));
    }
    return result;
}

void Tx::CommitWithNext() {
    if (!done_) commitNext_ = true;
}

void Tx::endTravelled(std::optional<errors::Error> failure) {
    commitNext_ = false;
    // The first failed commit is kept for good, and Commit() returns it whatever happens later.
    if (failure && !travelledFailure_) travelledFailure_ = errors::Wrap(*failure, "commit");
    if (conn_ && !conn_->broken && PQtransactionStatus(conn_->pg) != PQTRANS_IDLE) {
        // The COMMIT did not run (a statement before it failed): do not leave the transaction
        // open on a connection that goes back to the pool.
        auto [rctx, cancel] = context::WithTimeout(context::Background(), kGrace);
        // Runs under a time limit of its own, because the transaction's context may be over. If it
        // fails, the broken mark makes the pool close the connection, which ends the transaction
        // at the server.
        if (!execute(*conn_, rctx, nullptr, "ROLLBACK", {})) conn_->broken = true;
        cancel();
    }
    release();
    // One that never began (no connection to be had) keeps failing as it did.
    begun_ = false;
    // The connection is back in the pool, so Commit() finds nothing open. A further statement
    // would take a new connection and begin again.
    reused_ = false;
}

// Sends the queue without a statement of its own. Nothing is returned: each outcome, good or bad,
// waits in its handle for Take().
void Tx::sendQueued() {
    std::vector<std::shared_ptr<detail::Deferred>> queued;
    queued.swap(queue_);
    if (queued.empty()) return;
    std::vector<detail::Step> steps;
    steps.reserve(queued.size());
    for (const auto& q : queued) steps.push_back(detail::Step{q->stmt, q->stmt->SQL(), &q->args, std::nullopt});
    auto err = send(steps);
    for (std::size_t i = 0; i < queued.size(); ++i)
        queued[i]->result = err ? errors::Fail(*err) : std::move(*steps[i].result);
}

// Sends nothing. The arguments are moved into the shared state, but the statement is kept by
// address. After the end of the transaction the handle holds an error at once.
Deferred Tx::Defer(const Statement& stmt, Args args) {
    auto d = std::make_shared<detail::Deferred>(detail::Deferred{&stmt, std::move(args), std::nullopt});
    if (done_)
        d->result = errors::Fail(errors::New("pg: the transaction has already ended"));
    else
        queue_.push_back(d);
    return Deferred(std::move(d));
}

errors::Result<Rows> Tx::Take(Deferred& d) {
    if (!d.state_) return errors::Fail(errors::New("pg: no statement deferred"));
    // Sends the whole queue, not just this statement, which keeps the order and saves round trips.
    if (!d.state_->result) sendQueued();
    if (!d.state_->result) return errors::Fail(errors::New("pg: the statement was deferred on another transaction"));
    auto r = std::move(*d.state_->result);
    // A handle yields its result once; a second Take() reports that nothing was deferred.
    d.state_.reset();
    return r;
}

errors::Result<Rows> Tx::Exec(std::string_view sql, const Args& args) { return run(nullptr, sql, args); }
errors::Result<Rows> Tx::Exec(const Statement& stmt, const Args& args) { return run(&stmt, stmt.SQL(), args); }

// Follows firstRow(): further rows are dropped and an empty result carries the NoRows payload.
errors::Result<Row> Tx::QueryRow(std::string_view sql, const Args& args) {
    auto r = run(nullptr, sql, args);
    if (!r) return errors::Fail(r.error());
    if (r->Empty()) return errors::Fail(errors::WithPayload(errors::New("pg: no rows in result set"), NoRows{}));
    return (*r)[0];
}

errors::Result<Row> Tx::QueryRow(const Statement& stmt, const Args& args) {
    auto r = run(&stmt, stmt.SQL(), args);
    if (!r) return errors::Fail(r.error());
    if (r->Empty()) return errors::Fail(errors::WithPayload(errors::New("pg: no rows in result set"), NoRows{}));
    return (*r)[0];
}

errors::Status Tx::Commit() {
    if (done_) return errors::Fail(errors::New("pg: commit: the transaction has already ended"));
    // Runs even when the COMMIT has already travelled, because it also marks the Tx as ended.
    auto st = commitOpen();
    if (travelledFailure_) return errors::Fail(*travelledFailure_);
    return st;
}

errors::Status Tx::commitOpen() {
    if (done_) return errors::Fail(errors::New("pg: commit: the transaction has already ended"));
    // Deferred statements are part of the transaction: they run before it commits.
    sendQueued();
    // Set only after the queue is sent, as send() refuses a Tx that has ended.
    done_ = true;
    if (failed_) {
        release();
        return errors::Fail(errors::Wrap(failure(), "commit"));
    }
    if (!begun_) {
        // No statement ran: there is nothing to commit.
        release();
        return {};
    }
    auto r = execute(*conn_, ctx_, nullptr, "COMMIT", {});
    if (!r) {
        auto err = pool_->redacted(r.error());
        // Reached for example when the context is over: COMMIT was then not sent and the
        // transaction is still open at the server.
        if (!conn_->broken && PQtransactionStatus(conn_->pg) != PQTRANS_IDLE) {
            // Do not leave the transaction open on a connection that goes back to the pool.
            auto [rctx, cancel] = context::WithTimeout(context::Background(), kGrace);
            if (!execute(*conn_, rctx, nullptr, "ROLLBACK", {})) conn_->broken = true;
            cancel();
        }
        release();
        return errors::Fail(errors::Wrap(err, "commit"));
    }
    // The result does not depend on the connection, so its tag can still be read afterwards.
    release();
    // After a failed statement the server answers COMMIT with ROLLBACK.
    if (r->Command() == "ROLLBACK") {
        return errors::Fail(errors::New("pg: commit: the transaction was rolled back after an earlier failure"));
    }
    return {};
}

// Does nothing on a Tx that has ended, which lets the destructor and the move assignment call it
// freely.
errors::Status Tx::Rollback() {
    if (done_) return {};
    done_ = true;
    // Handles still held by callers get an answer, so a later Take() reports the rollback.
    for (auto& q : queue_) q->result = errors::Fail(errors::New("pg: not sent: the transaction was rolled back"));
    queue_.clear();
    // BEGIN is not known to have run, so there is nothing to undo and the connection, if there is
    // one, goes straight back.
    if (!begun_ || !conn_) {
        release();
        return {};
    }
    // The transaction's own context may be over (that is often why we roll back).
    auto [rctx, cancel] = context::WithTimeout(context::Background(), kGrace);
    auto r = execute(*conn_, rctx, nullptr, "ROLLBACK", {});
    cancel();
    // A connection whose rollback failed may still be inside the transaction, so the pool must not
    // reuse it.
    if (!r) conn_->broken = true;
    release();
    if (!r) return errors::Fail(errors::Wrap(pool_->redacted(r.error()), "rollback"));
    return {};
}

// ---- SQL text helpers ----

std::string Rebind(std::string_view sql) {
    // Walks the text once, copying quoted parts and comments as they are, so "a = ? AND b = '?'
    // AND c = ?" becomes "a = $1 AND b = '?' AND c = $2".
    std::string out;
    out.reserve(sql.size() + 8);
    int n = 0;
    std::size_t i = 0;
    // Copies from the current position up to end and moves there, so the main loop goes on behind
    // the copied piece.
    auto copyUntil = [&](std::size_t end) {
        out.append(sql.substr(i, end - i));
        i = end;
    };
    while (i < sql.size()) {
        char c = sql[i];
        if (c == '\'' || c == '"') {
            // Quoted literal or identifier; a doubled quote stays inside. E'' strings
            // also escape with a backslash.
            bool backslash = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e');
            std::size_t j = i + 1;
            while (j < sql.size()) {
                if (backslash && sql[j] == '\\') {
                    // Skips the escaped character too, which may carry j one past the end; the min
                    // below brings it back.
                    j += 2;
                    continue;
                }
                if (sql[j] == c) {
                    if (j + 1 < sql.size() && sql[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // Includes the closing quote. A literal that never closes is copied to the end of the
            // text.
            copyUntil(std::min(j + 1, sql.size()));
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            auto end = sql.find('\n', i);
            copyUntil(end == std::string_view::npos ? sql.size() : end);
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            auto end = sql.find("*/", i + 2);
            copyUntil(end == std::string_view::npos ? sql.size() : end + 2);
        } else if (c == '$') {
            // $tag$ ... $tag$ (a "$" followed by digits is a parameter, copied as is).
            std::size_t j = i + 1;
            while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
            // Looks only at the first character: a dollar-quote tag cannot start with a digit. In
            // "$$" there is no character between, so it counts as an empty tag.
            bool digitsOnly = j > i + 1 && std::isdigit(static_cast<unsigned char>(sql[i + 1]));
            if (j < sql.size() && sql[j] == '$' && !digitsOnly) {
                // The tag includes both dollar signs, so "$a$ ? $a$" is copied whole and its
                // question mark stays.
                auto tag = sql.substr(i, j - i + 1);
                auto end = sql.find(tag, j + 1);
                copyUntil(end == std::string_view::npos ? sql.size() : end + tag.size());
            } else {
                // A ready-made "$1" is copied but not counted, so a question mark in the same text
                // would also start at $1.
                copyUntil(j);
            }
        } else if (c == '?') {
            out += fmt::format("${}", ++n);
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Doubles embedded quotes, so a"b becomes "a""b". The name is quoted as one identifier: a dot
// inside it does not separate a schema from a table.
std::string QuoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace pg
