/*
 * Performs HTTP requests with libcurl and turns each outcome into a response or an error that
 * tells time-outs and cancels from other transport failures. Do configures an easy handle and then
 * picks a driver. On a fiber it is the thread's shared LoopMulti, which ties libcurl's sockets and
 * timer to the Asio loop and suspends the fiber; elsewhere it is a private multi handle polled on
 * the calling thread. Either way onHeader and onBody fill a Transfer on Do's stack, and both paths
 * meet in one classification of the result.
 */
#include "platform/http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/encoding/encoding.hpp"
#include "platform/fiber/asio.hpp"
#include "platform/fiber/fiber.hpp"
#include "platform/http/detail/util.hpp"
#include "platform/http/form.hpp"

namespace http {

namespace asio = boost::asio;

// Looks for the payload that Do attaches, so callers need not parse error texts.
bool IsTimeout(const errors::Error& err) { return err.Has<TimeoutError>(); }

namespace {

// libcurl wants its global set-up done before other use. Threads that arrive during the first call
// wait for it to end.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", as the error texts name the operation.
std::string opName(std::string_view method) {
    // The casts to unsigned char are needed because toupper and tolower are undefined for negative
    // values, which a plain char may hold.
    std::string out;
    for (std::size_t i = 0; i < method.size(); ++i)
        out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                        : std::tolower(static_cast<unsigned char>(method[i])));
    return out;
}

struct Transfer {
    ClientResponse response;
};

// libcurl delivers the body in pieces. Returning a number other than the size received would make
// it abort the transfer with a write error.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<Transfer*>(user)->response.body.append(data, size * n);
    return size * n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or an interim 1xx): forget the previous fields.
        t->response.header = Header{};
        t->response.body.clear();
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->response.header.Add(std::string(detail::TrimSpace(line.substr(0, colon))),
                               std::string(detail::TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
}

// These deleters let unique_ptr own libcurl's objects, so the early returns in Do release them
// too.
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One multi handle per loop, its sockets and its timer on the loop: a transfer costs no
// thread, and the fiber that started it is suspended until it ends. Everything here runs on
// the loop's thread (libcurl's callbacks come from socket_action, called from the loop).
class LoopMulti {
  public:
    // Must be called on a loop's thread, because the current loop is dereferenced; Do tests
    // OnFiber before it gets here.
    LoopMulti() : io_(fiber::IoContext(*fiber::CurrentLoop())), timer_(io_), multi_(curl_multi_init()) {
        if (!multi_) throw std::bad_alloc();
        // libcurl says through the first callback which sockets to watch and through the second
        // when it next wants to be called. Both receive this pointer, so the object must keep its
        // address.
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &LoopMulti::onSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &LoopMulti::onTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }
    // Destroying a descriptor that still owns its socket would close it, so ownership is given up
    // first. With the map empty, a CURL_POLL_REMOVE arriving during the cleanup finds nothing to
    // do.
    ~LoopMulti() {
        for (auto& [fd, sock] : sockets_) sock->sd.release();  // libcurl closes its own sockets
        sockets_.clear();
        curl_multi_cleanup(multi_);
    }

    // Runs the transfer to its end (its result) or until ctx ends (nothing).
    std::optional<CURLcode> Run(CURL* easy, const context::Context& ctx) {
        // The map points into this stack frame. The entry is made before the handle is added, so a
        // completion can find it, and is erased before the frame ends.
        Pending p;
        transfers_[easy] = &p;
        // This does not run the transfer yet: libcurl asks for a prompt time-out through onTimer,
        // and the work begins when that timer fires.
        curl_multi_add_handle(multi_, easy);
        // No limit of its own is needed here, as Do has set the attempt's limit on the easy handle
        // and ctx can end the wait.
        auto r = p.done.Wait(ctx, fiber::kNoLimit);
        transfers_.erase(easy);
        // Also when it finished: libcurl keeps the connection for the next transfer.
        curl_multi_remove_handle(multi_, easy);
        // Do takes an empty result to mean that the context ended, and reads the reason from it.
        if (!r.Ready() || !p.result) return std::nullopt;
        return p.result;
    }

  private:
    struct Pending {
        fiber::Event done;
        std::optional<CURLcode> result;
    };
    // The flags record a wait already outstanding in that direction, so that arm does not start a
    // second one. The map owns the Sock, while the handlers hold weak pointers.
    struct Sock {
        explicit Sock(asio::io_context& io) : sd(io) {}
        asio::posix::stream_descriptor sd;
        int what = 0;  // CURL_POLL_IN / OUT / INOUT
        bool reading = false, writing = false;
    };

    // Zero tells libcurl that the callback succeeded. The last argument is the per-socket pointer,
    // which is not used because sockets are looked up by descriptor.
    static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        static_cast<LoopMulti*>(self)->socket(fd, what);
        return 0;
    }
    static int onTimer(CURLM*, long ms, void* self) {
        static_cast<LoopMulti*>(self)->timer(ms);
        return 0;
    }

    // The first report of a descriptor creates its Sock and hands it to Asio; later ones just
    // change the interest. A removal takes it out of the loop without closing it.
    void socket(curl_socket_t fd, int what) {
        if (what == CURL_POLL_REMOVE) {
            if (auto it = sockets_.find(fd); it != sockets_.end()) {
                boost::system::error_code ignored;
                it->second->sd.cancel(ignored);
                // Without the release, erasing the entry would close a descriptor that belongs to
                // libcurl.
                it->second->sd.release();
                sockets_.erase(it);
            }
            return;
        }
        auto& sock = sockets_[fd];
        if (!sock) {
            sock = std::make_shared<Sock>(io_);
            boost::system::error_code ec;
            sock->sd.assign(fd, ec);
            if (ec) {
                sockets_.erase(fd);
                return;
            }
        }
        sock->what = what;
        arm(fd, sock);
    }

    // CURL_POLL_INOUT has both bits set, so it starts a read wait and a write wait. The flag goes
    // up before the wait is started and comes down in the handler.
    void arm(curl_socket_t fd, const std::shared_ptr<Sock>& sock) {
        if ((sock->what & CURL_POLL_IN) && !sock->reading) {
            sock->reading = true;
            wait(fd, sock, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN);
        }
        if ((sock->what & CURL_POLL_OUT) && !sock->writing) {
            sock->writing = true;
            wait(fd, sock, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT);
        }
    }

    // The registration is edge-triggered and libcurl need not read to the end: a socket that
    // is ready already is acted on at once rather than waited for.
    void wait(curl_socket_t fd, const std::shared_ptr<Sock>& sock, asio::posix::stream_descriptor::wait_type type,
              int select) {
        // A handler still queued after its socket was removed finds the weak pointer expired and
        // returns. The descriptor number alone would not do, since a new connection may have been
        // given the same one.
        auto onReady = [this, fd, weak = std::weak_ptr<Sock>(sock), select](const boost::system::error_code& ec) {
            auto s = weak.lock();
            if (!s) return;
            (select == CURL_CSELECT_IN ? s->reading : s->writing) = false;
            // A cancelled wait is no news about the socket, so libcurl is not called for it.
            if (ec == asio::error::operation_aborted) return;
            // Other wait errors are passed on as an error condition, which leaves it to libcurl to
            // find the cause and end the transfer.
            action(fd, ec ? CURL_CSELECT_ERR : select);
            // A wait serves one event, so it is started again as long as the recorded interest
            // asks for it.
            if (auto again = weak.lock()) arm(fd, again);
        };
        pollfd p{fd, static_cast<short>(select == CURL_CSELECT_IN ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, 0) > 0) {
            // Posted and not called directly, because this can run inside libcurl's socket
            // callback, and libcurl refuses to be re-entered from there.
            asio::post(io_, [onReady] { onReady({}); });
        } else {
            sock->sd.async_wait(type, onReady);
        }
    }

    // There is one timer for the whole multi handle, and a new request replaces the old one. A
    // negative value means no timer is wanted. Zero still goes through the loop, as acting here
    // would re-enter libcurl from its own callback.
    void timer(long ms) {
        timer_.cancel();
        if (ms < 0) return;
        timer_.expires_after(std::chrono::milliseconds(ms));
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) action(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    // Passes one event to libcurl and then collects the transfers it finished. One event can
    // finish several, hence the loop. The result is stored before Notify so that Run finds it on
    // waking, and the handle is removed there, not here.
    void action(curl_socket_t fd, int select) {
        int running = 0;
        curl_multi_socket_action(multi_, fd, select, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            if (auto it = transfers_.find(msg->easy_handle); it != transfers_.end()) {
                it->second->result = msg->data.result;
                it->second->done.Notify();
            }
        }
    }

    asio::io_context& io_;
    asio::steady_timer timer_;
    CURLM* multi_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> sockets_;
    std::unordered_map<CURL*, Pending*> transfers_;
};

// The calling loop's multi handle (a loop is one thread).
LoopMulti& loopMulti() {
    // Built at the thread's first transfer, when a current loop exists for the constructor, and
    // kept so that later transfers can reuse its connections.
    thread_local std::unique_ptr<LoopMulti> multi;
    if (!multi) multi = std::make_unique<LoopMulti>();
    return *multi;
}

}  // namespace

// User "a" with password "b:c" encodes "a:b:c". Receivers split at the first colon, so a password
// may contain colons but a user name may not.
void ClientRequest::SetBasicAuth(std::string_view user, std::string_view password) {
    header.Set("Authorization", "Basic " + encoding::Base64Encode(std::string(user) + ":" + std::string(password)));
}

// libcurl keeps pointers to the Transfer, the error buffer, the header list and the request body,
// so these must stay in place until the easy handle has been taken off its multi handle.
errors::Result<ClientResponse> Client::Do(const ClientRequest& req) const {
    globalInit();
    const std::string label = fmt::format("{} \"{}\"", opName(req.method), req.url);
    if (req.ctx.Done()) return errors::Fail(errors::Wrap(*req.ctx.Err(), label));

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return errors::Fail(errors::New(label + ": cannot create a transfer"));
    CURL* e = easy.get();
    Transfer t;
    // Starts empty so that the error texts below can fall back to libcurl's general message when
    // no detail was written.
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from using signals, which would affect the whole multi-threaded process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    // Limits both the first URL and redirect targets to HTTP and HTTPS, so an answer cannot send
    // the client to another scheme such as file.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (options_.followRedirects) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
    }
    // Naming the method alone would leave libcurl waiting for the body that a HEAD answer
    // announces but does not send.
    if (req.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET" && req.body.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        // This replaces just the word in the request line; it is the post fields that make libcurl
        // send a body. A GET with a body comes this way too.
        if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
            // The explicit size lets a body contain zero bytes. The data is not copied, so libcurl
            // reads it from req during the transfer.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
        }
    }

    curl_slist* list = nullptr;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto addHeader = [&](const std::string& line) {
        // On failure the append returns null and leaves the list as it was, so the old head must
        // not be overwritten.
        if (auto* l = curl_slist_append(list, line.c_str())) list = l;
    };
    for (const auto& [name, value] : req.header.Fields()) {
        // A line break would end the header and start another one: "a\r\nB: c" goes out as "a  B:
        // c" on a single line.
        std::string v = value;
        std::replace(v.begin(), v.end(), '\r', ' ');
        std::replace(v.begin(), v.end(), '\n', ' ');
        // libcurl reads "Name:" as a request to leave the header out; "Name;" is its form for
        // sending one with an empty value.
        addHeader(v.empty() ? name + ";" : name + ": " + v);
    }
    if (!req.header.Has("Expect")) addHeader("Expect:");  // no 100-continue round trip
    // Stops libcurl from labelling the body as a URL-encoded form, its default for post fields.
    if (!req.body.empty() && !req.header.Has("Content-Type")) addHeader("Content-Type:");
    headers.reset(list);
    if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    // The attempt's limit is the client's time-out or the context's deadline, whichever comes first.
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> limitAt;
    // libcurl reports one code for either limit, so the source is remembered here. With a time-out
    // of 5 s and a deadline 2 s away the limit is 2000 ms and this becomes true; a tie also goes
    // to the context.
    bool limitIsContext = false;
    if (options_.timeout > std::chrono::steady_clock::duration::zero()) limitAt = now + options_.timeout;
    if (auto dl = req.ctx.Deadline(); dl && (!limitAt || *dl <= *limitAt)) {
        limitAt = *dl;
        limitIsContext = true;
    }
    if (limitAt) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limitAt - now).count();
        // Zero would mean no limit to libcurl, so a deadline that is past or 0.4 ms away becomes 1
        // ms.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
    }

    CURLcode code = CURLE_OK;
    bool finished = false;
    bool aborted = false;
    if (fiber::OnFiber()) {
        // The loop's multi handle drives the transfer; the fiber waits for its end.
        auto done = loopMulti().Run(e, req.ctx);
        aborted = !done;
        if (done) {
            code = *done;
            finished = true;
        }
    } else {
        // Off the loops: a multi handle of its own, polled on this thread; a cancel wakes the poll.
        std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
        if (!multi) return errors::Fail(errors::New(label + ": cannot create a transfer"));
        CURLM* m = multi.get();
        curl_multi_add_handle(m, e);
        auto wake = req.ctx.OnCancel([m] { curl_multi_wakeup(m); });
        int running = 1;
        while (running) {
            if (curl_multi_perform(m, &running) != CURLM_OK) break;
            if (!running) break;
            // Tested after the completion check, so a finished transfer wins over a simultaneous
            // cancel. A cancel between this test and the poll is not lost: the wake-up makes the
            // next poll return at once.
            if (req.ctx.Done()) {
                aborted = true;
                break;
            }
            // libcurl shortens the wait to its own next time-out (the attempt's limit among them).
            curl_multi_poll(m, nullptr, 0, 60000, nullptr);
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
                code = msg->data.result;
                finished = true;
            }
        }
        curl_multi_remove_handle(m, e);
        // The callback uses m, so it is dropped while the multi handle still exists.
        wake.reset();
    }

    if (aborted || (!finished && req.ctx.Done())) {
        auto err = *req.ctx.Err();
        auto wrapped = errors::Wrap(err, label);
        // A passed deadline carries both marks, the context's own error and TimeoutError; a cancel
        // carries just the first.
        if (context::IsDeadlineExceeded(err)) return errors::Fail(errors::WithPayload(wrapped, TimeoutError{}));
        return errors::Fail(wrapped);
    }
    if (!finished) return errors::Fail(errors::New(label + ": transfer did not finish"));
    if (code == CURLE_OPERATION_TIMEDOUT) {
        if (limitIsContext) {
            // libcurl's timer can fire slightly before the context notices its deadline. Err is
            // then still empty, and the deadline error is built here so that callers see the same
            // kind either way.
            auto err = req.ctx.Err().value_or(errors::Plain("context deadline exceeded"));
            if (!context::IsDeadlineExceeded(err))
                err = errors::WithPayload(errors::Plain("context deadline exceeded"), context::DeadlineExceeded{});
            return errors::Fail(errors::WithPayload(errors::Wrap(err, label), TimeoutError{}));
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count();
        return errors::Fail(
            errors::WithPayload(errors::New(fmt::format("{}: Client.Timeout exceeded ({}ms): {}", label, ms,
                                                        errbuf[0] ? errbuf : curl_easy_strerror(code))),
                                TimeoutError{}));
    }
    if (code != CURLE_OK)
        return errors::Fail(errors::New(fmt::format("{}: {}", label, errbuf[0] ? errbuf : curl_easy_strerror(code))));
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    // The move is spelled out because a member of a local variable is not moved from implicitly.
    return std::move(t.response);
}

errors::Result<ClientResponse> Client::Get(const context::Context& ctx, std::string url) const {
    ClientRequest r;
    r.url = std::move(url);
    r.ctx = ctx;
    return Do(r);
}

errors::Result<ClientResponse> Client::PostForm(const context::Context& ctx, std::string url,
                                                const std::multimap<std::string, std::string>& form) const {
    ClientRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.ctx = ctx;
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    // The multimap orders the fields by name, so {b: "2 3", a: "&"} is sent as "a=%26&b=2+3".
    r.body = EncodeQuery(form);
    return Do(r);
}

}  // namespace http
