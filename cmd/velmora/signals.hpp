#pragma once
// Signals turned into calls on a normal thread: the handler only writes a byte to a pipe, a
// thread of the watch's own reads it and runs the action, where anything may be done.

#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>

namespace velmora {

// While it lives, each of `signals` runs `action` (on the watch's thread, one call at a
// time); destroying it waits for a running action and restores the previous dispositions.
// Watches nest: a newer watch of a signal takes it over until it is destroyed.
class SignalWatch {
  public:
    SignalWatch(std::initializer_list<int> signals, std::function<void()> action);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
