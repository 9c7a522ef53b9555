/*
 * Translates between log levels and their lower-case names by scanning one table in either
 * direction, so both lookups accept the same pairs.
 */
#include "lib/trelk/level.hpp"

#include <array>
#include <utility>

namespace trelk {

namespace {
constexpr std::array<std::pair<std::string_view, Level>, 7> kLevels = {{
    {"trace", Level::Trace},
    {"debug", Level::Debug},
    {"info", Level::Info},
    {"warn", Level::Warn},
    {"error", Level::Error},
    {"fatal", Level::Fatal},
    {"panic", Level::Panic},
}};
}  // namespace

std::string_view LevelName(Level level) {
    for (const auto& [name, l] : kLevels) {
        if (l == level) return name;
    }
    // NoLevel has no row in the table and ends up here.
    return {};
}

errors::Result<Level> LogLevel(std::string_view name) {
    for (const auto& [n, l] : kLevels) {
        if (n == name) return l;
    }
    return errors::Fail(errors::New("Invalid log level specified."));
}

}  // namespace trelk
