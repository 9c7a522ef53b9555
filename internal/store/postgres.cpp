// The records in PostgreSQL, shared by every instance on the same database. Each
// operation is one statement on a pooled connection outside any transaction, so a
// hit is counted exactly once however many instances count at the same moment.

#include "internal/store/postgres.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <limits>

#include "internal/store/store.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/pg/pg.hpp"

namespace store {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A statement that the database does not answer within this ends with an error.
constexpr auto kStatementTimeout = 5s;

// Header values and forwarded addresses are the client's bytes, not necessarily
// UTF-8, so they travel as bytea in hex.
std::string hexArg(std::string_view bytes) { return "\\x" + encoding::HexEncode(bytes); }

// Times travel as whole microseconds since the epoch, the precision of timestamptz.
std::int64_t micros(TimePoint t) {
    // The cast drops any finer part, so a time read back can be slightly earlier than the one
    // handed in.
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
TimePoint fromMicros(std::int64_t us) {
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us)));
}

// SQL for a microsecond parameter as timestamptz, and back.
std::string at(int param) {
    // Only the parameter's number goes into the text, so one value can be used many times in a
    // statement: at(3) reads $3 wherever it is placed.
    return fmt::format("(timestamptz 'epoch' + ${}::bigint * interval '1 microsecond')", param);
}
// The column is put in as it stands, so callers pass its quotes as well.
std::string us(std::string_view column) { return fmt::format("(extract(epoch from {}) * 1000000)::bigint", column); }

// Used both to place a row and to divide a table's bound. The upserts below leave the shard of an
// existing row alone, so after a change here old rows would stay under their old numbers.
constexpr int kShards = 64;

// The shard of a key: FNV-1a, so that every instance puts a key in the same shard.
int shardOf(std::string_view key) {
    // The arithmetic wraps at 32 bits, which unsigned types define. Bytes are taken as unsigned
    // char because a signed one from 0x80 up would change the upper bits too, and the result would
    // depend on the platform. An empty key skips the loop and lands in shard 5.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    return static_cast<int>(h % kShards);
}

// How many rows of a shard other than the one being written may stay: the shard's
// share of the table's bound, less one for that row. No bound: more than any table holds.
std::int64_t othersKept(std::size_t limit) {
    // As an OFFSET this number skips every row, so nothing is evicted.
    if (limit == 0) return std::numeric_limits<std::int64_t>::max();
    // Rounded up, so the shards together may hold a little more than the limit: 1000 gives 16 per
    // shard, 1024 in all, and 15 others beside the row being written. A limit of 1 gives one per
    // shard and no others.
    const auto perShard = static_cast<std::int64_t>((limit + kShards - 1) / kShards);
    return std::max<std::int64_t>(0, perShard - 1);
}

// The first part of a statement that writes the row of key $K in shard $S: it removes
// the rows of that shard that lapse first beyond $N others, so the write itself holds
// the table to its bound however fast rows arrive. Concurrent writes to one shard may
// each keep one row too many, for as long as they run.
std::string evictFirst(std::string_view table, std::string_view keyColumn, int keyParam, int shardParam,
                       int keepParam) {
    // PostgreSQL carries out a DELETE inside WITH even though the main statement never reads from
    // it. The key being written is left out, since one statement must not both delete and upsert
    // the same row. Table and column names are pasted into the text, so they must be fixed names
    // from this code; the values travel as parameters. The text ends in a space so that the INSERT
    // can follow directly.
    return fmt::format(R"(WITH "evicted" AS (DELETE FROM "{0}" WHERE "{1}" IN (SELECT "{1}" FROM "{0}" )"
                       R"(WHERE "shard" = ${3} AND "{1}" <> ${2} ORDER BY "expires_at" OFFSET ${4})) )",
                       table, keyColumn, keyParam, shardParam, keepParam);
}

// The expiry is left out because it has a column of its own, which the SQL compares. The keys must
// match those decodeSession looks for: a renamed one would read back as an empty value, without an
// error.
std::string encodeSession(const RegistrationSession& s) {
    const discord::User& u = s.DiscordUser;
    const discord::Token& t = s.Token;
    json::object user{{"id", u.ID},
                      {"username", u.Username},
                      {"global_name", u.GlobalName},
                      {"discriminator", u.Discriminator},
                      {"avatar", u.Avatar},
                      {"email", u.Email},
                      {"verified", u.Verified}};
    json::object token{{"access_token", t.AccessToken},
                       {"token_type", t.TokenType},
                       {"expires_in", t.ExpiresIn},
                       {"refresh_token", t.RefreshToken},
                       {"scope", t.Scope}};
    return json::serialize(json::object{{"user", std::move(user)}, {"token", std::move(token)}});
}

// Fails only when the payload is not an object or lacks its user or token object. A single field
// that is absent or of another type becomes empty, false or 0, so a payload written without a
// newer field can still be read.
errors::Result<RegistrationSession> decodeSession(std::string_view payload, TimePoint expiresAt) {
    boost::system::error_code ec;
    // With the error code passed in, malformed text is reported through ec instead of an
    // exception.
    json::value v = json::parse(payload, ec);
    if (ec || !v.is_object()) return errors::Fail(errors::New("session payload is not a JSON object"));
    const json::object& o = v.get_object();
    // at() would throw on a missing key, hence the test before it; if_object() gives null when the
    // value is of another kind.
    const json::object* u = o.contains("user") ? o.at("user").if_object() : nullptr;
    const json::object* t = o.contains("token") ? o.at("token").if_object() : nullptr;
    if (u == nullptr || t == nullptr) return errors::Fail(errors::New("session payload lacks its user or token"));
    auto str = [](const json::object& obj, std::string_view key) -> std::string {
        const json::value* f = obj.if_contains(key);
        return f != nullptr && f->is_string() ? std::string(f->get_string()) : std::string();
    };
    RegistrationSession s;
    s.DiscordUser.ID = str(*u, "id");
    s.DiscordUser.Username = str(*u, "username");
    s.DiscordUser.GlobalName = str(*u, "global_name");
    s.DiscordUser.Discriminator = str(*u, "discriminator");
    s.DiscordUser.Avatar = str(*u, "avatar");
    s.DiscordUser.Email = str(*u, "email");
    const json::value* verified = u->if_contains("verified");
    s.DiscordUser.Verified = verified != nullptr && verified->is_bool() && verified->get_bool();
    s.Token.AccessToken = str(*t, "access_token");
    s.Token.TokenType = str(*t, "token_type");
    const json::value* expiresIn = t->if_contains("expires_in");
    // A number stored with a fraction is not an int64 and reads as 0.
    s.Token.ExpiresIn = expiresIn != nullptr && expiresIn->is_int64() ? expiresIn->get_int64() : 0;
    s.Token.RefreshToken = str(*t, "refresh_token");
    s.Token.Scope = str(*t, "scope");
    s.ExpiresAt = expiresAt;
    return s;
}

// Every operation builds its SQL text once, in a function-local static, and then sends only
// parameters. Their order in the list must match the numbers given to at() and evictFirst().
// Lapsed means "expires_at" < now in all statements, so a record is still good at the exact moment
// it expires, as in the memory backend.
class PostgresBackend final : public Backend {
  public:
    PostgresBackend(std::shared_ptr<pg::Pool> pool, Limits limits) : pool_(std::move(pool)), limits_(limits) {}

    errors::Status PutSession(const context::Context& ctx, const std::string& id,
                              const RegistrationSession& session) override {
        // Saving under an existing ID replaces both payload and expiry, so the old session's time
        // does not carry over. $4 is the shard and $5 the number of others kept, both used by the
        // eviction in front.
        static const pg::Statement put(fmt::format(
            R"({}INSERT INTO "store_registration_sessions" ("id", "shard", "payload", "expires_at") )"
            R"(VALUES ($1, $4, $2, {}) )"
            R"(ON CONFLICT ("id") DO UPDATE SET "payload" = EXCLUDED."payload", "expires_at" = EXCLUDED."expires_at")",
            evictFirst("store_registration_sessions", "id", 1, 4, 5), at(3)));
        // Lives until the function returns, so the time limit also covers reading the result.
        Bounded b(ctx);
        auto r = pool_->Exec(
            b.ctx, put,
            {id, encodeSession(session), micros(session.ExpiresAt), shardOf(id), othersKept(limits_.sessions)});
        if (!r) return errors::Fail(r.error());
        return {};
    }

    errors::Result<std::optional<RegistrationSession>> GetSession(const context::Context& ctx, const std::string& id,
                                                                  TimePoint t) override {
        // The lapsed row goes in the same statement that finds nothing valid; both see one snapshot.
        static const pg::Statement get(fmt::format(
            R"(WITH "lapsed" AS (DELETE FROM "store_registration_sessions" WHERE "id" = $1 AND "expires_at" < {0} RETURNING 1) )"
            R"(SELECT "payload", {1} FROM "store_registration_sessions" WHERE "id" = $1 AND "expires_at" >= {0})",
            at(2), us("\"expires_at\"")));
        Bounded b(ctx);
        auto rows = pool_->Exec(b.ctx, get, {id, micros(t)});
        if (!rows) return errors::Fail(rows.error());
        // An ID that was never stored and one that has lapsed look the same to the caller.
        if (rows->Empty()) return std::nullopt;
        std::string payload;
        std::int64_t expires = 0;
        if (auto st = (*rows)[0].Scan(payload, expires); !st) return errors::Fail(st.error());
        // A payload that cannot be read is an error, not an absent session, and its row stays
        // where it is.
        auto s = decodeSession(payload, fromMicros(expires));
        if (!s) return errors::Fail(s.error());
        return std::optional<RegistrationSession>(std::move(*s));
    }

    errors::Result<RedirectTrack> Hit(const context::Context& ctx, const std::string& key, const RedirectTrack& fresh,
                                      TimePoint t) override {
        // One statement: the row lock of the upsert orders concurrent hits on a key,
        // so each sees the count the one before left.
        static const pg::Statement hit(fmt::format(
            R"({4}INSERT INTO "store_redirect_tracks" AS "t" )"
            R"(("key", "shard", "ip", "user_agent", "path", "attempts", "first_seen", "expires_at") )"
            R"(VALUES ($1, $7, $2, $3, $4, 1, {0}, {1}) )"
            R"(ON CONFLICT ("key") DO UPDATE SET )"
            R"("ip" = CASE WHEN "t"."expires_at" < {0} THEN EXCLUDED."ip" ELSE "t"."ip" END, )"
            R"("user_agent" = CASE WHEN "t"."expires_at" < {0} THEN EXCLUDED."user_agent" ELSE "t"."user_agent" END, )"
            R"("path" = CASE WHEN "t"."expires_at" < {0} THEN EXCLUDED."path" ELSE "t"."path" END, )"
            R"("attempts" = CASE WHEN "t"."expires_at" < {0} THEN 1 ELSE LEAST("t"."attempts", 2147483646) + 1 END, )"
            R"("first_seen" = CASE WHEN "t"."expires_at" < {0} THEN EXCLUDED."first_seen" ELSE "t"."first_seen" END, )"
            R"("expires_at" = CASE WHEN "t"."expires_at" < {0} THEN EXCLUDED."expires_at" )"
            R"(ELSE GREATEST("t"."expires_at", EXCLUDED."expires_at") END )"
            R"(RETURNING encode("ip", 'hex'), encode("user_agent", 'hex'), "path", "attempts", {2}, {3})",
            at(5), at(6), us("\"first_seen\""), us("\"expires_at\""),
            evictFirst("store_redirect_tracks", "key", 1, 7, 8)));
        Bounded b(ctx);
        // The count, first time and expiry of `fresh` are not read: the statement writes 1, t and
        // t + kTrackWindow. The shard is taken from the raw key, not from its hex form.
        auto row = pool_->QueryRow(b.ctx, hit,
                                   {hexArg(key), hexArg(fresh.IP), hexArg(fresh.UserAgent), fresh.Path, micros(t),
                                    micros(t + kTrackWindow), shardOf(key), othersKept(limits_.tracks)});
        if (!row) return errors::Fail(row.error());
        // The query returns the two byte columns as plain hex, without the "\x" that hexArg puts
        // in front, so they can be decoded directly.
        std::string ipHex, uaHex;
        RedirectTrack track;
        std::int64_t firstSeen = 0, expiresAt = 0;
        if (auto st = row->Scan(ipHex, uaHex, track.Path, track.Attempts, firstSeen, expiresAt); !st) {
            return errors::Fail(st.error());
        }
        auto ip = encoding::HexDecode(ipHex);
        auto ua = encoding::HexDecode(uaHex);
        if (!ip || !ua) return errors::Fail(errors::New("redirect track holds malformed bytes"));
        track.IP = std::move(*ip);
        track.UserAgent = std::move(*ua);
        track.FirstSeen = fromMicros(firstSeen);
        track.ExpiresAt = fromMicros(expiresAt);
        return track;
    }

    errors::Result<bool> Spend(const context::Context& ctx, const std::string& id, TimePoint expiresAt,
                               TimePoint t) override {
        // A row comes back when the mark is new, or replaced a lapsed one.
        static const pg::Statement spend(fmt::format(
            R"({}INSERT INTO "store_spent_states" AS "s" ("id", "shard", "expires_at") VALUES ($1, $2, {}) )"
            R"(ON CONFLICT ("id") DO UPDATE SET "expires_at" = EXCLUDED."expires_at" WHERE "s"."expires_at" < {} )"
            R"(RETURNING 1)",
            evictFirst("store_spent_states", "id", 1, 2, 5), at(3), at(4)));
        Bounded b(ctx);
        auto rows =
            pool_->Exec(b.ctx, spend, {id, shardOf(id), micros(expiresAt), micros(t), othersKept(limits_.spentStates)});
        if (!rows) return errors::Fail(rows.error());
        // No row means that the ID was already spent.
        return !rows->Empty();
    }

    errors::Result<RateDecision> Take(const context::Context& ctx, const std::string& key, Rate rate,
                                      TimePoint t) override {
        // The tokens there would be now, refilled since the last take; every SET term
        // reads the row as it was.
        const std::string avail = fmt::format(
            R"(LEAST($3::float8, "b"."tokens" + GREATEST(0, extract(epoch from ({} - "b"."updated_at")))::float8 )"
            R"(* $4::float8))",
            at(5));
        // A new key is allowed without a test and left with burst - 1 tokens, so the burst must be
        // at least 1; its expiry is the time one token takes to return. The rate is a divisor and
        // must not be 0. On an existing row, 6 available tokens become 5, and with a burst of 10
        // at 2 a second the bucket is full again after 2.5 seconds. A refusal stores the refilled
        // level and charges nothing.
        static const pg::Statement take(fmt::format(
            R"({0}INSERT INTO "store_rate_buckets" AS "b" ("key", "shard", "tokens", "allowed", "updated_at", "expires_at") )"
            R"(VALUES ($1, $2, $3::float8 - 1, true, {1}, {1} + (1 / $4::float8) * interval '1 second') )"
            R"(ON CONFLICT ("key") DO UPDATE SET "allowed" = {2} >= 1, )"
            R"("tokens" = CASE WHEN {2} >= 1 THEN {2} - 1 ELSE {2} END, "updated_at" = {1}, )"
            R"("expires_at" = {1} + (($3::float8 - CASE WHEN {2} >= 1 THEN {2} - 1 ELSE {2} END) / $4::float8) )"
            R"(* interval '1 second' )"
            R"(RETURNING "allowed", "tokens")",
            evictFirst("store_rate_buckets", "key", 1, 2, 6), at(5), avail));
        Bounded b(ctx);
        auto row = pool_->QueryRow(
            b.ctx, take,
            {hexArg(key), shardOf(key), rate.burst, rate.perSecond, micros(t), othersKept(limits_.buckets)});
        if (!row) return errors::Fail(row.error());
        RateDecision d;
        double tokens = 0;
        if (auto st = row->Scan(d.Allowed, tokens); !st) return errors::Fail(st.error());
        // On a refusal the returned level is what the bucket holds now, below 1, from which the
        // wait is worked out.
        if (!d.Allowed) d.RetryAfter = RetryAfter(tokens, rate);
        return d;
    }

    // An ID with no row counts as success too: the number of rows removed is not looked at.
    errors::Status DeleteSession(const context::Context& ctx, const std::string& id) override {
        static const pg::Statement drop(R"(DELETE FROM "store_registration_sessions" WHERE "id" = $1)");
        Bounded b(ctx);
        auto r = pool_->Exec(b.ctx, drop, {id});
        if (!r) return errors::Fail(r.error());
        return {};
    }

    errors::Status ClearTrack(const context::Context& ctx, const std::string& key) override {
        static const pg::Statement clear(R"(DELETE FROM "store_redirect_tracks" WHERE "key" = $1)");
        Bounded b(ctx);
        // The key must be encoded just as Hit stores it, or no row would match.
        auto r = pool_->Exec(b.ctx, clear, {hexArg(key)});
        if (!r) return errors::Fail(r.error());
        return {};
    }

    errors::Status Cleanup(const context::Context& ctx, TimePoint t) override {
        static const pg::Statement sessions(
            fmt::format(R"(DELETE FROM "store_registration_sessions" WHERE "expires_at" < {})", at(1)));
        static const pg::Statement tracks(
            fmt::format(R"(DELETE FROM "store_redirect_tracks" WHERE "expires_at" < {})", at(1)));
        static const pg::Statement spent(
            fmt::format(R"(DELETE FROM "store_spent_states" WHERE "expires_at" < {})", at(1)));
        static const pg::Statement buckets(
            fmt::format(R"(DELETE FROM "store_rate_buckets" WHERE "expires_at" < {})", at(1)));
        // One time limit covers all four deletions together.
        Bounded b(ctx);
        for (const pg::Statement* stmt : {&sessions, &tracks, &spent, &buckets}) {
            auto r = pool_->Exec(b.ctx, *stmt, {micros(t)});
            // The first failure ends the run. Tables already handled stay cleaned, and the next
            // run takes up the rest.
            if (!r) return errors::Fail(r.error());
        }
        return {};
    }

    errors::Result<std::size_t> SessionCount(const context::Context& ctx) override {
        // Counts every row, lapsed ones that nothing has removed yet included.
        return count(ctx, R"(SELECT count(*) FROM "store_registration_sessions")");
    }
    errors::Result<std::size_t> TrackCount(const context::Context& ctx) override {
        return count(ctx, R"(SELECT count(*) FROM "store_redirect_tracks")");
    }

  private:
    // The caller's context with the store's own limit on top.
    struct Bounded {
        explicit Bounded(const context::Context& parent) {
            // The pair is copied into the members because a structured binding cannot initialise
            // them directly; ctx holds the background context until then.
            auto [c, r] = context::WithTimeout(parent, kStatementTimeout);
            ctx = c;
            release = r;
        }
        // Runs on each way out of an operation, early error returns included, so the timer does
        // not outlive the statement.
        ~Bounded() { release(); }
        // A copy would call release a second time, and end the context while the other object
        // still uses it.
        Bounded(const Bounded&) = delete;
        Bounded& operator=(const Bounded&) = delete;
        context::Context ctx = context::Background();
        context::CancelFunc release;
    };

    errors::Result<std::size_t> count(const context::Context& ctx, std::string_view sql) {
        Bounded b(ctx);
        auto row = pool_->QueryRow(b.ctx, sql);
        if (!row) return errors::Fail(row.error());
        // count(*) is a bigint, hence the signed type; it is never negative, so the cast below
        // keeps its value.
        std::int64_t n = 0;
        if (auto st = row->Scan(n); !st) return errors::Fail(st.error());
        return static_cast<std::size_t>(n);
    }

    std::shared_ptr<pg::Pool> pool_;
    Limits limits_;
};

}  // namespace

errors::Status CheckPostgresTables(const context::Context& ctx, const std::shared_ptr<pg::Pool>& pool) {
    // LIMIT 0 makes the database resolve every name without returning a row, so joining four
    // tables costs next to nothing. The two "shard" columns are named so that tables from before
    // that column existed are noticed as well.
    auto r = pool->Exec(ctx, R"(SELECT "s"."shard", "t"."shard" FROM "store_registration_sessions" AS "s", )"
                             R"("store_redirect_tracks" AS "t", "store_spent_states", "store_rate_buckets" LIMIT 0)");
    if (r) return {};
    if (pg::SQLState(r.error()) == "42P01" || pg::SQLState(r.error()) == "42703") {  // undefined table, column
        return errors::Fail(errors::New("the tables of DB_STORE=postgres are missing: run velmora -migrate-up"));
    }
    // Other failures, such as a lost connection, say nothing about the tables and keep their own
    // cause.
    return errors::Fail(errors::Wrap(r.error(), "check store tables"));
}

std::unique_ptr<Backend> NewPostgresBackend(std::shared_ptr<pg::Pool> pool, Limits limits) {
    return std::make_unique<PostgresBackend>(std::move(pool), limits);
}

}  // namespace store
