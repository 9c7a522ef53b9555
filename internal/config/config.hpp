#pragma once
// The command line and the application-wide settings assembled from the environment.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/db/config.hpp"
#include "internal/discord/config.hpp"
#include "lib/tolvane/loader.hpp"
#include "lib/trelk/config.hpp"
#include "lib/zorv/config.hpp"
#include "lib/zorvauth/config.hpp"
#include "pkg/oauth/config.hpp"
#include "platform/errors/errors.hpp"

namespace config {

// The parsed command line. Flags select the mode and the .env file; every
// other setting comes from the environment.
struct Flags {
    bool EnvDoc = false;
    bool ShowEnv = false;
    std::string GenEnv;
    std::string EnvFile = ".env";
    // -envfile named a file: then it must exist; the default one is optional.
    bool EnvFileGiven = false;
    bool HTMXLog = false;
    bool ResetDB = false;
    bool MigrateUp = false;
    bool MigrateRollback = false;
    bool MigrateStatus = false;
    std::string MigrateCreate;
    bool MigrateDryRun = false;
    bool MigrateNoBackup = false;
    bool CheckEnv = false;
    bool Version = false;
    bool Backup = false;
    std::string Restore;         // the dump to restore
    bool Yes = false;            // -restore without its question
    std::string RevokeSessions;  // the user whose logins end
    bool ListUsers = false;
    std::string ListUsersPattern;  // the argument after the flags
};

// One record per component. The server and the authenticator fill in their
// defaults for empty fields of their own records when they are created.
struct Config {
    std::shared_ptr<db::Config> DB;
    std::shared_ptr<zorv::Config> ZORV;
    std::shared_ptr<zorvauth::Config> ZORVAuth;
    std::shared_ptr<trelk::Config> TRELK;
    std::shared_ptr<discord::Config> Discord;
    std::shared_ptr<oauth::Config> OAuth;
    config::Flags Flags;
};

// Parses args (args[0] is the program name). -h/-help print the usage on
// standard error and end the process with status 0; an unknown flag or a
// malformed value prints the message and the usage and ends it with status 2.
// Fails when more than one database command is given.
errors::Result<Flags> SetupFlags(const std::vector<std::string>& args);

struct Assembly {
    // Absent in the documentation modes (-envdoc, -genenv).
    std::shared_ptr<config::Config> App;
    std::shared_ptr<tolvane::ConfigLoader> Loader;
};

// Loads the .env file (the process environment wins), registers the six
// components with a new loader, reads their variables' documentation and,
// outside the documentation modes, loads every settings record.
errors::Result<Assembly> GetConfig(const Flags& flags);

struct Check {
    std::shared_ptr<tolvane::ConfigLoader> Loader;  // with the documented variables
    // Every error at once: an unreadable .env file (without a variable), missing and
    // invalid variables. Empty when the configuration loads.
    std::vector<tolvane::ConfigProblem> Problems;
};

// For -showenv and -checkenv: like GetConfig, but goes on past every error in the
// settings and reports them all. Fails only when the documentation cannot be read.
errors::Result<Check> CheckConfig(const Flags& flags);

// One line per problem, for the operator: "NAME: message", or the message alone.
std::string DescribeProblem(const tolvane::ConfigProblem& problem);

// The documentation comments of the registered components, compiled in at build time
// (generated from internal/config/CMakeLists.txt).
std::span<const tolvane::EmbeddedPackage> EmbeddedEnvDocs();

}  // namespace config
