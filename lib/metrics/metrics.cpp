/*
 * Keeps one set of metrics for the whole process and renders it as Prometheus text. Events and
 * Discord calls go straight to counters in a prometheus-cpp registry, while HTTP requests go to
 * plain atomics that an HTTP object looks up once, in its constructor, so that End() needs no
 * lock. Gauges are stored as readers and called only when Text() runs. Text() joins the three
 * sources: the registry's families, those built by collectHTTP(), and one family for each gauge
 * name.
 */
#include "lib/metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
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

// Upper bounds in seconds. They must stay in ascending order: End() stops at the first bound that
// isn't exceeded, and collectHTTP() adds the counts up in this order.
constexpr std::array<double, 12> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};

// A bucket holds only the requests that fell into it; the running totals of a Prometheus histogram
// are formed when the metrics are read, so a request touches one bucket and not all those above
// it.
struct RouteSeries {
    std::array<std::atomic<std::uint64_t>, 5> byClass{};                    // 1xx .. 5xx
    std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets{};  // per bucket; the last: above all
    // Whole nanoseconds, so that adding is a single integer operation; converted to seconds when
    // read.
    std::atomic<std::uint64_t> sumNanos{0};
};

// The registry must stay the first member: members are initialised in the order of declaration,
// and the counters below register themselves in it.
struct Process {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

    // The request path's series are plain atomics of our own: prometheus-cpp's histogram takes
    // a mutex per observation, which every request of a route would contend for.
    std::mutex routesMu;
    // HTTP objects keep raw pointers to these series. The unique_ptr keeps a series at its address
    // and nothing is erased, so the pointers hold as long as the process state does.
    std::map<std::string, std::unique_ptr<RouteSeries>> routes;  // by label; never removed
    std::atomic<std::int64_t> inFlight{0};

    Counter& signIns = counter("velmora_sign_ins_total", "Known users logged in from the Discord callback");
    Counter& registrations = counter("velmora_registrations_total", "New users registered");
    Counter& logouts = counter("velmora_logouts_total", "Logouts");
    Counter& refreshes = counter("velmora_token_refreshes_total", "Token pairs renewed from a refresh token");
    Counter& reuses = counter("velmora_refresh_token_reuse_total",
                              "Rotated refresh tokens presented again (their session was ended)");
    Counter& unavailable =
        counter("velmora_db_unavailable_total", "Requests answered 503 because the database did not answer");

    // Its series appear with the first call for an endpoint and status, unlike the counters
    // without labels, which are there from the start.
    Family<Counter>& discord = prometheus::BuildCounter()
                                   .Name("velmora_discord_requests_total")
                                   .Help("Calls to Discord's API by endpoint and status (0: no answer)")
                                   .Register(*registry);
    Counter& limited = counter("velmora_discord_rate_limited_total", "429 answers from Discord");
    Counter& limitWait =
        counter("velmora_discord_rate_limit_wait_seconds_total", "Time spent waiting out Discord's rate limits");

    std::mutex gaugesMu;
    // Keyed by name and labels together, so one name can have several series. The labels compare
    // in order: the same pairs in another order make another entry.
    std::map<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>, Gauge> gauges;

    // Add({}) creates the one series without labels at once, so the counter is reported as 0
    // before its first event. The registry owns it, which keeps the returned reference valid.
    Counter& counter(const std::string& name, const std::string& help) {
        return prometheus::BuildCounter().Name(name).Help(help).Register(*registry).Add({});
    }
};

// Built at the first call, which C++ makes thread-safe for a local static, so the order in which
// other static objects are set up doesn't matter.
Process& process() {
    static Process p;
    return p;
}

// Integer division gives the class: 404 / 100 is 4. Whatever lies outside 1 to 4, such as 0 or
// 700, counts as "5xx", in line with End().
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
    // There is no default, so a compiler can warn when a new Event has no case here.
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
        // No known endpoint is the ending of another, so at most one matches and their order is
        // free: a path ending in "/oauth2/token/revoke" doesn't end in "/oauth2/token". A path
        // with a query string after it falls under "other".
        if (path.ends_with(known)) label = std::string(known);  // after the API's version prefix
    }
    // Discord calls are few (a sign-in makes two): looking the series up each time is fine.
    p.discord.Add({{"endpoint", label}, {"status", std::to_string(status)}}).Increment();
    // Counted in addition to the endpoint's own series with status 429.
    if (status == 429) p.limited.Increment();
}

void DiscordRateLimitWait(std::chrono::nanoseconds waited) {
    // Fractions of a second are kept: a wait of 1500 ms adds 1.5.
    process().limitWait.Increment(std::chrono::duration<double>(waited).count());
}

// The position in this list is the route number that End() receives. The series belong to the
// process, not to this object.
struct HTTP::Series {
    std::vector<RouteSeries*> routes;  // the last one: no route matched
};

HTTP::HTTP(std::vector<std::string> routes) : s_(std::make_unique<Series>()) {
    Process& p = process();
    // Must come last, since End() sends an unknown route number to the last entry. It also means
    // the list is never empty.
    routes.push_back("other");
    // Taken at set-up only; it protects the map against another constructor and against a scrape.
    std::lock_guard lock(p.routesMu);
    // Servers with a route of the same label (a test's second server) count into one series.
    for (const std::string& route : routes) {
        auto& slot = p.routes[route];
        if (!slot) slot = std::make_unique<RouteSeries>();
        // Pushed for a repeated label too, so that positions keep matching the caller's numbers.
        s_->routes.push_back(slot.get());
    }
}

// Defined here, where Series is complete, because unique_ptr needs the full type to delete it. The
// counts stay with the process.
HTTP::~HTTP() = default;

// Needs exactly one End() for each call, or the number of requests in flight drifts for good.
void HTTP::Begin() { process().inFlight.fetch_add(1, std::memory_order_relaxed); }

void HTTP::End(std::size_t route, int status, std::chrono::nanoseconds elapsed) {
    process().inFlight.fetch_sub(1, std::memory_order_relaxed);
    // With three routes and "other" the size is 4, so a number of 9 becomes 3, the entry for
    // unmatched requests.
    if (route >= s_->routes.size()) route = s_->routes.size() - 1;
    RouteSeries& r = *s_->routes[route];
    int c = status / 100;
    if (c < 1 || c > 5) c = 5;
    r.byClass[c - 1].fetch_add(1, std::memory_order_relaxed);
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Finds the first bound not below the time: 0.03 s passes 0.025 and stops at 0.05, so b is 5.
    // A time equal to a bound belongs to it, as Prometheus defines its buckets, and 11 s passes
    // all twelve and lands in the extra slot.
    std::size_t b = 0;
    while (b < kBuckets.size() && seconds > kBuckets[b]) ++b;
    r.buckets[b].fetch_add(1, std::memory_order_relaxed);
    // A negative time counts as 0; converted to unsigned it would add a number close to 2^64 and
    // ruin the sum.
    r.sumNanos.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                         std::memory_order_relaxed);
}

namespace {

// The request path's families, read from their atomics (a scrape during traffic may see
// a counter and the histogram a request apart).
void collectHTTP(Process& p, std::vector<prometheus::MetricFamily>& out) {
    prometheus::MetricFamily requests;
    requests.name = "velmora_http_requests_total";
    requests.help = "HTTP requests answered, by route and status class";
    requests.type = prometheus::MetricType::Counter;
    prometheus::MetricFamily latency;
    latency.name = "velmora_http_request_duration_seconds";
    latency.help = "Time from a request's header to its answer, by route";
    latency.type = prometheus::MetricType::Histogram;
    {
        // Keeps an HTTP constructor from inserting a route during the walk. The counts themselves
        // may still change meanwhile, as End() doesn't take this lock.
        std::lock_guard lock(p.routesMu);
        for (const auto& [label, r] : p.routes) {
            // All five classes are written, even those at 0, so a series doesn't first appear with
            // its first error.
            for (int c = 1; c <= 5; ++c) {
                prometheus::ClientMetric m;
                m.label = {{"code", std::string(statusClass(c * 100))}, {"route", label}};
                m.counter.value = static_cast<double>(r->byClass[c - 1].load(std::memory_order_relaxed));
                requests.metric.push_back(std::move(m));
            }
            prometheus::ClientMetric h;
            h.label = {{"route", label}};
            // Turns separate counts into running totals: 2, 0 and 1 become 2, 2 and 3.
            std::uint64_t cumulative = 0;
            for (std::size_t b = 0; b <= kBuckets.size(); ++b) {
                cumulative += r->buckets[b].load(std::memory_order_relaxed);
                double bound = b < kBuckets.size() ? kBuckets[b] : std::numeric_limits<double>::infinity();
                h.histogram.bucket.push_back({cumulative, bound});
            }
            // Taken from the same additions as the buckets, so the count equals the infinite
            // bucket even if requests arrive during the read.
            h.histogram.sample_count = cumulative;
            h.histogram.sample_sum = static_cast<double>(r->sumNanos.load(std::memory_order_relaxed)) / 1e9;
            latency.metric.push_back(std::move(h));
        }
    }
    prometheus::MetricFamily inFlight;
    inFlight.name = "velmora_http_requests_in_flight";
    inFlight.help = "Requests being answered now";
    inFlight.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric m;
    m.gauge.value = static_cast<double>(p.inFlight.load(std::memory_order_relaxed));
    inFlight.metric.push_back(std::move(m));
    out.push_back(std::move(requests));
    out.push_back(std::move(latency));
    out.push_back(std::move(inFlight));
}

}  // namespace

void AddGauges(std::vector<Gauge> gauges) {
    Process& p = process();
    std::lock_guard lock(p.gaugesMu);
    // A later set-up (a test's second server) replaces the earlier one's readers.
    for (Gauge& g : gauges) {
        // Copies the name and labels before g is moved from in the next statement.
        auto key = std::make_pair(g.Name, g.Labels);
        // Overwrites an existing entry, where insert would keep the old reader, which may refer to
        // a server that is gone.
        p.gauges.insert_or_assign(std::move(key), std::move(g));
    }
}

std::string Text() {
    Process& p = process();
    std::vector<prometheus::MetricFamily> families = p.registry->Collect();
    collectHTTP(p, families);
    std::vector<Gauge> gauges;
    {
        // Read outside the lock: a reader may wait (on the database), and its fiber with it.
        std::lock_guard lock(p.gaugesMu);
        for (const auto& [key, g] : p.gauges) gauges.push_back(g);
    }
    // Holds positions and not pointers, because families grows in the loop and may move its
    // elements.
    std::map<std::string, std::size_t> at;
    for (const Gauge& g : gauges) {
        // The current size is the position a new family is about to get. For a name seen before,
        // the stored position stays and fresh is false, so its help and type come from the first
        // gauge of that name.
        auto [it, fresh] = at.try_emplace(g.Name, families.size());
        if (fresh) {
            prometheus::MetricFamily f;
            f.name = g.Name;
            f.help = g.Help;
            f.type = g.Counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
            families.push_back(std::move(f));
        }
        prometheus::ClientMetric m;
        for (const auto& [k, v] : g.Labels) m.label.push_back({k, v});
        // A gauge without a reader is reported as 0.
        const double value = g.Read ? g.Read() : 0;
        if (g.Counter) {
            m.counter.value = value;
        } else {
            m.gauge.value = value;
        }
        // Series of one name are gathered in one family, since the text format expects a single
        // help and type heading for each name.
        families[it->second].metric.push_back(std::move(m));
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

}  // namespace metrics
