#pragma once
// Dumps of the whole database taken before schema changes, and pruning of old dumps.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/config.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace backup {

struct Options {
    std::ostream* Out = nullptr;            // operator lines; standard output when null
    std::optional<std::string> SearchPath;  // where the tools are looked up; PATH when absent
};

// Dumps the database into BackupDir as "<yyyymmdd_hhmmss>_pre_<operation>.sql.gz" (or
// ".sql" without gzip; "_2", "_3", ... before the extension when that name is taken, so
// that runs in the same second never overwrite each other) and returns its path.
// Without pg_dump it warns and returns an empty path and no error. The password reaches
// pg_dump through its environment only. A failed or interrupted dump leaves no file
// behind; unfinished dumps of runs that died are removed first.
errors::Result<std::string> CreateBackup(const context::Context& ctx, const db::Config& cfg,
                                         const std::string& operation, const Options& opts = {});

// Whether `name` is one CreateBackup gives its dumps. Pruning touches no other file.
bool IsBackupName(std::string_view name);

// Keeps the newest keepCount dumps of BackupDir that CreateBackup wrote (at least one)
// and deletes the rest, reporting each; failed deletions are only reported.
errors::Status CleanOldBackups(const db::Config& cfg, std::int64_t keepCount, const Options& opts = {});

// "512 B", "12.34 KB" or "5.67 MB" (units of 1024).
std::string HumanSize(std::uintmax_t bytes);

// The SQL of a dump as CreateBackup writes it, gzip-compressed or plain (told by its
// content). Fails when the compressed data is damaged or cut short, or when the text is
// not a pg_dump of a database that holds every one of `tables` (in schema public).
errors::Result<std::string> ReadDump(const std::string& path, const std::vector<std::string>& tables);

// Runs a dump's SQL against the database with psql, in one transaction that stops at the
// first error, so that a failed restore changes nothing.
errors::Status RestoreDump(const context::Context& ctx, const db::Config& cfg, const std::string& sql,
                           const Options& opts = {});

}  // namespace backup
