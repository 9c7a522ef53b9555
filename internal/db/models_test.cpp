/*
 * Runs the user and token queries against a real PostgreSQL database, and checks the current-user
 * binding, expiry conversion and table statements without one. The Models fixture creates the
 * tables through the pool, then opens one transaction in which the test body does its work; no
 * test commits it. Tests that provoke a failing statement and carry on afterwards wrap it in a
 * savepoint, because PostgreSQL otherwise rejects what follows.
 */
#include "internal/db/models.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/discord/types.hpp"
#include "platform/pg/testing.hpp"

namespace {

// The helper of the same name in models.cpp is local to that file, so the tests keep their own;
// both must count whole Unix seconds for the bounds below to hold.
std::int64_t nowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

class Models : public ::testing::Test {
  protected:
    // A failed ASSERT here ends the set-up, and GoogleTest then skips the test body, so tests can
    // use tx without checking it. The tables are made with CreateTableSQL only; the lookalike
    // index from CreateIndexSQL is not created here.
    void SetUp() override {
        auto p = pg::testing::ScratchPool();
        ASSERT_TRUE(p) << p.error().Message();
        pool = *p;
        for (const auto& m : db::Models()) {
            auto r = pool->Exec(ctx, db::CreateTableSQL(m, true));
            ASSERT_TRUE(r) << r.error().Message();
        }
        auto t = pool->Begin(ctx);
        ASSERT_TRUE(t) << t.error().Message();
        tx.emplace(std::move(*t));
    }

    // ASSERT cannot be used in a function that returns a value, so a failure is recorded with
    // EXPECT and a default user is returned. The Discord name differs from the given name, which
    // would expose an insert that stored the wrong one.
    db::User create(const std::string& discordID, const std::string& name) {
        discord::User du;
        du.ID = discordID;
        du.Username = "discord-" + name;
        auto u = db::CreateUser(ctx, *tx, &du, name);
        EXPECT_TRUE(u) << u.error().Message();
        return u ? *u : db::User{};
    }

    context::Context ctx = context::Background();
    std::shared_ptr<pg::Pool> pool;
    // Declared after the pool, so it is destroyed first and the transaction ends while the fixture
    // still holds the pool.
    std::optional<pg::Tx> tx;
};

TEST_F(Models, CreateUserTakesItsIDFromTheSequence) {
    auto before = nowUnix();
    auto first = create("1001", "Nelly");
    // currval reports the last value that this session drew from the sequence. Asking through the
    // same transaction keeps it on the connection that ran the insert.
    auto seq = tx->QueryRow("SELECT currval(pg_get_serial_sequence('users', 'id'))");
    ASSERT_TRUE(seq) << seq.error().Message();
    EXPECT_EQ(first.ID, *seq->Int64(0));
    EXPECT_EQ(first.Username, "Nelly");
    EXPECT_EQ(first.DiscordID, "1001");
    EXPECT_GE(first.CreatedAt, before);
    EXPECT_LE(first.CreatedAt, nowUnix() + 1);

    auto second = create("1002", " spaced name ");
    EXPECT_GT(second.ID, first.ID);
    auto stored = db::GetUserByID(ctx, *tx, second.ID);
    ASSERT_TRUE(stored) << stored.error().Message();
    ASSERT_TRUE(*stored);
    // The defaulted comparison covers id, name, creation time and Discord id, so this also shows
    // that the returned record equals the stored row.
    EXPECT_EQ(**stored, second) << "stored as typed, no trimming";

    auto none = db::CreateUser(ctx, *tx, nullptr, "x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "user cannot be nil");
}

TEST_F(Models, CreateUserReportsTakenNamesAndDiscordIDs) {
    create("2001", "taken");
    // The first pair repeats only the name and the second only the Discord id, so each one trips a
    // different unique constraint.
    for (auto [discordID, name] : {std::pair{"2002", "taken"}, std::pair{"2001", "other"}}) {
        ASSERT_TRUE(tx->Exec("SAVEPOINT s"));
        discord::User du;
        du.ID = discordID;
        auto dup = db::CreateUser(ctx, *tx, &du, name);
        ASSERT_FALSE(dup) << name;
        EXPECT_TRUE(startsWith(dup.error().Message(), "tx.Insert: ")) << dup.error().Message();
        EXPECT_TRUE(pg::IsUniqueViolation(dup.error())) << dup.error().Message();
        // Without this the failed insert would leave the transaction aborted and the next round's
        // SAVEPOINT would fail. Reusing the name is fine, as a newer savepoint hides the older
        // one.
        ASSERT_TRUE(tx->Exec("ROLLBACK TO SAVEPOINT s"));
    }
}

TEST_F(Models, UserLookups) {
    auto u = create("3001", "finder");
    // The lookups are stored as callables so that the same five can run twice: first against the
    // real table, then after it has been renamed away.
    struct Case {
        const char* name;
        std::function<errors::Result<std::optional<db::User>>()> lookup;
        bool found;
    } cases[] = {
        {"by id", [&] { return db::GetUserByID(ctx, *tx, u.ID); }, true},
        {"by missing id", [&] { return db::GetUserByID(ctx, *tx, u.ID + 1000); }, false},
        {"by discord id", [&] { return db::GetUserByDiscordID(ctx, *tx, "3001"); }, true},
        {"by missing discord id", [&] { return db::GetUserByDiscordID(ctx, *tx, "3002"); }, false},
        {"by discord id that looks like SQL", [&] { return db::GetUserByDiscordID(ctx, *tx, "' OR '1'='1"); }, false},
    };
    for (auto& c : cases) {
        ::testing::internal::CaptureStdout();
        auto r = c.lookup();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name << ": lookups write nothing to stdout";
        ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
        ASSERT_EQ(r->has_value(), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(**r, u) << c.name;
        }
    }

    // A failing query is an error, not "nothing".
    ASSERT_TRUE(tx->Exec("ALTER TABLE users RENAME TO users_gone"));
    for (auto& c : cases) {
        ASSERT_TRUE(tx->Exec("SAVEPOINT s"));
        auto r = c.lookup();
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(startsWith(r.error().Message(), "tx.Select: ")) << r.error().Message();
        // 42P01 is PostgreSQL's code for an undefined table. Finding it shows that the wrapping
        // keeps the database error readable.
        EXPECT_EQ(pg::SQLState(r.error()), "42P01");
        ASSERT_TRUE(tx->Exec("ROLLBACK TO SAVEPOINT s"));
    }
}

// Names are compared whatever their case; trimming is the caller's (the name rules).
TEST_F(Models, UsernameUniquenessIgnoresCase) {
    // With only "Nelly" stored, the three spellings that differ in case are taken, while a leading
    // or trailing blank makes another name.
    create("4001", "Nelly");
    struct Case {
        const char* name;
        bool unique;
    } cases[] = {
        {"Nelly", false}, {"nelly", false}, {"NELLY", false}, {" Nelly", true},
        {"Nelly ", true}, {"", true},       {"Nell", true},
    };
    for (const auto& c : cases) {
        auto r = db::IsUsernameUnique(ctx, *tx, c.name);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(*r, c.unique) << "'" << c.name << "'";
    }
    // The empty name was free in the table above and is taken once a user holds it, so the query
    // gives it no special treatment.
    create("4002", "");
    auto empty = db::IsUsernameUnique(ctx, *tx, "");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);

    // Dropping the table makes the count fail, which must surface as an error and not as a free
    // name. PostgreSQL runs DROP TABLE inside the transaction, so it takes effect for others only
    // on commit.
    ASSERT_TRUE(tx->Exec("DROP TABLE users"));
    auto broken = db::IsUsernameUnique(ctx, *tx, "x");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(startsWith(broken.error().Message(), "tx.Count: ")) << broken.error().Message();
}

TEST_F(Models, StoringATokenAgainKeepsScopeAndType) {
    auto u = create("5001", "tokened");
    discord::Token first{"access-1", "Bearer", 3600, "refresh-1", "identify email"};
    // The time is read before and after the store, so the expiry can be checked between two bounds
    // without knowing the exact second at which it was computed.
    auto before = nowUnix();
    ASSERT_TRUE(u.UpdateDiscordToken(ctx, *tx, &first));
    auto stored = u.GetDiscordToken(ctx, *tx);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->DiscordID, "5001");
    EXPECT_EQ(stored->AccessToken, "access-1");
    EXPECT_EQ(stored->RefreshToken, "refresh-1");
    EXPECT_EQ(stored->Scope, "identify email");
    EXPECT_EQ(stored->TokenType, "Bearer");
    EXPECT_GE(stored->ExpiresAt, before + 3600);
    EXPECT_LE(stored->ExpiresAt, nowUnix() + 3600);

    // Every field differs from the first token, so each check below tells a replaced value from a
    // kept one. The lifetime of 60 instead of 3600 lets the upper bound alone prove that the
    // expiry moved.
    discord::Token second{"access-2", "Other", 60, "refresh-2", "guilds"};
    ASSERT_TRUE(u.UpdateDiscordToken(ctx, *tx, &second));
    auto replaced = u.GetDiscordToken(ctx, *tx);
    ASSERT_TRUE(replaced) << replaced.error().Message();
    EXPECT_EQ(replaced->AccessToken, "access-2");
    EXPECT_EQ(replaced->RefreshToken, "refresh-2");
    EXPECT_LE(replaced->ExpiresAt, nowUnix() + 60);
    EXPECT_EQ(replaced->Scope, "identify email");
    EXPECT_EQ(replaced->TokenType, "Bearer");

    // One row means that the second store updated the first one instead of adding another.
    auto rows = tx->QueryRow("SELECT count(*) FROM discord_tokens");
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows->Int64(0), 1);

    auto nil = u.UpdateDiscordToken(ctx, *tx, nullptr);
    ASSERT_FALSE(nil);
    EXPECT_EQ(nil.error().Message(), "token cannot be nil");
}

TEST_F(Models, MissingTokenIsAnError) {
    auto u = create("6001", "tokenless");
    auto none = u.GetDiscordToken(ctx, *tx);
    ASSERT_FALSE(none);
    EXPECT_TRUE(pg::IsNoRows(none.error()));
    EXPECT_TRUE(startsWith(none.error().Message(), "tx.Select: ")) << none.error().Message();

    // The delete reads the token first, so the missing row is reported by that read. The message
    // carries both labels, outermost first, and the no-rows cause is still found beneath them.
    auto del = u.DeleteDiscordTokens(ctx, *tx);
    ASSERT_FALSE(del);
    EXPECT_TRUE(pg::IsNoRows(del.error()));
    EXPECT_TRUE(startsWith(del.error().Message(), "user.GetDiscordToken: tx.Select: ")) << del.error().Message();
}

TEST_F(Models, DeleteReturnsTheStoredToken) {
    auto u = create("7001", "leaving");
    auto other = create("7002", "staying");
    discord::Token t{"a", "Bearer", 3600, "r", "identify"};
    ASSERT_TRUE(u.UpdateDiscordToken(ctx, *tx, &t));
    // A second user's token is needed to notice a DELETE whose condition is too wide.
    ASSERT_TRUE(other.UpdateDiscordToken(ctx, *tx, &t));

    auto gone = u.DeleteDiscordTokens(ctx, *tx);
    ASSERT_TRUE(gone) << gone.error().Message();
    EXPECT_EQ(gone->DiscordID, "7001");
    EXPECT_EQ(gone->AccessToken, "a");
    EXPECT_EQ(gone->RefreshToken, "r");
    EXPECT_FALSE(u.GetDiscordToken(ctx, *tx));
    EXPECT_TRUE(other.GetDiscordToken(ctx, *tx)) << "only the user's own row goes";
    auto still = db::GetUserByID(ctx, *tx, u.ID);
    ASSERT_TRUE(still && *still) << "the user row stays";
}

TEST(DiscordToken, ConvertCountsExpiryFromNow) {
    // The expiry lies 3600 - 100 = 3500 seconds ahead. The lower bound of 3499 allows for the
    // clock ticking over once before Convert reads it.
    auto t0 = nowUnix() - 100;
    db::DiscordToken stored{"1", "acc", "ref", t0 + 3600, "identify", "Bearer"};
    auto t = stored.Convert();
    EXPECT_EQ(t.AccessToken, "acc");
    EXPECT_EQ(t.RefreshToken, "ref");
    EXPECT_EQ(t.Scope, "identify");
    EXPECT_EQ(t.TokenType, "Bearer");
    EXPECT_GE(t.ExpiresIn, 3499);
    EXPECT_LE(t.ExpiresIn, 3500);

    // An expired token gives a negative lifetime and is not raised to 0; a slow run only makes it
    // smaller, hence the one-sided check.
    stored.ExpiresAt = nowUnix() - 5;
    EXPECT_LE(stored.Convert().ExpiresIn, -5);
}

// The binding belongs to the process, not to a fixture. The first check therefore needs every
// earlier test in the same run to have left it unbound.
TEST(CurrentUser, GivesNothingUntilBound) {
    auto ctx = context::Background();
    EXPECT_FALSE(db::CurrentUser(ctx));
    context::Key key("test key ", "user");
    db::BindCurrentUser([key](const context::Context& c) -> std::optional<db::User> {
        if (const auto* u = c.Value<db::User>(key)) return *u;
        return std::nullopt;
    });
    // Now a function is bound but the context holds no user, so the empty result comes from the
    // lookup itself.
    EXPECT_FALSE(db::CurrentUser(ctx));
    auto withUser = context::WithValue(ctx, key, db::User{7, "seven", 1, "77"});
    auto u = db::CurrentUser(withUser);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->GetID(), 7);
    // A null pointer makes an empty std::function, which CurrentUser treats as unbound even for a
    // context that holds a user. It also clears the binding for tests that run later.
    db::BindCurrentUser(nullptr);
    EXPECT_FALSE(db::CurrentUser(withUser));
}

// Needs no database, as the statements are only built and compared. The positions are checked
// because the list's order is the order of creation.
TEST(ModelTables, CreateAndDropStatements) {
    ASSERT_EQ(db::Models().size(), 3u);
    EXPECT_EQ(db::Models()[0].Table, "users");
    EXPECT_EQ(db::Models()[1].Table, "discord_tokens");
    EXPECT_EQ(db::Models()[2].Table, "user_sessions");
    EXPECT_TRUE(startsWith(db::CreateTableSQL(db::Models()[0], true), "CREATE TABLE IF NOT EXISTS \"users\" ("));
    EXPECT_TRUE(startsWith(db::CreateTableSQL(db::Models()[1], false), "CREATE TABLE \"discord_tokens\" ("));
    EXPECT_EQ(db::DropTableSQL(db::Models()[0]), "DROP TABLE IF EXISTS \"users\" CASCADE");
}

}  // namespace
