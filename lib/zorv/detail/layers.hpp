#pragma once
// The server's own layers, shared by its source files.

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/metrics/metrics.hpp"
#include "lib/trelk/logger.hpp"
#include "lib/zorv/proxies.hpp"
#include "lib/zorv/server.hpp"
#include "platform/http/http.hpp"

namespace zorv::detail {

// The logger and the paths request logging skips. Set up before serving, then only read.
struct LoggerRecord {
    std::shared_ptr<trelk::Logger> logger;
    std::vector<std::string> ignorePaths;
    TrustedProxies proxies;
};

// The logger the platform server's failure reports go to, once one is attached.
struct EngineLog {
    std::mutex mu;
    std::shared_ptr<trelk::Logger> logger;
    void Report(std::string_view line);
};

// The routes' own body bounds, looked up by the platform server once a request's header
// is in. Filled by AddRoutes before serving, then only read.
struct BodyLimits {
    struct Entry {
        std::string method;
        std::string path;
        bool subtree;
        std::uint64_t limit;
    };
    std::vector<Entry> entries;
    // The bound of the route the router would pick (longest matching path); 0: none of its own.
    std::uint64_t Lookup(std::string_view method, std::string_view path) const;
};

// Passes everything on and remembers the status and whether anything reached the client:
// the "Served" entry's status (200 unless the handlers set one), and whether an aborted
// request can still be answered with a status.
class StatusWriter : public http::ResponseWriter {
  public:
    explicit StatusWriter(http::ResponseWriter& inner) : inner_(inner) {}
    http::Header& Headers() override { return inner_.Headers(); }
    void WriteHeader(int status) override {
        if (!started_) status_ = status;
        started_ = true;
        inner_.WriteHeader(status);
    }
    errors::Status Write(std::string_view data) override {
        started_ = true;
        return inner_.Write(data);
    }
    // Passed on as it is, so static bodies still go out without a copy.
    errors::Status WriteStatic(std::string_view data) override {
        started_ = true;
        return inner_.WriteStatic(data);
    }
    errors::Status WritePrepared(int status, std::string_view lines, std::string_view body) override {
        if (!started_) status_ = status;
        started_ = true;
        return inner_.WritePrepared(status, lines, body);
    }
    int status() const { return status_; }
    bool started() const { return started_; }

  private:
    http::ResponseWriter& inner_;
    int status_ = 200;
    bool started_ = false;
};

// What /readyz answers from: the check, its last result (kept for kFresh) and whether
// the server has begun to drain.
struct Readiness {
    static constexpr std::chrono::seconds kFresh{1};
    static constexpr std::chrono::seconds kCheckLimit{2};
    ReadinessCheck check;
    std::atomic<bool> draining{false};
    std::atomic<bool> checking{false};  // one probe runs the check; the others answer the last result
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> checkedAt;
    std::optional<std::string> failure;  // why the last check failed
    void Serve(http::ResponseWriter& w, const http::Request& r);
};

// The route label of each request for the metrics: the path of the route the router picks
// (longest match, the method's or GET's for HEAD), or none.
struct RouteTable {
    struct Entry {
        std::string method;
        std::string path;
        bool subtree;
        std::size_t index;
    };
    std::vector<Entry> entries;
    std::vector<std::string> labels;
    std::size_t Lookup(std::string_view method, std::string_view path) const;  // labels.size(): none
};

// Answers kept whole, for the paths a site names because their answers depend on nothing but
// the method, the path, the query and Accept-Encoding (files in memory). The first GET of each
// such request runs the chain; an answer that can be kept (200, a body given by WriteStatic, no
// cookie, date or connection field) is written out once, and later requests alike, and HEAD
// ones (whose head is GET's), get those bytes after a request id of their own. It runs before
// the request id and timer layers, which `next` includes. Conditional and range requests always run the
// chain, as do escaped paths and requests beyond the few kept per path.
class PreparedAnswers {
  public:
    // Before serving.
    void SetPaths(const std::vector<std::string>& paths);
    void Serve(const http::Handler& next, http::ResponseWriter& w, const http::Request& r);

  private:
    struct Answer {
        std::string query, acceptEncoding;
        bool keep = false;  // false: such requests run the chain
        int status = 200;
        std::string lines;
        std::string_view body;
    };
    static constexpr std::size_t kPerPath = 8;
    struct Place {
        std::string path;
        std::array<std::atomic<const Answer*>, kPerPath> answers{};
    };
    // Records the chain's answer to `r`, answers `r` with it and keeps it when there is room.
    void record(Place& place, const http::Handler& next, http::ResponseWriter& w, const http::Request& r,
                std::string_view acceptEncoding);

    std::vector<std::unique_ptr<Place>> places_;
    std::mutex mu_;  // taken to add an answer
    std::vector<std::unique_ptr<Answer>> owned_;
};

// Whether the request may read /metrics: by a bearer token when one is set, else by access
// "all", or "loopback" for a local peer whose request no proxy forwarded.
bool metricsAllowed(const http::Request& r, std::string_view access, std::string_view token);

// Sets the answer's X-Request-Id: the request's own when sane, else a new one; returns it.
std::string AnswerRequestID(http::ResponseWriter& w, const http::Request& r);
http::Handler requestID(http::Handler next);
// Counts the request into `series` by route and status class, and its time.
http::Handler observe(http::Handler next, std::shared_ptr<const RouteTable> routes,
                      std::shared_ptr<metrics::HTTP> series);
http::Handler requestTimer(http::Handler next);
http::Handler gzipLayer(http::Handler next);
http::Handler requestLogging(http::Handler next, std::shared_ptr<const LoggerRecord> record);
http::Handler prepared(http::Handler next, std::shared_ptr<PreparedAnswers> answers);

}  // namespace zorv::detail
