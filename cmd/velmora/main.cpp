// velmora: the web site, and the operator's tool for its database and settings.
// Exactly one mode runs, chosen from the flags.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/velmora/backups.hpp"
#include "cmd/velmora/build_info.hpp"
#include "cmd/velmora/database.hpp"
#include "cmd/velmora/incident.hpp"
#include "cmd/velmora/interrupt.hpp"
#include "cmd/velmora/migrate.hpp"
#include "cmd/velmora/serve.hpp"
#include "internal/config/config.hpp"
#include "lib/zorv/server.hpp"

namespace {

int fail(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    return 1;
}

int databaseMode(const config::Flags& flags, const config::Config& cfg) {
    // SIGINT and SIGTERM end the command's work (a dump under way included) rather than
    // the process, so that nothing half done is left behind.
    velmora::InterruptContext interrupt(context::Background());
    const context::Context& ctx = interrupt.ctx();
    auto db = setupDatabase(ctx, *cfg.DB, zorv::IOThreads(*cfg.ZORV));
    if (!db) return fail(fmt::format("Error setting up database: {}", db.error().Message()));

    errors::Status st;
    if (flags.MigrateUp) {
        st = velmora::runMigrations(ctx, *db->DB, cfg, "up");
    } else if (flags.MigrateRollback) {
        st = velmora::runMigrations(ctx, *db->DB, cfg, "rollback");
    } else if (flags.MigrateStatus) {
        st = velmora::runMigrations(ctx, *db->DB, cfg, "status");
    } else if (flags.MigrateDryRun) {
        st = velmora::runMigrations(ctx, *db->DB, cfg, "dry-run");
    } else if (!flags.RevokeSessions.empty()) {
        st = velmora::revokeSessions(ctx, *db->DB, flags.RevokeSessions, std::cout);
    } else if (flags.ListUsers) {
        st = velmora::listUsers(ctx, *db->DB, flags.ListUsersPattern, std::cout);
    } else if (flags.Backup) {
        st = velmora::runBackup(ctx, cfg, std::cout);
    } else if (!flags.Restore.empty()) {
        velmora::RestoreOptions ro;
        ro.Yes = flags.Yes;
        ro.Terminal = ::isatty(STDIN_FILENO) == 1;
        st = velmora::runRestore(ctx, cfg, flags.Restore, ro);
    } else {
        st = resetDatabase(ctx, *db->DB, *cfg.DB);
    }
    if (db->Close) (void)db->Close();  // closing a pool cannot fail; the command's result is what counts
    if (!st) return fail(fmt::format("Error: {}", st.error().Message()));
    return 0;
}

// With the database at hand, whether DB_INSTANCES pools fit its max_connections; a warning
// only: the configuration itself is fine. A database out of reach is not this check's to report.
void warnIfPoolsOverflow(const config::Flags& flags) {
    auto loaded = config::GetConfig(flags);
    if (!loaded || !loaded->App) return;
    context::ScopedCancel limit(context::WithTimeout(context::Background(), std::chrono::seconds(3)));
    auto fits = CheckPoolFits(limit.ctx(), *loaded->App->DB, zorv::IOThreads(*loaded->App->ZORV));
    if (fits && *fits) std::fputs(("warning: " + **fits + "\n").c_str(), stderr);
}

// -showenv and -checkenv: every setting's problem at once, not only the first.
int checkMode(const config::Flags& flags) {
    auto check = config::CheckConfig(flags);
    if (!check) return fail(errors::Wrap(check.error(), "Failed to load config").Message());
    if (flags.ShowEnv) {
        auto st = check->Loader->PrintEnvVars(std::cout, true, check->Problems);
        std::cout.flush();
        if (!st) return fail(fmt::format("Error printing environment variables: {}", st.error().Message()));
    }
    if (check->Problems.empty()) {
        if (!flags.ShowEnv) std::fputs("configuration OK\n", stdout);
        warnIfPoolsOverflow(flags);
        return 0;
    }
    std::string lines;
    for (const auto& p : check->Problems) lines += config::DescribeProblem(p) + "\n";
    std::fputs(lines.c_str(), stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto flags = config::SetupFlags(std::vector<std::string>(argv, argv + argc));
    if (!flags) return fail(fmt::format("Error parsing flags: {}", flags.error().Message()));
    if (flags->Version) {
        std::fputs(fmt::format("velmora {} (commit {})\n", velmora::Version(), velmora::Commit()).c_str(), stdout);
        return 0;
    }
    if (!flags->EnvDoc && (flags->ShowEnv || flags->CheckEnv)) return checkMode(*flags);

    auto assembled = config::GetConfig(*flags);
    if (!assembled) return fail(errors::Wrap(assembled.error(), "Failed to load config").Message());
    const auto& loader = *assembled->Loader;

    if (flags->EnvDoc || flags->ShowEnv) {
        // A failure here is not success: say so rather than exit quietly.
        auto st = loader.PrintEnvVarsStdout(flags->ShowEnv);
        std::fflush(stdout);
        if (!st) return fail(fmt::format("Error printing environment variables: {}", st.error().Message()));
        return 0;
    }
    if (!flags->GenEnv.empty()) {
        auto st = loader.GenerateEnvFile(flags->GenEnv, true);
        if (!st) return fail(fmt::format("Error generating env file: {}", st.error().Message()));
        return 0;
    }
    if (!flags->MigrateCreate.empty()) {
        auto st = velmora::createMigration(flags->MigrateCreate);
        if (!st) return fail(fmt::format("Error creating migration: {}", st.error().Message()));
        return 0;
    }

    const config::Config& cfg = *assembled->App;
    if (!flags->MigrateUp && !flags->MigrateRollback && !flags->MigrateStatus && !flags->MigrateDryRun &&
        !flags->ResetDB && !flags->Backup && flags->Restore.empty() && flags->RevokeSessions.empty() &&
        !flags->ListUsers) {
        auto st = velmora::run(context::Background(), trelk::StdoutWriter(), cfg);
        if (!st) return fail(st.error().Message());
        return 0;
    }
    return databaseMode(*flags, cfg);
}
