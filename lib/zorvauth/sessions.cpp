/*
 * Stores login sessions as rows of one table and answers whether a token's session still stands.
 * The constructor builds the SQL text once, and each method binds its values and runs inside the
 * caller's transaction, so changes last only if the caller commits. An access check reads the row
 * with CheckAccess and can then refresh its time with Touch. A refresh calls Lock first, judges
 * the lineage it returns, and then calls Rotate in the same transaction. The Later forms split a
 * statement from the reading of its outcome.
 */
#include "lib/zorvauth/sessions.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

namespace zorvauth {

namespace {

// Longest stored summary and address: both come from the request and are only shown.
constexpr std::size_t kMaxText = 100;

// substr clamps the count, so text shorter than the limit, even empty text, passes whole.
std::string bounded(std::string_view s) { return std::string(s.substr(0, kMaxText)); }

// The entire text must be one integer that fits 64 bits: "12" passes, while "12x", "", an
// overflowing number and NULL are errors. Comparing `end` with the end of the text is what rejects
// "12x", since from_chars alone would accept its first two digits.
errors::Result<std::int64_t> intColumn(const jwt::Rows& rows, int col) {
    auto text = rows.Text(col);
    std::int64_t v = 0;
    if (!text) return errors::Fail(errors::New(fmt::format("column {} is NULL", col)));
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size()) {
        return errors::Fail(errors::New(fmt::format("column {} is not an integer: {}", col, *text)));
    }
    return v;
}

// NULL is a normal value here, so it is tested before intColumn, which reports it as an error.
std::optional<std::int64_t> optionalInt(const jwt::Rows& rows, int col) {
    if (!rows.Text(col)) return std::nullopt;
    auto v = intColumn(rows, col);
    return v ? std::optional(*v) : std::nullopt;
}

// NULL and malformed text give the same error.
errors::Result<jwt::UUID> uuidColumn(const jwt::Rows& rows, int col) {
    auto text = rows.Text(col);
    auto id = text ? jwt::ParseUUID(*text) : std::nullopt;
    if (!id) return errors::Fail(errors::New(fmt::format("column {} is not a UUID", col)));
    return *id;
}

errors::Result<std::unique_ptr<jwt::Rows>> query(jwt::DBTransaction& tx, const std::string& sql, const jwt::Args& args,
                                                 std::string_view label) {
    auto rows = tx.Query(sql, args);
    if (!rows) return errors::Fail(errors::Wrap(rows.error(), std::string(label)));
    return rows;
}

// Returns the number of rows changed; Revoke and RevokeOthers pass it on, the other callers look
// only at failure.
errors::Result<std::int64_t> exec(jwt::DBTransaction& tx, const std::string& sql, const jwt::Args& args,
                                  std::string_view label) {
    auto n = tx.Exec(sql, args);
    if (!n) return errors::Fail(errors::Wrap(n.error(), std::string(label)));
    return *n;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// Takes the first match from each table. Text with "Windows", "Chrome/" and "Safari/" gives
// "Chrome on Windows"; empty text gives "Unknown browser".
std::string SummariseUserAgent(std::string_view ua) {
    // Order matters: Edge and Opera say "Chrome", Chrome says "Safari", Android says "Linux".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> browsers = {{
        {"Edg/", "Edge"},
        {"OPR/", "Opera"},
        {"Firefox/", "Firefox"},
        {"Chrome/", "Chrome"},
        {"Chromium/", "Chromium"},
        {"Safari/", "Safari"},
        {"curl/", "curl"},
    }};
    // iPhone and iPad must precede "Mac OS X", because their browsers describe themselves as "like
    // Mac OS X".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> systems = {{
        {"Android", "Android"},
        {"iPhone", "iOS"},
        {"iPad", "iPadOS"},
        {"CrOS", "ChromeOS"},
        {"Windows", "Windows"},
        {"Mac OS X", "macOS"},
        {"Macintosh", "macOS"},
        {"Linux", "Linux"},
    }};
    std::string_view browser = "Unknown browser", system;
    for (const auto& [needle, name] : browsers) {
        if (contains(ua, needle)) {
            browser = name;
            break;
        }
    }
    for (const auto& [needle, name] : systems) {
        if (contains(ua, needle)) {
            system = name;
            break;
        }
    }
    // An unknown system is left out, so curl gives just "curl".
    if (system.empty()) return std::string(browser);
    return fmt::format("{} on {}", browser, system);
}

// Table names are pasted into the SQL because placeholders can stand only for values, so they must
// come from configuration and not from a request. The order of the question marks fixes the order
// of arguments in each method; change both together. Conditions are cast to int because PostgreSQL
// writes a boolean as "t" or "f", which intColumn would reject.
SessionTable::SessionTable(std::string_view t, std::string_view revoked)
    : create_(fmt::format("INSERT INTO {} (id, user_id, created_at, last_seen_at, user_agent, client_addr, "
                          "expires_at, refresh_jti) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                          t)),
      check_(fmt::format("SELECT s.last_seen_at, (s.revoked_at IS NOT NULL OR s.user_id <> ? OR "
                         "EXISTS (SELECT 1 FROM {} WHERE jti = ?))::int FROM {} s WHERE s.id = ?",
                         revoked, t)),
      touch_(fmt::format("UPDATE {} SET last_seen_at = ? WHERE id = ? AND last_seen_at <= ?", t)),
      lock_(fmt::format("SELECT user_id, refresh_jti, previous_jti, rotated_at, (revoked_at IS NOT NULL)::int "
                        "FROM {} WHERE id = ? FOR UPDATE",
                        t)),
      rotate_(fmt::format("UPDATE {} SET previous_jti = refresh_jti, refresh_jti = ?, rotated_at = ?, "
                          "last_seen_at = ?, expires_at = ? WHERE id = ?",
                          t)),
      revoke_(fmt::format("UPDATE {} SET revoked_at = ? WHERE id = ? AND user_id = ? AND revoked_at IS NULL", t)),
      revokeOthers_(
          fmt::format("UPDATE {} SET revoked_at = ? WHERE user_id = ? AND id <> ? AND revoked_at IS NULL", t)),
      revokeAll_(fmt::format("UPDATE {} SET revoked_at = ? WHERE user_id = ? AND revoked_at IS NULL", t)),
      list_(fmt::format("SELECT id, created_at, last_seen_at, user_agent, client_addr FROM {} "
                        "WHERE user_id = ? AND revoked_at IS NULL AND expires_at > ? "
                        "ORDER BY last_seen_at DESC, created_at DESC LIMIT 100",
                        t)),
      deleteAll_(fmt::format("DELETE FROM {} WHERE user_id = ?", t)) {}

// The row starts with refreshJTI as its current token. previous_jti and rotated_at stay NULL until
// the first Rotate, and revoked_at until a revocation.
errors::Status SessionTable::Create(jwt::DBTransaction& tx, const Session& s, std::int64_t expiresAt,
                                    const jwt::UUID& refreshJTI) const {
    auto n = exec(tx, create_,
                  {jwt::ToString(s.ID), s.UserID, s.CreatedAt, s.LastSeenAt, bounded(s.UserAgent),
                   bounded(s.ClientAddr), expiresAt, jwt::ToString(refreshJTI)},
                  "sessions.Create");
    if (!n) return errors::Fail(n.error());
    return {};
}

namespace {

// Shared by both forms of the access check, so they report the same states and errors.
errors::Result<std::optional<SessionState>> sessionState(errors::Result<std::unique_ptr<jwt::Rows>> rows) {
    if (!rows) return errors::Fail(errors::Wrap(rows.error(), "sessions.CheckAccess"));
    auto& r = **rows;
    // Next is false both for no row and for a failed read. Err tells them apart, so that a
    // database error is not taken for an unknown session.
    if (!r.Next()) {
        if (auto err = r.Err()) return errors::Fail(errors::Wrap(*err, "rows iteration"));
        return std::optional<SessionState>();
    }
    auto lastSeen = intColumn(r, 0);
    auto revoked = intColumn(r, 1);
    if (!lastSeen) return errors::Fail(lastSeen.error());
    if (!revoked) return errors::Fail(revoked.error());
    r.Close();
    return std::optional(SessionState{.Revoked = *revoked != 0, .LastSeenAt = *lastSeen});
}

}  // namespace

// Revoked is set if the session was revoked, belongs to another user, or has this token on the
// revocation list. A session of user 7 checked for user 8 thus comes back as revoked, while an
// unknown id gives an empty optional.
errors::Result<std::optional<SessionState>> SessionTable::CheckAccess(jwt::DBTransaction& tx, const jwt::UUID& sid,
                                                                      const jwt::UUID& jti, std::int64_t userID) const {
    return sessionState(tx.Query(check_, {userID, jwt::ToString(jti), jwt::ToString(sid)}));
}

// The arguments are bound now, but the result is read only when the returned function is called,
// which lets the caller do other work in between.
SessionTable::LaterState SessionTable::CheckAccessLater(jwt::DBTransaction& tx, const jwt::UUID& sid,
                                                        const jwt::UUID& jti, std::int64_t userID) const {
    auto rows = tx.QueryLater(check_, {userID, jwt::ToString(jti), jwt::ToString(sid)});
    return [rows = std::move(rows)] { return sessionState(rows()); };
}

// Writes only if the stored time is at or before staleBefore, which spares a write on every
// request. With now 1000 and staleBefore 940, a session last seen at 950 is left alone and one
// seen at 940 becomes 1000. Changing no row is not an error.
errors::Status SessionTable::Touch(jwt::DBTransaction& tx, const jwt::UUID& sid, std::int64_t now,
                                   std::int64_t staleBefore) const {
    auto n = exec(tx, touch_, {now, jwt::ToString(sid), staleBefore}, "sessions.Touch");
    if (!n) return errors::Fail(n.error());
    return {};
}

// FOR UPDATE holds the row until the transaction ends, so a second refresh of the same session
// waits here for the first. Without it both could read the same current token and each rotate it.
errors::Result<std::optional<SessionLineage>> SessionTable::Lock(jwt::DBTransaction& tx, const jwt::UUID& sid) const {
    auto rows = query(tx, lock_, {jwt::ToString(sid)}, "sessions.Lock");
    if (!rows) return errors::Fail(rows.error());
    auto& r = **rows;
    if (!r.Next()) {
        if (auto err = r.Err()) return errors::Fail(errors::Wrap(*err, "rows iteration"));
        return std::optional<SessionLineage>();
    }
    SessionLineage l;
    auto user = intColumn(r, 0);
    if (!user) return errors::Fail(user.error());
    l.UserID = *user;
    auto current = uuidColumn(r, 1);
    if (!current) return errors::Fail(current.error());
    l.RefreshJTI = *current;
    // NULL before the first rotation, which leaves PreviousJTI unset.
    if (auto prev = r.Text(2)) l.PreviousJTI = jwt::ParseUUID(*prev);
    l.RotatedAt = optionalInt(r, 3);
    auto revoked = intColumn(r, 4);
    if (!revoked) return errors::Fail(revoked.error());
    l.Revoked = *revoked != 0;
    r.Close();
    return std::optional(l);
}

// An UPDATE reads the old row on its right-hand sides, so the current token moves to previous_jti
// although refresh_jti changes in the same statement. A row with current A and previous B, rotated
// to C, ends with current C and previous A. Neither the old token nor revoked_at is tested here;
// the caller decides that from Lock.
errors::Status SessionTable::Rotate(jwt::DBTransaction& tx, const jwt::UUID& sid, const jwt::UUID& newRefreshJTI,
                                    std::int64_t now, std::int64_t expiresAt) const {
    auto n =
        exec(tx, rotate_, {jwt::ToString(newRefreshJTI), now, now, expiresAt, jwt::ToString(sid)}, "sessions.Rotate");
    if (!n) return errors::Fail(n.error());
    return {};
}

// A failure shows up only when the returned function is called, so the caller must call it to
// learn whether the rotation worked.
std::function<errors::Status()> SessionTable::RotateLater(jwt::DBTransaction& tx, const jwt::UUID& sid,
                                                          const jwt::UUID& newRefreshJTI, std::int64_t now,
                                                          std::int64_t expiresAt) const {
    auto rows = tx.QueryLater(rotate_, {jwt::ToString(newRefreshJTI), now, now, expiresAt, jwt::ToString(sid)});
    return [rows = std::move(rows)]() -> errors::Status {
        auto r = rows();
        if (!r) return errors::Fail(errors::Wrap(r.error(), "sessions.Rotate"));
        return {};
    };
}

// False means that nothing changed: the id is unknown, belongs to another user or was already
// revoked. A repeated call therefore keeps the first revocation time.
errors::Result<bool> SessionTable::Revoke(jwt::DBTransaction& tx, std::int64_t userID, const jwt::UUID& sid,
                                          std::int64_t now) const {
    auto n = exec(tx, revoke_, {now, jwt::ToString(sid), userID}, "sessions.Revoke");
    if (!n) return errors::Fail(n.error());
    return *n > 0;
}

// With nothing to keep it needs a statement of its own, since in SQL "id <> NULL" is never true
// and would revoke no row. The result is the number of sessions newly revoked.
errors::Result<std::int64_t> SessionTable::RevokeOthers(jwt::DBTransaction& tx, std::int64_t userID,
                                                        const std::optional<jwt::UUID>& keep, std::int64_t now) const {
    if (keep) return exec(tx, revokeOthers_, {now, userID, jwt::ToString(*keep)}, "sessions.RevokeOthers");
    return exec(tx, revokeAll_, {now, userID}, "sessions.RevokeOthers");
}

// Lists live sessions, most recently seen first and at most 100. One whose expiry equals `now` is
// already left out. A single unreadable id or time fails the whole list.
errors::Result<std::vector<Session>> SessionTable::List(jwt::DBTransaction& tx, std::int64_t userID,
                                                        std::int64_t now) const {
    auto rows = query(tx, list_, {userID, now}, "sessions.List");
    if (!rows) return errors::Fail(rows.error());
    auto& r = **rows;
    std::vector<Session> out;
    while (r.Next()) {
        Session s;
        s.UserID = userID;
        auto id = uuidColumn(r, 0);
        auto created = intColumn(r, 1);
        auto seen = intColumn(r, 2);
        if (!id) return errors::Fail(id.error());
        if (!created) return errors::Fail(created.error());
        if (!seen) return errors::Fail(seen.error());
        s.ID = *id;
        s.CreatedAt = *created;
        s.LastSeenAt = *seen;
        s.UserAgent = r.Text(3).value_or("");
        s.ClientAddr = r.Text(4).value_or("");
        out.push_back(std::move(s));
    }
    // The loop also ends when reading fails; without this test a broken read would pass for a
    // shorter list.
    if (auto err = r.Err()) return errors::Fail(errors::Wrap(*err, "rows iteration"));
    r.Close();
    return out;
}

// Removes the user's revoked and expired rows as well, leaving no trace of them, unlike a
// revocation. A user without sessions is not an error.
errors::Status SessionTable::DeleteAll(jwt::DBTransaction& tx, std::int64_t userID) const {
    auto n = exec(tx, deleteAll_, {userID}, "sessions.DeleteAll");
    if (!n) return errors::Fail(n.error());
    return {};
}

}  // namespace zorvauth
