// Routes, the middleware chain and its layers, and the safe file server.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <random>
#include <set>

#include "lib/zorv/detail/gzip.hpp"
#include "lib/zorv/detail/layers.hpp"
#include "lib/zorv/server.hpp"
#include "platform/http/mux.hpp"

namespace zorv {

const context::Key& RequestTimerKey() {
    static const context::Key key("zorv context key ", "request-timer");
    return key;
}

// Copies the value requestTimer stored in the request's context. It is empty when the request did
// not pass that layer, as with a server whose AddMiddleware has not run.
std::optional<RequestTimer> RequestStart(const http::Request& r) {
    if (const auto* t = r.ctx.Value<RequestTimer>(RequestTimerKey())) return *t;
    return std::nullopt;
}

std::string_view RequestID(const http::Request& r) { return trelk::RequestID(r.ctx); }

// The accepted characters include no space, control character or quote, and bytes from 0x80 up
// match none of the ranges, so an id that passes can be echoed in a header as one token.
bool SaneRequestID(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("-_.:+=/@").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Two 64-bit draws become 32 lower-case hex digits. The generator is seeded once per thread and
// shared with no other thread, so it needs no lock.
std::string NewRequestID() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    static constexpr char hex[] = "0123456789abcdef";
    std::string id(32, '0');
    std::uint64_t halves[] = {gen(), gen()};
    for (int h = 0; h < 2; ++h) {
        // Digits are written from the right, lowest four bits first: a half ending in 0xa3 puts
        // '3' at offset 15 and 'a' at 14. A small number keeps its leading zeros.
        for (int i = 15; i >= 0; --i, halves[h] >>= 4) id[h * 16 + i] = hex[halves[h] & 15];
    }
    return id;
}

namespace {

constexpr std::array<std::string_view, 9> kMethods = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                      "DELETE", "CONNECT", "OPTIONS", "TRACE"};

bool validMethod(std::string_view m) { return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end(); }

// Whether `path` parses as a URL reference made of a path alone.
bool plainPath(std::string_view path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c == '?' || c == '#') return false;  // query or fragment
        if (c == '%') {
            auto hex = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
            // Both digits must lie inside the path: in "/%4" the percent sign is at 1 and 1 + 2
            // reaches the size 3, so it is refused; "/%41" has size 4 and goes on to the digit
            // test.
            if (i + 2 >= path.size() || !hex(path[i + 1]) || !hex(path[i + 2])) return false;
        }
    }
    if (path.starts_with("//")) return false;  // a host
    // A colon before the first slash is a scheme (or, for "1a:b", no valid reference).
    std::size_t colon = path.find(':');
    // In "/a/b:c" the slash at 0 comes before the colon at 4, so the colon belongs to a segment.
    // In "mailto:x" there is no slash, find gives npos, which is not below 6, and the path is
    // refused.
    return colon == std::string_view::npos || path.find('/') < colon;
}

// The buffers of the thread's last compressed answer, kept for its next one: a writer takes
// them whole and gives them back when it ends (another request's writer on the same thread
// meanwhile makes its own).
struct GzipBuffers {
    static constexpr std::size_t kLargest = 1 << 20;
    std::string plain;
    std::string out;
};
thread_local GzipBuffers spareGzipBuffers;

void keepLarger(std::string& mine, std::string& spare) {
    if (mine.capacity() <= spare.capacity() || mine.capacity() > GzipBuffers::kLargest) return;
    // clear drops the text but leaves the capacity. GzipWriter appends to plain_ without clearing
    // it first, so a spare that still held bytes would put one answer's body in front of
    // another's.
    mine.clear();
    mine.swap(spare);
}

// Body writes are gathered and compressed whole when the handler is done (the server sends
// the answer whole anyway); headers and status go to the wrapped writer.
class GzipWriter : public http::ResponseWriter {
  public:
    explicit GzipWriter(http::ResponseWriter& inner) : inner_(inner) {
        plain_.swap(spareGzipBuffers.plain);
        out_.swap(spareGzipBuffers.out);
    }
    // Runs during unwinding too, so the buffers come back after a handler that threw. It does not
    // compress or send: without Close the gathered body is dropped.
    ~GzipWriter() override {
        keepLarger(plain_, spareGzipBuffers.plain);
        keepLarger(out_, spareGzipBuffers.out);
    }
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    http::Header& Headers() override { return inner_.Headers(); }

    void WriteHeader(int status) override {
        beforeHeader({});
        inner_.WriteHeader(status);
    }

    errors::Status Write(std::string_view data) override {
        // An empty write returns before beforeHeader, so the content type is sniffed from the
        // first real bytes.
        if (data.empty()) return {};
        beforeHeader(data);
        if (passThrough_) return inner_.Write(data);
        plain_.append(data);
        return {};
    }

    errors::Status WriteStatic(std::string_view data) override {
        if (data.empty()) return {};
        beforeHeader(data);
        if (passThrough_) return inner_.WriteStatic(data);
        plain_.append(data);
        return {};
    }

    // Compresses what was written (an empty body too: a member with no data).
    errors::Status Close() {
        // For a handler that wrote nothing this is the first call, and it sets the coding header
        // before the empty gzip member goes out. Close belongs after the handler's last write,
        // once per answer.
        beforeHeader({});
        if (passThrough_) return {};
        out_.clear();
        out_.reserve(plain_.size() / 3 + 64);
        if (auto st = detail::GzipBody(plain_, out_); !st) return st;
        return inner_.Write(out_);
    }

  private:
    // A handler that names a coding itself (a file kept compressed) is sent as it is.
    // Otherwise the handler's Content-Length counts the plain bytes, not what is sent; and
    // a type sniffed from compressed bytes would be wrong, so it is taken from the plain ones.
    void beforeHeader(std::string_view firstData) {
        // Reached from WriteHeader, both writes and Close; the first call decides. A
        // Content-Encoding the handler sets after that does not change the choice between
        // compressing and passing through.
        if (headerDone_) return;
        headerDone_ = true;
        http::Header& h = inner_.Headers();
        if (h.Has("Content-Encoding")) {
            passThrough_ = true;
            return;
        }
        h.Set("Content-Encoding", "gzip");
        h.Del("Content-Length");
        if (!firstData.empty() && !h.Has("Content-Type")) h.Set("Content-Type", http::DetectContentType(firstData));
    }

    http::ResponseWriter& inner_;
    std::string plain_;
    std::string out_;
    bool headerDone_ = false;
    bool passThrough_ = false;
};

// Directories look missing, and no file lists entries, so nothing is ever listed.
class NoDirFile : public http::File {
  public:
    explicit NoDirFile(std::unique_ptr<http::File> f) : f_(std::move(f)) {}
    http::FileInfo Stat() const override { return f_->Stat(); }
    std::string_view Contents() const override { return f_->Contents(); }
    errors::Result<std::vector<http::FileInfo>> ReadDir() const override { return std::vector<http::FileInfo>{}; }
    std::string ContentHash() const override { return f_->ContentHash(); }
    bool StableContents() const override { return f_->StableContents(); }
    std::optional<Encoded> GzipContents() const override { return f_->GzipContents(); }

  private:
    std::unique_ptr<http::File> f_;
};

class NoDirFS : public http::FileSystem {
  public:
    explicit NoDirFS(std::shared_ptr<const http::FileSystem> fs) : fs_(std::move(fs)) {}
    // An error of the wrapped system is passed on as it is. A directory that opens is dropped
    // again and reported with the error for a path that does not exist.
    errors::Result<std::unique_ptr<http::File>> Open(std::string_view path) const override {
        auto f = fs_->Open(path);
        if (!f) return errors::Fail(f.error());
        if ((*f)->Stat().isDir) return errors::Fail(http::NotExistError(path));
        return std::unique_ptr<http::File>(std::make_unique<NoDirFile>(std::move(*f)));
    }

  private:
    std::shared_ptr<const http::FileSystem> fs_;
};

}  // namespace

namespace detail {

// The header is set before the next handler runs, so it is in place when the answer starts. An
// empty id fails SaneRequestID and is replaced.
std::string AnswerRequestID(http::ResponseWriter& w, const http::Request& r) {
    std::string id = r.header.Get(kRequestIDHeader);
    if (!SaneRequestID(id)) id = NewRequestID();
    w.Headers().Set(kRequestIDHeader, id);
    return id;
}

http::Handler requestID(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
        std::string id = AnswerRequestID(w, r);
        next(w, r.WithContext(trelk::WithRequestID(r.ctx, std::move(id))));
    };
}

// Answers in order of weight: draining first, then a server without a check, then the last result
// of the check, renewed here when it is stale. The check runs on the probe's own thread, with mu
// released meanwhile.
void Readiness::Serve(http::ResponseWriter& w, const http::Request& r) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.Headers().Set("Cache-Control", "no-store");
    auto answer = [&](int status, std::string_view text) {
        w.WriteHeader(status);
        (void)w.Write(text);  // fails only once the prober has gone
    };
    if (draining) return answer(503, "not ready: shutting down\n");
    if (!check) return answer(200, "ready\n");
    auto now = std::chrono::steady_clock::now();
    bool stale;
    {
        std::lock_guard lock(mu);
        stale = !checkedAt || now - *checkedAt >= kFresh;
    }
    // A probe that finds the result stale checks again; probes meanwhile answer the last
    // result, so a slow database never gathers a crowd of checks.
    if (stale && !checking.exchange(true)) {
        context::ScopedCancel limit(context::WithTimeout(r.ctx, kCheckLimit));
        auto st = check(limit.ctx());
        // Time and failure change under one lock, so a probe reading both cannot pair a new time
        // with an old result. The age counts from the end of the check, not its start.
        std::lock_guard lock(mu);
        checkedAt = std::chrono::steady_clock::now();
        failure = st ? std::nullopt : std::optional(st.error().Message());
        checking = false;
    }
    std::optional<std::string> why;
    {
        std::lock_guard lock(mu);
        // Happens to a probe that arrives while the very first check is still running: it answers
        // 503 and does not wait.
        if (!checkedAt)
            why = "not checked yet";
        else
            why = failure;
    }
    // Draining may have begun while the check ran, and it outranks a good result.
    if (draining) return answer(503, "not ready: shutting down\n");
    if (why) return answer(503, fmt::format("not ready: {}\n", *why));
    answer(200, "ready\n");
}

// The longest matching path wins: for "/tree/a/b", a route "/tree/" (6 characters) beats "/" (1).
// Without a match the result is labels.size(), one past the last label, so callers must not index
// labels with it unchecked.
std::size_t RouteTable::Lookup(std::string_view method, std::string_view path) const {
    if (method == "HEAD") method = "GET";
    const Entry* best = nullptr;
    for (const auto& e : entries) {
        if (e.method != method) continue;
        // A subtree path keeps its closing slash, so "/tree/" matches "/tree/a" but neither
        // "/tree" nor "/treetop".
        if (!(e.subtree ? path.starts_with(e.path) : path == e.path)) continue;
        if (!best || e.path.size() > best->path.size()) best = &e;
    }
    return best ? best->index : labels.size();
}

bool metricsAllowed(const http::Request& r, std::string_view access, std::string_view token) {
    // An empty token switches this way in off; otherwise a bare "Bearer " would match it.
    if (!token.empty()) {
        std::string given = r.header.Get("Authorization");
        std::string want = "Bearer " + std::string(token);
        if (given.size() == want.size()) {
            unsigned char diff = 0;
            // The loop covers the full length and gathers the differences, so its time does not
            // show where the first wrong byte is. For "s3cres" against "s3cret" the last pair
            // gives 0x73 ^ 0x74 = 7, so diff is not zero.
            for (std::size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ want[i]);
            if (diff == 0) return true;
        }
    }
    // A missing or wrong token does not refuse by itself: the access rule still decides.
    if (access == "all") return true;
    if (access != "loopback") return false;
    // A proxy on this machine connects from loopback too: what it forwarded is not local.
    for (const char* forwarded : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
        if (r.header.Has(forwarded)) return false;
    }
    std::string_view peer = r.remoteAddr;
    return peer.starts_with("127.") || peer.starts_with("[::1]:") || peer.starts_with("[::ffff:127.");
}

// The End object's destructor does the counting when next returns or throws. It is declared after
// sw and so destroyed before it, which keeps its reference valid.
http::Handler observe(http::Handler next, std::shared_ptr<const RouteTable> routes,
                      std::shared_ptr<metrics::HTTP> series) {
    return [next = std::move(next), routes = std::move(routes), series = std::move(series)](http::ResponseWriter& w,
                                                                                            const http::Request& r) {
        auto begin = std::chrono::steady_clock::now();
        series->Begin();
        StatusWriter sw(w);
        struct End {  // counted even when a panic ends the request (it gets a 500 then)
            metrics::HTTP& series;
            const RouteTable& routes;
            const http::Request& r;
            StatusWriter& sw;
            std::chrono::steady_clock::time_point begin;
            int unwinding = std::uncaught_exceptions();
            ~End() {
                // Once the answer has started, its status is already sent, so that one is counted
                // and not 500.
                bool panicked = std::uncaught_exceptions() > unwinding && !sw.started();
                series.End(routes.Lookup(r.method, r.url.path), panicked ? 500 : sw.status(),
                           std::chrono::steady_clock::now() - begin);
            }
        } end{*series, *routes, r, sw, begin};
        next(sw, r);
    };
}

http::Handler requestTimer(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
        RequestTimer start{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
        next(w, r.WithContext(context::WithValue(r.ctx, RequestTimerKey(), start)));
    };
}

http::Handler gzipLayer(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
        // Compressed or not, the answer depends on the request's codings: caches keep them apart.
        w.Headers().Add("Vary", "Accept-Encoding");
        if (r.header.Get("Accept-Encoding").find("gzip") == std::string::npos) {
            next(w, r);
            return;
        }
        GzipWriter gz(w);
        // A panic leaves the stream unfinished so that the request can still get its 500.
        next(gz, r);
        (void)gz.Close();  // fails only when the client has gone
    };
}

// Sits innermost in the chain, right around the router. If next throws, no entry is written, while
// observe still counts the request.
http::Handler requestLogging(http::Handler next, std::shared_ptr<const LoggerRecord> record) {
    // Decided when the chain is built: without a logger the layer is left out, and one attached
    // later has no effect on this chain.
    if (record == nullptr || record->logger == nullptr) return next;
    return [next = std::move(next), record = std::move(record)](http::ResponseWriter& w, const http::Request& r) {
        const trelk::Logger& log = *record->logger;
        if (!log.Enabled(trelk::Level::Info)) {
            next(w, r);
            return;
        }
        // Read through the shared record on each request, so LoggerIgnorePaths works after the
        // chain is built. The match is exact and sees no query.
        for (const auto& p : record->ignorePaths) {
            if (r.url.path == p) {
                next(w, r);
                return;
            }
        }
        auto start = RequestStart(r);
        // The start from requestTimer was taken outside the middleware, so time_elapsed covers
        // their work before the handler too.
        auto begin = start ? start->Steady : std::chrono::steady_clock::now();
        StatusWriter sw(w);
        next(sw, r);
        auto elapsed = std::chrono::steady_clock::now() - begin;
        // Three views of the sender: remote_addr is the X-Forwarded-For header as received, peer
        // the connected address, and client_addr what the proxy settings make of both.
        log.Info()
            .Int("status", sw.status())
            .Str("method", r.method)
            .Str("resource", r.url.path)
            .Dur("time_elapsed", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))
            .Str("remote_addr", r.header.Get("X-Forwarded-For"))
            .Str("peer", r.remoteAddr)
            .Str("client_addr", record->proxies.ClientAddress(r.remoteAddr, r.header.Get("X-Forwarded-For")))
            .Ctx(r.ctx)
            .Msg("Served");
    };
}

}  // namespace detail

// Same matching as RouteTable::Lookup, except that HEAD is looked up as it is. 0 stands both for
// no matching route and for a route whose own limit is 0.
std::uint64_t detail::BodyLimits::Lookup(std::string_view method, std::string_view path) const {
    const Entry* best = nullptr;
    for (const auto& e : entries) {
        if (e.method != method) continue;
        if (!(e.subtree ? path.starts_with(e.path) : path == e.path)) continue;
        if (!best || e.path.size() > best->path.size()) best = &e;
    }
    return best ? best->limit : 0;
}

// Everything is built in locals and stored at the end, so a failed call leaves the server as it
// was.
errors::Status Server::AddRoutes(const std::vector<Route>& routes) {
    if (routes.empty()) return errors::Fail(errors::Plain("No routes provided"));
    auto mux = std::make_shared<http::ServeMux>();
    if (auto st = mux->Handle("GET /healthz", [](http::ResponseWriter&, const http::Request&) {}); !st) {
        return errors::Fail(st.error());
    }
    if (auto st = mux->Handle("GET /readyz", [ready = readiness_](http::ResponseWriter& w,
                                                                  const http::Request& r) { ready->Serve(w, r); });
        !st) {
        return errors::Fail(st.error());
    }
    auto table = std::make_shared<detail::RouteTable>();
    // A path gets one label but an entry per method: with /healthz at 0, /readyz at 1 and no
    // metrics route, GET and POST of a first route "/multi" share index 2.
    auto label = [&](std::string_view method, const std::string& path) {
        auto at = std::find(table->labels.begin(), table->labels.end(), path);
        std::size_t index = static_cast<std::size_t>(at - table->labels.begin());
        if (at == table->labels.end()) table->labels.push_back(path);
        table->entries.push_back({std::string(method), path, path.ends_with('/'), index});
    };
    label("GET", "/healthz");
    label("GET", "/readyz");
    if (metricsAccess_ != "off") {
        auto handler = [access = metricsAccess_, token = metricsToken_](http::ResponseWriter& w,
                                                                        const http::Request& r) {
            // Refused like a page that is not there: nothing says what the route would give.
            if (!detail::metricsAllowed(r, access, token)) return http::NotFound(w, r);
            w.Headers().Set("Content-Type", metrics::kContentType);
            w.Headers().Set("Cache-Control", "no-store");
            (void)w.Write(metrics::Text());  // fails only once the scraper has gone
        };
        if (auto st = mux->Handle("GET /metrics", handler); !st) return errors::Fail(st.error());
        label("GET", "/metrics");
    }
    std::set<std::string, std::less<>> seen;
    std::vector<detail::BodyLimits::Entry> limits;
    for (const auto& route : routes) {
        std::vector<zorv::Method> methods = route.Methods;
        // Method counts only when Methods is empty. If it is empty too, the "" pushed here is
        // refused by validMethod.
        if (methods.empty()) methods.push_back(route.Method);
        for (const auto& m : methods) {
            if (!validMethod(m)) {
                return errors::Fail(errors::Plain(fmt::format("Invalid method {} for path {}", m, route.Path)));
            }
            if (!route.Handler) {
                return errors::Fail(errors::Plain(fmt::format("No handler provided for {} {}", m, route.Path)));
            }
            std::string pattern = m + " " + route.Path;
            // A repeated pattern is dropped without an error, and the handler given first stays.
            if (!seen.insert(pattern).second) continue;
            // The router refuses bad paths and the reserved "GET /healthz".
            if (auto st = mux->Handle(pattern, route.Handler); !st) {
                return errors::Fail(errors::Wrap(st.error(), fmt::format("Invalid route {}", pattern)));
            }
            limits.push_back({m, route.Path, route.Path.ends_with('/'), route.MaxBodyBytes});
            label(m, route.Path);
        }
    }
    bodyLimits_->entries = std::move(limits);
    routeTable_ = std::move(table);
    router_ = mux;
    // Until AddMiddleware replaces it, requests go straight to the router, without ids, timing,
    // logging or metrics counts.
    root_ = [mux](http::ResponseWriter& w, const http::Request& r) { mux->ServeHTTP(w, r); };
    routes_ = true;
    return {};
}

// Builds from the inside out. A request passes observe, the kept answers, requestID, requestTimer,
// gzipLayer if it is on, the caller's middleware in list order, requestLogging and then the
// router. root_ is replaced last, so a failure part-way leaves the old one serving.
errors::Status Server::AddMiddleware(const std::vector<Middleware>& middleware) {
    if (!routes_) return errors::Fail(errors::Plain("Server.AddRoutes must be called before Server.AddMiddleware"));
    if (middleware_) return errors::Fail(errors::Plain("Server.AddMiddleware already called"));
    auto mux = router_;
    http::Handler h = detail::requestLogging(
        [mux](http::ResponseWriter& w, const http::Request& r) { mux->ServeHTTP(w, r); }, logger_);
    // Wrapping from last to first makes the first one outermost. Testing before decrementing keeps
    // the unsigned index from wrapping: size 2 gives 1, then 0, and an empty list gives no pass.
    for (std::size_t i = middleware.size(); i-- > 0;) {
        if (!middleware[i]) return errors::Fail(errors::Plain(fmt::format("Middleware {} is empty", i)));
        h = middleware[i](std::move(h));
        if (!h) return errors::Fail(errors::Plain(fmt::format("Middleware {} returned no handler", i)));
    }
    if (GZIP) h = detail::gzipLayer(std::move(h));
    auto series = std::make_shared<metrics::HTTP>(routeTable_->labels);
    // A kept answer needs neither the request's id nor its start in its context.
    h = detail::prepared(detail::requestID(detail::requestTimer(std::move(h))), prepared_);
    root_ = detail::observe(std::move(h), routeTable_, std::move(series));
    middleware_ = true;
    return {};
}

// The returned layers hold this server's pointer for ThrowError and ThrowFatal, so the server must
// outlive the chain.
Middleware Server::NewMiddleware(MiddlewareFunc fn) {
    return [this, fn = std::move(fn)](http::Handler next) -> http::Handler {
        return [this, fn, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
            MiddlewareResult res = fn(w, r);
            if (res.Error) {
                // A record ThrowError refuses is the middleware's fault, not the visitor's.
                if (auto st = ThrowError(w, r, *res.Error); !st) {
                    ThrowFatal(w, st.error());
                    return;
                }
                // An error without a page, handed back together with a request, lets the chain go
                // on with that request.
                if (res.Error->RenderErrorPage || !res.Request) return;
            }
            // A function that hands nothing on leaves the incoming request as it was.
            next(w, res.Request ? *res.Request : r);
        };
    };
}

// Checks all paths before storing, so one bad path leaves the old list in force; a good call
// replaces it.
errors::Status Server::LoggerIgnorePaths(std::vector<std::string> paths) {
    if (logger_ == nullptr) {
        return errors::Fail(errors::Plain("Unable to set ignored paths, no logger provided"));
    }
    for (const auto& p : paths) {
        if (!plainPath(p)) return errors::Fail(errors::Plain(fmt::format("Invalid path: '{}'", p)));
    }
    logger_->ignorePaths = std::move(paths);
    return {};
}

// Refused once the server is serving, unlike LoggerIgnorePaths. The list is replaced as a whole
// after its paths have passed plainPath.
errors::Status Server::NeverWaitPaths(std::vector<std::string> paths) {
    if (serving_) return errors::Fail(errors::Plain("Server.NeverWaitPaths must be called before Server.Start"));
    for (const auto& p : paths) {
        if (!plainPath(p)) return errors::Fail(errors::Plain(fmt::format("Invalid path: '{}'", p)));
    }
    *neverWait_ = std::move(paths);
    return {};
}

errors::Status Server::PreparedAnswerPaths(std::vector<std::string> paths) {
    if (serving_) return errors::Fail(errors::Plain("Server.PreparedAnswerPaths must be called before Server.Start"));
    for (const auto& p : paths) {
        if (!plainPath(p)) return errors::Fail(errors::Plain(fmt::format("Invalid path: '{}'", p)));
    }
    prepared_->SetPaths(paths);
    return {};
}

// Wraps fs so that directories answer as missing, which also means that "/" does not serve an
// index.html.
errors::Result<http::Handler> SafeFileServer(std::shared_ptr<const http::FileSystem> fs) {
    if (fs == nullptr) return errors::Fail(errors::New("No file system provided"));
    return http::FileServer(std::make_shared<NoDirFS>(std::move(fs)));
}

}  // namespace zorv
