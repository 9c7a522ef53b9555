// Raw bytes read as a connection reads them, in-process: the parser under the header and body
// limits, the request line, framing, Host and target checks, pipelined requests one after the
// other, then a handler that reads the cookies, the form and the query and serves files
// (validators, ranges). The connection around it is conn_fuzz's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/detail/request.hpp"
#include "platform/http/fs.hpp"
#include "platform/http/recorder.hpp"

namespace {

const http::Handler& handler() {
    static const http::Handler h = [] {
        auto files = std::make_shared<http::MapFS>();
        files->Add("/index.html", {"<p>home</p>", std::chrono::system_clock::from_time_t(1700000000), "", "", ""});
        files->Add("/css/site.css", {std::string(3000, 'a'), std::chrono::system_clock::from_time_t(1600000000),
                                     "0123456789abcdef", "", ""});
        http::Handler serveFiles = http::FileServer(files);
        return [serveFiles](http::ResponseWriter& w, const http::Request& r) {
            (void)r.Cookies();
            (void)r.FormValue("a");
            (void)r.PostFormValue("b");
            (void)r.Query();
            serveFiles(w, r);
        };
    }();
    return h;
}

const http::detail::ReadLimits& limits() {
    static const http::detail::ReadLimits l{2048, 4096, [](std::string_view, std::string_view path) -> std::uint64_t {
                                                return path.starts_with("/small") ? 16 : 0;
                                            }};
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Step = http::detail::RequestReader::Step;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte picks how the bytes arrive: whole, or in pieces of 1 to 255 bytes.
    std::size_t piece = size > 0 && data[0] != 0 ? data[0] : size + 1;
    http::detail::RequestReader reader(limits());
    boost::beast::flat_buffer buf;
    std::size_t given = 0;
    auto giveMore = [&] {
        if (given >= input.size()) return false;
        std::size_t n = std::min(piece, input.size() - given);
        auto room = buf.prepare(n);
        std::memcpy(room.data(), input.data() + given, n);
        buf.commit(n);
        given += n;
        return true;
    };
    giveMore();
    for (int requests = 0; requests < 64; ++requests) {
        reader.Start();
        Step step;
        while ((step = reader.Feed(buf)) == Step::HeaderReady || (step == Step::NeedMore && giveMore())) {
        }
        if (step == Step::NeedMore) return 0;  // the input ends inside a request
        if (step == Step::Refused) {
            int status = reader.Status();
            if (status != 0 && status != 400 && status != 413 && status != 417 && status != 431) {
                std::fprintf(stderr, "request_fuzz: refused with %d\n", status);
                std::abort();
            }
            return 0;
        }
        bool keepAlive = false, isHead = false;
        unsigned version = 11;
        http::Request r = reader.Take(keepAlive, isHead, version);
        if (r.url.path.empty() || (version != 10 && version != 11)) {
            std::fprintf(stderr, "request_fuzz: served a request without a path or version\n");
            std::abort();
        }
        http::ResponseRecorder w;
        handler()(w, r);
        if (!keepAlive) return 0;
        if (buf.size() == 0 && !giveMore()) return 0;
    }
    return 0;
}
