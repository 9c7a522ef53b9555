/*
 * Collects the environment variables that components document in their sources, runs the
 * components' settings functions, and reports on both. Registration fills the package paths, group
 * names and functions; Load then parses the documentation into envVars_ and stores each function's
 * result under its name. Checking, printing and writing an env file all work from envVars_, so
 * they need ParseEnvVars or Load to have run. Embedded sources stand in for the folders on disk
 * unless those were edited after the build, and they must be supplied before registering a package
 * whose folder may be absent.
 */
#include "lib/tolvane/loader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>

#include "platform/srcdoc/srcdoc.hpp"

namespace tolvane {

namespace {

namespace fs = std::filesystem;

// Text of whitespace alone gives an empty string, since the second loop stops where the first one
// ended.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Groups in the order of their first variable, variables in their own order.
std::vector<std::pair<std::string, std::vector<const EnvVar*>>> grouped(const std::vector<EnvVar>& vars) {
    // The result points into vars, so the vector must outlive it and stay unchanged meanwhile.
    std::vector<std::pair<std::string, std::vector<const EnvVar*>>> groups;
    for (const auto& v : vars) {
        std::string g = v.Group.empty() ? "Other" : v.Group;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == g; });
        if (it == groups.end()) {
            groups.emplace_back(g, std::vector<const EnvVar*>{});
            // The iterator is taken anew because emplace_back may have moved the groups.
            it = groups.end() - 1;
        }
        it->second.push_back(&v);
    }
    return groups;
}

// Puts the markers back that ParseEnvComment took out, giving for example "Listen port (required)
// (default: 8080)".
std::string annotated(const EnvVar& v) {
    std::string out = v.Description;
    if (v.Required) out += " (required)";
    if (!v.Default.empty()) out += fmt::format(" (default: {})", v.Default);
    return out;
}

const std::set<std::string> kSourceExtensions = {".hpp", ".h", ".hh", ".cpp", ".cc", ".cxx"};

// The files of a folder the loader reads: sources, not tests (embed.cmake chooses alike).
bool documentingFile(const fs::path& p) {
    if (!kSourceExtensions.count(p.extension().string())) return false;
    std::string stem = p.stem().string();
    // The stem has no extension, so "loader_test.cpp" is compared as "loader_test" and left out.
    return !(stem.size() >= 5 && stem.compare(stem.size() - 5, 5, "_test") == 0);
}

// True when dir holds a source file modified after t; false when it cannot be read.
bool editedSince(const std::string& dir, fs::file_time_type t) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!documentingFile(it->path())) continue;
        std::error_code mec;
        auto m = it->last_write_time(mec);
        if (!mec && m > t) return true;
    }
    // A missing folder ends up here too, so a program running without its source tree uses the
    // embedded texts.
    return false;
}

// A file that does not parse is skipped rather than failing the package, as in ParseConfigPackage.
// The Result type is there so that ParseEnvVars can pick between the two in one expression.
errors::Result<std::vector<EnvVar>> parseEmbedded(std::span<const EmbeddedFile> files) {
    std::vector<EnvVar> out;
    for (const auto& f : files) {
        auto vars = ParseConfigText(f.Text);
        if (!vars) continue;
        for (auto& v : *vars) out.push_back(std::move(v));
    }
    return out;
}

// Output with a fixed-size buffer; write failures are deliberately not reported.
class FileWriter {
  public:
    // Takes over the descriptor: the destructor flushes what is buffered and then closes it.
    explicit FileWriter(int fd) : fd_(fd) { buf_.reserve(kSize); }
    ~FileWriter() {
        Flush();
        ::close(fd_);
    }
    void Write(std::string_view s) {
        // Flushing first keeps the output in order when a large piece bypasses the buffer. A piece
        // of exactly 4096 bytes skips the flush only if the buffer is empty, so nothing buffered
        // can be overtaken.
        if (buf_.size() + s.size() > kSize) Flush();
        if (s.size() >= kSize) {
            writeAll(s);
            return;
        }
        buf_.append(s);
    }
    void Flush() {
        writeAll(buf_);
        buf_.clear();
    }

  private:
    static constexpr size_t kSize = 4096;
    void writeAll(std::string_view s) {
        while (!s.empty()) {
            ssize_t n = ::write(fd_, s.data(), s.size());
            // A write interrupted by a signal is tried again, and a partial write continues with
            // the remainder; other failures drop the rest of the piece.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            s.remove_prefix(static_cast<size_t>(n));
        }
    }
    int fd_;
    std::string buf_;
};

}  // namespace

// A second function under the same name replaces the first.
errors::Status ConfigLoader::AddConfigFunc(const std::string& name, tolvane::ConfigFunc fn) {
    if (!fn) return errors::Fail(errors::New("config function cannot be nil"));
    if (name.empty()) return errors::Fail(errors::New("config name cannot be empty"));
    configFuncs_[name] = std::move(fn);
    return {};
}

// builtAt is the time that files on disk are compared with: a folder holding a newer source file
// is parsed live instead.
void ConfigLoader::UseEmbeddedSources(std::span<const EmbeddedPackage> packages, fs::file_time_type builtAt) {
    for (const auto& p : packages) embedded_[std::string(p.Path)] = p.Files;
    builtAt_ = builtAt;
}

void ConfigLoader::UseEmbeddedSources(std::span<const EmbeddedPackage> packages) {
    std::error_code ec;
    // On Linux this link leads to the running executable, whose modification time serves as the
    // build time.
    auto t = fs::last_write_time("/proc/self/exe", ec);
    // Without the program's own time every live folder counts as edited, as before embedding.
    UseEmbeddedSources(packages, ec ? fs::file_time_type::min() : t);
}

// An embedded package needs no folder on disk. Only a path that does not exist is refused here;
// other stat failures, such as a denied permission, are left for parsing to report.
errors::Status ConfigLoader::AddPackagePath(const std::string& path) {
    if (path.empty()) return errors::Fail(errors::New("package path cannot be empty"));
    struct stat st {};
    if (!embedded_.count(path) && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return errors::Fail(errors::New(fmt::format("package path does not exist: {}", path)));
    }
    packagePaths_.push_back(path);
    return {};
}

// The group name is filed twice: by path, to label the variables parsed from that folder, and by
// config name, so that CheckConfigs can link a failing component to its variables.
errors::Status ConfigLoader::RegisterIntegration(const ConfigIntegration& integration) {
    std::string path = integration.PackagePath();
    if (auto st = AddPackagePath(path); !st) return st;
    groupNames_[path] = integration.GroupName();
    configGroups_[integration.Name()] = integration.GroupName();
    return AddConfigFunc(integration.Name(), integration.ConfigFunc());
}

// Stops at the first failure; the integrations before it stay registered.
errors::Status ConfigLoader::RegisterIntegrations(const std::vector<std::shared_ptr<ConfigIntegration>>& integrations) {
    for (const auto& integration : integrations) {
        if (auto st = RegisterIntegration(*integration); !st) return st;
    }
    return {};
}

// Starts from an empty list, so calling it again refreshes the variables instead of doubling them.
errors::Status ConfigLoader::ParseEnvVars() {
    envVars_.clear();
    for (const auto& path : packagePaths_) {
        auto e = embedded_.find(path);
        auto vars =
            e != embedded_.end() && !editedSince(path, builtAt_) ? parseEmbedded(e->second) : ParseConfigPackage(path);
        if (!vars) return errors::Fail(errors::Wrap(vars.error(), fmt::format("failed to parse package: {}", path)));
        auto g = groupNames_.find(path);
        std::string group = g == groupNames_.end() || g->second.empty() ? "Other" : g->second;
        for (auto& v : *vars) {
            v.Group = group;
            envVars_.push_back(std::move(v));
        }
    }
    // An unset variable and one set to the empty string both end up as an empty CurrentValue, and
    // the code below treats both as not set.
    for (auto& v : envVars_) {
        const char* value = std::getenv(v.Name.c_str());
        v.CurrentValue = value ? value : "";
    }
    return {};
}

// Stops at the first component that fails, with the results of those before it already stored.
errors::Status ConfigLoader::LoadConfigs() {
    for (const auto& [name, fn] : configFuncs_) {
        auto value = fn();
        if (!value) return errors::Fail(errors::Wrap(value.error(), fmt::format("failed to load config: {}", name)));
        loaded_[name] = std::move(value->value);
    }
    return {};
}

// The documentation is parsed first, so that envVars_ is filled for CheckConfigs and PrintEnvVars
// even when a component then rejects its settings.
errors::Status ConfigLoader::Load() {
    if (auto st = ParseEnvVars(); !st) return st;
    return LoadConfigs();
}

// The name must match exactly; integrations built from a display name are filed in lower case. The
// pointer refers to the stored value, and null means nothing was loaded under that name.
const std::any* ConfigLoader::LoadedConfig(const std::string& name) const {
    auto it = loaded_.find(name);
    return it == loaded_.end() ? nullptr : &it->second;
}

// Finds as many problems as it can in one pass, where LoadConfigs stops at the first. Whenever a
// component fails, the variable at fault is reported and replaced or unset in the real
// environment, and the component runs again to reveal its next error. The environment is put back
// before returning.
std::vector<ConfigProblem> ConfigLoader::CheckConfigs() const {
    std::vector<ConfigProblem> problems;
    std::set<std::string> reported;
    for (const auto& v : envVars_) {
        if (v.Required && v.CurrentValue.empty() && reported.insert(v.Name).second) {
            problems.push_back({v.Name, "required, not set", ""});
        }
    }
    // The documented variable an error message names (the longest when several match), or
    // whose settings field of the failing component labels it, as in "LogLevel: ...".
    auto named = [&](const std::string& config, const std::string& message) -> const EnvVar* {
        // The field label is tried first because it is tied to the failing component's group,
        // whereas a name in the message may belong to any group.
        auto g = configGroups_.find(config);
        for (const auto& v : envVars_) {
            if (g != configGroups_.end() && v.Group == g->second && !v.Field.empty() &&
                message.starts_with(v.Field + ": ")) {
                return &v;
            }
        }
        const EnvVar* best = nullptr;
        for (const auto& v : envVars_) {
            for (size_t at = message.find(v.Name); at != std::string::npos; at = message.find(v.Name, at + 1)) {
                auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
                size_t end = at + v.Name.size();
                // Only whole words count: PORT is not found inside ADMIN_PORT, since the
                // underscore before it is a word character. The search then moves on to later
                // occurrences.
                if ((at > 0 && word(message[at - 1])) || (end < message.size() && word(message[end]))) continue;
                if (best == nullptr || v.Name.size() > best->Name.size()) best = &v;
                break;
            }
        }
        return best;
    };
    // A required variable set aside takes a placeholder its component accepts, so that
    // the errors after it show: the first that is long enough for a key and a host
    // name, then one that is an address as well.
    static constexpr const char* kPlaceholders[] = {"placeholder-placeholder-placeholder.invalid",
                                                    "http://placeholder-placeholder-placeholder.invalid"};
    std::map<std::string, std::optional<std::string>> saved;
    // Whether v could be set aside (again): false once every placeholder was tried.
    auto setAside = [&](const EnvVar& v, std::size_t attempt) {
        // A required variable has two attempts, one per placeholder. An optional one has a single
        // attempt, which unsets it so that its default applies.
        if (attempt > (v.Required ? std::size(kPlaceholders) - 1 : 0)) return false;
        // Only the first change saves the old value; a later one would save a placeholder as if it
        // were the original.
        if (!saved.count(v.Name)) {
            const char* old = std::getenv(v.Name.c_str());
            saved[v.Name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (v.Required) {
            ::setenv(v.Name.c_str(), kPlaceholders[attempt], 1);
        } else {
            ::unsetenv(v.Name.c_str());
        }
        return true;
    };
    for (const auto& [name, fn] : configFuncs_) {
        std::map<std::string, std::size_t> setAsideHere;  // variable to attempts
        // Each variable can be set aside at most twice, so 2n rounds cover all of them and one
        // more sees the final outcome. With 3 variables that makes 7 runs at most.
        for (size_t round = 0; round <= 2 * envVars_.size(); ++round) {
            auto value = fn();
            if (value) break;
            std::string message = value.error().Message();
            const EnvVar* v = named(name, message);
            std::size_t attempt = v ? setAsideHere[v->Name] : 0;
            // Gives up on this component when no documented variable fits the message or the
            // replacements have run out. A variable already reported is not listed again, because
            // the latest message may be about the placeholder.
            if (v == nullptr || (attempt > 0 && !setAside(*v, attempt))) {
                if (v == nullptr || !reported.count(v->Name)) {
                    problems.push_back({v ? v->Name : "", "invalid: " + message, name});
                }
                break;
            }
            if (attempt == 0) {
                if (reported.insert(v->Name).second) problems.push_back({v->Name, "invalid: " + message, name});
                if (!setAside(*v, 0)) break;
            }
            setAsideHere[v->Name] = attempt + 1;
        }
    }
    // Variables that were unset before are unset again, not left as empty strings.
    for (const auto& [var, old] : saved) {
        if (old) {
            ::setenv(var.c_str(), old->c_str(), 1);
        } else {
            ::unsetenv(var.c_str());
        }
    }
    return problems;
}

errors::Status ConfigLoader::PrintEnvVars(std::ostream& out, bool showValues) const {
    return PrintEnvVars(out, showValues, {});
}

errors::Status ConfigLoader::PrintEnvVars(std::ostream& out, bool showValues,
                                          const std::vector<ConfigProblem>& problems) const {
    // An empty list is taken as a missing call to Load, so nothing is printed and the caller gets
    // an error.
    if (envVars_.empty()) return errors::Fail(errors::New("no environment variables loaded (did you call Load()?)"));
    std::string text;
    for (const auto& [group, vars] : grouped(envVars_)) {
        std::vector<std::string> entries;
        // The width is worked out per group, so the comments line up within a group. Being the
        // longest entry's length, it also keeps the padding below from going under two spaces.
        size_t width = 0;
        for (const EnvVar* v : vars) {
            std::string entry = v->Name;
            if (showValues) {
                std::string value = v->CurrentValue.empty() ? v->Default : v->CurrentValue;
                // Masks only a value taken from the environment; a documented default is shown as
                // it is.
                if (!v->CurrentValue.empty() && secrets_.count(v->Name)) value = kSecretMask;
                entry += "=" + value;
            }
            width = std::max(width, entry.size());
            entries.push_back(std::move(entry));
        }
        std::string heading = group + " Configuration";
        text += "\n" + heading + "\n" + std::string(heading.size(), '=') + "\n\n";
        for (size_t k = 0; k < vars.size(); ++k) {
            text += "  " + entries[k] + std::string(width + 2 - entries[k].size(), ' ') + "# " + annotated(*vars[k]);
            for (const auto& p : problems) {
                if (p.Variable == vars[k]->Name) text += "  # " + p.Message;
            }
            text += "\n";
        }
    }
    text += "\n";
    out << text;
    out.flush();
    return {};
}

errors::Status ConfigLoader::PrintEnvVarsStdout(bool showValues) const { return PrintEnvVars(std::cout, showValues); }

errors::Status ConfigLoader::GenerateEnvFile(const std::string& fileName, bool useCurrentValues) const {
    // The old file has to be read before the open below truncates it. Variables without
    // documentation are carried over; documented ones are written afresh from envVars_. If there
    // is no file yet, nothing is carried over.
    std::vector<EnvLine> untracked;
    if (auto lines = ReadEnvLines(fileName)) {
        std::set<std::string> documented;
        for (const auto& v : envVars_) documented.insert(v.Name);
        for (auto& line : *lines) {
            if (line.IsVar && !documented.count(line.Key)) untracked.push_back(std::move(line));
        }
    }

    // Mode 0600 makes a newly created file readable by its owner alone, as current values can be
    // secrets.
    int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errors::Fail(errors::Wrap(errors::New(fmt::format("open {}: {}", fileName, std::strerror(errno))),
                                         "failed to create env file"));
    }
    FileWriter w(fd);
    w.Write("# Environment Configuration\n");
    w.Write("# Generated by tolvane\n");
    w.Write("#\n");
    w.Write("# Variables marked as (required) must be set\n");
    w.Write("# Variables with defaults can be left commented out to use the default value\n");
    for (const auto& [group, vars] : grouped(envVars_)) {
        w.Write("\n# " + group + " Configuration\n" + std::string(group.size() + 15, '#') + "\n");
        for (const EnvVar* v : vars) {
            bool current = useCurrentValues && !v->CurrentValue.empty();
            const std::string& value = current ? v->CurrentValue : v->Default;
            // A line is commented out only if the variable is optional, has a default and no
            // current value is being written: a default of 8080 gives "# PORT=8080". Without a
            // default it becomes an active "PORT=" to fill in.
            bool active = v->Required || v->Default.empty() || current;
            w.Write("# " + annotated(*v) + "\n");
            w.Write((active ? "" : "# ") + v->Name + "=" + value + "\n\n");
        }
    }
    if (!untracked.empty()) {
        w.Write("\n# Untracked Variables\n");
        w.Write("# These variables were in the original file but are not managed by tolvane\n");
        w.Write(std::string(72, '#') + "\n\n");
        for (const auto& line : untracked) w.Write(line.Key + "=" + line.Value + "\n");
    }
    return {};
}

errors::Result<std::vector<EnvVar>> ParseConfigPackage(const std::string& dir) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (documentingFile(it->path())) files.push_back(it->path());
    }
    if (ec)
        return errors::Fail(
            errors::Wrap(errors::New(fmt::format("{}: {}", dir, ec.message())), "failed to glob package files"));
    // Directory order is unspecified; sorting by file name keeps the variables in the same order
    // on every machine.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    std::vector<EnvVar> out;
    for (const auto& f : files) {
        auto vars = ParseConfigFile(f.string());
        if (!vars) continue;
        for (auto& v : *vars) out.push_back(std::move(v));
    }
    return out;
}

errors::Result<std::vector<EnvVar>> ParseConfigFile(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        return errors::Fail(errors::Wrap(errors::New(fmt::format("open {}: {}", fileName, std::strerror(errno))),
                                         "failed to read file"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return errors::Fail(errors::Wrap(errors::New(fmt::format("read {}", fileName)), "failed to read file"));
    return ParseConfigText(text);
}

// Keeps the fields whose comment starts with "ENV ". A malformed one is skipped, so it does not
// cost the file its other variables.
errors::Result<std::vector<EnvVar>> ParseConfigText(std::string_view text) {
    auto fields = srcdoc::ParseSource(std::string(text));
    if (!fields) return errors::Fail(errors::Wrap(fields.error(), "failed to parse file"));
    std::vector<EnvVar> out;
    for (const auto& f : *fields) {
        if (f.Comment.rfind("ENV ", 0) != 0) continue;
        auto v = ParseEnvComment(f.Comment);
        if (!v) continue;
        // The field's name lets CheckConfigs trace a message such as "LogLevel: ..." back to the
        // variable.
        v->Field = f.Name;
        out.push_back(std::move(*v));
    }
    return out;
}

// From "ENV PORT: Listen port (required) (default: 8080)" come the name PORT, Required set, the
// default 8080 and the description "Listen port". The first colon ends the name, so later ones, as
// in a default URL, do no harm.
errors::Result<EnvVar> ParseEnvComment(const std::string& text) {
    if (text.rfind("ENV ", 0) != 0) return errors::Fail(errors::New("not an ENV comment"));
    std::string rest = text.substr(4);
    auto colon = rest.find(':');
    if (colon == std::string::npos) return errors::Fail(errors::New("missing colon separator"));
    EnvVar v;
    v.Name = trim(rest.substr(0, colon));
    std::string body = trim(rest.substr(colon + 1));

    static const std::regex kRequired(R"(\(required[^)]*\))");
    static const std::regex kDefault(R"(\(default:\s*([^)]*)\))");
    if (std::regex_search(body, kRequired)) {
        v.Required = true;
        body = std::regex_replace(body, kRequired, "");
    }
    std::smatch m;
    if (std::regex_search(body, m, kDefault)) {
        // The match refers to characters inside body, so the default must be copied out before
        // body is replaced.
        v.Default = trim(m[1].str());
        body = std::regex_replace(body, kDefault, "");
    }
    v.Description = trim(body);
    return v;
}

// Returns every line in order, with comments, blank lines and lines without "=" marked as not
// being variables.
errors::Result<std::vector<EnvLine>> ReadEnvLines(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return errors::Fail(errors::New(fmt::format("open {}: {}", fileName, std::strerror(errno))));
    std::vector<EnvLine> out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // One line of 65536 bytes or more fails the whole read, and no partial list is returned.
        if (line.size() >= 65536) return errors::Fail(errors::New(fmt::format("{}: line too long", fileName)));
        EnvLine l;
        l.Line = line;
        std::string t = trim(line);
        auto eq = t.find('=');
        // The first "=" splits the line, so "A=b=c" gives the key A and the value "b=c".
        if (!t.empty() && t[0] != '#' && eq != std::string::npos) {
            l.IsVar = true;
            l.Key = trim(t.substr(0, eq));
            l.Value = trim(t.substr(eq + 1));
        }
        out.push_back(std::move(l));
    }
    if (in.bad()) return errors::Fail(errors::New(fmt::format("read {}", fileName)));
    return out;
}

}  // namespace tolvane
