#pragma once
// Request-context keys of the site. Every key prints as "velmora context key <name>",
// so it can never collide with another component's key of the same name.

#include <string>

#include "platform/context/context.hpp"

namespace contexts {

inline constexpr const char* kKeyPrefix = "velmora context key ";

class Key : public context::Key {
  public:
    explicit Key(std::string name) : context::Key(kKeyPrefix, std::move(name)) {}
};

// Holds a bool: whether the page should make HTMX log every event to the console.
inline const Key HTMXLogKey{"htmxlog"};

// The HTMX-log flag of the request; false when absent or not a bool.
bool HTMXLog(const context::Context& ctx);

// A child context carrying the HTMX-log flag.
context::Context WithHTMXLog(const context::Context& parent, bool on);

}  // namespace contexts
