/*
 * Carries out two operator commands on the database: ending a user's login sessions, and listing
 * users with their active session counts. Revocation finds the user and updates the session rows
 * in one transaction, and reports only after the commit has succeeded. The listing gathers its
 * rows into a table before printing, so a failed scan leaves no partial output. Database errors
 * are returned with a label for the step that failed.
 */
#include "cmd/velmora/incident.hpp"

#include <fmt/format.h>

#include <ctime>
#include <ostream>
#include <vector>

#include "cmd/velmora/migrate.hpp"

namespace velmora {

namespace {

// Uses the time zone of the process. The result takes 19 characters for a four-digit year, for
// example "2023-11-14 22:13:20" for 1700000000 in UTC, which fits the buffer with its terminator.
std::string localTime(std::int64_t unix) {
    std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The pattern as a literal inside LIKE: its own wildcards match only themselves.
std::string likeLiteral(const std::string& s) {
    std::string out;
    for (char c : s) {
        // Backslash is LIKE's default escape character in PostgreSQL, so it must be escaped as
        // well: "i_c" becomes "i\_c" and "%" becomes "\%".
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

errors::Status revokeSessions(const context::Context& ctx, pg::Pool& database, const std::string& username,
                              std::ostream& out) {
    auto tx = database.Begin(ctx);
    if (!tx) return errors::Fail(errors::Wrap(tx.error(), "revoke sessions"));
    auto user = tx->Exec("SELECT id, username, discord_id FROM users WHERE lower(username) = lower($1)", {username});
    if (!user) return errors::Fail(errors::Wrap(user.error(), "find user"));
    // An unknown name is an error, whereas a known user with nothing left to revoke succeeds with
    // a count of 0.
    if (user->Empty()) return errors::Fail(errors::New(fmt::format("no user named \"{}\"", username)));
    std::int64_t id = 0;
    std::string name, discordID;
    if (auto st = (*user)[0].Scan(id, name, discordID); !st) return errors::Fail(errors::Wrap(st.error(), "find user"));
    // The IS NULL condition keeps the time of an earlier revocation from being overwritten and
    // leaves those rows out of the count. Expiry is not looked at, so expired sessions are marked
    // and counted too.
    auto revoked = tx->Exec("UPDATE user_sessions SET revoked_at = $1 WHERE user_id = $2 AND revoked_at IS NULL",
                            {static_cast<std::int64_t>(std::time(nullptr)), id});
    if (!revoked) return errors::Fail(errors::Wrap(revoked.error(), "revoke sessions"));
    if (auto st = tx->Commit(); !st) return errors::Fail(errors::Wrap(st.error(), "revoke sessions"));
    auto n = revoked->RowsAffected();
    out << fmt::format(
               "[INFO] Revoked {} session{} of {} (Discord id {}): their tokens are refused from the next "
               "request on\n",
               n, n == 1 ? "" : "s", name, discordID)
        << std::flush;
    return {};
}

errors::Status listUsers(const context::Context& ctx, pg::Pool& database, const std::string& pattern,
                         std::ostream& out) {
    // The LEFT JOIN keeps users without sessions; their joined columns are NULL, the filter is not
    // met and the count is 0. The raw pattern ($1) serves the empty test and the exact Discord id,
    // the escaped one ($3) only the ILIKE.
    auto rows = database.Exec(ctx,
                              "SELECT u.username, u.discord_id, u.created_at, "
                              "count(s.id) FILTER (WHERE s.revoked_at IS NULL AND s.expires_at > $2) "
                              "FROM users u LEFT JOIN user_sessions s ON s.user_id = u.id "
                              "WHERE $1 = '' OR u.username ILIKE '%' || $3 || '%' OR u.discord_id = $1 "
                              "GROUP BY u.id, u.username, u.discord_id, u.created_at ORDER BY lower(u.username)",
                              {pattern, static_cast<std::int64_t>(std::time(nullptr)), likeLiteral(pattern)});
    if (!rows) return errors::Fail(errors::Wrap(rows.error(), "list users"));
    std::vector<std::vector<std::string>> table = {{"USERNAME", "DISCORD ID", "CREATED", "ACTIVE SESSIONS"},
                                                   {"--------", "----------", "-------", "---------------"}};
    for (int i = 0; i < rows->Size(); ++i) {
        std::string name, discordID;
        std::int64_t created = 0, sessions = 0;
        if (auto st = (*rows)[i].Scan(name, discordID, created, sessions); !st) {
            return errors::Fail(errors::Wrap(st.error(), "list users"));
        }
        table.push_back({name, discordID, localTime(created), std::to_string(sessions)});
    }
    writeTable(out, table);
    // Counts the query's rows, not the table's, which also holds the two heading rows.
    out << fmt::format("\n{} user{}\n", rows->Size(), rows->Size() == 1 ? "" : "s") << std::flush;
    return {};
}

}  // namespace velmora
