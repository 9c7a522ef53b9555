#include "lib/zorv/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "lib/env/env.hpp"
#include "lib/zorv/proxies.hpp"
#include "lib/zorv/server.hpp"

namespace zorv {

namespace {

// A time limit in seconds. A day at most keeps every deadline far inside the clock's
// range; all negative values mean none and become -1 s, away from the type's edge.
errors::Result<std::chrono::seconds> timeoutFromEnv(const std::string& name, std::int64_t def) {
    auto v = env::IntInRange(name, def, std::numeric_limits<std::int64_t>::min(), kMaxTimeoutSeconds);
    if (!v) return errors::Fail(v.error());
    return std::chrono::seconds(std::max<std::int64_t>(*v, -1));
}

}  // namespace

errors::Result<Config> ConfigFromEnv() {
    Config cfg;
    cfg.Host = env::String("ZORV_HOST", "127.0.0.1");
    // Checked here, not only when the server is made, so that -checkenv sees what serving would.
    if (!env::ValidHost(cfg.Host)) {
        return errors::Fail(
            errors::New(fmt::format("Invalid ZORV_HOST: \"{}\" is not an IP address or host name", cfg.Host)));
    }
    auto port = env::Port("ZORV_PORT", 3000);
    if (!port) return errors::Fail(port.error());
    cfg.Port = static_cast<std::uint64_t>(*port);
    cfg.GZIP = env::Bool("ZORV_GZIP", false);
    for (auto [name, def, field] : {std::tuple{"ZORV_READ_HEADER_TIMEOUT", 2, &cfg.ReadHeaderTimeout},
                                    std::tuple{"ZORV_WRITE_TIMEOUT", 10, &cfg.WriteTimeout},
                                    std::tuple{"ZORV_IDLE_TIMEOUT", 120, &cfg.IdleTimeout},
                                    std::tuple{"ZORV_READ_BODY_TIMEOUT", 30, &cfg.ReadBodyTimeout}}) {
        auto t = timeoutFromEnv(name, def);
        if (!t) return errors::Fail(t.error());
        *field = *t;
    }
    auto connections = env::IntInRange("ZORV_MAX_CONNECTIONS", 10000, 1, kMaxConnectionsBound);
    if (!connections) return errors::Fail(connections.error());
    cfg.MaxConnections = static_cast<std::uint64_t>(*connections);
    cfg.ErrorDetails = env::Bool("ZORV_ERROR_DETAILS", false);
    cfg.SelfHostedAssets = env::Bool("ZORV_SELF_HOSTED_ASSETS", false);
    auto threads = env::IntInRange("ZORV_IO_THREADS", 0, 0, kMaxIOThreads);
    if (!threads) return errors::Fail(threads.error());
    cfg.IOThreads = static_cast<std::uint64_t>(*threads);
    cfg.Metrics = env::String("ZORV_METRICS", "loopback");
    if (cfg.Metrics != "loopback" && cfg.Metrics != "all" && cfg.Metrics != "off") {
        return errors::Fail(errors::New("ZORV_METRICS must be loopback, all or off, not \"" + cfg.Metrics + "\""));
    }
    cfg.MetricsToken = env::String("ZORV_METRICS_TOKEN", "");
    auto drain = env::IntInRange("ZORV_DRAIN_DELAY", 0, 0, kMaxDrainDelaySeconds);
    if (!drain) return errors::Fail(drain.error());
    cfg.DrainDelay = std::chrono::seconds(*drain);
    cfg.TrustedProxies = env::String("ZORV_TRUSTED_PROXIES", "");
    if (auto proxies = TrustedProxies::Parse(cfg.TrustedProxies); !proxies) {
        return errors::Fail(errors::Wrap(proxies.error(), "Invalid ZORV_TRUSTED_PROXIES"));
    }
    return cfg;
}

// VELMORA_PACKAGE_DIR is set for this file by its CMakeLists.txt: the source folder at build time.
ConfigIntegration::ConfigIntegration()
    : NamedIntegration(
          "ZORV", [] { return tolvane::LoadShared(ConfigFromEnv); }, VELMORA_PACKAGE_DIR) {}

}  // namespace zorv
