#pragma once
// Logger settings, read from the environment.

#include <string>

#include "lib/tolvane/integration.hpp"
#include "lib/trelk/level.hpp"
#include "platform/errors/errors.hpp"

namespace trelk {

struct Config {
    // ENV LOG_LEVEL: Minimum level written: trace, debug, info, warn, error, fatal or panic (default: info)
    Level LogLevel = Level::Info;
    // ENV LOG_OUTPUT: Where log lines go: console, file or both (default: console)
    std::string LogOutput = "console";
    // ENV LOG_DIR: Directory of the log file, needed when LOG_OUTPUT is file or both
    std::string LogDir;
    // ENV LOG_FILE_NAME: Name of the log file inside LOG_DIR, needed when LOG_OUTPUT is file or both
    std::string LogFileName;
    // ENV LOG_APPEND: Append to an existing log file; false truncates it (default: true)
    bool LogAppend = true;
    // ENV LOG_FORMAT: What standard output gets: console (lines for people) or json (a line per entry) (default:
    // console)
    std::string LogFormat = "console";
};

errors::Result<Config> ConfigFromEnv();

// Files the settings under "trelk", headed "Trelk" in the documentation.
class ConfigIntegration : public tolvane::NamedIntegration {
  public:
    ConfigIntegration();
};

}  // namespace trelk
