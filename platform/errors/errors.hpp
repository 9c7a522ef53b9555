#pragma once
// Error values: a message, an optional cause, the place where the error was made
// and an optional typed payload that callers can recognise.

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <typeinfo>
#include <utility>

namespace errors {

class Error {
  public:
    // The error's own message, without its causes.
    const std::string& Own() const;
    // The plain text: own message, then ": " and the cause's text, down the chain.
    std::string Message() const;
    // Message() followed by one line per creation site recorded in the chain.
    std::string Detailed() const;
    // The wrapped cause, or nullptr.
    const Error* Cause() const;
    // The creation site, when one was recorded.
    const std::optional<std::source_location>& Location() const;

    // The first payload of type T found along the chain, outermost first.
    template <class T>
    const T* Find() const {
        for (const Error* e = this; e != nullptr; e = e->Cause()) {
            if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
        }
        return nullptr;
    }
    template <class T>
    bool Has() const {
        return Find<T>() != nullptr;
    }

  private:
    struct Node {
        std::string message;
        std::shared_ptr<const Error> cause;
        std::optional<std::source_location> where;
        std::any payload;
    };
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;

    friend Error New(std::string, std::source_location);
    friend Error Plain(std::string);
    friend Error Wrap(Error, std::string, std::source_location);
    friend Error WithPayloadAny(Error, std::any);
};

// An error with a fixed message; records the call site.
Error New(std::string message, std::source_location where = std::source_location::current());
// An error without call-site detail.
Error Plain(std::string message);
// An error whose text is "label: <cause text>".
Error Wrap(Error cause, std::string label, std::source_location where = std::source_location::current());
// The same error carrying a payload that Find<T>() recognises.
Error WithPayloadAny(Error err, std::any payload);
template <class T>
Error WithPayload(Error err, T payload) {
    return WithPayloadAny(std::move(err), std::any(std::move(payload)));
}

// A value or an error. [[nodiscard]]: a caller that drops one has ignored an error; where
// that is meant, it says so with a cast to void and a comment.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
    using Base = std::expected<T, Error>;

  public:
    using Base::Base;
    Result() = default;
    Result(Base base) : Base(std::move(base)) {}
};
using Status = Result<void>;

// Shorthand for returning a failure: `return errors::Fail(errors::New("..."));`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace errors
