#pragma once
// Request fibers: the server runs each request's handler on a fiber of its own, on the
// connection's strand, with a stack taken from a small pool. Where the handler waits on a
// socket through context::CurrentSocketWaiter (the PostgreSQL client does), the fiber is
// suspended and its thread serves other connections meanwhile; the fiber resumes through the
// strand (so on one thread at a time, though not always the same one) once the socket is
// ready or the wait's time is up. Waits that do not go through the waiter (a free pooled
// connection, an outgoing HTTP call) block the thread as before, and the server's helper
// threads cover them.

#include <boost/asio/any_io_executor.hpp>
#include <functional>

namespace http::detail {

// Runs `body` on a new fiber at once, on the calling thread, until it finishes or first
// waits. `body` must not throw. `onSwitch` is called on the thread that runs the fiber each
// time it switches in (true) and out (false).
void StartFiber(const boost::asio::any_io_executor& strand, std::function<void()> body, void (*onSwitch)(bool running));

}  // namespace http::detail
