#pragma once
// The pool's shared state, which its transactions keep alive.
//
// A released connection goes straight to the oldest waiter, taken off the list under the
// pool's lock, so no waiter sleeps while a connection is idle; a closed connection hands its
// slot on the same way. Waiters park on a one-shot event that a release or the waiter's own
// context (cancel, deadline) ends: nothing polls.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/pg/detail/conn.hpp"

namespace pg::detail {

struct Waiter;

struct PoolState {
    std::string conninfo;
    std::vector<std::string> secrets;
    int maxConns = 0;
    std::size_t minIdle = 0;
    Clock::duration idleTimeout{};  // zero: idle connections stay open

    mutable std::mutex mu;
    std::vector<std::unique_ptr<Conn>> idle;  // the most recently used last
    std::deque<Waiter*> waiters;              // oldest first
    int open = 0;
    bool closed = false;
    std::int64_t waits = 0;
    Clock::duration waited{};
    std::condition_variable reaper;  // told when idle connections may need closing

    // A connection and whether it had been used before.
    errors::Result<std::pair<std::unique_ptr<Conn>, bool>> acquire(const context::Context& ctx);
    void release(std::unique_ptr<Conn> c);
    // The error with the connection string's secrets hidden.
    errors::Error redacted(const errors::Error& err) const;
    // Closes the idle connections above the floor that have been idle too long, until closed.
    void closeIdle();
    void close();

  private:
    // With mu held: takes an idle connection, one already registered with the caller's loop
    // when there is one.
    std::unique_ptr<Conn> takeIdle();
    errors::Result<std::unique_ptr<Conn>> connect(const context::Context& ctx);
    // With mu held: gives a waiter the slot of a connection that was closed.
    void handOnSlot();
};

}  // namespace pg::detail
