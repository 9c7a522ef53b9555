#pragma once
// Dumps of the whole database taken before schema changes, and pruning of old dumps.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "internal/db/config.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace backup {

struct Options {
    std::ostream* Out = nullptr;            // operator lines; standard output when null
    std::optional<std::string> SearchPath;  // where the tools are looked up; PATH when absent
};

// Dumps the database into BackupDir as "<yyyymmdd_hhmmss>_pre_<operation>.sql.gz" (or
// ".sql" without gzip) and returns its path. Without pg_dump it warns and returns an
// empty path and no error. The password reaches pg_dump through its environment only.
// A failed dump leaves no file behind.
errors::Result<std::string> CreateBackup(const context::Context& ctx, const db::Config& cfg,
                                         const std::string& operation, const Options& opts = {});

// Keeps the newest keepCount "*.sql" and "*.sql.gz" files of BackupDir (at least one)
// and deletes the rest, reporting each; failed deletions are only reported.
errors::Status CleanOldBackups(const db::Config& cfg, std::int64_t keepCount, const Options& opts = {});

}  // namespace backup
