/*
 * Runs a transaction that takes a connection and begins only when there is something to send.
 * Deferred statements wait in a queue and go ahead of the next statement, Take or Commit; run and
 * sendQueued turn them into steps, and send carries out the exchange and hands results back
 * through the steps. CommitWithNext lets the COMMIT travel in the same batch as the next
 * statement. Commit, Rollback and the destructor each give the connection back to the pool, and
 * done_ then bars further use.
 */
#include <fmt/format.h>

#include "platform/pg/detail/pool.hpp"

namespace pg {

using detail::Begun;
using detail::execute;
using detail::kGrace;

namespace detail {
// A statement queued on a transaction until its next exchange.
struct Deferred {
    // Not owned: the Statement must live until the queue is sent. The arguments are held here.
    const Statement* stmt = nullptr;
    Args args;
    // Empty while the statement waits. The queue and the caller's handle share this object, so
    // what is stored here reaches Take.
    std::optional<errors::Result<Rows>> result;
};
}  // namespace detail

Tx::Tx(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Conn> conn, context::Context ctx, bool reused)
    : pool_(std::move(pool)), conn_(std::move(conn)), ctx_(std::move(ctx)), reused_(reused) {}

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
    // Keeps the moved-from object's destructor from dealing with a transaction it no longer holds.
    o.done_ = true;
}

Tx& Tx::operator=(Tx&& o) noexcept {
    if (this != &o) {
        // The transaction held so far is rolled back and its connection returned before the
        // members are overwritten.
        abandon();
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

Tx::~Tx() { abandon(); }

// Clean-up for the destructor and move assignment, which have no way to report an error. The
// rollback must be sent before release gives the connection away.
void Tx::abandon() {
    if (done_) return;
    done_ = true;
    dropQueued();
    if (begun_ && conn_) detail::sendRollback(*conn_);
    release();
}

// Handles can outlive the queue, so each waiting statement gets an error for a later Take to
// return.
void Tx::dropQueued() {
    for (auto& q : queue_) q->result = errors::Fail(errors::New("pg: not sent: the transaction was rolled back"));
    queue_.clear();
}

bool Tx::Active() const { return !done_; }

void Tx::release() {
    if (conn_ && pool_) pool_->release(std::move(conn_));
    conn_.reset();
}

errors::Error Tx::failure() const {
    return failure_ ? *failure_ : errors::New("pg: the transaction failed before it began");
}

// Returns an error when the exchange as a whole failed. Once the transaction has begun, a single
// statement's error stays in its step. A failure before it began is stored, and later calls return
// it without trying again.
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
    // No retry from here on: earlier statements ran on this connection, and a new one would not
    // have their effects.
    if (begun_) {
        if (auto err = execute(*conn_, ctx_, steps)) return pool_->redacted(*err);
        redactSteps();
        return std::nullopt;
    }
    for (int attempt = 0;; ++attempt) {
        // Clears what an attempt on a dead connection may have left.
        for (auto& s : steps) s.result.reset();
        Begun b = Begun::NotAsked;
        auto err = execute(*conn_, ctx_, steps, &b);
        auto status = PQtransactionStatus(conn_->pg);
        // An open transaction in the error state counts as begun too, because it still has to be
        // rolled back.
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
        // The exchange itself went through but nothing began; the first failed step gives the
        // reason.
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

errors::Result<Rows> Tx::run(const Statement* stmt, std::string_view sql, const Args& args) {
    // A script without parameters goes out alone (a pipeline takes one statement at a time).
    const bool script = !stmt && args.empty();
    // The queue goes first so that statements still run in the order they were given.
    if (script && !queue_.empty()) sendQueued();
    // A script leaves the request standing, and the COMMIT goes with the next statement that can
    // share a batch.
    const bool withCommit = commitNext_ && !script;
    std::vector<std::shared_ptr<detail::Deferred>> queued;
    if (!script) queued.swap(queue_);
    std::vector<detail::Step> steps;
    steps.reserve(queued.size() + 2);
    for (const auto& q : queued) steps.push_back(detail::Step{q->stmt, q->stmt->SQL(), &q->args, std::nullopt});
    // Goes right behind the queued steps, so its result sits at index queued.size(). Two deferred
    // statements plus a commit make 4 steps, with this result at index 2.
    steps.push_back(detail::Step{stmt, sql, &args, std::nullopt});
    static const Args none;
    if (withCommit) steps.push_back(detail::Step{nullptr, "COMMIT", &none, std::nullopt});
    // The steps point into queued and args, which must stay alive during the call. Without an
    // error each step is expected to hold a result, hence the plain dereferences below.
    auto err = send(steps);
    for (std::size_t i = 0; i < queued.size(); ++i)
        queued[i]->result = err ? errors::Fail(*err) : std::move(*steps[i].result);
    auto result = err ? errors::Result<Rows>(errors::Fail(*err)) : std::move(*steps[queued.size()].result);
    if (withCommit) {
        std::optional<errors::Error> failure = err;
        if (!failure) {
            // COMMIT can succeed as a command and still answer ROLLBACK, so its reply is checked
            // as well as its error.
            auto& commit = *steps.back().result;
            if (!commit)
                failure = commit.error();
            else if (commit->Command() == "ROLLBACK")
                failure = errors::New("pg: the transaction was rolled back after an earlier failure");
        }
        endTravelled(std::move(failure));
    }
    return result;
}

void Tx::CommitWithNext() {
    if (!done_) commitNext_ = true;
}

// done_ stays false: the object can go on, and its next statement begins a new transaction on a
// newly acquired connection. The first failure is kept for Commit to report.
void Tx::endTravelled(std::optional<errors::Error> failure) {
    commitNext_ = false;
    if (failure && !travelledFailure_) travelledFailure_ = errors::Wrap(*failure, "commit");
    // The COMMIT did not run (a statement before it failed): the transaction is rolled back
    // before the connection's next use.
    if (conn_ && !conn_->broken && PQtransactionStatus(conn_->pg) != PQTRANS_IDLE) detail::sendRollback(*conn_);
    release();
    // One that never began (no connection to be had) keeps failing as it did.
    begun_ = false;
    reused_ = false;
}

void Tx::sendQueued() {
    std::vector<std::shared_ptr<detail::Deferred>> queued;
    // Emptied before sending, so a failed batch is never sent a second time; its handles receive
    // the error instead.
    queued.swap(queue_);
    if (queued.empty()) return;
    std::vector<detail::Step> steps;
    steps.reserve(queued.size());
    for (const auto& q : queued) steps.push_back(detail::Step{q->stmt, q->stmt->SQL(), &q->args, std::nullopt});
    auto err = send(steps);
    for (std::size_t i = 0; i < queued.size(); ++i)
        queued[i]->result = err ? errors::Fail(*err) : std::move(*steps[i].result);
}

// Sends nothing. On a transaction that has ended, the handle comes back with its error already
// set.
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
    if (!d.state_->result) sendQueued();
    // This queue has just been sent, so a handle still without a result was not in it.
    if (!d.state_->result) return errors::Fail(errors::New("pg: the statement was deferred on another transaction"));
    auto r = std::move(*d.state_->result);
    // A result can be taken once; a second Take finds no state and fails.
    d.state_.reset();
    return r;
}

errors::Result<Rows> Tx::Exec(std::string_view sql, const Args& args) { return run(nullptr, sql, args); }
errors::Result<Rows> Tx::Exec(const Statement& stmt, const Args& args) { return run(&stmt, stmt.SQL(), args); }

errors::Result<Row> Tx::QueryRow(std::string_view sql, const Args& args) {
    auto r = run(nullptr, sql, args);
    if (!r) return errors::Fail(r.error());
    // The NoRows payload lets callers tell an empty result from a failed query. Further rows are
    // ignored.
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
    // Runs even when an earlier travelled commit failed, so that later work is finished and the
    // connection returned; that older failure is then what the caller gets.
    auto st = commitOpen();
    if (travelledFailure_) return errors::Fail(*travelledFailure_);
    return st;
}

errors::Status Tx::commitOpen() {
    if (done_) return errors::Fail(errors::New("pg: commit: the transaction has already ended"));
    // Deferred statements are part of the transaction: they run before it commits.
    sendQueued();
    // Set only after the queue went out, since send refuses a finished transaction.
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
        // Not left open on a connection that goes back to the pool.
        if (!conn_->broken && PQtransactionStatus(conn_->pg) != PQTRANS_IDLE) detail::sendRollback(*conn_);
        release();
        return errors::Fail(errors::Wrap(err, "commit"));
    }
    release();
    // After a failed statement the server answers COMMIT with ROLLBACK.
    if (r->Command() == "ROLLBACK") {
        return errors::Fail(errors::New("pg: commit: the transaction was rolled back after an earlier failure"));
    }
    return {};
}

errors::Status Tx::Rollback() {
    // Rolling back after the end is no error, so callers may do it on any exit path.
    if (done_) return {};
    done_ = true;
    dropQueued();
    if (!begun_ || !conn_) {
        release();
        return {};
    }
    // The transaction's own context may be over (that is often why we roll back).
    auto [rctx, cancel] = context::WithTimeout(context::Background(), kGrace);
    auto r = execute(*conn_, rctx, nullptr, "ROLLBACK", {});
    cancel();
    // After a failed ROLLBACK the transaction may still be open, so the connection is marked
    // before it goes back to the pool.
    if (!r) conn_->broken = true;
    release();
    if (!r) return errors::Fail(errors::Wrap(pool_->redacted(r.error()), "rollback"));
    return {};
}

}  // namespace pg
