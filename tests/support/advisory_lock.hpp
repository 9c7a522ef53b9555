#pragma once
// An advisory lock of the scratch database held by a session other than the test's.

#include <cstdint>
#include <memory>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/pg/pg.hpp"
#include "platform/pg/testing.hpp"

namespace velmora::testing {

// A pool of one connection, so that the lock stays on the session that took it, holding
// the advisory lock `key` until the pool is closed or the lock released on it. Fails
// when someone else holds the lock.
inline errors::Result<std::shared_ptr<pg::Pool>> HoldAdvisoryLock(std::int64_t key) {
    auto conninfo = pg::testing::ScratchConnInfo();
    if (!conninfo) return errors::Fail(conninfo.error());
    pg::PoolOptions one;
    one.MaxConns = 1;
    auto pool = pg::Pool::Open(*conninfo, one);
    if (!pool) return errors::Fail(pool.error());
    auto held = (*pool)->QueryRow(context::Background(), "SELECT pg_try_advisory_lock($1)", {key});
    if (!held) return errors::Fail(held.error());
    auto taken = held->Bool(0);
    if (!taken) return errors::Fail(taken.error());
    if (!*taken) return errors::Fail(errors::New("the advisory lock is held elsewhere"));
    return *pool;
}

}  // namespace velmora::testing
