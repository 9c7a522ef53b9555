// A request's way through the layers that add context values (the timer, the authenticator's
// middleware function, the HTMX-log flag, the security headers' nonce, StripPrefix), once with
// http::Request (header and body shared between the copies) and once with a request that each
// layer copies whole, fields and body, as http::Request was copied before. Alternating rounds;
// prints nanoseconds per request, for the whole way (building the request from its fields, then
// the layers) and for the layers alone, and the ratios.
//
//   bench_request [ROUNDS] [REQUESTS-PER-ROUND]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/http/http.hpp"

namespace {

// The request as every layer copied it: its own fields and its own body.
struct CopiedRequest {
    std::string method;
    http::URL url;
    std::string proto;
    std::vector<std::pair<std::string, std::string>> header;
    std::string host;
    std::string remoteAddr;
    std::string body;
    context::Context ctx = context::Background();

    CopiedRequest WithContext(context::Context c) const {
        CopiedRequest copy = *this;
        copy.ctx = std::move(c);
        return copy;
    }
};

void addField(http::Request& r, const std::string& k, const std::string& v) { r.header.Add(k, v); }
void addField(CopiedRequest& r, const std::string& k, const std::string& v) { r.header.emplace_back(k, v); }
std::size_t cookieSize(const http::Request& r) { return r.header.Get("Cookie").size(); }
std::size_t cookieSize(const CopiedRequest& r) {
    for (const auto& [k, v] : r.header)
        if (k == "Cookie") return v.size();
    return 0;
}

struct Shape {
    const char* name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
};

template <class Req>
Req build(const Shape& s) {
    Req r;
    r.method = s.method;
    r.url.path = s.path;
    r.proto = "HTTP/1.1";
    for (const auto& [k, v] : s.fields) addField(r, k, v);
    r.host = "127.0.0.1:8080";
    r.remoteAddr = "127.0.0.1:51234";
    r.body = s.body;
    return r;
}

template <class Req>
using Handler = std::function<void(const Req&)>;

// The layers of the site's chain, outermost first, each adding its value.
template <class Req>
Handler<Req> chain(std::size_t& sink) {
    static const context::Key timer("bench ", "timer"), user("bench ", "user"), htmx("bench ", "htmx"),
        nonce("bench ", "nonce");
    Handler<Req> h = [&sink](const Req& r) { sink += r.body.size() + cookieSize(r) + r.url.path.size(); };
    h = [next = h](const Req& r) {  // StripPrefix
        Req stripped = r;
        stripped.url.path = r.url.path.substr(std::min<std::size_t>(r.url.path.size(), 7));
        next(stripped);
    };
    h = [next = h](const Req& r) { next(r.WithContext(context::WithValue(r.ctx, nonce, std::string(22, 'n')))); };
    h = [next = h](const Req& r) { next(r.WithContext(context::WithValue(r.ctx, htmx, false))); };
    h = [next = h](const Req& r) {  // a middleware function's result, as the authenticator's
        std::optional<Req> out = r.WithContext(context::WithValue(r.ctx, user, std::int64_t{7}));
        next(out ? *out : r);
    };
    h = [next = h](const Req& r) {
        next(r.WithContext(context::WithValue(r.ctx, timer, std::chrono::steady_clock::now())));
    };
    return h;
}

// Nanoseconds per request built and passed through the chain, and per request only built.
template <class Req>
std::pair<double, double> nsPerRequest(const Shape& s, long n, std::size_t& sink) {
    Handler<Req> h = chain<Req>(sink);
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) h(build<Req>(s));
    auto t1 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) sink += build<Req>(s).body.size() + 1;
    auto t2 = std::chrono::steady_clock::now();
    auto ns = [n](auto d) { return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n); };
    return {ns(t1 - t0), ns(t2 - t1)};
}

std::vector<std::pair<std::string, std::string>> browserFields() {
    std::string jwt(300, 'j');
    return {
        {"Connection", "keep-alive"},
        {"sec-ch-ua", "\"Chromium\";v=\"156\", \"Not A(Brand\";v=\"24\""},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", "\"Linux\""},
        {"Upgrade-Insecure-Requests", "1"},
        {"User-Agent",
         "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 Safari/537.36"},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-User", "?1"},
        {"Sec-Fetch-Dest", "document"},
        {"Referer", "http://127.0.0.1:8080/profile"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Accept-Language", "en-GB,en;q=0.9"},
        {"Cookie", "access=" + jwt + "; refresh=" + jwt + "; pagefrom=/profile"},
    };
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    long n = argc > 2 ? std::atol(argv[2]) : 200000;
    auto form = browserFields();
    form.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    const Shape shapes[] = {
        {"browser GET, 15 fields", "GET", "/static/css/output.css", browserFields(), ""},
        {"form POST, 8 KB body", "POST", "/static/account", form, "username=" + std::string(8 * 1024, 'q')},
    };
    std::size_t sink = 0;
    std::printf("ns per request, best of %d rounds of %ld; whole: building the request, then the layers\n", rounds, n);
    std::printf("%-24s | %8s %8s | %8s %8s | %s\n", "request", "copied", "layers", "shared", "layers",
                "copied/shared whole, layers");
    for (const auto& s : shapes) {
        std::pair<double, double> copied{1e18, 1e18}, shared{1e18, 1e18};
        for (int i = 0; i < rounds; ++i) {
            auto c = nsPerRequest<CopiedRequest>(s, n, sink);
            auto h = nsPerRequest<http::Request>(s, n, sink);
            copied = {std::min(copied.first, c.first), std::min(copied.second, c.second)};
            shared = {std::min(shared.first, h.first), std::min(shared.second, h.second)};
        }
        // The layers' own cost: the whole way less building the request.
        double copiedLayers = copied.first - copied.second, sharedLayers = shared.first - shared.second;
        std::printf("%-24s | %8.0f %8.0f | %8.0f %8.0f | %.2f, %.2f\n", s.name, copied.first, copiedLayers,
                    shared.first, sharedLayers, copied.first / shared.first, copiedLayers / sharedLayers);
    }
    return sink == 0 ? 1 : 0;
}
