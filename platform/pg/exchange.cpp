#include <fmt/format.h>
#include <poll.h>

#include "platform/pg/detail/conn.hpp"

namespace pg::detail {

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

errors::Error connectionError(std::string message) {
    return errors::WithPayload(errors::New(std::move(message)), ConnectionError{});
}

Conn::~Conn() {
    sock.reset();  // off its loop before the descriptor closes
    if (!pg) return;
    if (!broken) {
        PQfinish(pg);  // says goodbye on a socket that takes it at once
        return;
    }
    // Not waited for: the call owns the connection from here.
    PGconn* gone = pg;
    auto queued = fiber::RunBlocking(context::Background(), Clock::now(), [gone] { PQfinish(gone); });
    if (queued.status == fiber::Status::Failed) PQfinish(gone);  // the background queue is full
}

Waited waitSocket(fiber::Socket& sock, short events, const context::Context* ctx,
                  std::optional<Clock::time_point> hardStop) {
    static const context::Context background = context::Background();
    const context::Context& c = ctx ? *ctx : background;
    auto until = hardStop.value_or(fiber::kNoLimit);
    fiber::Outcome o;
    if ((events & POLLIN) && (events & POLLOUT))
        o = sock.WaitReadableOrWritable(c, until);
    else if (events & POLLOUT)
        o = sock.WaitWritable(c, until);
    else
        o = sock.WaitReadable(c, until);
    switch (o.status) {
        case fiber::Status::Ready:
            return {Waited::Ready, {}};
        case fiber::Status::Failed:
            return {Waited::Failed, o.error};
        default:
            return {Waited::Done, {}};
    }
}

std::string pqMessage(PGconn* pg) { return oneLine(PQerrorMessage(pg)); }

errors::Error ctxFailure(const context::Context& ctx, std::string_view what) {
    auto e = ctx.Err();
    return errors::Wrap(e ? *e : errors::Plain("context done"), fmt::format("pg: {}", what));
}

namespace {

errors::Error serverError(const PGresult* r) {
    auto field = [&](int code) {
        const char* v = PQresultErrorField(r, code);
        return std::string(v ? v : "");
    };
    ServerError se{field(PG_DIAG_SQLSTATE), field(PG_DIAG_SEVERITY), field(PG_DIAG_MESSAGE_PRIMARY),
                   field(PG_DIAG_MESSAGE_DETAIL), field(PG_DIAG_CONSTRAINT_NAME)};
    std::string text;
    if (se.Message.empty()) {
        text = oneLine(PQresultErrorMessage(r));
    } else {
        text = fmt::format("{}: {}", se.Severity.empty() ? "ERROR" : se.Severity, se.Message);
        if (!se.SQLState.empty()) text += fmt::format(" (SQLSTATE {})", se.SQLState);
    }
    return errors::WithPayload(errors::New(text), std::move(se));
}

// Marks the connection broken when libpq says so and turns the failure into an error.
errors::Error connFailure(Conn& c, std::string_view what) {
    std::string msg = pqMessage(c.pg);
    if (PQstatus(c.pg) == CONNECTION_BAD) c.markBad();
    auto err = errors::New(fmt::format("pg: {}: {}", what, msg.empty() ? "connection failed" : msg));
    if (c.broken) err = errors::WithPayload(std::move(err), ConnectionError{});
    return err;
}
// Drives one exchange with the server: flushes what was queued and hands out the
// results. At the context's end the running statement is cancelled at the server
// once; if the server does not answer within the grace time the connection is
// given up.
class Exchange {
  public:
    Exchange(Conn& c, const context::Context& ctx) : c_(c), ctx_(ctx) {}

    std::optional<errors::Error> flush() {
        int f;
        while ((f = PQflush(c_.pg)) == 1) {
            if (auto err = waitFor(POLLIN | POLLOUT)) return err;
            if (!PQconsumeInput(c_.pg)) return connFailure(c_, "send");
        }
        if (f < 0) return connFailure(c_, "send");
        return std::nullopt;
    }

    // The next result, nullptr at the end of one query's results.
    errors::Result<PGresult*> next() {
        while (PQisBusy(c_.pg)) {
            if (auto err = waitFor(POLLIN)) return errors::Fail(*err);
            if (!PQconsumeInput(c_.pg)) return errors::Fail(connFailure(c_, "receive"));
        }
        return PQgetResult(c_.pg);
    }

    bool cancelled() const { return cancelled_; }

  private:
    std::optional<errors::Error> waitFor(short events) {
        while (true) {
            if (!c_.sock) c_.sock = std::make_unique<fiber::Socket>(PQsocket(c_.pg));
            auto w = waitSocket(*c_.sock, events, cancelled_ ? nullptr : &ctx_, graceUntil_);
            if (w.kind == Waited::Ready) return std::nullopt;
            if (w.kind == Waited::Failed) {
                c_.broken = true;
                return connectionError(fmt::format("pg: wait: {}", w.error.message()));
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
        graceUntil_ = Clock::now() + kGrace;
        // The request goes out on a connection of its own and blocks until the server has
        // acted on it: a background thread sends it. It is waited for, because the server may
        // signal the backend more than once for one request (the process, then its group), and
        // a signal that comes in after the answer cancels the connection's next statement.
        PGcancel* pc = PQgetCancel(c_.pg);
        if (!pc) return;
        auto sent = fiber::RunBlocking(context::Background(), *graceUntil_, [pc] {
            char buf[256];
            PQcancel(pc, buf, sizeof buf);
            PQfreeCancel(pc);
        });
        if (sent.status == fiber::Status::Failed)
            PQfreeCancel(pc);  // not queued: the grace decides
        else if (!sent.Ready())
            c_.broken = true;  // still under way, so it may yet reach a later statement
    }

    Conn& c_;
    const context::Context& ctx_;
    bool cancelled_ = false;
    std::optional<Clock::time_point> graceUntil_;
};

using Held = std::shared_ptr<const void>;
Held hold(PGresult* r) {
    return Held(r, [](const void* p) { PQclear(static_cast<PGresult*>(const_cast<void*>(p))); });
}

// What one query gave: its last good result or its first failure.
struct Outcome {
    Held last;
    std::optional<errors::Error> failure;
};

// Reads the results of one query, up to the nullptr that ends them.
std::optional<errors::Error> readQuery(Exchange& ex, Conn& c, Outcome& out) {
    while (true) {
        auto r = ex.next();
        if (!r) return r.error();
        if (!*r) return std::nullopt;
        Held held = hold(*r);
        switch (PQresultStatus(*r)) {
            case PGRES_COMMAND_OK:
            case PGRES_TUPLES_OK:
            case PGRES_EMPTY_QUERY:
                out.last = std::move(held);
                break;
            case PGRES_FATAL_ERROR:
            case PGRES_BAD_RESPONSE:
            case PGRES_NONFATAL_ERROR:
                if (!out.failure) out.failure = serverError(*r);
                break;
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
                return std::nullopt;
        }
    }
}

errors::Result<Rows> finish(Exchange& ex, Conn& c, const context::Context& ctx, Outcome& o) {
    if (PQstatus(c.pg) == CONNECTION_BAD) c.markBad();
    if (ex.cancelled()) return errors::Fail(ctxFailure(ctx, "statement cancelled"));
    if (o.failure) {
        if (c.broken && !o.failure->Has<ConnectionError>())
            o.failure = errors::WithPayload(*o.failure, ConnectionError{});
        return errors::Fail(*o.failure);
    }
    if (!o.last) return errors::Fail(connFailure(c, "receive"));
    return makeRows(std::move(o.last));
}

// The parameters as libpq takes them; fails for a value that holds a NUL byte, which
// would end a text parameter early.
std::optional<errors::Error> paramValues(const Args& args, std::vector<const char*>& values) {
    values.reserve(args.size());
    for (const auto& a : args) {
        if (!a.IsNull() && a.Text().find('\0') != std::string::npos)
            return errors::New(fmt::format("pg: parameter ${} contains a NUL byte", values.size() + 1));
        values.push_back(a.IsNull() ? nullptr : a.Text().c_str());
    }
    return std::nullopt;
}

}  // namespace

std::optional<errors::Error> execute(Conn& c, const context::Context& ctx, std::span<Step> steps, Begun* begin) {
    if (c.broken) return connectionError("pg: connection is broken");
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
        for (std::size_t j = 0; j < i && prepare[i]; ++j)
            if (prepare[j] && steps[j].stmt->ID() == st->ID()) prepare[i] = false;
    }
    const bool simple = steps.size() == 1 && !steps[0].stmt && steps[0].args->empty();

    if (steps.size() == 1 && (simple || (!begin && !prepare[0]))) {
        Step& s = steps[0];
        if (begin) {
            // A script may hold several statements, which only the simple protocol takes;
            // BEGIN goes first on its own.
            static const Args none;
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
    if (begin) sent = PQsendQueryParams(c.pg, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0);
    for (std::size_t i = 0; i < steps.size() && sent; ++i) {
        const Step& s = steps[i];
        if (prepare[i]) sent = PQsendPrepare(c.pg, s.stmt->Name().c_str(), s.stmt->SQL().c_str(), 0, nullptr);
        if (sent) {
            sent = s.stmt ? PQsendQueryPrepared(c.pg, s.stmt->Name().c_str(), count(i), values[i].data(), nullptr,
                                                nullptr, 0)
                          : PQsendQueryParams(c.pg, std::string(s.sql).c_str(), count(i), nullptr, values[i].data(),
                                              nullptr, nullptr, 0);
        }
    }
    if (sent) sent = PQpipelineSync(c.pg);
    if (!sent) {
        auto err = connFailure(c, "send");
        c.broken = true;  // half a pipeline may be queued
        return err;
    }

    Exchange ex(c, ctx);
    if (auto err = ex.flush()) return err;
    Outcome beginOutcome;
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
                outcomes[i].failure = errors::Wrap(*prepared[i].failure, "prepare");
            } else {
                c.markPrepared(steps[i].stmt->ID());
            }
        }
        steps[i].result = finish(ex, c, ctx, outcomes[i]);
    }
    return std::nullopt;
}

// One statement.
errors::Result<Rows> execute(Conn& c, const context::Context& ctx, const Statement* stmt, std::string_view sql,
                             const Args& args, Begun* begin) {
    Step s{stmt, sql, &args, std::nullopt};
    if (auto err = execute(c, ctx, std::span(&s, 1), begin)) return errors::Fail(*err);
    return std::move(*s.result);
}

void sendRollback(Conn& c) {
    if (c.broken || PQpipelineStatus(c.pg) != PQ_PIPELINE_OFF || !PQsendQuery(c.pg, "ROLLBACK")) {
        c.broken = true;
        return;
    }
    // Out at once as a rule (a few bytes); what the socket did not take goes with the next flush.
    if (PQflush(c.pg) < 0) {
        c.broken = true;
        return;
    }
    c.rollbackPending = true;
}

bool settle(Conn& c, const context::Context& ctx) {
    if (c.broken || PQstatus(c.pg) != CONNECTION_OK) return false;
    if (c.rollbackPending) {
        c.rollbackPending = false;
        // The transaction that left it is over; its ROLLBACK gets the caller's context, and
        // the grace at most.
        context::ScopedCancel bounded(context::WithTimeout(ctx, kGrace));
        Exchange ex(c, bounded.ctx());
        Outcome o;
        if (ex.flush() || readQuery(ex, c, o) || o.failure || ex.cancelled()) {
            c.broken = true;
            return false;
        }
        return PQtransactionStatus(c.pg) == PQTRANS_IDLE;
    }
    if (PQtransactionStatus(c.pg) != PQTRANS_IDLE) return false;
    // An idle connection is healthy when the server has sent nothing since: a terminated
    // backend announces itself with a message and the end of the stream.
    pollfd p{PQsocket(c.pg), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace pg::detail
