#pragma once
// Commands for incidents: who has an account, and ending every login of one of them.

#include <iosfwd>
#include <string>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/pg/pg.hpp"

namespace velmora {

// Revokes every active login session of the user (name in any case): the access and
// refresh tokens of those sessions are refused from their next request on.
errors::Status revokeSessions(const context::Context& ctx, pg::Pool& database, const std::string& username,
                              std::ostream& out);

// Lists the users whose name holds `pattern` (any case) or whose Discord id is `pattern`,
// every user when it is empty: name, Discord id, created, active sessions.
errors::Status listUsers(const context::Context& ctx, pg::Pool& database, const std::string& pattern,
                         std::ostream& out);

}  // namespace velmora
