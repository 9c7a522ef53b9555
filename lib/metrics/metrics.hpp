#pragma once
// The process's series for an operator: requests by route and status class, their latency,
// sign-in events, Discord calls, and gauges read when scraped (pool, connections, store).
//
// Counting is an atomic add on series made in advance: prometheus-cpp's counters for the
// events, plain atomics of our own for the request path (its histogram would take a mutex
// per request). The text exposition format is produced only when scraped, with
// prometheus-cpp's metric families and text serializer. The series are process-wide, as
// the process is the unit a scraper sees.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

enum class Event {
    SignIn,        // a known user logged in from the callback
    Registration,  // a new user registered (and was logged in)
    Logout,
    Refresh,              // a token pair renewed from a refresh token
    RefreshReuse,         // a rotated refresh token presented again: its session ended
    DatabaseUnavailable,  // a request answered 503 because the database did not answer
};
void Count(Event e);

// A call to Discord's API by its URL path; `status` 0 when no answer came (time-out,
// connection failure). A 429 also counts as rate limited.
void DiscordCall(std::string_view path, int status);
// Time waited out for Discord's rate limit before a retry.
void DiscordRateLimitWait(std::chrono::nanoseconds waited);

// The HTTP series of one server, for its fixed list of routes.
class HTTP {
  public:
    // `routes` are the route labels; index routes.size() counts requests that matched none.
    explicit HTTP(std::vector<std::string> routes);
    ~HTTP();
    void Begin();
    void End(std::size_t route, int status, std::chrono::nanoseconds elapsed);

    struct Series;

  private:
    std::unique_ptr<Series> s_;
};

// A gauge read when the series are scraped, or a counter kept elsewhere (a running total
// whose name ends in _total) read the same way.
struct Gauge {
    std::string Name;
    std::string Help;
    std::vector<std::pair<std::string, std::string>> Labels;
    std::function<double()> Read;
    bool Counter = false;
};
// Registers gauges for the life of the process (set-up only, before serving).
void AddGauges(std::vector<Gauge> gauges);

// Every series in the Prometheus text exposition format (version 0.0.4).
std::string Text();
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
