#include "lib/metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <map>
#include <mutex>
#include <sstream>

namespace metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;

// Discord's endpoints this site calls; anything else is "other", so the label stays bounded.
constexpr std::array<std::string_view, 4> kDiscordEndpoints = {"/oauth2/token", "/oauth2/token/revoke", "/users/@me",
                                                               "/users/@me/guilds"};

struct Process {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

    Family<Counter>& requests = prometheus::BuildCounter()
                                    .Name("velmora_http_requests_total")
                                    .Help("HTTP requests answered, by route and status class")
                                    .Register(*registry);
    Family<prometheus::Histogram>& latency = prometheus::BuildHistogram()
                                                 .Name("velmora_http_request_duration_seconds")
                                                 .Help("Time from a request's header to its answer, by route")
                                                 .Register(*registry);
    prometheus::Gauge& inFlight = prometheus::BuildGauge()
                                      .Name("velmora_http_requests_in_flight")
                                      .Help("Requests being answered now")
                                      .Register(*registry)
                                      .Add({});

    Counter& signIns = counter("velmora_sign_ins_total", "Known users logged in from the Discord callback");
    Counter& registrations = counter("velmora_registrations_total", "New users registered");
    Counter& logouts = counter("velmora_logouts_total", "Logouts");
    Counter& refreshes = counter("velmora_token_refreshes_total", "Token pairs renewed from a refresh token");
    Counter& reuses = counter("velmora_refresh_token_reuse_total",
                              "Rotated refresh tokens presented again (their session was ended)");
    Counter& unavailable =
        counter("velmora_db_unavailable_total", "Requests answered 503 because the database did not answer");

    Family<Counter>& discord = prometheus::BuildCounter()
                                   .Name("velmora_discord_requests_total")
                                   .Help("Calls to Discord's API by endpoint and status (0: no answer)")
                                   .Register(*registry);
    Counter& limited = counter("velmora_discord_rate_limited_total", "429 answers from Discord");
    Counter& limitWait =
        counter("velmora_discord_rate_limit_wait_seconds_total", "Time spent waiting out Discord's rate limits");

    std::mutex gaugesMu;
    std::map<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>, Gauge> gauges;

    Counter& counter(const std::string& name, const std::string& help) {
        return prometheus::BuildCounter().Name(name).Help(help).Register(*registry).Add({});
    }
};

Process& process() {
    static Process p;
    return p;
}

std::string_view statusClass(int status) {
    switch (status / 100) {
        case 1:
            return "1xx";
        case 2:
            return "2xx";
        case 3:
            return "3xx";
        case 4:
            return "4xx";
        default:
            return "5xx";
    }
}

}  // namespace

void Count(Event e) {
    Process& p = process();
    switch (e) {
        case Event::SignIn:
            p.signIns.Increment();
            break;
        case Event::Registration:
            p.registrations.Increment();
            break;
        case Event::Logout:
            p.logouts.Increment();
            break;
        case Event::Refresh:
            p.refreshes.Increment();
            break;
        case Event::RefreshReuse:
            p.reuses.Increment();
            break;
        case Event::DatabaseUnavailable:
            p.unavailable.Increment();
            break;
    }
}

void DiscordCall(std::string_view path, int status) {
    Process& p = process();
    std::string label = "other";
    for (std::string_view known : kDiscordEndpoints) {
        if (path.ends_with(known)) label = std::string(known);  // after the API's version prefix
    }
    // Discord calls are few (a sign-in makes two): looking the series up each time is fine.
    p.discord.Add({{"endpoint", label}, {"status", std::to_string(status)}}).Increment();
    if (status == 429) p.limited.Increment();
}

void DiscordRateLimitWait(std::chrono::nanoseconds waited) {
    process().limitWait.Increment(std::chrono::duration<double>(waited).count());
}

struct HTTP::Series {
    struct Route {
        std::array<Counter*, 5> byClass{};  // 1xx .. 5xx
        prometheus::Histogram* latency = nullptr;
    };
    std::vector<Route> routes;  // the last one: no route matched
};

HTTP::HTTP(std::vector<std::string> routes) : s_(std::make_unique<Series>()) {
    Process& p = process();
    routes.push_back("other");
    static const prometheus::Histogram::BucketBoundaries buckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                                    0.1,   0.25,   0.5,   1,    2.5,   10};
    for (const std::string& route : routes) {
        Series::Route r;
        for (int c = 1; c <= 5; ++c) {
            r.byClass[c - 1] = &p.requests.Add({{"route", route}, {"code", std::string(statusClass(c * 100))}});
        }
        r.latency = &p.latency.Add({{"route", route}}, buckets);
        s_->routes.push_back(r);
    }
}

HTTP::~HTTP() = default;

void HTTP::Begin() { process().inFlight.Increment(); }

void HTTP::End(std::size_t route, int status, std::chrono::nanoseconds elapsed) {
    process().inFlight.Decrement();
    if (route >= s_->routes.size()) route = s_->routes.size() - 1;
    Series::Route& r = s_->routes[route];
    int c = status / 100;
    if (c < 1 || c > 5) c = 5;
    r.byClass[c - 1]->Increment();
    r.latency->Observe(std::chrono::duration<double>(elapsed).count());
}

void AddGauges(std::vector<Gauge> gauges) {
    Process& p = process();
    std::lock_guard lock(p.gaugesMu);
    // A later set-up (a test's second server) replaces the earlier one's readers.
    for (Gauge& g : gauges) {
        auto key = std::make_pair(g.Name, g.Labels);
        p.gauges.insert_or_assign(std::move(key), std::move(g));
    }
}

std::string Text() {
    Process& p = process();
    std::vector<prometheus::MetricFamily> families = p.registry->Collect();
    std::vector<Gauge> gauges;
    {
        // Read outside the lock: a reader may wait (on the database), and its fiber with it.
        std::lock_guard lock(p.gaugesMu);
        for (const auto& [key, g] : p.gauges) gauges.push_back(g);
    }
    std::map<std::string, std::size_t> at;
    for (const Gauge& g : gauges) {
        auto [it, fresh] = at.try_emplace(g.Name, families.size());
        if (fresh) {
            prometheus::MetricFamily f;
            f.name = g.Name;
            f.help = g.Help;
            f.type = prometheus::MetricType::Gauge;
            families.push_back(std::move(f));
        }
        prometheus::ClientMetric m;
        for (const auto& [k, v] : g.Labels) m.label.push_back({k, v});
        m.gauge.value = g.Read ? g.Read() : 0;
        families[it->second].metric.push_back(std::move(m));
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

}  // namespace metrics
