#include "lib/zorv/config.hpp"

#include <fmt/format.h>

#include <memory>

#include "lib/env/env.hpp"

namespace zorv {

errors::Result<Config> ConfigFromEnv() {
    Config cfg;
    cfg.Host = env::String("ZORV_HOST", "127.0.0.1");
    cfg.Port = env::UInt64("ZORV_PORT", 3000);
    cfg.GZIP = env::Bool("ZORV_GZIP", false);
    cfg.ReadHeaderTimeout = std::chrono::seconds(env::Int("ZORV_READ_HEADER_TIMEOUT", 2));
    cfg.WriteTimeout = std::chrono::seconds(env::Int("ZORV_WRITE_TIMEOUT", 10));
    cfg.IdleTimeout = std::chrono::seconds(env::Int("ZORV_IDLE_TIMEOUT", 120));
    auto body = env::Int("ZORV_READ_BODY_TIMEOUT", 30);
    if (body > kMaxReadBodyTimeout) {
        return errors::Fail(
            errors::New(fmt::format("Invalid ZORV_READ_BODY_TIMEOUT: {} (seconds, at most {}; negative for no limit)",
                                    body, kMaxReadBodyTimeout)));
    }
    cfg.ReadBodyTimeout = std::chrono::seconds(body);
    cfg.MaxConnections = env::UInt64("ZORV_MAX_CONNECTIONS", 10000);
    if (cfg.MaxConnections < 1 || cfg.MaxConnections > kMaxConnectionsBound) {
        return errors::Fail(errors::New(
            fmt::format("Invalid ZORV_MAX_CONNECTIONS: {} (1 to {})", cfg.MaxConnections, kMaxConnectionsBound)));
    }
    return cfg;
}

std::string ConfigIntegration::PackagePath() const {
    // Set for this file by its CMakeLists.txt: the source folder at build time.
    return VELMORA_PACKAGE_DIR;
}

tolvane::ConfigFunc ConfigIntegration::ConfigFunc() const {
    return [] { return tolvane::LoadShared(ConfigFromEnv); };
}

}  // namespace zorv
