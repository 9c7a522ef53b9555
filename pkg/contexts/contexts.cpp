/*
 * Stores per-request page settings in a context and reads them back. Each setter returns a child
 * context, and each reader falls back to false or an empty view when its key holds nothing usable.
 */
#include "pkg/contexts/contexts.hpp"

#include <utility>

namespace contexts {

bool HTMXLog(const context::Context& ctx) {
    const bool* on = ctx.Value<bool>(HTMXLogKey);
    return on != nullptr && *on;
}

context::Context WithHTMXLog(const context::Context& parent, bool on) {
    return context::WithValue(parent, HTMXLogKey, on);
}

// The view points into the string held by the context, so it must not outlive it.
std::string_view CSPNonce(const context::Context& ctx) {
    const std::string* nonce = ctx.Value<std::string>(CSPNonceKey);
    return nonce != nullptr ? std::string_view(*nonce) : std::string_view();
}

context::Context WithCSPNonce(const context::Context& parent, std::string nonce) {
    return context::WithValue(parent, CSPNonceKey, std::move(nonce));
}

bool SelfHostedAssets(const context::Context& ctx) {
    const bool* on = ctx.Value<bool>(SelfHostedAssetsKey);
    return on != nullptr && *on;
}

context::Context WithSelfHostedAssets(const context::Context& parent, bool on) {
    return context::WithValue(parent, SelfHostedAssetsKey, on);
}

}  // namespace contexts
