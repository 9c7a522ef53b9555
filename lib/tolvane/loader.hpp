#pragma once
// ConfigLoader: collects the components that have settings, documents their
// environment variables from the field comments in their source files, prints
// that reference, generates .env files and loads the settings records.
//
// A field comment documents a variable when it reads
//     // ENV NAME: description (required) (default: value)
// where both markers are optional and may appear anywhere after the colon.

#include <any>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "lib/tolvane/integration.hpp"
#include "platform/errors/errors.hpp"

namespace tolvane {

struct EnvVar {
    std::string Name;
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

// What PrintEnvVars shows in place of a secret's value.
inline constexpr const char* kSecretMask = "********";

class ConfigLoader {
  public:
    errors::Status AddConfigFunc(const std::string& name, tolvane::ConfigFunc fn);
    errors::Status AddPackagePath(const std::string& path);
    errors::Status RegisterIntegration(const ConfigIntegration& integration);
    errors::Status RegisterIntegrations(const std::vector<std::shared_ptr<ConfigIntegration>>& integrations);

    // Rebuilds the documented variables from every package path, with current values.
    errors::Status ParseEnvVars();
    // Runs every settings function; the first failure stops.
    errors::Status LoadConfigs();
    // ParseEnvVars, then LoadConfigs.
    errors::Status Load();

    // Values of these variables are masked when printed with showValues.
    void AddSecret(const std::string& name) { secrets_.insert(name); }

    errors::Status PrintEnvVars(std::ostream& out, bool showValues) const;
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
    std::map<std::string, std::string> groupNames_;
    std::vector<EnvVar> envVars_;
    std::map<std::string, std::any> loaded_;
    std::set<std::string> secrets_;
};

// The documented variables of the source files directly in dir (test files skipped).
errors::Result<std::vector<EnvVar>> ParseConfigPackage(const std::string& dir);
// The documented variables of one source file, in declaration order.
errors::Result<std::vector<EnvVar>> ParseConfigFile(const std::string& fileName);
// Applies the comment grammar to one comment text ("//" already removed).
errors::Result<EnvVar> ParseEnvComment(const std::string& text);
// Reads an existing .env file for GenerateEnvFile; fails on lines of 65536 bytes or more.
errors::Result<std::vector<EnvLine>> ReadEnvLines(const std::string& fileName);

}  // namespace tolvane
