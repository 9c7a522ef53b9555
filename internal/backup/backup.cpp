#include "internal/backup/backup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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

bool digits(std::string_view s, std::size_t n) {
    return s.size() >= n && std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n),
                                        [](char c) { return c >= '0' && c <= '9'; });
}

// An unfinished dump: "." + a backup's name + "." + mkstemp's six characters.
bool isPartialName(std::string_view name) {
    if (name.size() < 9 || name.front() != '.' || name[name.size() - 7] != '.') return false;
    return IsBackupName(name.substr(1, name.size() - 8));
}

// Unfinished dumps whose writer has gone: each writer holds a lock on its file until the
// dump is complete, so a file whose lock can be had belongs to a run that died.
void removeStalePartials(const fs::path& dir, std::ostream& out) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!isPartialName(name)) continue;
        int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        bool stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (stale && ::unlink(it->path().c_str()) == 0) {
            out << fmt::format("[INFO] Removed the unfinished dump of an earlier run: {}\n", name) << std::flush;
        }
        ::close(fd);
    }
}

// Gives the finished dump the first free name of target, target_2, target_3, ... (link
// never replaces a file), so that concurrent runs keep a dump each.
errors::Result<fs::path> publish(const std::string& partial, const fs::path& target, const std::string& suffix) {
    std::string stem = target.string();
    stem.resize(stem.size() - suffix.size());
    for (int n = 1; n < 1000; ++n) {
        fs::path candidate = n == 1 ? target : fs::path(fmt::format("{}_{}{}", stem, n, suffix));
        if (::link(partial.c_str(), candidate.c_str()) == 0) {
            ::unlink(partial.c_str());
            return candidate;
        }
        if (errno != EEXIST) {
            return errors::Fail(errors::New(fmt::format("link to {}: {}", candidate.string(), std::strerror(errno))));
        }
    }
    return errors::Fail(errors::New(fmt::format("no free name for {}", target.string())));
}

}  // namespace

bool IsBackupName(std::string_view name) {
    // <yyyymmdd>_<hhmmss>_pre_<operation>[_<n>].sql[.gz]
    if (!digits(name, 8) || name.size() < 9 || name[8] != '_') return false;
    name.remove_prefix(9);
    if (!digits(name, 6) || !name.substr(6).starts_with("_pre_")) return false;
    name.remove_prefix(11);
    if (name.ends_with(".gz")) name.remove_suffix(3);
    if (!name.ends_with(".sql")) return false;
    name.remove_suffix(4);
    auto us = name.find('_');
    std::string_view op = name.substr(0, us);
    if (op.empty() || !std::all_of(op.begin(), op.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) {
        return false;
    }
    if (us == std::string_view::npos) return true;
    std::string_view n = name.substr(us + 1);
    return !n.empty() && digits(n, n.size()) && n.front() != '0';
}

std::string HumanSize(std::uintmax_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (bytes < 1024 * 1024) return fmt::format("{:.2f} KB", static_cast<double>(bytes) / 1024.0);
    return fmt::format("{:.2f} MB", static_cast<double>(bytes) / 1024.0 / 1024.0);
}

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
    removeStalePartials(dir, out(opts));
    std::string stamp = localTime("%Y%m%d_%H%M%S");

    auto gzip = exec::LookPath("gzip", opts.SearchPath);
    auto sh = exec::LookPath("sh", opts.SearchPath);
    bool compress = gzip && sh;
    if (!gzip) {
        out(opts) << "[WARN] gzip not found - using uncompressed backup\n" << std::flush;
    } else if (!sh) {
        out(opts) << "[WARN] sh not found - using uncompressed backup\n" << std::flush;
    }
    const std::string suffix = compress ? ".sql.gz" : ".sql";
    fs::path target = dir / fmt::format("{}_pre_{}{}", stamp, operation, suffix);

    // The dump goes to a hidden file beside the target (matching no backup pattern) and
    // takes the target's name only once complete, so a failed dump leaves nothing that
    // looks like a backup and the pruning never counts one. Mode 0600: a dump holds every
    // secret stored. The lock held on it until then tells a later run whether its writer lives.
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return errors::Fail(errors::New(fmt::format("pg_dump failed: create {}: {}", tmpl, std::strerror(errno))));
    struct Held {
        int fd;
        ~Held() { ::close(fd); }
    } held{fd};
    (void)::flock(fd, LOCK_EX);
    std::string partial = tmpl;
    auto discard = [&] {
        std::error_code ec;
        fs::remove(partial, ec);
    };

    std::vector<std::string> dumpArgs{"-h", cfg.Host, "-p", std::to_string(cfg.Port),
                                      "-U", cfg.User, "-d", databaseArg(cfg.DB)};
    exec::Command cmd;
    // A dump must not outlive the command that asked for it, however that ends.
    cmd.EndWithUs = true;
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
    auto published = publish(partial, target, suffix);
    if (!published) {
        discard();
        return errors::Fail(errors::Wrap(published.error(), "pg_dump failed"));
    }
    target = *published;
    std::error_code ec;
    auto size = fs::file_size(target, ec);
    if (ec) {
        return errors::Fail(
            errors::Wrap(errors::New(fmt::format("{}: {}", target.string(), ec.message())), "stat backup file"));
    }
    // Absolute, so that the operator finds it whatever the working directory was.
    std::error_code aec;
    fs::path shown = fs::absolute(target, aec);
    out(opts) << fmt::format("[INFO] Backup created: {} ({})\n", (aec ? target : shown).string(), HumanSize(size))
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
    // Only the dumps this program wrote count: an operator's own files stay, whatever their names.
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
            if (!name.ends_with(suffix) || !IsBackupName(name)) continue;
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

errors::Result<std::string> ReadDump(const std::string& path, const std::vector<std::string>& tables) {
    // gzread reads plain files as they are and checks the length and CRC of compressed ones.
    gzFile in = ::gzopen(path.c_str(), "rb");
    if (in == nullptr) return errors::Fail(errors::New(fmt::format("open {}: {}", path, std::strerror(errno))));
    std::string sql;
    char buf[1 << 16];
    int n = 0;
    while ((n = ::gzread(in, buf, sizeof buf)) > 0) sql.append(buf, static_cast<std::size_t>(n));
    int code = Z_OK;
    const char* msg = ::gzerror(in, &code);
    std::string why = n < 0 || code != Z_OK ? std::string(msg ? msg : "read error") : "";
    ::gzclose(in);
    if (why.starts_with(path + ": ")) why.erase(0, path.size() + 2);
    if (!why.empty()) return errors::Fail(errors::New(fmt::format("{} is damaged: {}", path, why)));
    if (sql.find("-- PostgreSQL database dump") == std::string::npos) {
        return errors::Fail(errors::New(fmt::format("{} is not a PostgreSQL dump", path)));
    }
    for (const auto& table : tables) {
        if (sql.find("CREATE TABLE public." + table + " (") == std::string::npos) {
            return errors::Fail(
                errors::New(fmt::format("{} is not a dump of this site's database: it has no table {}", path, table)));
        }
    }
    if (sql.find("-- PostgreSQL database dump complete") == std::string::npos) {
        return errors::Fail(errors::New(fmt::format("{} is cut short: the dump's end is missing", path)));
    }
    return sql;
}

errors::Status RestoreDump(const context::Context& ctx, const db::Config& cfg, const std::string& sql,
                           const Options& opts) {
    auto psql = exec::LookPath("psql", opts.SearchPath);
    if (!psql) return errors::Fail(errors::Wrap(psql.error(), "psql not found (install postgresql-client)"));
    exec::Command cmd;
    cmd.Path = *psql;
    cmd.Args = {"-X",
                "-q",
                "-v",
                "ON_ERROR_STOP=1",
                "--single-transaction",
                "-h",
                cfg.Host,
                "-p",
                std::to_string(cfg.Port),
                "-U",
                cfg.User,
                "-d",
                databaseArg(cfg.DB),
                "-f",
                "-"};
    cmd.ExtraEnv = {"PGPASSWORD=" + cfg.Password};
    if (!cfg.SSL.empty()) cmd.ExtraEnv.push_back("PGSSLMODE=" + cfg.SSL);
    cmd.Stdin = sql;
    cmd.EndWithUs = true;
    auto run = exec::Run(ctx, cmd);
    if (!run) return errors::Fail(errors::Wrap(run.error(), "psql failed"));
    if (!run->Success()) {
        std::string why = run->Describe();
        std::string said = trimmed(redact(run->Stderr, cfg.Password));
        if (!said.empty()) why += ": " + said;
        return errors::Fail(errors::Wrap(errors::New(why), "psql failed"));
    }
    return {};
}

}  // namespace backup
