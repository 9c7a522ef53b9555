#pragma once
// Login sessions: one row per refresh-token lineage, so that a user can see where
// they are signed in and end any of those logins, and so that a refresh token
// presented again after it was rotated is recognised as stolen or replayed.
//
// Statements use "?" placeholders and run in the caller's transaction.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/jwt/db.hpp"
#include "lib/jwt/jwt.hpp"
#include "platform/errors/errors.hpp"

namespace zorvauth {

inline constexpr std::string_view kDefaultSessionsTable = "user_sessions";

// The table is the schema owner's to create; its columns:
//   id UUID primary key, user_id BIGINT, created_at BIGINT, last_seen_at BIGINT,
//   user_agent VARCHAR, client_addr VARCHAR, revoked_at BIGINT NULL,
//   expires_at BIGINT (end of the current refresh token), refresh_jti UUID (the refresh
//   token the lineage accepts), previous_jti UUID NULL and rotated_at BIGINT NULL (the
//   token it replaced and when, for the grace window).

// One login as the profile page shows it.
struct Session {
    jwt::UUID ID{};
    std::int64_t UserID = 0;
    std::int64_t CreatedAt = 0;   // Unix seconds
    std::int64_t LastSeenAt = 0;  // Unix seconds, updated at most once a minute
    std::string UserAgent;        // summary: "Firefox on Linux"
    std::string ClientAddr;
};

// "Browser on System" from a User-Agent header, recognising only the common families.
std::string SummariseUserAgent(std::string_view userAgent);

// The state of a session as the access-token check sees it.
struct SessionState {
    bool Revoked = false;  // the session or the token was revoked, or the session is another user's
    std::int64_t LastSeenAt = 0;
};

// The lineage of a session as the refresh sees it, read under a row lock.
struct SessionLineage {
    std::int64_t UserID = 0;
    jwt::UUID RefreshJTI{};
    std::optional<jwt::UUID> PreviousJTI;
    std::optional<std::int64_t> RotatedAt;
    bool Revoked = false;
};

// The statements on one sessions table, their texts made once.
class SessionTable {
  public:
    SessionTable(std::string_view table, std::string_view revocationTable);

    errors::Status Create(jwt::DBTransaction& tx, const Session& s, std::int64_t expiresAt,
                          const jwt::UUID& refreshJTI) const;
    // One statement: the session's state and whether `jti` is in the revocation table.
    // Nothing when the session does not exist.
    errors::Result<std::optional<SessionState>> CheckAccess(jwt::DBTransaction& tx, const jwt::UUID& sid,
                                                            const jwt::UUID& jti, std::int64_t userID) const;
    // The same, sent with the transaction's next statement; the result is read by calling it.
    using LaterState = std::function<errors::Result<std::optional<SessionState>>()>;
    LaterState CheckAccessLater(jwt::DBTransaction& tx, const jwt::UUID& sid, const jwt::UUID& jti,
                                std::int64_t userID) const;
    // Sets last seen to `now` unless another request did so after `staleBefore`.
    errors::Status Touch(jwt::DBTransaction& tx, const jwt::UUID& sid, std::int64_t now,
                         std::int64_t staleBefore) const;
    // Locks the row until the transaction ends, so that concurrent refreshes take turns.
    errors::Result<std::optional<SessionLineage>> Lock(jwt::DBTransaction& tx, const jwt::UUID& sid) const;
    errors::Status Rotate(jwt::DBTransaction& tx, const jwt::UUID& sid, const jwt::UUID& newRefreshJTI,
                          std::int64_t now, std::int64_t expiresAt) const;
    // The same, sent with the transaction's next statement; the outcome is read by calling it.
    std::function<errors::Status()> RotateLater(jwt::DBTransaction& tx, const jwt::UUID& sid,
                                                const jwt::UUID& newRefreshJTI, std::int64_t now,
                                                std::int64_t expiresAt) const;
    // Revokes one session of the user; false when it was not an active session of theirs.
    errors::Result<bool> Revoke(jwt::DBTransaction& tx, std::int64_t userID, const jwt::UUID& sid,
                                std::int64_t now) const;
    // Revokes every active session of the user but `keep`; how many were revoked.
    errors::Result<std::int64_t> RevokeOthers(jwt::DBTransaction& tx, std::int64_t userID,
                                              const std::optional<jwt::UUID>& keep, std::int64_t now) const;
    // The user's sessions that are neither revoked nor expired, most recently seen first.
    errors::Result<std::vector<Session>> List(jwt::DBTransaction& tx, std::int64_t userID, std::int64_t now) const;
    errors::Status DeleteAll(jwt::DBTransaction& tx, std::int64_t userID) const;

  private:
    std::string create_, check_, touch_, lock_, rotate_, revoke_, revokeOthers_, revokeAll_, list_, deleteAll_;
};

}  // namespace zorvauth
