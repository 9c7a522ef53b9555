#pragma once
// ConfigLoader: collects the components that have settings, documents their
// environment variables from the field comments in their source files, prints
// that reference, generates .env files and loads the settings records.
//
// A field comment documents a variable when it reads
//     // ENV NAME: description (required) (default: value)
// where both markers are optional and may appear anywhere after the colon.

#include <any>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tolvane/integration.hpp"
#include "platform/errors/errors.hpp"

namespace tolvane {

struct EnvVar {
    std::string Name;
    std::string Field;  // the settings field the comment documents
    std::string Description;
    bool Required = false;
    std::string Default;
    std::string CurrentValue;
    std::string Group;
};

// One line of an existing .env file as GenerateEnvFile reads it back.
struct EnvLine {
    std::string Line;
    bool IsVar = false;
    std::string Key;
    std::string Value;
};

// A source file compiled into the program by embed.cmake.
struct EmbeddedFile {
    std::string_view Name;  // file name within its folder
    std::string_view Text;
};

// The embedded files of one folder, under the folder's path at build time.
struct EmbeddedPackage {
    std::string_view Path;
    std::span<const EmbeddedFile> Files;
};

// One configuration error found by CheckConfigs.
struct ConfigProblem {
    std::string Variable;  // the documented variable it concerns; empty when none is named
    std::string Message;   // "required, not set" or "invalid: " and the settings function's error
    std::string Config;    // the integration whose settings failed; empty for a missing variable
};

// What PrintEnvVars shows in place of a secret's value.
inline constexpr const char* kSecretMask = "********";

class ConfigLoader {
  public:
    errors::Status AddConfigFunc(const std::string& name, tolvane::ConfigFunc fn);
    errors::Status AddPackagePath(const std::string& path);
    errors::Status RegisterIntegration(const ConfigIntegration& integration);
    errors::Status RegisterIntegrations(const std::vector<std::shared_ptr<ConfigIntegration>>& integrations);

    // Documentation compiled into the program, so that it runs without its source tree:
    // a package path listed here need not exist. Its live folder is still read when it
    // holds a source file modified after builtAt (development: the comments were edited
    // since the build); otherwise the compiled-in copy is. Call before registering.
    void UseEmbeddedSources(std::span<const EmbeddedPackage> packages, std::filesystem::file_time_type builtAt);
    // As above, with the modification time of the running program as builtAt.
    void UseEmbeddedSources(std::span<const EmbeddedPackage> packages);

    // Rebuilds the documented variables from every package path, with current values.
    errors::Status ParseEnvVars();
    // Runs every settings function; the first failure stops.
    errors::Status LoadConfigs();
    // Every error at once, for operators: each required variable that is not set, then,
    // for every settings function, each failure in turn. A settings function stops at its
    // first error, so the variable the error names (or whose field labels it, as in
    // "LogLevel: ...") is set aside (a required one gets a
    // placeholder, an optional one its default) and the function is run again, until it
    // succeeds or names no further variable. The environment is restored afterwards.
    // Call after ParseEnvVars.
    std::vector<ConfigProblem> CheckConfigs() const;
    // ParseEnvVars, then LoadConfigs.
    errors::Status Load();

    // Values of these variables are masked when printed with showValues.
    void AddSecret(const std::string& name) { secrets_.insert(name); }

    errors::Status PrintEnvVars(std::ostream& out, bool showValues) const;
    // As above; a variable with a problem gets "  # " and the problem's message after its line.
    errors::Status PrintEnvVars(std::ostream& out, bool showValues, const std::vector<ConfigProblem>& problems) const;
    errors::Status PrintEnvVarsStdout(bool showValues) const;
    // Writes the .env file; untracked lines of an existing file are kept.
    // A new file is created with mode 0600.
    errors::Status GenerateEnvFile(const std::string& fileName, bool useCurrentValues) const;

    const std::vector<EnvVar>& EnvVars() const { return envVars_; }
    const std::vector<std::string>& PackagePaths() const { return packagePaths_; }
    // The value filed by LoadConfigs under name, or nullptr.
    const std::any* LoadedConfig(const std::string& name) const;

  private:
    std::map<std::string, tolvane::ConfigFunc> configFuncs_;
    std::vector<std::string> packagePaths_;
    std::map<std::string, std::string> groupNames_;    // package path to group
    std::map<std::string, std::string> configGroups_;  // settings function's name to group
    std::vector<EnvVar> envVars_;
    std::map<std::string, std::any> loaded_;
    std::set<std::string> secrets_;
    std::map<std::string, std::span<const EmbeddedFile>, std::less<>> embedded_;
    std::filesystem::file_time_type builtAt_;
};

// The documented variables of the source files directly in dir (test files skipped).
errors::Result<std::vector<EnvVar>> ParseConfigPackage(const std::string& dir);
// The documented variables of one source file, in declaration order.
errors::Result<std::vector<EnvVar>> ParseConfigFile(const std::string& fileName);
// The same for a source text.
errors::Result<std::vector<EnvVar>> ParseConfigText(std::string_view text);
// Applies the comment grammar to one comment text ("//" already removed).
errors::Result<EnvVar> ParseEnvComment(const std::string& text);
// Reads an existing .env file for GenerateEnvFile; fails on lines of 65536 bytes or more.
errors::Result<std::vector<EnvLine>> ReadEnvLines(const std::string& fileName);

}  // namespace tolvane
