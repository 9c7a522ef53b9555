#pragma once
// Shared by the sources of this folder: the loop's insides and the running fiber.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fiber/fiber.hpp"

namespace fiber {

namespace detail {
class Fiber;

// The sockets registered with a loop, and whether the loop is still there. Shared with the
// sockets, which may outlive the loop, or end on another thread while it runs: whichever
// goes first takes the registration off the loop's reactor, under `mu`.
struct Registry {
    std::mutex mu;
    Loop::Impl* loop = nullptr;  // null once the loop has gone
    std::list<Socket::Registration*> sockets;
};

}  // namespace detail

struct Loop::Impl {
    Impl() : io(1), registry(std::make_shared<detail::Registry>()) { registry->loop = this; }
    boost::asio::io_context io;  // run by one thread only
    std::shared_ptr<detail::Registry> registry;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::atomic<std::size_t> fibers{0};
    std::atomic<std::thread::id> thread{};
    // On the loop's thread only: the fibers that have not ended, and where their failures go.
    std::list<detail::Fiber*> live;
    std::function<void(std::string_view)> onError;
    Loop* owner = nullptr;
};

namespace detail {

// The fiber running on the calling thread, or null.
Fiber* Current();
Loop::Impl& LoopOf(Fiber* f);
// On the loop's thread, from outside any fiber: runs `f` until it waits or ends.
void Resume(Fiber* f);
// On the fiber: back to whoever resumed it.
void Suspend(Fiber* f);
// Takes a socket off its loop's reactor (the descriptor stays open); under the registry's lock.
void Unregister(Socket::Registration& reg);

}  // namespace detail
}  // namespace fiber
