/*
 * Builds the server around a platform HTTP server and runs it from start to shutdown. NewServer
 * fills in defaults and hands the platform callbacks that share state with the Server; Start
 * listens, serves on a thread of its own and probes /healthz until a 200 fires the readiness
 * signal. Shutdown needs that signal fired, begins the drain and, on success, puts an unfired
 * signal in its place. Each request arriving from the platform locks the owner before it touches
 * the Server.
 */
#include "lib/zorv/server.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "lib/env/env.hpp"
#include "lib/zorv/detail/layers.hpp"
#include "platform/cpus/cpus.hpp"
#include "platform/http/client.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/server.hpp"

namespace zorv {

using namespace std::chrono_literals;

namespace {

// Also the delay before the first probe.
constexpr auto kProbeInterval = 50ms;

}  // namespace

// The open-file limit less what the rest of the process needs (database, files, logs).
static std::size_t connectionBound(std::uint64_t wanted) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        constexpr rlim_t kReserve = 128;
        // A limit of 1024 leaves room for 896 connections. At 256 or below the fixed reserve would
        // take half or more, so the limit is halved instead: 200 gives 100.
        rlim_t room = lim.rlim_cur > 2 * kReserve ? lim.rlim_cur - kReserve : lim.rlim_cur / 2;
        if (wanted > room) wanted = room;
    }
    // A limit of 1 halves to 0, hence the floor of one connection.
    return static_cast<std::size_t>(std::max<std::uint64_t>(wanted, 1));
}

// ---- readiness signal ----

void ReadySignal::Fire() {
    {
        // The flag changes under the mutex so that a waiter cannot test it, miss the notification
        // and then sleep for good. Notifying after the unlock spares woken threads a wait for the
        // mutex.
        std::lock_guard lock(mu_);
        fired_ = true;
    }
    cv_.notify_all();
}

bool ReadySignal::Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
}

void ReadySignal::Wait() const {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and a Fire that came before the wait.
    cv_.wait(lock, [&] { return fired_; });
}

bool ReadySignal::WaitFor(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return fired_; });
}

// ---- lifecycle ----

unsigned IOThreads(const Config& settings) {
    // Zero means unset and follows the CPUs; larger values are capped at kMaxIOThreads.
    if (settings.IOThreads > 0)
        return static_cast<unsigned>(std::min<std::uint64_t>(settings.IOThreads, kMaxIOThreads));
    return cpus::Available();
}

// Defaults go in before the host is checked, so an empty host passes as 127.0.0.1. They stay in
// `settings` even when a later step fails.
errors::Result<std::shared_ptr<Server>> NewServer(Config* settings) {
    if (settings == nullptr) return errors::Fail(errors::New("Config cannot be nil"));
    if (settings->Host.empty()) settings->Host = "127.0.0.1";
    if (settings->Port == 0) settings->Port = 3000;
    if (settings->ReadHeaderTimeout == std::chrono::seconds::zero()) settings->ReadHeaderTimeout = 2s;
    if (settings->WriteTimeout == std::chrono::seconds::zero()) settings->WriteTimeout = 10s;
    if (settings->IdleTimeout == std::chrono::seconds::zero()) settings->IdleTimeout = 120s;
    if (settings->ReadBodyTimeout == std::chrono::seconds::zero()) settings->ReadBodyTimeout = 30s;
    if (settings->MaxConnections == 0) settings->MaxConnections = 10000;
    if (!env::ValidHost(settings->Host)) {
        return errors::Fail(errors::New(fmt::format("Hostname '{}' is not valid", settings->Host)));
    }

    // The constructor is private and open to this friend only, so std::make_shared could not call
    // it.
    std::shared_ptr<Server> s(new Server());
    // IPv6 hosts are bracketed so that the platform can listen on them.
    bool v6 = settings->Host.find(':') != std::string::npos;
    s->addr_ = v6 ? fmt::format("[{}]:{}", settings->Host, settings->Port)
                  : fmt::format("{}:{}", settings->Host, settings->Port);
    s->GZIP = settings->GZIP;
    s->ErrorDetails = settings->ErrorDetails;
    auto proxies = TrustedProxies::Parse(settings->TrustedProxies);
    if (!proxies) return errors::Fail(errors::Wrap(proxies.error(), "Invalid TrustedProxies"));
    s->proxies_ = std::move(*proxies);
    s->ready_ = std::make_shared<ReadySignal>();

    http::ServerOptions opts;
    opts.addr = s->addr_;
    // Negative means no limit, for the platform as for us.
    opts.readHeaderTimeout = settings->ReadHeaderTimeout;
    opts.writeTimeout = settings->WriteTimeout;
    opts.idleTimeout = settings->IdleTimeout;
    opts.readBodyTimeout = settings->ReadBodyTimeout;
    opts.maxConnections = connectionBound(settings->MaxConnections);
    s->ioThreads_ = IOThreads(*settings);
    opts.threads = s->ioThreads_;
    s->engineLog_ = std::make_shared<detail::EngineLog>();
    // Captures the shared log, not the server, so a line can still be reported while the Server is
    // being destroyed. A logger attached later is picked up through the same object.
    opts.errorLog = [log = s->engineLog_](std::string_view line) { log->Report(line); };
    s->bodyLimits_ = std::make_shared<detail::BodyLimits>();
    s->readiness_ = std::make_shared<detail::Readiness>();
    s->routeTable_ = std::make_shared<detail::RouteTable>();
    s->metricsAccess_ = settings->Metrics.empty() ? "loopback" : settings->Metrics;
    s->metricsToken_ = settings->MetricsToken;
    s->neverWait_ = std::make_shared<std::vector<std::string>>();
    s->prepared_ = std::make_shared<detail::PreparedAnswers>();
    // The lambda shares the vector with the server, so paths put into that vector later are seen
    // here too. The match is exact.
    opts.neverWaits = [paths = s->neverWait_](std::string_view path) {
        return std::find(paths->begin(), paths->end(), path) != paths->end();
    };
    opts.bodyLimit = [limits = s->bodyLimits_](std::string_view method, std::string_view path) {
        return limits->Lookup(method, path);
    };
    *s->owner_ = s;
    // A shared_ptr in the handler would form a cycle through http_, and the server would never be
    // destroyed. The raw pointer is valid only while the owner is locked, which is why an owner
    // given to SetOwner must own this server.
    Server* raw = s.get();
    opts.handler = [raw, owner = s->owner_](http::ResponseWriter& w, const http::Request& r) {
        // Whoever let go of the server last, the request keeps it (and its owner) until it returns.
        auto hold = owner->lock();
        // The owner is gone, so `raw` must not be touched; the answer is made from the writer
        // alone.
        if (!hold) {
            w.Headers().Set("Connection", "close");
            w.WriteHeader(503);
            return;
        }
        raw->serve(w, r);
    };
    s->http_ = std::make_unique<http::Server>(std::move(opts));
    return s;
}

Server::~Server() {
    // Closing comes before the joins because the serving thread sits in http_->Serve(). For the
    // same reason http_ is reset only after them.
    if (http_) http_->Close();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threadsMu_);
        // Swapped out so that the joins run without holding threadsMu_.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    http_.reset();
}

errors::Status Server::AddLogger(std::shared_ptr<trelk::Logger> logger) {
    if (logger == nullptr) return errors::Fail(errors::New("Unable to add logger, no logger provided"));
    auto record = std::make_shared<detail::LoggerRecord>();
    record->logger = std::move(logger);
    record->proxies = proxies_;
    {
        // The platform's threads may be reporting at this moment, so the pointer they read changes
        // under the lock that Report takes.
        std::lock_guard lock(engineLog_->mu);
        engineLog_->logger = record->logger;
    }
    logger_ = std::move(record);
    return {};
}

std::shared_ptr<trelk::Logger> Server::Logger() const { return logger_ ? logger_->logger : nullptr; }

void detail::EngineLog::Report(std::string_view line) {
    std::shared_ptr<trelk::Logger> log;
    {
        // Only the pointer is copied under the lock; a slow log write then does not hold up
        // AddLogger or other reports.
        std::lock_guard lock(mu);
        log = logger;
    }
    if (log) {
        log->Error().Msg(line);
    } else {
        // The precision bounds the output, since a string_view need not end in NUL.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
}

// Standard output is the last place to report to: a failed write there has nowhere to go.
void Server::say(std::string_view text) const { (void)trelk::StdoutWriter()->Write(text); }

namespace {}  // namespace

void Server::serve(http::ResponseWriter& w, const http::Request& r) const {
    if (!root_) {
        http::NotFound(w, r);
        return;
    }
    // Wraps the writer so that the handler below can tell whether an answer has already begun.
    detail::StatusWriter tw(w);
    try {
        root_(tw, r);
    } catch (const trelk::PanicError&) {
        // The panic entry has been written already; only this request ends.
        if (!tw.started()) {
            // This 500 has no body, so an encoding set earlier in the chain would describe content
            // that never comes. Once an answer has started, its status can no longer change and it
            // is left as it is.
            w.Headers().Del("Content-Encoding");
            w.Headers().Set("Connection", "close");
            w.WriteHeader(500);
        }
    }
}

errors::Status Server::Start(const context::Context& ctx) {
    if (!routes_) return errors::Fail(errors::New("Server.AddRoutes must be run before starting the server"));
    if (!middleware_) {
        if (auto st = AddMiddleware({}); !st) return errors::Fail(errors::Wrap(st.error(), "server.AddMiddleware"));
    }
    // Listening happens here, so that an address in use fails the start, and the probe
    // below can only reach this server's own listener.
    if (auto st = http_->Listen(); !st) return errors::Fail(st.error());
    auto log = Logger();
    if (passedListener_ && http_->Addr() != addr_) {
        // The settings say otherwise than the socket unit: the socket wins, which an
        // operator who moved the site with ZORV_PORT alone must hear of.
        if (log) {
            log->Warn()
                .Str("address", http_->Addr())
                .Str("settings", addr_)
                .Msg(
                    "Serving the socket the service manager passed, not ZORV_HOST:ZORV_PORT; set its ListenStream= "
                    "to move the site");
        }
        // From here on Addr() and the log entry below give the address really served.
        addr_ = http_->Addr();
    }
    if (log) {
        auto entry = log->Info();
        entry.Str("address", addr_).Int("io_threads", ioThreads_);
        if (passedListener_) entry.Str("socket", "passed by the service manager");
        entry.Msg("Listening for requests");
    } else {
        say(fmt::format("Listening for requests on {}", addr_));
    }
    // Both flags are set before the thread starts, so no request it serves sees the old state.
    // Clearing `draining` undoes what an earlier BeginDrain left.
    serving_ = true;
    readiness_->draining = false;
    {
        std::lock_guard lock(threadsMu_);
        threads_.emplace_back([this] { listen(); });
    }
    // Also returns when `ctx` ends first, so success from Start does not prove readiness; IsReady
    // does.
    waitUntilReady(ctx);
    return {};
}

void Server::listen() {
    auto log = Logger();
    auto st = http_->Serve();
    // A plain return and a closed server are the normal ends; anything else is reported as fatal.
    if (st || http::IsServerClosed(st.error())) return;
    if (log) {
        ZORVError record;
        record.Message = "Server encountered a fatal error";
        record.Error = st.error();
        LogError(record);
    } else {
        say(fmt::format("Server encountered a fatal error: {}", st.error().Message()));
    }
}

void Server::waitUntilReady(const context::Context& ctx) {
    // A client without a time limit of its own; the context bounds every probe.
    http::Client client;
    // The bound address: the same as addr_ except for port 0.
    std::string url = "http://" + http_->Addr() + "/healthz";
    auto next = std::chrono::steady_clock::now() + kProbeInterval;
    while (true) {
        // True means the context has ended: the loop stops and the signal stays unfired.
        if (ctx.WaitFor(next - std::chrono::steady_clock::now())) return;
        auto resp = client.Get(ctx, url);
        if (resp && resp->status == 200) {
            Ready()->Fire();
            return;
        }
        auto now = std::chrono::steady_clock::now();
        // With `next` at 50 ms and a probe that returns at 180 ms, this gives 100, and the loop
        // moves on to 150 and then 200.
        next += kProbeInterval;
        // Ticks missed while a probe hung are dropped, as a ticker does.
        while (next <= now) next += kProbeInterval;
    }
}

void Server::SetEngineAnswerHeaders(http::Header headers) { http_->SetEngineHeaders(std::move(headers)); }

void Server::UseListener(int fd) {
    http_->SetListenFD(fd);
    // Lets Start compare the bound address with the configured one and adopt it if they differ.
    passedListener_ = true;
}

std::shared_ptr<ReadySignal> Server::Ready() const {
    // The caller gets its own reference, so a signal it holds stays usable, and fired, after
    // Shutdown replaces the current one.
    std::lock_guard lock(readyMu_);
    return ready_;
}

bool Server::IsReady() const { return Ready()->Fired(); }

std::size_t Server::OpenConnections() const { return http_->OpenConnections(); }

void Server::SetReadinessCheck(ReadinessCheck check) { readiness_->check = std::move(check); }

void Server::BeginDrain() { readiness_->draining = true; }

bool Server::Draining() const { return readiness_->draining; }

errors::Status Server::Shutdown(const context::Context& ctx) {
    // Refused before the first successful probe, and again after a successful Shutdown, whose new
    // signal has not fired.
    if (!IsReady()) return errors::Fail(errors::New("Server isn't running"));
    BeginDrain();
    // On failure the old signal stays in place, so Shutdown can be called again; the drain stays
    // on.
    if (auto st = http_->Shutdown(ctx); !st) {
        return errors::Fail(errors::Wrap(st.error(), "Failed to shutdown the server gracefully"));
    }
    std::lock_guard lock(readyMu_);
    ready_ = std::make_shared<ReadySignal>();
    return {};
}

}  // namespace zorv
