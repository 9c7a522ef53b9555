/*
 * Builds contexts as a chain of immutable nodes, each pointing to its parent. Values are found by
 * walking up the chain, cancellation travels down through the signals, and each new node copies
 * the earliest deadline so far, so no walk is needed to check it. A signal's mutex guards its flag
 * and both of its lists. A passing deadline sets no flag and runs no callback; it shows only when
 * Done, Err or a wait compares it with the clock.
 */
#include "platform/context/context.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace context {
namespace detail {

// Cancellation is pushed from parent to children; deadlines are checked when asked.
struct Signal : std::enable_shared_from_this<Signal> {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool canceled = false;
    // Weak, so a parent does not keep dropped children alive. A live descendant is still reached,
    // because its node holds every ancestor node and so the signals in between.
    std::vector<std::weak_ptr<Signal>> children;
    std::vector<std::weak_ptr<std::function<void()>>> callbacks;

    void Cancel() {
        std::vector<std::weak_ptr<Signal>> kids;
        std::vector<std::weak_ptr<std::function<void()>>> fns;
        {
            // The lists are taken out under the lock but run after it is released, so a callback
            // may use this same context without deadlocking. A second Cancel finds the flag set
            // and returns, which is why each callback runs at most once.
            std::lock_guard lock(mu);
            if (canceled) return;
            canceled = true;
            kids.swap(children);
            fns.swap(callbacks);
        }
        cv.notify_all();
        for (auto& k : kids) {
            if (auto s = k.lock()) s->Cancel();
        }
        for (auto& f : fns) {
            // The locked pointer keeps the function alive during the call, even if its handle is
            // dropped meanwhile.
            if (auto fn = f.lock()) (*fn)();
        }
    }

    bool IsCanceled() const {
        std::lock_guard lock(mu);
        return canceled;
    }
};

struct Node {
    std::shared_ptr<const Node> parent;
    std::shared_ptr<Signal> signal;             // shared with the parent unless this node cancels on its own
    std::optional<Clock::time_point> deadline;  // the earliest along the chain
    std::optional<Key> key;
    std::any value;
};

}  // namespace detail

namespace {

std::shared_ptr<detail::Signal> childSignal(const std::shared_ptr<detail::Signal>& parent) {
    auto sig = std::make_shared<detail::Signal>();
    bool parentCanceled;
    {
        // Checking and registering under one lock leaves no gap: a concurrent Cancel either finds
        // the child in the list or is seen here through the flag.
        std::lock_guard lock(parent->mu);
        parentCanceled = parent->canceled;
        if (!parentCanceled) {
            std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
            parent->children.push_back(sig);
        }
    }
    if (parentCanceled) sig->canceled = true;
    return sig;
}

errors::Error canceledError() { return errors::WithPayload(errors::Plain("context canceled"), Canceled{}); }
errors::Error deadlineError() {
    return errors::WithPayload(errors::Plain("context deadline exceeded"), DeadlineExceeded{});
}

}  // namespace

bool Context::Done() const {
    if (node_->signal->IsCanceled()) return true;
    return node_->deadline && Clock::now() >= *node_->deadline;
}

std::optional<errors::Error> Context::Err() const {
    // Cancellation is tested first, so a context both cancelled and past its deadline reports
    // "context canceled".
    if (node_->signal->IsCanceled()) return canceledError();
    if (node_->deadline && Clock::now() >= *node_->deadline) return deadlineError();
    return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

bool Context::Cancelable() const { return node_->signal != Background().node_->signal; }

bool Context::WaitFor(Clock::duration timeout) const {
    auto until = Clock::now() + timeout;
    if (node_->deadline && *node_->deadline < until) until = *node_->deadline;
    auto& sig = *node_->signal;
    std::unique_lock lock(sig.mu);
    sig.cv.wait_until(lock, until, [&] { return sig.canceled; });
    // Done() locks the same non-recursive mutex, so it must be released first.
    lock.unlock();
    return Done();
}

void Context::Wait() const {
    auto& sig = *node_->signal;
    std::unique_lock lock(sig.mu);
    if (node_->deadline) {
        sig.cv.wait_until(lock, *node_->deadline, [&] { return sig.canceled; });
    } else {
        sig.cv.wait(lock, [&] { return sig.canceled; });
    }
}

std::shared_ptr<void> Context::OnCancel(std::function<void()> fn) const {
    auto holder = std::make_shared<std::function<void()>>(std::move(fn));
    auto& sig = *node_->signal;
    {
        std::lock_guard lock(sig.mu);
        // The callback is either stored before Cancel takes the list or run below on the calling
        // thread, outside the lock.
        if (!sig.canceled) {
            std::erase_if(sig.callbacks, [](const auto& w) { return w.expired(); });
            sig.callbacks.push_back(holder);
            return holder;
        }
    }
    (*holder)();
    return holder;
}

const std::any* Context::lookup(const Key& key) const {
    for (const detail::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
        if (n->key && *n->key == key) return &n->value;
    }
    return nullptr;
}

Context Background() {
    // Held without a count: every thread copies it (a request starts from it), and a shared
    // count would be a cache line all of them write to. The node itself lives as long as the
    // program, and ends with it (every thread that could copy it has been joined by then).
    static const detail::Node node{nullptr, std::make_shared<detail::Signal>(), std::nullopt, std::nullopt, {}};
    // Aliasing an empty owner gives a non-null pointer with no control block, so copies touch no
    // counter.
    static const std::shared_ptr<const detail::Node> root(std::shared_ptr<const detail::Node>(), &node);
    return Context(root);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
    auto sig = childSignal(parent.node_->signal);
    auto node =
        std::make_shared<const detail::Node>(detail::Node{parent.node_, sig, parent.node_->deadline, std::nullopt, {}});
    // The function holds the signal, not the node, so it works after the context is gone and may
    // be called repeatedly.
    return {Context(node), [sig] { sig->Cancel(); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
    auto sig = childSignal(parent.node_->signal);
    // A child can only shorten the deadline: with the parent's 10 s away, asking for 30 s keeps 10
    // s.
    auto effective = parent.node_->deadline && *parent.node_->deadline < deadline ? *parent.node_->deadline : deadline;
    auto node = std::make_shared<const detail::Node>(detail::Node{parent.node_, sig, effective, std::nullopt, {}});
    return {Context(node), [sig] { sig->Cancel(); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, Key key, std::any value) {
    // Sharing the parent's signal means cancellation needs no registration here.
    return Context(std::make_shared<const detail::Node>(
        detail::Node{parent.node_, parent.node_->signal, parent.node_->deadline, std::move(key), std::move(value)}));
}

bool IsCanceled(const errors::Error& err) { return err.Has<Canceled>(); }
bool IsDeadlineExceeded(const errors::Error& err) { return err.Has<DeadlineExceeded>(); }

}  // namespace context
