#include "lib/zorv/config.hpp"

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
    return cfg;
}

std::string ConfigIntegration::PackagePath() const {
#ifdef VELMORA_PACKAGE_DIR
    return VELMORA_PACKAGE_DIR;
#else
    return tolvane::DirOf(__FILE__);
#endif
}

tolvane::ConfigFunc ConfigIntegration::ConfigFunc() const {
    return []() -> errors::Result<std::any> {
        auto cfg = ConfigFromEnv();
        if (!cfg) return errors::Fail(cfg.error());
        return std::any(std::make_shared<Config>(std::move(*cfg)));
    };
}

}  // namespace zorv
