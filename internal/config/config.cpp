/*
 * Turns the command line into a Flags record, and the process environment, topped up from a .env
 * file, into one Config with a record per component. The Flags from SetupFlags go to GetConfig for
 * a normal start or for the documentation modes, or to CheckConfig when the problems are to be
 * listed. Both load the .env file before the components read their variables, so the values of the
 * file are in place by then. GetConfig stops at the first error, while CheckConfig collects the
 * errors and sorts them by the documented order.
 */
#include "internal/config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <filesystem>
#include <optional>

#include "lib/env/env.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/flag/flag.hpp"

namespace config {

namespace {

// Shown masked by -showenv; the generated .env file keeps them.
const char* const kSecretVariables[] = {"ZORVAUTH_SECRET_KEY", "DISCORD_CLIENT_SECRET", "DB_PASSWORD",
                                        "OAUTH_PRIVATE_KEY"};

// Looks a record up by component name and casts it back from std::any. The pointer form of
// any_cast gives null for another type instead of throwing, so an absent entry, an entry of
// another type and an empty shared_ptr all end in the same error, with the text of missing.
template <class T>
errors::Result<std::shared_ptr<T>> loaded(const tolvane::ConfigLoader& loader, const std::string& name,
                                          const char* missing) {
    const std::any* value = loader.LoadedConfig(name);
    if (value != nullptr) {
        if (const auto* p = std::any_cast<std::shared_ptr<T>>(value); p != nullptr && *p) return *p;
    }
    return errors::Fail(errors::New(missing));
}

// A new loader with the six components registered and their documentation read.
errors::Result<std::shared_ptr<tolvane::ConfigLoader>> documentedLoader() {
    auto loader = std::make_shared<tolvane::ConfigLoader>();
    loader->UseEmbeddedSources(EmbeddedEnvDocs());
    // The variables are documented in this order, and CheckConfig sorts its problems by it. The
    // display names given to the last three also yield their lookup names in lower case: "DB" is
    // found as "db" in GetConfig.
    std::vector<std::shared_ptr<tolvane::ConfigIntegration>> integrations = {
        std::make_shared<trelk::ConfigIntegration>(),
        std::make_shared<zorv::ConfigIntegration>(),
        std::make_shared<zorvauth::ConfigIntegration>(),
        std::make_shared<db::ConfigIntegration>("DB", db::LoadConfig),
        std::make_shared<discord::ConfigIntegration>("Discord", discord::LoadConfig),
        std::make_shared<oauth::ConfigIntegration>("OAuth", oauth::LoadConfig),
    };
    if (auto st = loader->RegisterIntegrations(integrations); !st) return errors::Fail(st.error());
    for (const char* name : kSecretVariables) loader->AddSecret(name);
    if (auto st = loader->ParseEnvVars(); !st) return errors::Fail(errors::Wrap(st.error(), "loader.ParseEnvVars"));
    return loader;
}

// The settings may all come from the environment: a missing default .env is no error,
// a missing file that -envfile names is.
errors::Status loadEnvFile(const Flags& flags) {
    std::error_code ec;
    // Skips the file when it surely does not exist. If the test itself fails, for example in a
    // directory that may not be searched, ec is set and Load is tried, so the caller gets its
    // error.
    if (!flags.EnvFileGiven && !std::filesystem::exists(flags.EnvFile, ec) && !ec) return {};
    if (auto st = dotenv::Load(flags.EnvFile); !st) return errors::Fail(errors::Wrap(st.error(), "dotenv.Load"));
    return {};
}

}  // namespace

errors::Result<Flags> SetupFlags(const std::vector<std::string>& args) {
    flag::FlagSet fs(args.empty() ? "velmora" : args[0]);
    Flags f;
    bool* envDoc = fs.Bool("envdoc", false, "Print all environment variables and their documentation");
    bool* showEnv = fs.Bool("showenv", false, "Print all environment variable values and their documentation");
    std::string* genEnv =
        fs.String("genenv", "", "Generate a .env file with all environment variables (specify filename)");
    std::string* envFile = fs.String("envfile", ".env", "Specify a .env file to use for the configuration");
    bool* htmxLog = fs.Bool("htmxlog", false, "Run the server with all HTMX events logged");
    bool* resetDB = fs.Bool("reset-db", false, "\u26A0\uFE0F  DESTRUCTIVE: Drop and recreate all tables (dev only)");
    bool* migrateUp = fs.Bool("migrate-up", false, "Run pending database migrations (with automatic backup)");
    bool* migrateRollback =
        fs.Bool("migrate-rollback", false, "Rollback the last migration group (with automatic backup)");
    bool* migrateStatus = fs.Bool("migrate-status", false, "Show database migration status");
    std::string* migrateCreate = fs.String("migrate-create", "", "Create a new migration file with the given name");
    bool* migrateDryRun = fs.Bool("migrate-dry-run", false, "Preview pending migrations without applying them");
    bool* noBackup = fs.Bool("no-backup", false, "Skip automatic backups (dev only - faster but less safe)");
    bool* checkEnv =
        fs.Bool("checkenv", false, "Check the configuration: print every error in it, or \"configuration OK\"");
    bool* version = fs.Bool("version", false, "Print the version and the commit it was built from");
    bool* backupNow = fs.Bool("backup", false, "Back up the database now, into DB_BACKUP_DIR");
    std::string* restore =
        fs.String("restore", "", "Restore the database from a backup file (asks first; backs up the current state)");
    bool* yes = fs.Bool("yes", false, "Restore without asking (for scripts)");
    std::string* revokeSessions =
        fs.String("revoke-sessions", "", "End every login of the named user: their tokens are refused from then on");
    bool* listUsers = fs.Bool("list-users", false,
                              "List users (name, Discord id, created, active sessions); an argument filters names");

    // Skips the program name. With empty args, begin() + 1 would lie past the end, hence the test.
    std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
    fs.ParseOrExit(rest);

    f.EnvDoc = *envDoc;
    f.ShowEnv = *showEnv;
    f.GenEnv = *genEnv;
    f.EnvFile = *envFile;
    // Tells an explicit "-envfile .env" from the default with the same text; loadEnvFile accepts a
    // missing file just for the default.
    f.EnvFileGiven = fs.Given("envfile");
    f.HTMXLog = *htmxLog;
    f.ResetDB = *resetDB;
    f.MigrateUp = *migrateUp;
    f.MigrateRollback = *migrateRollback;
    f.MigrateStatus = *migrateStatus;
    f.MigrateCreate = *migrateCreate;
    f.MigrateDryRun = *migrateDryRun;
    f.MigrateNoBackup = *noBackup;
    f.CheckEnv = *checkEnv;
    f.Version = *version;
    f.Backup = *backupNow;
    f.Restore = *restore;
    f.Yes = *yes;
    f.RevokeSessions = *revokeSessions;
    f.ListUsers = *listUsers;
    if (f.ListUsers && !fs.Args().empty()) f.ListUsersPattern = fs.Args().front();

    // Each requested command adds 1, those with a text value when it is not empty. -migrate-up
    // with -backup gives 2 and is refused. -migrate-create, -no-backup and -yes are not counted,
    // so they may accompany a command.
    int commands = int(f.MigrateUp) + int(f.MigrateDryRun) + int(f.MigrateStatus) + int(f.MigrateRollback) +
                   int(f.ResetDB) + int(f.Backup) + int(!f.Restore.empty()) + int(!f.RevokeSessions.empty()) +
                   int(f.ListUsers);
    if (commands > 1) return errors::Fail(errors::New("cannot use multiple migration commands simultaneously"));
    return f;
}

errors::Result<Assembly> GetConfig(const Flags& flags) {
    bool docMode = !flags.GenEnv.empty() || flags.EnvDoc;
    // The file is tried in the documentation modes too, but there its failure is dropped, as they
    // print no loaded settings.
    if (auto st = loadEnvFile(flags); !st && !docMode) return errors::Fail(st.error());

    auto documented = documentedLoader();
    if (!documented) return errors::Fail(documented.error());
    auto loader = *documented;
    // Leaves before LoadConfigs, so unset required variables do not matter here. App is null, and
    // callers must test it before use.
    if (docMode) return Assembly{nullptr, loader};

    if (auto st = loader->LoadConfigs(); !st) return errors::Fail(errors::Wrap(st.error(), "loader.LoadConfigs"));

    auto app = std::make_shared<Config>();
    // From here on a record that is not found ends the assembly, so a Config that reaches the
    // caller has all six pointers set.
    auto zorvCfg = loaded<zorv::Config>(*loader, "zorv", "ZORV Config not loaded");
    if (!zorvCfg) return errors::Fail(zorvCfg.error());
    auto authCfg = loaded<zorvauth::Config>(*loader, "zorvauth", "ZORVAuth Config not loaded");
    if (!authCfg) return errors::Fail(authCfg.error());
    auto trelkCfg = loaded<trelk::Config>(*loader, "trelk", "Trelk Config not loaded");
    if (!trelkCfg) return errors::Fail(trelkCfg.error());
    auto dbCfg = loaded<db::Config>(*loader, "db", "DB Config not loaded");
    if (!dbCfg) return errors::Fail(dbCfg.error());
    auto discordCfg = loaded<discord::Config>(*loader, "discord", "Dicord Config not loaded");
    if (!discordCfg) return errors::Fail(discordCfg.error());
    auto oauthCfg = loaded<oauth::Config>(*loader, "oauth", "OAuth Config not loaded");
    if (!oauthCfg) return errors::Fail(oauthCfg.error());

    app->ZORV = *zorvCfg;
    app->ZORVAuth = *authCfg;
    app->TRELK = *trelkCfg;
    app->DB = *dbCfg;
    app->Discord = *discordCfg;
    app->OAuth = *oauthCfg;
    app->Flags = flags;
    return Assembly{app, loader};
}

errors::Result<Check> CheckConfig(const Flags& flags) {
    Check check;
    // The failure is kept rather than returned, so the variables are still checked against the
    // process environment.
    std::optional<errors::Error> envFile;
    if (auto st = loadEnvFile(flags); !st) envFile = st.error();
    auto loader = documentedLoader();
    if (!loader) return errors::Fail(loader.error());
    check.Loader = *loader;
    // With neither a variable nor a component name, this entry gets rank -1 below and comes first,
    // and DescribeProblem prints its message alone.
    if (envFile) check.Problems.push_back({"", envFile->Message(), ""});
    (void)env::TakeUnreadable();
    for (auto& p : check.Loader->CheckConfigs()) check.Problems.push_back(std::move(p));
    // Serving takes the default for a number or switch it cannot read; the operator who
    // checks the settings learns of it.
    for (const auto& u : env::TakeUnreadable()) {
        // A variable that already has a problem gets no second entry about its default.
        auto same = [&](const tolvane::ConfigProblem& p) { return p.Variable == u.Name; };
        if (std::any_of(check.Problems.begin(), check.Problems.end(), same)) continue;
        check.Problems.push_back(
            {u.Name,
             fmt::format("invalid: \"{}\" is not {}; the default {} is used instead", u.Value, u.Expected, u.Default),
             ""});
    }
    // In the order of the documentation, after the .env file's problem.
    const auto& vars = check.Loader->EnvVars();
    // The position in the documented list. A problem whose variable is not found there gets
    // vars.size() and sorts last. The explicit ptrdiff_t gives both returns one type, which the
    // lambda's deduced return type needs.
    auto rank = [&](const tolvane::ConfigProblem& p) {
        if (p.Variable.empty() && p.Config.empty()) return std::ptrdiff_t{-1};
        return std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.Name == p.Variable; }) -
               vars.begin();
    };
    // Stable, so problems of equal rank, such as two of one variable, keep the order in which they
    // were found.
    std::stable_sort(check.Problems.begin(), check.Problems.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return check;
}

std::string DescribeProblem(const tolvane::ConfigProblem& problem) {
    if (!problem.Variable.empty()) return problem.Variable + ": " + problem.Message;
    if (!problem.Config.empty()) return problem.Config + ": " + problem.Message;
    return problem.Message;
}

}  // namespace config
