#pragma once
// Request-scoped contexts: an immutable value carrying a cancellation signal,
// an optional deadline and typed values under keys. Cheap to copy and share.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/errors/errors.hpp"

namespace context {

using Clock = std::chrono::steady_clock;

// Payloads of the two errors Err() reports, for callers that must tell them apart.
struct Canceled {};
struct DeadlineExceeded {};

// A value key. Keys compare by their printed form: prefix followed by name.
class Key {
  public:
    Key(std::string prefix, std::string name) : text_(std::move(prefix) + std::move(name)) {}
    const std::string& String() const { return text_; }
    bool operator==(const Key& other) const { return text_ == other.text_; }

  private:
    std::string text_;
};

namespace detail {
struct Signal;
struct Node;
}  // namespace detail

class Context {
  public:
    // True once cancelled or past the deadline.
    bool Done() const;
    // "context canceled" or "context deadline exceeded" once done; nothing before.
    std::optional<errors::Error> Err() const;
    std::optional<Clock::time_point> Deadline() const;
    // False for contexts that can never be cancelled (Background and its values): waits
    // skip registering a cancel callback for them.
    bool Cancelable() const;
    // Blocks until the context is done or `timeout` has passed; returns Done().
    bool WaitFor(Clock::duration timeout) const;
    // Blocks until the context is done.
    void Wait() const;

    // The value stored under `key` by the nearest WithValue, if it holds a T.
    template <class T>
    const T* Value(const Key& key) const {
        const std::any* v = lookup(key);
        return v ? std::any_cast<T>(v) : nullptr;
    }

    // Runs `fn` once when the context is cancelled (not when its deadline passes;
    // poll Done() or wait with a timeout for that). Runs at once if already cancelled.
    // The callback stays registered while the returned handle lives.
    [[nodiscard]] std::shared_ptr<void> OnCancel(std::function<void()> fn) const;

  private:
    explicit Context(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}
    const std::any* lookup(const Key& key) const;
    std::shared_ptr<const detail::Node> node_;

    friend Context Background();
    friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
    friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
    friend Context WithValue(const Context&, Key, std::any);
};

using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
Context WithValue(const Context& parent, Key key, std::any value);

// A derived context that is cancelled when the scope ends, for code that must
// not return with a timer or a cancellation left running:
//     context::ScopedCancel scope(context::WithTimeout(parent, 5s));
//     db->Ping(scope.ctx());
class ScopedCancel {
  public:
    explicit ScopedCancel(std::pair<Context, CancelFunc> derived)
        : ctx_(std::move(derived.first)), cancel_(std::move(derived.second)) {}
    ~ScopedCancel() { cancel_(); }
    ScopedCancel(const ScopedCancel&) = delete;
    ScopedCancel& operator=(const ScopedCancel&) = delete;

    const Context& ctx() const { return ctx_; }
    // Cancels before the scope ends; the end of the scope then does nothing more.
    void Cancel() const { cancel_(); }

  private:
    Context ctx_;
    CancelFunc cancel_;
};

bool IsCanceled(const errors::Error& err);
bool IsDeadlineExceeded(const errors::Error& err);

}  // namespace context
