/*
 * Checks how environment variables become settings records, from the single component up to the
 * whole assembly. The table-driven test puts a known environment in place, runs one component's
 * ConfigFromEnv and compares either the exact error text or the fields of the record. Two further
 * tests look at the integrations: their names and source folders, and whether the compiled-in
 * documentation equals what the loader reads from those folders. The last two call GetConfig with
 * a .env file in a temporary directory. The process environment is shared state throughout, so the
 * settings tests rebuild it with setEnvironment before they load and the fixture clears it
 * afterwards.
 */
#include "internal/config/config.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;

// The names that setEnvironment and TearDown clear, so that a value from the developer's shell or
// an earlier case cannot leak into a result. The list must grow with the components:
// AssemblesEveryRecordWithEnvironmentWinning compares its length with the number of documented
// variables and fails when one is added on one side alone.
const char* const kAllVariables[] = {"LOG_LEVEL",
                                     "LOG_OUTPUT",
                                     "LOG_DIR",
                                     "LOG_FILE_NAME",
                                     "LOG_APPEND",
                                     "LOG_FORMAT",
                                     "ZORV_HOST",
                                     "ZORV_PORT",
                                     "ZORV_GZIP",
                                     "ZORV_READ_HEADER_TIMEOUT",
                                     "ZORV_WRITE_TIMEOUT",
                                     "ZORV_IDLE_TIMEOUT",
                                     "ZORV_READ_BODY_TIMEOUT",
                                     "ZORV_MAX_CONNECTIONS",
                                     "ZORV_ERROR_DETAILS",
                                     "ZORV_SELF_HOSTED_ASSETS",
                                     "ZORV_IO_THREADS",
                                     "ZORV_METRICS",
                                     "ZORV_METRICS_TOKEN",
                                     "ZORV_DRAIN_DELAY",
                                     "ZORV_TRUSTED_PROXIES",
                                     "ZORVAUTH_SSL",
                                     "ZORVAUTH_TRUSTED_HOST",
                                     "ZORVAUTH_SECRET_KEY",
                                     "ZORVAUTH_ACCESS_TOKEN_EXPIRY",
                                     "ZORVAUTH_REFRESH_TOKEN_EXPIRY",
                                     "ZORVAUTH_TOKEN_FRESH_TIME",
                                     "ZORVAUTH_LANDING_PAGE",
                                     "ZORVAUTH_DATABASE_TYPE",
                                     "ZORVAUTH_DATABASE_VERSION",
                                     "ZORVAUTH_JWT_TABLE_NAME",
                                     "DISCORD_CLIENT_ID",
                                     "DISCORD_CLIENT_SECRET",
                                     "DISCORD_SCOPES",
                                     "DISCORD_REDIRECT_PATH",
                                     "DISCORD_API_URL",
                                     "DISCORD_WEB_URL",
                                     "DB_USER",
                                     "DB_PASSWORD",
                                     "DB_HOST",
                                     "DB_PORT",
                                     "DB_NAME",
                                     "DB_SSL",
                                     "DB_BACKUP_DIR",
                                     "DB_BACKUP_RETENTION",
                                     "DB_MIGRATION_LOCK_WAIT",
                                     "DB_POOL_SIZE",
                                     "DB_POOL_IDLE_TIMEOUT",
                                     "DB_STORE",
                                     "DB_STARTUP_WAIT",
                                     "DB_INSTANCES",
                                     "OAUTH_PRIVATE_KEY",
                                     "OAUTH_SIGNIN_RATE",
                                     "OAUTH_SIGNIN_BURST",
                                     "OAUTH_EXCHANGE_RATE"};

// Has a name of its own because the tests also compare the loaded SecretKey with it.
const char kSecret[] = "secret-secret-secret-secret-secret";
// Enough for the six components to load with defaults for the rest: GetConfig succeeds after
// setEnvironment({}). A component that gains a mandatory variable needs an entry here, otherwise
// its default cases and the GetConfig tests fail.
const std::pair<const char*, const char*> kRequired[] = {{"ZORVAUTH_SECRET_KEY", kSecret},
                                                         {"ZORVAUTH_TRUSTED_HOST", "http://127.0.0.1:3000"},
                                                         {"DISCORD_CLIENT_ID", "client"},
                                                         {"DISCORD_CLIENT_SECRET", "csecret"},
                                                         {"DISCORD_REDIRECT_PATH", "cb"},
                                                         {"DB_USER", "user"},
                                                         {"DB_PASSWORD", "pw"},
                                                         {"DB_HOST", "localhost"},
                                                         {"DB_NAME", "velmora"},
                                                         {"OAUTH_PRIVATE_KEY", "okey-okey-okey-okey-okey-okey-okey"}};

using Overrides = std::vector<std::pair<const char*, std::optional<const char*>>>;

// Only the required variables, then the overrides (nullopt unsets).
void setEnvironment(const Overrides& overrides) {
    // Clearing comes first, so that a variable outside kRequired is unset unless an override names
    // it. That is what lets the "defaults" cases see the built-in values.
    for (const char* name : kAllVariables) ::unsetenv(name);
    // The last argument 1 tells setenv to replace an existing value.
    for (const auto& [name, value] : kRequired) ::setenv(name, value, 1);
    // Overrides come last because they may replace or remove a required value: {"DB_USER",
    // nullopt} takes away the "user" set just before. If a name appears twice, the later entry
    // wins.
    for (const auto& [name, value] : overrides) {
        // Tests whether a value is present, not whether it has text. An empty string is still set,
        // and the components tell the two apart: LOG_OUTPUT unset gives "console", while
        // LOG_OUTPUT="" is refused as invalid.
        if (value) {
            ::setenv(name, *value, 1);
        } else {
            ::unsetenv(name);
        }
    }
}

// Fixture for tests that change the environment. It has no SetUp, so a test must call
// setEnvironment itself before it loads anything, and may call it again to start over.
class Environment : public ::testing::Test {
  protected:
    // GoogleTest runs this after a failed ASSERT too, so variables set by a test that stopped
    // halfway do not reach the next one in the same process.
    void TearDown() override {
        for (const char* name : kAllVariables) ::unsetenv(name);
    }
};

// The settings record a case inspects, loaded by that component's own function.
struct Loaded {
    // load fills the one member that belongs to the chosen component and leaves the others empty.
    // A check may therefore dereference just the member matching its case's Component;
    // dereferencing an empty optional is undefined behaviour.
    std::optional<trelk::Config> trelk;
    std::optional<zorv::Config> zorv;
    std::optional<zorvauth::Config> zorvauth;
    std::optional<db::Config> db;
    std::optional<discord::Config> discord;
    std::optional<oauth::Config> oauth;
};

// Selects the ConfigFromEnv that load calls. A new component needs an enumerator here, a member in
// Loaded and a branch in load.
enum class Component { Trelk, Zorv, ZorvAuth, DB, Discord, OAuth };

// Runs the settings function of one component against the current environment. Returns its error
// and leaves out untouched, or returns nullopt with the record stored in the matching member of
// out.
std::optional<errors::Error> load(Component c, Loaded& out) {
    // Generic in both parameters because each component returns a Result of its own record type.
    // The slot is taken by reference so that the assignment reaches the caller's Loaded.
    auto take = [](auto result, auto& slot) -> std::optional<errors::Error> {
        if (!result) return result.error();
        slot = *result;
        return std::nullopt;
    };
    switch (c) {
        case Component::Trelk:
            return take(trelk::ConfigFromEnv(), out.trelk);
        case Component::Zorv:
            return take(zorv::ConfigFromEnv(), out.zorv);
        case Component::ZorvAuth:
            return take(zorvauth::ConfigFromEnv(), out.zorvauth);
        case Component::DB:
            return take(db::ConfigFromEnv(), out.db);
        case Component::Discord:
            return take(discord::ConfigFromEnv(), out.discord);
        case Component::OAuth:
            return take(oauth::ConfigFromEnv(), out.oauth);
    }
    // Reached only by a value outside the enumerators, since each branch above returns. It keeps
    // the function from running off its end without a return value.
    return std::nullopt;
}

TEST_F(Environment, SettingsFunctions) {
    using namespace std::chrono_literals;
    // One row of the table: the environment, the component to load and the expected outcome. A row
    // expects either an error, and then check is not called, or success, optionally followed by
    // check.
    struct Case {
        // Shown by SCOPED_TRACE with a failure, which is how a failing row is found, as the
        // assertions are shared by the whole table.
        const char* label;
        // Changes on top of kRequired, not a complete environment; {} means the required variables
        // alone.
        Overrides env;
        Component component;
        const char* error;  // nullptr: succeeds
        // May be left empty, as {}, when success itself is the whole expectation, as in the
        // DB_HOST row with several address forms.
        std::function<void(const Loaded&)> check;
    };
    // Rows do not depend on one another, since the loop rebuilds the environment before each.
    // Error texts are compared whole, so rewording a message in a component means changing it here
    // as well.
    const Case cases[] = {
        {"trelk defaults",
         {},
         Component::Trelk,
         nullptr,
         [](const Loaded& l) {
             // An empty directory and file name are accepted here because the output is the
             // console. The rows below show that "file" needs LOG_DIR, and "both" with a directory
             // still needs LOG_FILE_NAME.
             EXPECT_EQ(l.trelk->LogLevel, trelk::Level::Info);
             EXPECT_EQ(l.trelk->LogOutput, "console");
             EXPECT_EQ(l.trelk->LogDir, "");
             EXPECT_EQ(l.trelk->LogFileName, "");
             EXPECT_TRUE(l.trelk->LogAppend);
         }},
        {"LOG_LEVEL upper case",
         {{"LOG_LEVEL", "INFO"}},
         Component::Trelk,
         "LogLevel: Invalid log level specified.",
         {}},
        {"LOG_LEVEL trace",
         {{"LOG_LEVEL", "trace"}},
         Component::Trelk,
         nullptr,
         [](const Loaded& l) { EXPECT_EQ(l.trelk->LogLevel, trelk::Level::Trace); }},
        {"LOG_OUTPUT case", {{"LOG_OUTPUT", "Console"}}, Component::Trelk, "Invalid LOG_OUTPUT: Console", {}},
        {"LOG_OUTPUT empty", {{"LOG_OUTPUT", ""}}, Component::Trelk, "Invalid LOG_OUTPUT: ", {}},
        {"file without dir",
         {{"LOG_OUTPUT", "file"}},
         Component::Trelk,
         "LOG_DIR not set but file logging enabled",
         {}},
        {"both without file name",
         {{"LOG_OUTPUT", "both"}, {"LOG_DIR", "/tmp"}},
         Component::Trelk,
         "LOG_FILE_NAME not set but file logging enabled",
         {}},
        {"LOG_APPEND empty keeps true",
         {{"LOG_APPEND", ""}},
         Component::Trelk,
         nullptr,
         [](const Loaded& l) { EXPECT_TRUE(l.trelk->LogAppend); }},
        {"LOG_APPEND off",
         {{"LOG_APPEND", "off"}, {"LOG_OUTPUT", "both"}, {"LOG_DIR", "d"}, {"LOG_FILE_NAME", "f"}},
         Component::Trelk,
         nullptr,
         [](const Loaded& l) { EXPECT_FALSE(l.trelk->LogAppend); }},

        {"zorv defaults",
         {},
         Component::Zorv,
         nullptr,
         [](const Loaded& l) {
             // The time limits are given in whole seconds and held as durations, hence the
             // comparison with chrono literals such as 2s.
             EXPECT_EQ(l.zorv->Host, "127.0.0.1");
             EXPECT_EQ(l.zorv->Port, 3000u);
             EXPECT_FALSE(l.zorv->GZIP);
             EXPECT_EQ(l.zorv->ReadHeaderTimeout, 2s);
             EXPECT_EQ(l.zorv->WriteTimeout, 10s);
             EXPECT_EQ(l.zorv->IdleTimeout, 120s);
             EXPECT_EQ(l.zorv->ReadBodyTimeout, 30s);
             EXPECT_EQ(l.zorv->MaxConnections, 10000u);
         }},
        {"body time-out and connection bound at their ends",
         {{"ZORV_READ_BODY_TIMEOUT", "86400"}, {"ZORV_MAX_CONNECTIONS", "1000000"}},
         Component::Zorv,
         nullptr,
         [](const Loaded& l) {
             // Both upper ends are inclusive: 86400 seconds, one day, and 1000000 connections
             // load, while 86401 and 1000001 are refused in the rows below.
             EXPECT_EQ(l.zorv->ReadBodyTimeout, 86400s);
             EXPECT_EQ(l.zorv->MaxConnections, 1000000u);
         }},
        {"no body time-out",
         {{"ZORV_READ_BODY_TIMEOUT", "-1"}},
         Component::Zorv,
         nullptr,
         [](const Loaded& l) { EXPECT_EQ(l.zorv->ReadBodyTimeout, -1s); }},
        {"body time-out past its range",
         {{"ZORV_READ_BODY_TIMEOUT", "86401"}},
         Component::Zorv,
         "Invalid ZORV_READ_BODY_TIMEOUT: 86401 (at most 86400)",
         {}},
        {"connection bound past its range",
         {{"ZORV_MAX_CONNECTIONS", "1000001"}},
         Component::Zorv,
         "Invalid ZORV_MAX_CONNECTIONS: 1000001 (1 to 1000000)",
         {}},
        {"I/O threads past their range",
         {{"ZORV_IO_THREADS", "1025"}},
         Component::Zorv,
         "Invalid ZORV_IO_THREADS: 1025 (0 to 1024)",
         {}},
        {"connection bound zero",
         {{"ZORV_MAX_CONNECTIONS", "0"}},
         Component::Zorv,
         "Invalid ZORV_MAX_CONNECTIONS: 0 (1 to 1000000)",
         {}},
        {"numeric readers do not trim",
         {{"ZORV_READ_HEADER_TIMEOUT", " 5"}, {"ZORV_WRITE_TIMEOUT", "-1"}},
         Component::Zorv,
         nullptr,
         [](const Loaded& l) {
             // A leading blank makes " 5" unreadable as a number, and an unreadable number falls
             // back to the default of 2 seconds instead of failing. "-1" is readable, so it is
             // kept as -1s. Contrast a readable number beyond the range, which is an error.
             EXPECT_EQ(l.zorv->ReadHeaderTimeout, 2s);
             EXPECT_EQ(l.zorv->WriteTimeout, -1s);
         }},
        // Time limits and lifetimes within their ranges; beyond them the variable is named,
        // however large the number (these four overflowed the clock arithmetic once).
        {"ZORV_WRITE_TIMEOUT past a day",
         {{"ZORV_WRITE_TIMEOUT", "9223372037"}},
         Component::Zorv,
         "Invalid ZORV_WRITE_TIMEOUT: 9223372037 (at most 86400)",
         {}},
        {"ZORV_IDLE_TIMEOUT past a day",
         {{"ZORV_IDLE_TIMEOUT", "9223372036"}},
         Component::Zorv,
         "Invalid ZORV_IDLE_TIMEOUT: 9223372036 (at most 86400)",
         {}},
        {"ZORV_READ_HEADER_TIMEOUT beyond 64 bits",
         {{"ZORV_READ_HEADER_TIMEOUT", "99999999999999999999"}},
         Component::Zorv,
         "Invalid ZORV_READ_HEADER_TIMEOUT: 99999999999999999999 (at most 86400)",
         {}},
        {"time limits at their edges",
         {{"ZORV_READ_HEADER_TIMEOUT", "86400"},
          {"ZORV_WRITE_TIMEOUT", "-9223372036854775808"},
          {"ZORV_IDLE_TIMEOUT", "-99999999999999999999"}},
         Component::Zorv,
         nullptr,
         [](const Loaded& l) {
             // Covers both ends. 86400 is the largest limit accepted. The two negative inputs are
             // the lowest 64-bit value and a number below it, and both come out as -1s, so a later
             // time calculation does not meet a huge negative number.
             EXPECT_EQ(l.zorv->ReadHeaderTimeout, 86400s);
             EXPECT_EQ(l.zorv->WriteTimeout, -1s);  // any negative value: no limit
             EXPECT_EQ(l.zorv->IdleTimeout, -1s);
         }},
        {"ZORV_PORT +5",
         {{"ZORV_PORT", "+5"}, {"ZORV_GZIP", " yes "}},
         Component::Zorv,
         nullptr,
         [](const Loaded& l) {
             // The port reader takes no sign, so "+5" counts as unreadable and the default 3000
             // stays. The boolean reader does trim blanks: " yes " turns GZIP on.
             EXPECT_EQ(l.zorv->Port, 3000u);
             EXPECT_TRUE(l.zorv->GZIP);
         }},

        {"zorvauth defaults",
         {},
         Component::ZorvAuth,
         nullptr,
         [](const Loaded& l) {
             // TrustedHost and SecretKey come from kRequired, the other values are defaults. The
             // lifetimes are in minutes: 1440 for the refresh token is 24 × 60, one day.
             EXPECT_FALSE(l.zorvauth->SSL);
             EXPECT_EQ(l.zorvauth->TrustedHost, "http://127.0.0.1:3000");
             EXPECT_EQ(l.zorvauth->SecretKey, kSecret);
             EXPECT_EQ(l.zorvauth->AccessTokenExpiry, 5);
             EXPECT_EQ(l.zorvauth->RefreshTokenExpiry, 1440);
             EXPECT_EQ(l.zorvauth->TokenFreshTime, 5);
             EXPECT_EQ(l.zorvauth->LandingPage, "/profile");
             EXPECT_EQ(l.zorvauth->DatabaseType, "postgres");
             EXPECT_EQ(l.zorvauth->DatabaseVersion, "15");
             EXPECT_EQ(l.zorvauth->JWTTableName, "jwtblacklist");
         }},
        {"ON with blanks, signed +7, empty landing page",
         {{"ZORVAUTH_SSL", "  ON "},
          {"ZORVAUTH_TRUSTED_HOST", "https://x"},
          {"ZORVAUTH_ACCESS_TOKEN_EXPIRY", "+7"},
          {"ZORVAUTH_LANDING_PAGE", ""}},
         Component::ZorvAuth,
         nullptr,
         [](const Loaded& l) {
             // Booleans ignore case and surrounding blanks. "+7" is read as 7 here, unlike "+5"
             // for ZORV_PORT, because the lifetimes may carry a sign. An empty landing page is
             // kept as given and does not bring back "/profile".
             EXPECT_TRUE(l.zorvauth->SSL);
             EXPECT_EQ(l.zorvauth->AccessTokenExpiry, 7);
             EXPECT_EQ(l.zorvauth->LandingPage, "");
         }},
        {"ZORVAUTH_ACCESS_TOKEN_EXPIRY far past a year",
         {{"ZORVAUTH_ACCESS_TOKEN_EXPIRY", "153722867280912931"}},
         Component::ZorvAuth,
         "Invalid ZORVAUTH_ACCESS_TOKEN_EXPIRY: 153722867280912931 (0 to 525600)",
         {}},
        {"ZORVAUTH_REFRESH_TOKEN_EXPIRY past ten years",
         {{"ZORVAUTH_REFRESH_TOKEN_EXPIRY", "200000000000"}},
         Component::ZorvAuth,
         "Invalid ZORVAUTH_REFRESH_TOKEN_EXPIRY: 200000000000 (0 to 5256000)",
         {}},
        {"ZORVAUTH_TOKEN_FRESH_TIME negative",
         {{"ZORVAUTH_TOKEN_FRESH_TIME", "-1"}},
         Component::ZorvAuth,
         "Invalid ZORVAUTH_TOKEN_FRESH_TIME: -1 (0 to 525600)",
         {}},
        {"lifetimes at their edges, unreadable ones defaulted",
         {{"ZORVAUTH_ACCESS_TOKEN_EXPIRY", "525600"},
          {"ZORVAUTH_REFRESH_TOKEN_EXPIRY", "5256000"},
          {"ZORVAUTH_TOKEN_FRESH_TIME", "5m"}},
         Component::ZorvAuth,
         nullptr,
         [](const Loaded& l) {
             // The ends are inclusive: 525600 minutes is 365 × 24 × 60, one year, and 5256000 is
             // ten years. "5m" is no number and gives the default of 5, whereas a readable number
             // outside the range, such as -1, is refused in the row above.
             EXPECT_EQ(l.zorvauth->AccessTokenExpiry, 525600);
             EXPECT_EQ(l.zorvauth->RefreshTokenExpiry, 5256000);
             EXPECT_EQ(l.zorvauth->TokenFreshTime, 5);
         }},
        {"SSL maybe is false",
         {{"ZORVAUTH_SSL", "maybe"}},
         Component::ZorvAuth,
         nullptr,
         [](const Loaded& l) { EXPECT_FALSE(l.zorvauth->SSL); }},
        {"SSL without trusted host comes before the key",
         {{"ZORVAUTH_SSL", "true"}, {"ZORVAUTH_TRUSTED_HOST", std::nullopt}, {"ZORVAUTH_SECRET_KEY", std::nullopt}},
         Component::ZorvAuth,
         "SSL is enabled but no ZORVAUTH_TRUSTED_HOST is set",
         {}},
        {"secret key empty",
         {{"ZORVAUTH_SECRET_KEY", ""}},
         Component::ZorvAuth,
         "Envar not set: ZORVAUTH_SECRET_KEY",
         {}},

        {"discord defaults",
         {},
         Component::Discord,
         nullptr,
         [](const Loaded& l) {
             // The scopes are joined with "+", the form a space takes in a query string. The
             // default includes identify, which a narrowed list must keep too: "identify" alone
             // loads, "email guilds" is refused.
             EXPECT_EQ(l.discord->OAuthScopes, "connections+email+guilds+gdm.join+guilds.members.read+identify");
             EXPECT_EQ(l.discord->APIURL, "https://discord.com");
             EXPECT_EQ(l.discord->WebURL, "https://discord.com");
         }},
        {"discord checks in order",
         {{"DISCORD_CLIENT_SECRET", std::nullopt}, {"DISCORD_REDIRECT_PATH", ""}},
         Component::Discord,
         "Envar not set: DISCORD_CLIENT_SECRET",
         {}},
        {"discord redirect path",
         {{"DISCORD_REDIRECT_PATH", ""}},
         Component::Discord,
         "Envar not set: DISCORD_REDIRECT_PATH",
         {}},
        {"discord client id", {{"DISCORD_CLIENT_ID", ""}}, Component::Discord, "Envar not set: DISCORD_CLIENT_ID", {}},
        {"discord scopes narrowed",
         {{"DISCORD_SCOPES", "identify"}},
         Component::Discord,
         nullptr,
         [](const Loaded& l) { EXPECT_EQ(l.discord->OAuthScopes, "identify"); }},
        {"discord scopes without identify",
         {{"DISCORD_SCOPES", "email guilds"}},
         Component::Discord,
         "Invalid DISCORD_SCOPES: identify is needed to know who signs in",
         {}},

        {"db defaults",
         {},
         Component::DB,
         nullptr,
         [](const Loaded& l) {
             // DB holds the database name from DB_NAME in kRequired; the other fields are
             // defaults. A retention of 10 also replaces unreadable text such as "abc", while a
             // readable 0 is an error, since pruning keeps at least one dump.
             EXPECT_EQ(l.db->Port, 5432);
             EXPECT_EQ(l.db->SSL, "disable");
             EXPECT_EQ(l.db->BackupDir, "backups");
             EXPECT_EQ(l.db->BackupRetention, 10);
             EXPECT_EQ(l.db->DB, "velmora");
             EXPECT_EQ(l.db->Store, "memory");
         }},
        {"DB_STORE postgres",
         {{"DB_STORE", "postgres"}},
         Component::DB,
         nullptr,
         [](const Loaded& l) { EXPECT_EQ(l.db->Store, "postgres"); }},
        {"DB_STORE unknown",
         {{"DB_STORE", "redis"}},
         Component::DB,
         "Invalid DB_STORE value: redis. Must be one of: memory, postgres",
         {}},
        {"DB_PORT out of range", {{"DB_PORT", "65536"}}, Component::DB, "Invalid DB_PORT: 65536 (1 to 65535)", {}},
        {"DB_PORT zero", {{"DB_PORT", "0"}}, Component::DB, "Invalid DB_PORT: 0 (1 to 65535)", {}},
        {"DB_HOST as libpq takes it: names in any case, any address form, socket folders, lists",
         {{"DB_HOST", "DB.Example,::FFFF:127.0.0.1,0:0:0:0:0:0:0:1,/run/postgresql,127.0.0.1"}},
         Component::DB,
         nullptr,
         {}},
        {"DB_HOST list with a bad entry",
         {{"DB_HOST", "db.example,my_host"}},
         Component::DB,
         "Invalid DB_HOST: \"db.example,my_host\" is not an IP address, a host name or a socket folder (a path "
         "starting with /)",
         {}},
        {"DB_HOST empty entry",
         {{"DB_HOST", "db.example,"}},
         Component::DB,
         "Invalid DB_HOST: \"db.example,\" is not an IP address, a host name or a socket folder (a path starting "
         "with /)",
         {}},
        {"DB_BACKUP_RETENTION unreadable",
         {{"DB_BACKUP_RETENTION", "abc"}},
         Component::DB,
         nullptr,
         [](const Loaded& l) { EXPECT_EQ(l.db->BackupRetention, 10); }},
        {"DB_PORT +5",
         {{"DB_PORT", "+5"}},
         Component::DB,
         nullptr,
         [](const Loaded& l) { EXPECT_EQ(l.db->Port, 5432); }},
        {"DB_SSL empty",
         {{"DB_SSL", ""}},
         Component::DB,
         "Invalid DB_SSL value: . Must be one of: disable, allow, prefer, require, verify-ca, verify-full",
         {}},
        {"DB_SSL checked before the user",
         {{"DB_SSL", "on"}, {"DB_USER", std::nullopt}},
         Component::DB,
         "Invalid DB_SSL value: on. Must be one of: disable, allow, prefer, require, verify-ca, verify-full",
         {}},
        {"DB_USER missing", {{"DB_USER", std::nullopt}, {"DB_NAME", ""}}, Component::DB, "Envar not set: DB_USER", {}},
        {"DB_NAME empty", {{"DB_NAME", ""}}, Component::DB, "Envar not set: DB_NAME", {}},
        {"DB_BACKUP_RETENTION zero",
         {{"DB_BACKUP_RETENTION", "0"}},
         Component::DB,
         "DB_BACKUP_RETENTION must be at least 1",
         {}},
        {"DB_POOL_SIZE above its range",
         {{"DB_POOL_SIZE", "1001"}},
         Component::DB,
         "DB_POOL_SIZE must be between 0 and 1000, got 1001",
         {}},
        {"DB_POOL_SIZE negative",
         {{"DB_POOL_SIZE", "-1"}},
         Component::DB,
         "DB_POOL_SIZE must be between 0 and 1000, got -1",
         {}},
        {"DB_POOL_SIZE set, and by default two per I/O thread up to 20",
         {{"DB_POOL_SIZE", "12"}},
         Component::DB,
         nullptr,
         [](const Loaded& l) {
             // An explicit size wins over the number of threads: 12 is returned for 4 threads,
             // where the automatic size would be 8.
             EXPECT_EQ(db::PoolSizeFor(*l.db, 4), 12);
             // A copy, because the loaded record is const here. A PoolSize of 0 asks for the size
             // to be worked out from the threads.
             db::Config machine = *l.db;
             machine.PoolSize = 0;
             // Two connections per thread, at most 20: 1 thread gives 2, 4 give 8, 10 reach the
             // cap exactly, and 64 would give 128 but stay at 20. Only the first element spells
             // out std::pair; the element type is deduced from it and the others convert.
             for (auto [threads, size] : {std::pair{1u, 2}, {4u, 8}, {10u, 20}, {64u, 20}})
                 EXPECT_EQ(db::PoolSizeFor(machine, threads), size) << threads << " threads";
             // The pool options must carry the same explicit size, 12, and an idle time-out that
             // nothing in this row sets, so five minutes is the default.
             auto o = db::PoolOptionsFor(*l.db, 4);
             EXPECT_EQ(o.MaxConns, 12);
             EXPECT_EQ(o.IdleTimeout, std::chrono::minutes(5));
         }},
        {"DB_POOL_IDLE_TIMEOUT above its range",
         {{"DB_POOL_IDLE_TIMEOUT", "86401"}},
         Component::DB,
         "Invalid DB_POOL_IDLE_TIMEOUT: 86401 (0 to 86400)",
         {}},

        {"oauth key", {{"OAUTH_PRIVATE_KEY", ""}}, Component::OAuth, "Envar not set: OAUTH_PRIVATE_KEY", {}},
        {"oauth sign-in limits by default",
         {},
         Component::OAuth,
         nullptr,
         [](const Loaded& l) {
             // The limits the rows below work against: a rate must be at least 1, so 0 is an error
             // and not a way to switch the limit off.
             EXPECT_EQ(l.oauth->SignInRate, 10);
             EXPECT_EQ(l.oauth->SignInBurst, 20);
             EXPECT_EQ(l.oauth->ExchangeRate, 10);
         }},
        {"oauth sign-in rate zero",
         {{"OAUTH_SIGNIN_RATE", "0"}},
         Component::OAuth,
         "Invalid OAUTH_SIGNIN_RATE: 0 (1 to 6000)",
         {}},
        {"oauth exchange rate past its range",
         {{"OAUTH_EXCHANGE_RATE", "1001"}},
         Component::OAuth,
         "Invalid OAUTH_EXCHANGE_RATE: 1001 (1 to 1000)",
         {}},
    };
    // The ASSERTs return from the whole test, so the first row with the wrong kind of outcome ends
    // the run. A mismatch in an EXPECT is reported and the following rows still run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        setEnvironment(c.env);
        // A new Loaded for each row, so that a record from an earlier row cannot stand in for one
        // that was not loaded.
        Loaded l;
        auto err = load(c.component, l);
        if (c.error != nullptr) {
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->Message(), c.error);
            // Skips check, which would otherwise dereference an empty optional, since a failed
            // load stores no record.
            continue;
        }
        ASSERT_FALSE(err.has_value()) << err->Message();
        // Calling an empty std::function throws std::bad_function_call, hence the test before the
        // call.
        if (c.check) c.check(l);
    }
}

// Pins the names the rest of the program shows: Name appears in load errors ("failed to load
// config: db: ...") and GroupName is the heading the variables are grouped under. The folders must
// exist at run time, so this test needs the source tree it was built from.
TEST(Integrations, NamesGroupsAndBuildTimeDirectories) {
    struct Case {
        std::shared_ptr<tolvane::ConfigIntegration> integration;
        std::string name, group, folder;
    };
    const Case cases[] = {
        {std::make_shared<trelk::ConfigIntegration>(), "trelk", "Trelk", "lib/trelk"},
        {std::make_shared<zorv::ConfigIntegration>(), "zorv", "ZORV", "lib/zorv"},
        {std::make_shared<zorvauth::ConfigIntegration>(), "zorvauth", "ZORVAuth", "lib/zorvauth"},
        {std::make_shared<db::ConfigIntegration>(), "db", "DB", "internal/db"},
        {std::make_shared<discord::ConfigIntegration>(), "discord", "Discord", "internal/discord"},
        {std::make_shared<oauth::ConfigIntegration>(), "oauth", "OAuth", "pkg/oauth"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.integration->Name(), c.name);
        EXPECT_EQ(c.integration->GroupName(), c.group);
        fs::path dir = c.integration->PackagePath();
        EXPECT_TRUE(dir.is_absolute()) << dir;
        // The leading slash makes the match start at a whole folder name. Because the end is
        // compared, "/lib/zorv" does not accept a path ending in "/lib/zorvauth".
        EXPECT_TRUE(dir.string().ends_with("/" + c.folder)) << dir;
        // Shows that the path leads to a real source folder and not just to a plausible string.
        EXPECT_TRUE(fs::exists(dir / "config.hpp")) << dir;
        EXPECT_TRUE(c.integration->ConfigFunc()) << c.name;
    }
    // A parametrised integration takes its names from the display name.
    db::ConfigIntegration renamed("Primary DB");
    // Name is the display name in lower case with its blank kept, and GroupName is the display
    // name unchanged.
    EXPECT_EQ(renamed.Name(), "primary db");
    EXPECT_EQ(renamed.GroupName(), "Primary DB");
    tolvane::ConfigLoader loader;
    // A null settings function is refused at registration, before any variable is read. A Status
    // converts to false on failure, so ASSERT_FALSE expects the error and guards the st.error()
    // below.
    auto st = loader.RegisterIntegration(db::ConfigIntegration("DB", nullptr));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "config function cannot be nil");
}

// The documentation compiled in reads exactly as the source folders: every field of
// every variable, for each folder an integration names.
TEST(Integrations, EmbeddedDocumentationMatchesTheSourceFolders) {
    // Shared by both reads, so that the two loaders are given the same integrations in the same
    // order and their lists can be compared element by element.
    std::vector<std::shared_ptr<tolvane::ConfigIntegration>> all = {
        std::make_shared<trelk::ConfigIntegration>(),    std::make_shared<zorv::ConfigIntegration>(),
        std::make_shared<zorvauth::ConfigIntegration>(), std::make_shared<db::ConfigIntegration>(),
        std::make_shared<discord::ConfigIntegration>(),  std::make_shared<oauth::ConfigIntegration>(),
    };
    // Returns the documented variables as one line of text each, from the compiled-in copy or from
    // the source folders. The loader is local to the call, so nothing from one read can show up in
    // the other.
    auto read = [&](bool embedded) {
        tolvane::ConfigLoader loader;
        // Never "edited since the build": the compiled-in copy is what is read.
        if (embedded) loader.UseEmbeddedSources(config::EmbeddedEnvDocs(), fs::file_time_type::max());
        EXPECT_TRUE(loader.RegisterIntegrations(all));
        EXPECT_TRUE(loader.ParseEnvVars());
        std::vector<std::string> out;
        for (const auto& v : loader.EnvVars()) {
            // Joining the fields makes a mismatch readable in the test output and covers group,
            // name, description, required mark and default in a single comparison.
            out.push_back(fmt::format("{}|{}|{}|{}|{}", v.Group, v.Name, v.Description, v.Required, v.Default));
        }
        return out;
    };
    auto live = read(false);
    // Guards the comparison that follows: two empty lists would be equal as well.
    EXPECT_GT(live.size(), 20u);
    EXPECT_EQ(read(true), live);
    std::set<std::string> embedded;
    // Collects the package paths as strings of their own for the lookup below.
    for (const auto& p : config::EmbeddedEnvDocs()) embedded.insert(std::string(p.Path));
    // Compares the paths directly, without the loader, so that an integration whose folder is
    // absent from the compiled-in table is reported by its path.
    for (const auto& i : all) EXPECT_TRUE(embedded.count(i->PackagePath())) << i->PackagePath();
}

// Adds a temporary directory for the .env file to the environment fixture and inherits its
// clean-up of the variables.
class GetConfigTest : public Environment {
  protected:
    // Writes text as the .env file, replacing an earlier one, and returns its path. The stream is
    // a temporary that closes at the end of its statement, so the contents are on disk before
    // GetConfig opens the file.
    std::string envFile(const std::string& text) {
        auto p = dir_ / ".env";
        std::ofstream(p) << text;
        return p.string();
    }
    // Must stay above dir_: members are initialised in the order of their declaration, and dir_
    // takes its value from tmp_.
    velmora::testing::TempDir tmp_{"config_test"};
    fs::path dir_ = tmp_.path();
};

TEST_F(GetConfigTest, AssemblesEveryRecordWithEnvironmentWinning) {
    // Sets up three sources. DB_HOST is in both the process and the file. DB_NAME has to be
    // removed here, since setEnvironment gives it "velmora" and that would win over the file.
    // ZORV_PORT comes from the file alone.
    setEnvironment({{"DB_HOST", "from-process"}, {"DB_NAME", std::nullopt}, {"ZORV_PORT", std::nullopt}});
    config::Flags flags;
    flags.EnvFile = envFile("DB_HOST=from-file\nDB_NAME=\"file db\"\nZORV_PORT=4000\n");
    flags.HTMXLog = true;
    auto got = config::GetConfig(flags);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->App);
    ASSERT_TRUE(got->Loader);
    const auto& app = *got->App;
    // The file says "from-file", but a variable already in the process environment is not
    // replaced.
    EXPECT_EQ(app.DB->Host, "from-process");
    // The quotes around the value in the file are dropped and the blank inside is kept.
    EXPECT_EQ(app.DB->DB, "file db");
    EXPECT_EQ(app.ZORV->Port, 4000u);
    EXPECT_EQ(app.ZORVAuth->SecretKey, kSecret);
    EXPECT_EQ(app.TRELK->LogOutput, "console");
    EXPECT_EQ(app.Discord->ClientID, "client");
    EXPECT_EQ(app.OAuth->PrivateKey, "okey-okey-okey-okey-okey-okey-okey");
    // The flags given to GetConfig are handed on in the assembled record.
    EXPECT_TRUE(app.Flags.HTMXLog);

    // Every documented variable is found, in the six groups.
    std::vector<std::string> groups;
    // Adds a group name when it differs from the previous one, so a run of variables counts once.
    // A group split into two runs would appear twice and fail the comparison, which thus checks
    // order and contiguity as well.
    for (const auto& v : got->Loader->EnvVars()) {
        if (groups.empty() || groups.back() != v.Group) groups.push_back(v.Group);
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"Trelk", "ZORV", "ZORVAuth", "DB", "Discord", "OAuth"}));
    // Ties the documentation to kAllVariables: a newly documented variable must be listed there,
    // which also gets it cleared between tests.
    EXPECT_EQ(got->Loader->EnvVars().size(), std::size(kAllVariables));
}

TEST_F(GetConfigTest, FailuresAndDocumentationModes) {
    // The .env file below is present but empty, so nothing supplies DB_USER and loading has to
    // fail.
    setEnvironment({{"DB_USER", std::nullopt}});
    config::Flags flags;
    flags.EnvFile = envFile("");
    auto got = config::GetConfig(flags);
    ASSERT_FALSE(got);
    // The component's Name, here "db", stands before its own message and tells the operator which
    // settings record failed.
    EXPECT_EQ(got.error().Message(), "loader.LoadConfigs: failed to load config: db: Envar not set: DB_USER");

    // A missing .env is an error only when -envfile named it.
    setEnvironment({});
    // EnvFileGiven is still false, so the absent file is passed over and the required variables in
    // the process are enough.
    flags.EnvFile = (dir_ / "missing.env").string();
    EXPECT_TRUE(config::GetConfig(flags));
    // The same path and environment as in the call before; this flag alone turns the absent file
    // into an error.
    flags.EnvFileGiven = true;
    got = config::GetConfig(flags);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "dotenv.Load: open " + flags.EnvFile + ": No such file or directory");

    // Documentation modes need neither the file nor complete settings.
    for (int mode = 0; mode < 2; ++mode) {
        // New flags for each round, so that exactly one documentation mode is on at a time.
        config::Flags doc;
        doc.EnvFile = flags.EnvFile;
        if (mode == 0) doc.EnvDoc = true;
        if (mode == 1) doc.GenEnv = "out.env";
        auto d = config::GetConfig(doc);
        ASSERT_TRUE(d) << d.error().Message();
        // No settings record is loaded in these modes, so App is null and a caller must not
        // dereference it. The loader is there, with the variables' documentation already read.
        EXPECT_FALSE(d->App);
        ASSERT_TRUE(d->Loader);
        EXPECT_FALSE(d->Loader->EnvVars().empty());
    }
}

}  // namespace
