/*
 * Builds errors as handles that share ownership of const nodes, chained through their causes.
 * Changing an error means making a new node, so copies already handed out keep their content, and
 * reading a chain never copies it.
 */
#include "platform/errors/errors.hpp"

#include <fmt/format.h>

namespace errors {

const std::string& Error::Own() const { return node_->message; }

const Error* Error::Cause() const { return node_->cause.get(); }

const std::optional<std::source_location>& Error::Location() const { return node_->where; }

std::string Error::Message() const {
    std::string out = node_->message;
    for (const Error* e = Cause(); e != nullptr; e = e->Cause()) {
        out += ": ";
        out += e->node_->message;
    }
    return out;
}

std::string Error::Detailed() const {
    std::string out = Message();
    // Starts at this error, not at its cause, so the outermost site is listed first; nodes made by
    // Plain have no site and add no line.
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
        if (const auto& w = e->node_->where) {
            out += fmt::format("\n    {}:{} {}", w->file_name(), w->line(), w->function_name());
        }
    }
    return out;
}

Error New(std::string message, std::source_location where) {
    return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), nullptr, where, {}}));
}

Error Plain(std::string message) {
    return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), nullptr, std::nullopt, {}}));
}

Error Wrap(Error cause, std::string label, std::source_location where) {
    return Error(std::make_shared<const Error::Node>(
        Error::Node{std::move(label), std::make_shared<const Error>(std::move(cause)), where, {}}));
}

Error WithPayloadAny(Error err, std::any payload) {
    // Other handles may share this node, so a copy takes the payload, replacing an earlier one;
    // the cause stays shared.
    Error::Node copy = *err.node_;
    copy.payload = std::move(payload);
    return Error(std::make_shared<const Error::Node>(std::move(copy)));
}

}  // namespace errors
