#pragma once
// The pool's shared state, which its transactions keep alive.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/pg/detail/conn.hpp"

namespace pg::detail {

struct PoolState {
    std::string conninfo;
    std::vector<std::string> secrets;
    int maxConns = 0;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Conn>> idle;
    int open = 0;
    int waiting = 0;
    std::vector<int> wakers;  // events of the fibers waiting for a connection, oldest first
    bool closed = false;

    // A connection and whether it came from the idle list.
    errors::Result<std::pair<std::unique_ptr<Conn>, bool>> acquire(const context::Context& ctx);
    void release(std::unique_ptr<Conn> c);
    // The error with the connection string's secrets hidden.
    errors::Error redacted(const errors::Error& err) const;

    // Called with mu held: wakes one waiter of each kind (a woken one that finds nothing waits again).
    void wakeOne();
    void wakeAll();

  private:
    errors::Result<std::unique_ptr<Conn>> connect(const context::Context& ctx);
};

}  // namespace pg::detail
