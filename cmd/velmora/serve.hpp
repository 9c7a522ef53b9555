#pragma once
// The serving mode.

#include <memory>

#include "internal/config/config.hpp"
#include "lib/trelk/logger.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace velmora {

// Starts every component, serves until SIGINT or SIGTERM, then shuts the server down
// gracefully. Returns the first start-up error, wrapped with its step's label.
// `console` receives the logger's console output (standard output in main).
errors::Status run(const context::Context& parent, std::shared_ptr<trelk::Writer> console, const config::Config& cfg);

}  // namespace velmora
