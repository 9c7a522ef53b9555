#pragma once
// Request-context keys of the site. Every key prints as "velmora context key <name>",
// so it can never collide with another component's key of the same name.

#include <string>
#include <string_view>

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

// Holds a std::string: the Content-Security-Policy nonce that the page's inline scripts carry.
inline const Key CSPNonceKey{"csp-nonce"};
// The request's nonce; empty when absent.
std::string_view CSPNonce(const context::Context& ctx);
context::Context WithCSPNonce(const context::Context& parent, std::string nonce);

// Holds a bool: whether the page loads its client libraries and web font from /static/
// instead of the public CDNs.
inline const Key SelfHostedAssetsKey{"self-hosted-assets"};
bool SelfHostedAssets(const context::Context& ctx);
context::Context WithSelfHostedAssets(const context::Context& parent, bool on);

}  // namespace contexts
