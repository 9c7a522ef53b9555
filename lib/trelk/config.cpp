/*
 * Reads the logger's settings from the environment into a Config and fails at the first value it
 * cannot accept, so a returned Config has passed every check here. ConfigIntegration hands the
 * same function to its base class as the way to load these settings.
 */
#include "lib/trelk/config.hpp"

#include <fmt/format.h>

#include <memory>

#include "lib/env/env.hpp"

namespace trelk {

errors::Result<Config> ConfigFromEnv() {
    auto level = LogLevel(env::String("LOG_LEVEL", "info"));
    if (!level) return errors::Fail(errors::Wrap(level.error(), "LogLevel"));

    Config cfg;
    cfg.LogLevel = *level;
    cfg.LogOutput = env::String("LOG_OUTPUT", "console");
    // The match is exact and case-sensitive: "File" is refused, and so is an empty value.
    if (cfg.LogOutput != "both" && cfg.LogOutput != "console" && cfg.LogOutput != "file") {
        return errors::Fail(errors::New(fmt::format("Invalid LOG_OUTPUT: {}", cfg.LogOutput)));
    }
    cfg.LogDir = env::String("LOG_DIR", "");
    cfg.LogFileName = env::String("LOG_FILE_NAME", "");
    cfg.LogAppend = env::Bool("LOG_APPEND", true);
    cfg.LogFormat = env::String("LOG_FORMAT", "console");
    if (cfg.LogFormat.empty()) cfg.LogFormat = "console";  // as a generated .env leaves it
    if (cfg.LogFormat != "console" && cfg.LogFormat != "json") {
        return errors::Fail(errors::New(fmt::format("Invalid LOG_FORMAT: {} (console or json)", cfg.LogFormat)));
    }

    // Console output opens no file, so an empty directory or file name passes. For "file" and
    // "both" the directory is checked first, so its error is the one seen when both are empty.
    if (cfg.LogOutput == "console") return cfg;
    if (cfg.LogDir.empty()) return errors::Fail(errors::New("LOG_DIR not set but file logging enabled"));
    if (cfg.LogFileName.empty()) return errors::Fail(errors::New("LOG_FILE_NAME not set but file logging enabled"));
    return cfg;
}

// VELMORA_PACKAGE_DIR is set for this file by its CMakeLists.txt: the source folder at build time.
ConfigIntegration::ConfigIntegration()
    : NamedIntegration(
          "Trelk", [] { return tolvane::LoadShared(ConfigFromEnv); }, VELMORA_PACKAGE_DIR) {}

}  // namespace trelk
