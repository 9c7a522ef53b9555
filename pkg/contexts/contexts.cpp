#include "pkg/contexts/contexts.hpp"

namespace contexts {

bool HTMXLog(const context::Context& ctx) {
    const bool* on = ctx.Value<bool>(HTMXLogKey);
    return on != nullptr && *on;
}

context::Context WithHTMXLog(const context::Context& parent, bool on) {
    return context::WithValue(parent, HTMXLogKey, on);
}

}  // namespace contexts
