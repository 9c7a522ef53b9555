#pragma once
// Log levels, lowest first.

#include <string_view>

#include "platform/errors/errors.hpp"

namespace trelk {

enum class Level {
    Trace,
    Debug,
    Info,
    Warn,
    Error,
    Fatal,
    Panic,
    // Entries written without a level; never filtered out by the minimum level.
    NoLevel,
};

// The lower-case name ("trace" ... "panic"); empty for NoLevel.
std::string_view LevelName(Level level);

// Maps "trace", "debug", "info", "warn", "error", "fatal", "panic" (exactly,
// case-sensitively) to their levels; anything else fails with "Invalid log level specified.".
errors::Result<Level> LogLevel(std::string_view name);

}  // namespace trelk
