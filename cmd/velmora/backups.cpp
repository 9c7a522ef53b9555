/*
 * Takes a dump on the operator's request and puts one back, leaving the dump format, the tools and
 * the retention to the backup functions. Progress goes to the given stream, while failures return
 * as a status. A restore passes its gates in a fixed order: the file is checked, the operator
 * confirms, the current state is dumped, and only then is the data replaced. Stopping at any gate
 * leaves the database as it was.
 */
#include "cmd/velmora/backups.hpp"

#include <fmt/format.h>

#include <iostream>
#include <vector>

#include "internal/backup/backup.hpp"
#include "internal/db/models.hpp"

namespace velmora {

namespace {

// Keeps the address of `out`, so the stream must outlive the options.
backup::Options optionsOf(std::ostream& out, const std::optional<std::string>& searchPath) {
    backup::Options o;
    o.Out = &out;
    o.SearchPath = searchPath;
    return o;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    std::size_t start = s.find_first_not_of(" \t");
    return start == std::string::npos ? "" : s.substr(start);
}

}  // namespace

errors::Status runBackup(const context::Context& ctx, const config::Config& cfg, std::ostream& out,
                         const std::optional<std::string>& searchPath) {
    auto opts = optionsOf(out, searchPath);
    auto path = backup::CreateBackup(ctx, *cfg.DB, "manual", opts);
    if (!path) return errors::Fail(errors::Wrap(path.error(), "create backup"));
    // An empty path is no error to CreateBackup, but here the dump was the whole request.
    if (path->empty()) return errors::Fail(errors::New("no backup taken: pg_dump is not installed"));
    // Pruning follows the new dump, so a failed dump costs no old one. If pruning fails, the dump
    // still exists, hence a warning and success.
    if (auto st = backup::CleanOldBackups(*cfg.DB, cfg.DB->BackupRetention, opts); !st) {
        out << fmt::format("[WARN] Failed to clean old backups: {}\n", st.error().Message()) << std::flush;
    }
    return {};
}

errors::Status runRestore(const context::Context& ctx, const config::Config& cfg, const std::string& file,
                          const RestoreOptions& ro) {
    std::ostream& out = ro.Out ? *ro.Out : std::cout;
    std::istream& in = ro.In ? *ro.In : std::cin;
    std::vector<std::string> tables;
    for (const auto& m : db::Models()) tables.emplace_back(m.Table);
    // The contents read here are what RestoreDump gets later; the file is not read again after the
    // check.
    auto sql = backup::ReadDump(file, tables);
    if (!sql) return errors::Fail(errors::Wrap(sql.error(), "refusing to restore"));
    out << fmt::format("[INFO] {} is a complete dump of this site's tables\n", file);

    if (!ro.Yes) {
        if (!ro.Terminal) {
            return errors::Fail(
                errors::New("refusing to restore without confirmation: run it on a terminal, or add -yes"));
        }
        out << "\u26A0\uFE0F  WARNING: This replaces ALL DATA in the database with the backup!\n"
            << fmt::format("   Database \"{}\" on {}:{}, from {}\n", cfg.DB->DB, cfg.DB->Host, cfg.DB->Port, file)
            << "Type 'yes' to continue: " << std::flush;
        std::string line;
        std::getline(in, line);
        // "yes" without a line feed also sets eof and fails: cut-off input is no consent.
        if (in.eof() || in.fail()) {
            return errors::Fail(errors::Wrap(errors::New(in.eof() ? "EOF" : "read error"), "read input"));
        }
        // "y" or "YES" cancels too, and cancelling counts as success.
        if (trimmed(line) != "yes") {
            out << "\u274C Restore cancelled\n" << std::flush;
            return {};
        }
    }
    // What is there now may be what the operator wants back after all.
    auto opts = optionsOf(out, ro.SearchPath);
    auto before = backup::CreateBackup(ctx, *cfg.DB, "restore", opts);
    if (!before) return errors::Fail(errors::Wrap(before.error(), "back up the current state"));
    // Without this dump there would be no way back, so the restore stops here even with -yes.
    if (before->empty()) {
        return errors::Fail(errors::New("refusing to restore: the current state cannot be backed up without pg_dump"));
    }
    // No pruning here: the dump being restored may be the oldest one kept.
    out << "[INFO] Restoring...\n" << std::flush;
    if (auto st = backup::RestoreDump(ctx, *cfg.DB, *sql, opts); !st) {
        return errors::Fail(
            errors::Wrap(st.error(), fmt::format("restore (nothing changed; the state before is in {})", *before)));
    }
    out << fmt::format("[INFO] Restored {} into database \"{}\"\n", file, cfg.DB->DB) << std::flush;
    return {};
}

}  // namespace velmora
