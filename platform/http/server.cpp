#include "platform/http/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>

#include "platform/encoding/encoding.hpp"
#include "platform/fiber/asio.hpp"
#include "platform/fiber/fiber.hpp"
#include "platform/http/detail/request.hpp"
#include "platform/http/detail/util.hpp"
#include "platform/http/filebytes.hpp"
#include "platform/http/form.hpp"
#include "platform/http/fs.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using detail::TrimSpace;

bool IsServerClosed(const errors::Error& err) { return err.Has<ServerClosed>(); }

namespace {

errors::Error serverClosedError() { return errors::WithPayload(errors::Plain("http: Server closed"), ServerClosed{}); }

// The cached Date header value, recomputed once per second per thread.
const std::string& dateNow() {
    thread_local std::string cached;
    thread_local std::time_t cachedAt = 0;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cachedAt = now;
        cached = detail::FormatHTTPDate(std::chrono::system_clock::from_time_t(now));
    }
    return cached;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6()) {
        auto v6 = addr.to_v6();
        if (v6.is_v4_mapped())
            return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
        return fmt::format("[{}]:{}", v6.to_string(), ep.port());
    }
    return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Splits "host:port", "[v6]:port" or ":port".
errors::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
    if (addr.starts_with('[')) {
        auto close = addr.find(']');
        if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
            return errors::Fail(errors::New(fmt::format("address {}: missing port or bracket", addr)));
        return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
    }
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos)
        return errors::Fail(errors::New(fmt::format("address {}: missing port in address", addr)));
    std::string host(addr.substr(0, colon));
    if (host.find(':') != std::string::npos)
        return errors::Fail(errors::New(fmt::format("address {}: too many colons in address", addr)));
    return std::pair{host, std::string(addr.substr(colon + 1))};
}

// Deadlines are kept as steady-clock ticks; 0 means none.
std::int64_t deadlineAfter(Clock::duration d) {
    return d > Clock::duration::zero() ? (Clock::now() + d).time_since_epoch().count() : 0;
}

// Three plain searches (each one memchr): find_first_of("\r\n") makes a memchr call per
// character of the value.
bool needsCleaning(std::string_view v) {
    return v.find('\r') != std::string_view::npos || v.find('\n') != std::string_view::npos ||
           v.find('\0') != std::string_view::npos;
}

// A body of kept bytes smaller than this goes out with the head in one writev. On loopback,
// copying a 7 or 34 KB body cost a third less CPU per answer than send + sendfile: the page
// look-ups and references per 4 KB page outweigh the copy.
constexpr std::size_t kSendfileFrom = 256 << 10;

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

}  // namespace

struct Conn;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    explicit Impl(ServerOptions o) : opt(std::move(o)) {
        unsigned n = opt.threads ? opt.threads : std::max(2u, std::thread::hardware_concurrency());
        auto [c, cancel] = context::WithCancel(context::Background());
        baseCtx = c;
        cancelAll = cancel;
        for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<IOLoop>());
    }

    ServerOptions opt;
    detail::ReadLimits limits{opt.maxHeaderBytes, opt.maxBodyBytes, opt.bodyLimit};
    std::string boundAddr;
    context::Context baseCtx = context::Background();
    context::CancelFunc cancelAll;

    std::mutex mu;
    std::condition_variable cv;
    bool listening = false;
    bool serving = false;
    bool closed = false;  // Shutdown or Close was called
    bool acceptorClosed = false;
    bool loopsStopped = false;
    std::optional<errors::Error> acceptFailure;
    // Open connections, oldest first (each knows its place, so leaving is O(1)).
    struct ConnEntry {
        Conn* conn;  // valid while listed: a connection leaves the list in its destructor
        std::weak_ptr<Conn> ref;
    };
    std::list<ConnEntry> conns;
    std::size_t evicting = 0;          // closing to make room, not counted against the bound
    std::int64_t lastBoundReport = 0;  // steady ticks of the last "at the bound" entry

    std::atomic<bool> shuttingDown{false};

    // One loop per I/O thread, each connection on one loop for its life, its handlers on
    // fibers of that loop: nothing moves between threads. Each loop sweeps its own
    // connections' time limits.
    struct IOLoop {
        fiber::Loop loop;
        std::optional<asio::steady_timer> sweep;
        bool stopping = false;  // on the loop's thread: the sweep is not armed again
        std::thread thread;
    };
    std::atomic<std::size_t> nextLoop{0};

    // Declared last so that they go first: pending handlers own connections, whose
    // destructors use the members above.
    std::vector<std::unique_ptr<IOLoop>> loops;
    std::optional<tcp::acceptor> acceptor;

    asio::io_context& io(std::size_t i) { return fiber::IoContext(loops[i]->loop); }
    std::size_t pickLoop() { return nextLoop++ % loops.size(); }
    void startThreads();
    // Lets every loop end once its fibers have, and joins their threads.
    void stopLoops();
    void armSweep(std::size_t loop);
    void sweep(std::size_t loop);
    void doAccept();
    // False when the new connection must be closed at once (at the bound, nothing to evict).
    bool admit();
    void startConn(tcp::socket sock, std::size_t loop);
    void acceptBacklog();
    void closeAcceptor();
    // Whether the calling thread is one of this server's I/O threads.
    bool onOwnThread() const {
        fiber::Loop* current = fiber::CurrentLoop();
        for (auto& l : loops)
            if (&l->loop == current) return true;
        return false;
    }
    // Writes one line to the error log; never throws.
    void report(std::string_view line) noexcept {
        try {
            if (opt.errorLog) {
                opt.errorLog(line);
                return;
            }
        } catch (...) {
        }
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
    void forEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn);
    void addConn(const std::shared_ptr<Conn>& c);
    void removeConn(Conn* c);
};

namespace {

class ConnWriter : public ResponseWriter {
  public:
    Header& Headers() override { return header_; }
    void WriteHeader(int status) override {
        if (wrote_) return;
        if (status < 100 || status > 999) status = 500;
        status_ = status;
        wrote_ = true;
    }
    errors::Status Write(std::string_view data) override {
        if (!wrote_) WriteHeader(200);
        if (done_) return errors::Fail(errors::New("http: write after the handler returned"));
        if (!static_.empty()) {
            body_.assign(static_);
            static_ = {};
        }
        body_.append(data);
        return {};
    }
    errors::Status WriteStatic(std::string_view data) override {
        if (body_.empty() && static_.empty() && !done_) {
            if (!wrote_) WriteHeader(200);
            static_ = data;
            return {};
        }
        return Write(data);
    }
    // The lines go out as they are, after the header's own fields.
    errors::Status WritePrepared(int status, std::string_view lines, std::string_view body) override {
        if (wrote_ || done_) return ResponseWriter::WritePrepared(status, lines, body);
        WriteHeader(status);
        prepared_ = lines;
        static_ = body;
        return {};
    }
    std::string_view Body() const { return static_.empty() ? std::string_view(body_) : static_; }

    // Ready for the next request; the body keeps its capacity unless it grew large,
    // so that idle keep-alive connections hold little memory.
    void Reset() {
        header_ = Header{};
        if (body_.capacity() > (256 << 10))
            std::string().swap(body_);
        else
            body_.clear();
        static_ = {};
        prepared_ = {};
        status_ = 200;
        wrote_ = false;
        done_ = false;
    }

    Header header_;
    std::string body_;
    std::string_view static_;    // a body given whole by WriteStatic, sent without a copy
    std::string_view prepared_;  // header lines given by WritePrepared
    int status_ = 200;
    bool wrote_ = false;
    bool done_ = false;
};

}  // namespace

struct Conn : std::enable_shared_from_this<Conn> {
    enum class State { Idle, Active, Closed };

    Conn(Server::Impl* s, tcp::socket sock, std::size_t l) : srv(s), stream(std::move(sock)), loop(l) {}

    void setLimit(Clock::duration d) { deadline.store(deadlineAfter(d), std::memory_order_relaxed); }
    void setDeadline(Clock::time_point t) { deadline.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
    ~Conn() { srv->removeConn(this); }

    Server::Impl* srv;
    // Time limits are enforced by the server's sweep (one pass every few milliseconds over
    // all connections) rather than a timer per operation, which cost a system call per request.
    tcp::socket stream;
    std::size_t loop;  // the one it lives on
    std::atomic<std::int64_t> deadline{0};
    beast::flat_buffer buf;
    detail::RequestReader reader{srv->limits};
    ConnWriter writer;
    std::string head;      // status line and fields of the response being written
    std::string_view out;  // its body
    // When the body lies in a kept file: sent from there (head first, then the file).
    std::optional<FileSpan> outFile;
    std::size_t headSent = 0;
    std::size_t fileSent = 0;
    Request request;  // taken from the reader, until its handler starts
    bool requestKeepAlive = true;
    bool requestIsHead = false;
    unsigned requestVersion = 11;
    std::atomic<State> state{State::Idle};
    std::string remote;
    context::Context ctx = context::Background();
    context::CancelFunc cancelCtx;
    context::CancelFunc cancelRequest;  // while a handler runs
    std::uint64_t requests = 0;         // counts handlers started, to tell a stale watch
    bool first = true;
    bool keepAlive = true;
    bool readingBody = false;      // the header is in, the body is still arriving
    bool continuePending = false;  // "100 Continue" is being written
    bool abandoned = false;        // the request timed out: the read in flight is void
    Clock::time_point requestStart;
    // Set by the server under its lock: place in its list, and whether it is being
    // closed to make room for a new connection.
    std::list<Server::Impl::ConnEntry>::iterator pos;
    bool listed = false;
    bool evicted = false;
    // The connection waits on its client: new, or a read of request bytes is outstanding.
    std::atomic<bool> waiting{true};
    // A watch on the client is in flight for the running handler (see handle).
    bool watching = false;

    // Runs one step of the connection: whatever it throws is reported and ends this
    // connection only, never the I/O thread or the process. A fiber's forced unwind goes on.
    template <class F>
    void guarded(F&& step) {
        try {
            step();
            return;
        } catch (const std::exception& e) {
            failed(e.what());
        } catch (...) {
            fiber::RethrowIfUnwinding();
            failed("unknown exception");
        }
    }
    void failed(const char* what) noexcept {
        try {
            srv->report(fmt::format("http: error serving {}: {}", remote, what));
        } catch (...) {
            srv->report("http: error serving a connection");
        }
        close();
    }

    void Start() {
        beast::error_code ec;
        stream.set_option(tcp::no_delay(true), ec);
        stream.native_non_blocking(true, ec);  // sendfile must not wait for room either
        auto ep = stream.remote_endpoint(ec);
        if (!ec) remote = formatEndpoint(ep);
        // Requests derive their contexts from the connection's, so cancelling stays local
        // to the connection instead of contending on the server-wide one.
        std::tie(ctx, cancelCtx) = context::WithCancel(srv->baseCtx);
        awaitRequest();
    }

    // Waits for the first byte of the next request; the connection counts as idle meanwhile.
    void awaitRequest() {
        if (state == State::Closed) return;
        state = State::Idle;
        // Stopping ends keep-alive waits; a new connection still gets its first request
        // read and answered (its client may have sent it already), bounded by the
        // read-header limit.
        if (srv->shuttingDown && !first) return close();
        requestStart = Clock::now();
        if (first) {
            setLimit(srv->opt.readHeaderTimeout);
        } else {
            auto idle = srv->opt.idleTimeout > Clock::duration::zero() ? srv->opt.idleTimeout : srv->opt.readTimeout;
            setLimit(idle);
        }
        if (buf.size() > 0) return startRequest();
        waiting = true;
        stream.async_read_some(buf.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->waiting = false;
            self->guarded([&] {
                if (ec) return self->close();
                self->buf.commit(n);
                self->startRequest();
            });
        });
    }

    void startRequest() {
        if (state == State::Closed) return;
        state = State::Active;
        if (!first) {
            requestStart = Clock::now();
            setLimit(srv->opt.readHeaderTimeout);
        }
        first = false;
        readingBody = false;
        abandoned = false;
        reader.Start();
        parse();
    }

    // Feeds buffered bytes to the reader, reading more only when it needs them (the
    // composed Beast read operations cost an extra trip through the event loop).
    void parse() {
        switch (reader.Feed(buf)) {
            case detail::RequestReader::Step::Refused:
                if (int status = reader.Status())
                    return reject(status, fmt::format("{} {}", status, StatusText(status)));
                return close();
            case detail::RequestReader::Step::Done:
                return startHandler();
            case detail::RequestReader::Step::HeaderReady:
                return bodyComing();
            case detail::RequestReader::Step::NeedMore:
                break;
        }
        std::size_t want = reader.HeaderDone() ? 16384 : 4096;
        waiting = true;
        stream.async_read_some(buf.prepare(want), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->waiting = false;
            self->guarded([&] {
                if (self->abandoned) return;  // answered 408 meanwhile
                if (ec) return self->close();
                self->buf.commit(n);
                self->parse();
            });
        });
    }

    // The header passed its checks; the body is read under its own limit and the
    // whole-request one, where set, after "100 Continue" when the client waits for it.
    void bodyComing() {
        auto end = Clock::time_point::max();
        if (srv->opt.readTimeout > Clock::duration::zero()) end = requestStart + srv->opt.readTimeout;
        if (srv->opt.readBodyTimeout > Clock::duration::zero())
            end = std::min(end, Clock::now() + srv->opt.readBodyTimeout);
        if (end == Clock::time_point::max())
            deadline = 0;
        else
            setDeadline(end);
        readingBody = true;
        if (!reader.WantsContinue()) return parse();
        static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        continuePending = true;
        asio::async_write(stream, asio::buffer(cont), [self = shared_from_this()](beast::error_code e, std::size_t) {
            self->continuePending = false;
            self->guarded([&] {
                if (e) return self->close();
                self->parse();
            });
        });
    }

    // Answers a request we will not serve and closes the connection.
    void reject(int status, std::string_view text) {
        keepAlive = false;
        readingBody = false;
        head.clear();
        head += fmt::format(
            "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: {}\r\n",
            status, StatusText(status), text.size());
        for (const auto& [name, value] : srv->opt.engineHeaders.Fields()) {
            if (!detail::ValidFieldName(name)) continue;
            head += name;
            head += ": ";
            head += detail::CleanFieldValue(value);
            head += "\r\n";
        }
        head += "\r\n";
        head += text;
        out = {};
        writeResponse();
    }

    // The handler runs on a fiber of its own loop, which waits without holding the thread;
    // one that never waits runs at once.
    void startHandler() {
        request = reader.Take(requestKeepAlive, requestIsHead, requestVersion);
        if (srv->opt.neverWaits && srv->opt.neverWaits(request.url.path)) return handle(false);
        srv->loops[loop]->loop.Spawn([self = shared_from_this()] { self->guarded([&] { self->handle(true); }); });
    }
    void handle(bool onFiber);

    // While the handler runs nothing reads the socket: a wait tells when the client goes away
    // (read side closed, or an error), which cancels the request. Bytes of a next request
    // stay where they are; the wait only looks.
    void watchClient(std::uint64_t request) {
        stream.async_wait(tcp::socket::wait_read, [self = shared_from_this(), request](beast::error_code ec) {
            if (ec || self->requests != request || !self->cancelRequest) return;
            pollfd p{self->stream.native_handle(), POLLRDHUP, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                self->cancelRequest();
                return;
            }
            self->watchClient(request);  // a next request arrived: look again on the next change
        });
    }

    // Writes `head` and `out` (the Beast serializer costs more than it gives for a buffered body).
    void writeResponse() {
        setLimit(srv->opt.writeTimeout);
        if (outFile) {
            headSent = fileSent = 0;
            return pushFromFile();
        }
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(out.data(), out.size())};
        asio::async_write(stream, bufs, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->guarded([&] {
                if (ec) return self->close();
                self->responseSent();
            });
        });
    }

    // The head with send, then the body straight from its file; whenever the socket is full,
    // again once it can take more. The head is not held back for the body (MSG_MORE): a head
    // left corked when the socket filled waited for the kernel's 200 ms flush.
    void pushFromFile() {
        int fd = stream.native_handle();
        while (headSent < head.size()) {
            ssize_t n = ::send(fd, head.data() + headSent, head.size() - headSent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitWritable();
            if (n <= 0) return close();
            headSent += static_cast<std::size_t>(n);
        }
        while (fileSent < out.size()) {
            off_t at = static_cast<off_t>(outFile->offset + static_cast<std::int64_t>(fileSent));
            ssize_t n = ::sendfile(fd, outFile->fd, &at, out.size() - fileSent);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitWritable();
            if (n <= 0) return close();
            fileSent += static_cast<std::size_t>(n);
        }
        // Through the loop, as a write's completion is: the next pipelined request must not
        // start inside this one's call chain.
        asio::post(stream.get_executor(),
                   [self = shared_from_this()] { self->guarded([&] { self->responseSent(); }); });
    }

    void waitWritable() {
        stream.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
            self->guarded([&] {
                if (ec) return self->close();
                self->pushFromFile();
            });
        });
    }

    void responseSent() {
        if (!keepAlive) return lingerClose();
        out = {};
        outFile.reset();
        writer.Reset();
        if (buf.capacity() > (64 << 10) && buf.size() == 0) buf.shrink_to_fit();
        awaitRequest();
    }

    // Closing with unread request bytes makes the kernel reset the connection, which can
    // destroy the answer before the client reads it; so stop sending, drain what the
    // client still sends for a short while, then close.
    void lingerClose() {
        if (state == State::Closed) return;
        state = State::Active;
        beast::error_code ec;
        stream.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close();
        setLimit(std::chrono::milliseconds(500));
        drain(0);
    }

    void drain(std::size_t drained) {
        buf.clear();
        stream.async_read_some(buf.prepare(16384),
                               [self = shared_from_this(), drained](beast::error_code ec, std::size_t n) {
                                   self->guarded([&] {
                                       if (ec || drained + n > (1 << 20)) return self->close();
                                       self->drain(drained + n);
                                   });
                               });
    }

    // The connection's time limit passed.
    void onDeadline() {
        if (state == State::Active && readingBody && !continuePending && !abandoned) {
            // A stalled body: the client is still there to read why it is cut.
            abandoned = true;
            beast::error_code ec;
            stream.cancel(ec);
            return reject(408, "408 Request Timeout");
        }
        close();
    }

    void close() {
        if (state.exchange(State::Closed) == State::Closed) return;
        if (cancelCtx) cancelCtx();
        beast::error_code ec;
        deadline = 0;
        stream.shutdown(tcp::socket::shutdown_send, ec);
        stream.close(ec);
    }
};

void Conn::handle(bool onFiber) {
    deadline = 0;  // the handler's own time is not limited here
    readingBody = false;
    bool wantKeepAlive = requestKeepAlive, isHead = requestIsHead;
    unsigned version = requestVersion;
    Request r = std::move(request);
    r.remoteAddr = remote;
    ++requests;
    if (onFiber) {
        // A handler that waits learns of a client gone meanwhile through its context. Only
        // one that does wait needs the watch, so it starts when the handler first parks (the
        // connection outlives this call, which the fiber's own reference keeps).
        auto [reqCtx, cancel] = context::WithCancel(ctx);
        r.ctx = reqCtx;
        cancelRequest = cancel;
        fiber::BeforePark([this, request = requests]() noexcept {
            if (requests != request || !cancelRequest || state == State::Closed) return;
            try {
                watchClient(request);
                watching = true;
            } catch (...) {
                // Out of memory: the request goes on, unwatched.
            }
        });
    } else {
        r.ctx = ctx;
    }
    // However the handler ends (an unwind included), its context ends and the watch stops.
    struct EndRequest {
        Conn& c;
        void Now() {
            if (!c.cancelRequest) return;
            fiber::BeforePark(nullptr);
            c.cancelRequest();
            c.cancelRequest = nullptr;
            if (!c.watching) return;
            c.watching = false;
            beast::error_code ignored;
            c.stream.cancel(ignored);  // the watch is the only operation in flight
        }
        ~EndRequest() { Now(); }
    } endRequest{*this};

    ConnWriter& w = writer;
    w.Reset();
    bool threw = false;
    try {
        if (srv->opt.handler)
            srv->opt.handler(w, r);
        else
            NotFound(w, r);
    } catch (const std::exception& e) {
        srv->report(fmt::format("http: panic serving {}: {}", remote, e.what()));
        threw = true;
    } catch (...) {
        fiber::RethrowIfUnwinding();
        srv->report(fmt::format("http: panic serving {}", remote));
        threw = true;
    }
    endRequest.Now();
    w.done_ = true;
    if (threw) {
        if (w.wrote_) return close();
        w.Reset();
        Error(w, "Internal Server Error", 500);
        wantKeepAlive = false;
    }
    if (state == State::Closed) return;

    const int status = w.status_;
    head.clear();
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    fmt::format_to(std::back_inserter(head), "{} ", status);
    std::string_view reason = StatusText(status);
    if (reason.empty())
        fmt::format_to(std::back_inserter(head), "status code {}", status);
    else
        head += reason;
    head += "\r\n";
    bool hasDate = false, hasType = false, hasLength = false, handlerClose = false;
    std::string_view declaredLength;
    for (const auto& [name, value] : w.header_.Fields()) {
        if (!detail::ValidFieldName(name)) continue;
        if (EqualFold(name, "Transfer-Encoding")) continue;
        if (EqualFold(name, "Content-Length")) {
            if (!hasLength) declaredLength = value;
            hasLength = true;
            continue;
        }
        if (EqualFold(name, "Connection")) {
            if (EqualFold(TrimSpace(value), "close")) handlerClose = true;
            continue;
        }
        if (!hasDate && EqualFold(name, "Date")) hasDate = true;
        if (!hasType && EqualFold(name, "Content-Type")) hasType = true;
        head += name;
        head += ": ";
        if (needsCleaning(value))
            head += detail::CleanFieldValue(value);
        else
            head += value;
        head += "\r\n";
    }
    if (!w.prepared_.empty()) {
        head += w.prepared_;
        hasType = true;  // they name the body's type
    }
    if (!hasDate) {
        head += "Date: ";
        head += dateNow();
        head += "\r\n";
    }
    keepAlive = wantKeepAlive && !handlerClose && !srv->shuttingDown;
    out = {};
    outFile.reset();
    if (bodyAllowed(status)) {
        std::string_view body = w.Body();
        if (!hasType && !body.empty()) {
            head += "Content-Type: ";
            head += DetectContentType(body);
            head += "\r\n";
        }
        head += "Content-Length: ";
        if (isHead && hasLength && body.empty() && !TrimSpace(declaredLength).empty()) {
            // A HEAD answer tells the length the GET would have, which a handler may have set itself.
            head += TrimSpace(declaredLength);
        } else {
            fmt::format_to(std::back_inserter(head), "{}", body.size());
        }
        head += "\r\n";
        if (!isHead) {
            out = body;
            if (!w.static_.empty() && out.size() >= kSendfileFrom) outFile = FindInFile(out);
        }
    }
    if (!keepAlive)
        head += "Connection: close\r\n";
    else if (version == 10)
        head += "Connection: keep-alive\r\n";
    head += "\r\n";
    writeResponse();
}

void Server::Impl::addConn(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    c->pos = conns.insert(conns.end(), ConnEntry{c.get(), c});
    c->listed = true;
}

void Server::Impl::removeConn(Conn* c) {
    std::lock_guard lock(mu);
    if (!c->listed) return;
    if (c->evicted) --evicting;
    conns.erase(c->pos);
    if (conns.empty()) cv.notify_all();
}

void Server::Impl::forEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn) {
    std::vector<std::shared_ptr<Conn>> list;
    {
        std::lock_guard lock(mu);
        for (auto& e : conns)
            if (auto c = e.ref.lock()) list.push_back(std::move(c));
    }
    for (auto& c : list) fn(c);
}

bool Server::Impl::admit() {
    if (opt.maxConnections == 0) return true;
    std::shared_ptr<Conn> victim;
    std::size_t open = 0;
    bool say = false;
    {
        std::lock_guard lock(mu);
        open = conns.size() - evicting;
        if (open < opt.maxConnections) return true;
        // The oldest connections come first; one that waits on its client makes room.
        // The look is bounded so that a flood costs little per connection.
        int looked = 0;
        for (auto& e : conns) {
            if (e.conn->evicted) continue;  // leaving already
            if (++looked > 64) break;
            if (!e.conn->waiting.load(std::memory_order_relaxed)) continue;
            if (auto c = e.ref.lock()) {
                c->evicted = true;
                ++evicting;
                victim = std::move(c);
                break;
            }
        }
        auto now = Clock::now().time_since_epoch().count();
        if (now - lastBoundReport >= std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count()) {
            lastBoundReport = now;
            say = true;
        }
    }
    if (say) {
        report(fmt::format(
            "http: {} connections open, the bound: {}", open,
            victim ? "closing the oldest waiting ones to admit new ones" : "closing new connections at once"));
    }
    if (!victim) return false;
    asio::post(victim->stream.get_executor(), [victim] {
        // It may have received its request meanwhile; that one is left to finish.
        if (victim->waiting) victim->close();
    });
    return true;
}

// Handlers given to the loops refer to the server by plain pointer: the loops end and their
// threads are joined before the server's state goes. The acceptor lives on loop 0.
void Server::Impl::doAccept() {
    if (shuttingDown) return;
    std::size_t target = pickLoop();
    acceptor->async_accept(io(target), [this, target](beast::error_code ec, tcp::socket sock) {
        if (ec) {
            if (shuttingDown || ec == asio::error::operation_aborted) return;
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
                // Out of descriptors or memory for now: try again shortly.
                auto timer = std::make_shared<asio::steady_timer>(io(0), std::chrono::milliseconds(10));
                timer->async_wait([this, timer](beast::error_code) { doAccept(); });
                return;
            }
            std::lock_guard lock(mu);
            acceptFailure = errors::New(fmt::format("accept: {}", ec.message()));
            cv.notify_all();
            return;
        }
        startConn(std::move(sock), target);
        doAccept();
    });
}

// On loop 0. A socket the kernel has accepted is served even once the server is stopping:
// its client may have sent its request already.
void Server::Impl::startConn(tcp::socket sock, std::size_t loop) {
    try {
        if (!admit()) {
            beast::error_code ignored;
            sock.close(ignored);
        } else {
            auto c = std::make_shared<Conn>(this, std::move(sock), loop);
            addConn(c);
            asio::dispatch(io(loop), [c] { c->guarded([&] { c->Start(); }); });
        }
    } catch (const std::exception& e) {
        // The new connection is dropped (its socket closes with it); accepting goes on.
        report(fmt::format("http: accept: {}", e.what()));
    }
}

// On loop 0, before the acceptor closes: connections the kernel completed but nobody
// accepted yet would be reset by the close after their clients sent their requests, so
// they are taken in and served like any other.
void Server::Impl::acceptBacklog() {
    beast::error_code ec;
    acceptor->non_blocking(true, ec);
    if (ec) return;
    while (true) {
        std::size_t target = pickLoop();
        tcp::socket sock = acceptor->accept(io(target), ec);
        if (ec) return;
        startConn(std::move(sock), target);
    }
}

// Called once closed is set. Before serving nothing else uses the acceptor, and Serve
// will not start now; once serving, it belongs to loop 0.
void Server::Impl::closeAcceptor() {
    {
        std::lock_guard lock(mu);
        if (!acceptor || acceptorClosed) return;
        if (!serving) {
            beast::error_code ec;
            acceptor->close(ec);
            acceptorClosed = true;
            return;
        }
    }
    auto close = [this] {
        acceptBacklog();
        beast::error_code ec;
        acceptor->close(ec);
        std::lock_guard lock(mu);
        acceptorClosed = true;
        cv.notify_all();
    };
    if (loops[0]->loop.OnThread()) return close();
    asio::post(io(0), close);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return acceptorClosed; });
}

void Server::Impl::startThreads() {
    for (std::size_t i = 0; i < loops.size(); ++i) {
        auto& l = *loops[i];
        l.sweep.emplace(io(i));
        armSweep(i);
        l.thread = std::thread([this, &l] {
            // Connections catch their own failures; the loop goes on if anything else throws.
            l.loop.Run([this](std::string_view what) { report(fmt::format("http: I/O thread: {}", what)); });
        });
    }
}

void Server::Impl::stopLoops() {
    {
        std::lock_guard lock(mu);
        if (loopsStopped) return;
        loopsStopped = true;
    }
    for (auto& l : loops) {
        if (!l->thread.joinable()) continue;
        asio::post(fiber::IoContext(l->loop), [&l] {
            l->stopping = true;
            l->sweep->cancel();
        });
        l->loop.Stop();
    }
    for (auto& l : loops)
        if (l->thread.joinable()) l->thread.join();
}

// Time limits are enforced by a look over the loop's connections every few milliseconds
// rather than a timer per operation, which cost a system call per request.
constexpr auto kSweepEvery = std::chrono::milliseconds(50);

void Server::Impl::armSweep(std::size_t loop) {
    auto& timer = *loops[loop]->sweep;
    timer.expires_after(kSweepEvery);
    timer.async_wait([this, loop](beast::error_code ec) {
        if (ec || loops[loop]->stopping) return;
        sweep(loop);
        armSweep(loop);
    });
}

// On the loop's thread: closes its connections whose time limit has passed.
void Server::Impl::sweep(std::size_t loop) {
    auto now = Clock::now().time_since_epoch().count();
    std::vector<std::shared_ptr<Conn>> expired;
    {
        std::lock_guard lock(mu);
        for (auto& e : conns) {
            if (e.conn->loop != loop) continue;
            auto d = e.conn->deadline.load(std::memory_order_relaxed);
            if (d != 0 && d <= now)
                if (auto c = e.ref.lock()) expired.push_back(std::move(c));
        }
    }
    for (auto& c : expired) c->guarded([&] { c->onDeadline(); });
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Closes every connection, cancels what runs, lets every fiber end on its own loop and joins
// the loops' threads. From one of its own threads (the last owner let go inside a handler)
// that thread cannot be joined there: the background pool joins them all instead.
Server::~Server() {
    Close();
    if (impl_->onOwnThread()) {
        (void)fiber::RunBlocking(context::Background(), fiber::Clock::now(), [impl = impl_] { impl->stopLoops(); });
        return;
    }
    impl_->stopLoops();
}

namespace {

// A duplicate of `fd`, which must be a TCP socket that listens already.
errors::Result<tcp::acceptor> adoptListener(asio::io_context& io, int fd) {
    auto fail = [fd](std::string_view why) {
        return errors::Fail(errors::New(fmt::format("listen on descriptor {}: {}", fd, why)));
    };
    int type = 0, accepting = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return fail(std::strerror(errno));
    len = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) return fail(std::strerror(errno));
    sockaddr_storage addr{};
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(std::strerror(errno));
    if (type != SOCK_STREAM || (addr.ss_family != AF_INET && addr.ss_family != AF_INET6))
        return fail("not a TCP socket");
    if (!accepting) return fail("the socket does not listen");
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return fail(std::strerror(errno));
    beast::error_code ec;
    tcp::acceptor acc(io);
    acc.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), own, ec);
    if (ec) {
        ::close(own);
        return fail(ec.message());
    }
    return acc;
}

}  // namespace

errors::Status Server::Listen() {
    auto& s = *impl_;
    std::lock_guard lock(s.mu);
    if (s.closed) return errors::Fail(serverClosedError());
    if (s.listening) return {};
    if (s.opt.listenFD >= 0) {
        auto acc = adoptListener(s.io(0), s.opt.listenFD);
        if (!acc) return errors::Fail(acc.error());
        s.boundAddr = formatEndpoint(acc->local_endpoint());
        s.acceptor.emplace(std::move(*acc));
        s.listening = true;
        return {};
    }
    auto hp = splitHostPort(s.opt.addr);
    if (!hp) return errors::Fail(errors::Wrap(hp.error(), "listen tcp"));
    auto [host, port] = *hp;
    beast::error_code ec;
    tcp::endpoint ep;
    unsigned long portNum = 0;
    {
        std::size_t used = 0;
        try {
            portNum = std::stoul(port, &used);
        } catch (...) {
            used = 0;
        }
        if (port.empty() || used != port.size() || portNum > 65535)
            return errors::Fail(errors::New(fmt::format("listen tcp {}: invalid port", s.opt.addr)));
    }
    if (host.empty()) {
        ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNum));
    } else {
        tcp::resolver resolver(s.io(0));
        auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || results.empty())
            return errors::Fail(
                errors::New(fmt::format("listen tcp {}: {}", s.opt.addr, ec ? ec.message() : "no address")));
        ep = results.begin()->endpoint();
    }
    tcp::acceptor acc(s.io(0));
    acc.open(ep.protocol(), ec);
    if (!ec && ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return errors::Fail(errors::New(fmt::format("listen tcp {}: {}", s.opt.addr, ec.message())));
    s.boundAddr = formatEndpoint(acc.local_endpoint());
    s.acceptor.emplace(std::move(acc));
    s.listening = true;
    return {};
}

errors::Status Server::Serve() {
    auto& s = *impl_;
    {
        std::lock_guard lock(s.mu);
        if (s.closed) return errors::Fail(serverClosedError());
        if (s.serving) return errors::Fail(errors::New("http: Serve called twice"));
    }
    if (auto st = Listen(); !st) return st;
    {
        std::lock_guard lock(s.mu);
        if (s.closed) return errors::Fail(serverClosedError());
        s.serving = true;
    }
    asio::post(s.io(0), [impl = impl_.get()] { impl->doAccept(); });
    s.startThreads();
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.closed || s.acceptFailure.has_value(); });
    if (s.closed) return errors::Fail(serverClosedError());
    return errors::Fail(*s.acceptFailure);
}

errors::Status Server::ListenAndServe() { return Serve(); }

errors::Status Server::Shutdown(const context::Context& ctx) {
    auto& s = *impl_;
    s.shuttingDown = true;
    {
        std::lock_guard lock(s.mu);
        s.closed = true;
        s.cv.notify_all();
    }
    s.closeAcceptor();
    auto closeIdle = [](const std::shared_ptr<Conn>& c) {
        asio::post(c->stream.get_executor(), [c] {
            if (c->state == Conn::State::Idle && !c->first) c->close();
        });
    };
    // Connections that finish a response from now on close themselves, and idle ones do not
    // wait for another request; the last to go wakes this wait, as does the context's end.
    s.forEachConn(closeIdle);
    std::shared_ptr<void> wake;
    if (ctx.Cancelable())
        wake = ctx.OnCancel([&s] {
            std::lock_guard lock(s.mu);
            s.cv.notify_all();
        });
    std::unique_lock lock(s.mu);
    auto stop = [&] { return s.conns.empty() || ctx.Done(); };
    if (auto d = ctx.Deadline())
        s.cv.wait_until(lock, *d, stop);
    else
        s.cv.wait(lock, stop);
    if (!s.conns.empty()) return errors::Fail(ctx.Err().value_or(errors::New("http: shutdown interrupted")));
    return {};
}

void Server::Close() {
    auto& s = *impl_;
    s.shuttingDown = true;
    {
        std::lock_guard lock(s.mu);
        s.closed = true;
        s.cv.notify_all();
    }
    s.closeAcceptor();
    s.cancelAll();
    s.forEachConn([](const std::shared_ptr<Conn>& c) { asio::post(c->stream.get_executor(), [c] { c->close(); }); });
}

std::size_t Server::OpenConnections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->conns.size();
}

void Server::SetEngineHeaders(Header headers) { impl_->opt.engineHeaders = std::move(headers); }

void Server::SetListenFD(int fd) {
    std::lock_guard lock(impl_->mu);
    impl_->opt.listenFD = fd;
}

std::string Server::Addr() const {
    std::lock_guard lock(impl_->mu);
    return impl_->listening ? impl_->boundAddr : impl_->opt.addr;
}

}  // namespace http
