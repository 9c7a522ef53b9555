#include "internal/backup/backup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <vector>

#include "platform/exec/exec.hpp"

namespace backup {

namespace fs = std::filesystem;

namespace {

// The pipeline pg_dump | gzip > target, failing when either side fails (sh has no
// pipefail). Every value arrives as a positional parameter, never as script text:
// $1 target, $2 gzip, then pg_dump and its arguments.
constexpr const char* kPipeline =
    "target=$1; gz=$2; shift 2\n"
    "dump_status=$( { { \"$@\" 4>&-; echo $? >&4; } | \"$gz\" -c >\"$target\" 4>&-; } 4>&1 ) || exit $?\n"
    "exit \"${dump_status:-1}\"\n";

std::ostream& out(const Options& opts) { return opts.Out ? *opts.Out : std::cout; }

std::string localTime(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// mkdir -p with mode 0755 for the directories it creates.
errors::Status makeDirs(const fs::path& dir) {
    fs::path cur;
    for (const auto& part : dir) {
        cur /= part;
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
            return errors::Fail(errors::New(fmt::format("mkdir {}: {}", cur.string(), std::strerror(errno))));
        }
    }
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return errors::Fail(errors::New(fmt::format("mkdir {}: not a directory", dir.string())));
    }
    return {};
}

// pg_dump reads a -d value holding "=" or a URI prefix as a whole connection string;
// such a name is passed as a quoted dbname so that it stays one literal name.
std::string databaseArg(const std::string& name) {
    bool special =
        name.find('=') != std::string::npos || name.starts_with("postgresql://") || name.starts_with("postgres://");
    if (!special) return name;
    std::string q = "dbname='";
    for (char c : name) {
        if (c == '\'' || c == '\\') q += '\\';
        q += c;
    }
    return q + "'";
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string redact(std::string text, const std::string& secret) {
    if (secret.size() < 3) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "xxxxx");
    }
    return text;
}

}  // namespace

errors::Result<std::string> CreateBackup(const context::Context& ctx, const db::Config& cfg,
                                         const std::string& operation, const Options& opts) {
    auto pgDump = exec::LookPath("pg_dump", opts.SearchPath);
    if (!pgDump) {
        out(opts) << "[WARN] pg_dump not found - skipping backup\n"
                  << "[WARN] Install PostgreSQL client tools for automatic backups:\n"
                  << "[WARN]   Ubuntu/Debian: sudo apt-get install postgresql-client\n"
                  << "[WARN]   macOS: brew install postgresql\n"
                  << "[WARN]   Arch: sudo pacman -S postgresql-libs\n"
                  << std::flush;
        return std::string();
    }
    fs::path dir(cfg.BackupDir);
    if (auto st = makeDirs(dir); !st) {
        return errors::Fail(errors::Wrap(st.error(), "failed to create backup directory"));
    }
    std::string stamp = localTime("%Y%m%d_%H%M%S");

    auto gzip = exec::LookPath("gzip", opts.SearchPath);
    auto sh = exec::LookPath("sh", opts.SearchPath);
    bool compress = gzip && sh;
    if (!gzip) {
        out(opts) << "[WARN] gzip not found - using uncompressed backup\n" << std::flush;
    } else if (!sh) {
        out(opts) << "[WARN] sh not found - using uncompressed backup\n" << std::flush;
    }
    fs::path target = dir / fmt::format("{}_pre_{}{}", stamp, operation, compress ? ".sql.gz" : ".sql");

    // The dump goes to a hidden file beside the target (matching no backup pattern) and
    // takes the target's name only once complete, so a failed dump leaves nothing that
    // looks like a backup and the pruning never counts one. Mode 0600: a dump holds every secret stored.
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return errors::Fail(errors::New(fmt::format("pg_dump failed: create {}: {}", tmpl, std::strerror(errno))));
    ::close(fd);
    std::string partial = tmpl;
    auto discard = [&] {
        std::error_code ec;
        fs::remove(partial, ec);
    };

    std::vector<std::string> dumpArgs{"-h", cfg.Host, "-p", std::to_string(cfg.Port),
                                      "-U", cfg.User, "-d", databaseArg(cfg.DB)};
    exec::Command cmd;
    if (compress) {
        cmd.Path = *sh;
        cmd.Args = {"-c", kPipeline, "sh", partial, *gzip, *pgDump};
        cmd.Args.insert(cmd.Args.end(), dumpArgs.begin(), dumpArgs.end());
    } else {
        cmd.Path = *pgDump;
        cmd.Args = dumpArgs;
        cmd.Args.insert(cmd.Args.end(), {"-f", partial});
    }
    cmd.Args.insert(cmd.Args.end(), {"--no-owner", "--no-acl", "--clean", "--if-exists"});
    // The password travels in the child's environment only, never on a command line.
    cmd.ExtraEnv = {"PGPASSWORD=" + cfg.Password};
    if (!cfg.SSL.empty()) cmd.ExtraEnv.push_back("PGSSLMODE=" + cfg.SSL);

    auto run = exec::Run(ctx, cmd);
    if (!run) {
        discard();
        return errors::Fail(errors::Wrap(run.error(), "pg_dump failed"));
    }
    if (!run->Success()) {
        discard();
        std::string why = run->Describe();
        std::string said = trimmed(redact(run->Stderr + run->Stdout, cfg.Password));
        if (!said.empty()) why += ": " + said;
        return errors::Fail(errors::Wrap(errors::New(why), "pg_dump failed"));
    }
    std::error_code ec;
    fs::rename(partial, target, ec);
    if (ec) {
        discard();
        return errors::Fail(
            errors::New(fmt::format("pg_dump failed: rename to {}: {}", target.string(), ec.message())));
    }
    auto size = fs::file_size(target, ec);
    if (ec) {
        return errors::Fail(
            errors::Wrap(errors::New(fmt::format("{}: {}", target.string(), ec.message())), "stat backup file"));
    }
    // Absolute, so that the operator finds it whatever the working directory was.
    std::error_code aec;
    fs::path shown = fs::absolute(target, aec);
    out(opts) << fmt::format("[INFO] Backup created: {} ({:.2f} MB)\n", (aec ? target : shown).string(),
                             static_cast<double>(size) / 1024.0 / 1024.0)
              << std::flush;
    return target.string();
}

errors::Status CleanOldBackups(const db::Config& cfg, std::int64_t keepCount, const Options& opts) {
    // Never prune the dump just taken, whatever the count says.
    std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(keepCount, 1));
    fs::path dir(cfg.BackupDir);
    struct Entry {
        fs::path path;
        fs::file_time_type mtime;
    };
    std::vector<Entry> found;
    for (const char* suffix : {".sql", ".sql.gz"}) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec == std::errc::no_such_file_or_directory) return {};
        if (ec) {
            return errors::Fail(errors::Wrap(errors::New(fmt::format("{}: {}", dir.string(), ec.message())),
                                             fmt::format("failed to list {} backups", suffix)));
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (!name.ends_with(suffix) || name.size() == std::strlen(suffix)) continue;
            std::error_code fe;
            if (!it->is_regular_file(fe)) continue;
            // A file that vanished or cannot be examined sorts as the oldest.
            auto t = it->last_write_time(fe);
            found.push_back({it->path(), fe ? fs::file_time_type::min() : t});
        }
        if (ec) {
            return errors::Fail(errors::Wrap(errors::New(fmt::format("{}: {}", dir.string(), ec.message())),
                                             fmt::format("failed to list {} backups", suffix)));
        }
    }
    if (found.size() <= keep) return {};
    std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
    for (std::size_t i = keep; i < found.size(); ++i) {
        std::error_code ec;
        bool removed = fs::remove(found[i].path, ec);
        if (ec || !removed) {
            out(opts) << fmt::format("[WARN] Failed to remove old backup {}: {}\n", found[i].path.string(),
                                     ec ? ec.message() : "no such file")
                      << std::flush;
            continue;
        }
        out(opts) << fmt::format("[INFO] Removed old backup: {}\n", found[i].path.filename().string()) << std::flush;
    }
    return {};
}

}  // namespace backup
