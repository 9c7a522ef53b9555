#pragma once
// Host names of a connection string resolved before libpq sees them: libpq resolves a name
// inside PQconnectPoll, synchronously, which would hold the caller's loop thread.

#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace pg::detail {

// The settings for PQconnectStartParams, each address of a named host as a host of its own
// (name kept for TLS and the password file, address as hostaddr), tried in order by libpq.
struct ConnParams {
    std::vector<std::string> keywords, values;
    // Null-terminated views of the above, as libpq takes them.
    std::vector<const char*> Keywords() const;
    std::vector<const char*> Values() const;
};

// Resolves the host names of `conninfo` on a background thread, bounded by `ctx`. Nothing
// (std::nullopt) when there is no name to resolve: addresses, socket paths, hostaddr given.
errors::Result<std::optional<ConnParams>> ResolveHosts(const std::string& conninfo, const context::Context& ctx);

}  // namespace pg::detail
