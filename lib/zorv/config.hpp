#pragma once
// Web server settings, read from the environment.

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/tolvane/integration.hpp"
#include "platform/errors/errors.hpp"

namespace zorv {

inline constexpr std::int64_t kMaxTimeoutSeconds = 86400;
inline constexpr std::int64_t kMaxConnectionsBound = 1000000;
inline constexpr std::int64_t kMaxIOThreads = 1024;
inline constexpr std::int64_t kMaxDrainDelaySeconds = 600;

struct Config {
    // ENV ZORV_HOST: IP address or host name the server listens on (default: 127.0.0.1)
    std::string Host = "127.0.0.1";
    // ENV ZORV_PORT: TCP port the server listens on, 1 to 65535 (default: 3000)
    std::uint64_t Port = 3000;
    // ENV ZORV_GZIP: Compress responses with gzip (default: false)
    bool GZIP = false;
    // ENV ZORV_READ_HEADER_TIMEOUT: Seconds for headers (1 MiB, 65,533 B a field), at most 86400; <0: none (default: 2)
    std::chrono::seconds ReadHeaderTimeout{2};
    // ENV ZORV_WRITE_TIMEOUT: Seconds allowed for writing a response, at most 86400; negative: none (default: 10)
    std::chrono::seconds WriteTimeout{10};
    // ENV ZORV_IDLE_TIMEOUT: Seconds a keep-alive connection may idle, at most 86400; negative: none (default: 120)
    std::chrono::seconds IdleTimeout{120};
    // ENV ZORV_READ_BODY_TIMEOUT: Seconds to read a body after its headers, at most 86400; negative: none (default: 30)
    std::chrono::seconds ReadBodyTimeout{30};
    // ENV ZORV_MAX_CONNECTIONS: Open connections at most, 1 to 1000000; the open-file limit caps it (default: 10000)
    std::uint64_t MaxConnections = 10000;
    // ENV ZORV_ERROR_DETAILS: Show error details to visitors; off, a reference the log carries (default: false)
    bool ErrorDetails = false;
    // ENV ZORV_SELF_HOSTED_ASSETS: Serve HTMX, Alpine.js and the web font from /static/, not CDNs (default: false)
    bool SelfHostedAssets = false;
    // ENV ZORV_IO_THREADS: Threads serving connections, 1 to 1024; 0: the CPUs the process may use (default: 0)
    std::uint64_t IOThreads = 0;
    // ENV ZORV_METRICS: Who may read /metrics: loopback (local, not through a proxy), all or off (default: loopback)
    std::string Metrics = "loopback";
    // ENV ZORV_METRICS_TOKEN: Bearer token that opens /metrics to any client presenting it (default: none)
    std::string MetricsToken;
    // ENV ZORV_DRAIN_DELAY: Seconds of serving on after a stop, /readyz at 503, before closing, 0-600 (default: 0)
    std::chrono::seconds DrainDelay{0};
    // ENV ZORV_TRUSTED_PROXIES: Proxies (IPs, CIDRs) whose X-Forwarded-For sets the logged client_addr (default: none)
    std::string TrustedProxies;
};

// Unreadable numbers and booleans yield their defaults; a time limit or bound beyond its range fails.
// Time limits are whole seconds, at most a day; any negative value means no limit.
errors::Result<Config> ConfigFromEnv();

// Files the settings under "zorv", headed "ZORV" in the documentation.
class ConfigIntegration : public tolvane::NamedIntegration {
  public:
    ConfigIntegration();
};

}  // namespace zorv
