// Answers kept whole for the paths whose answers never change between alike requests.

#include "lib/zorv/detail/layers.hpp"
#include "platform/http/fs.hpp"

namespace zorv::detail {

namespace {

// Fields whose answer depends on more than the path: validators and ranges.
bool conditional(std::string_view name) {
    for (std::string_view c :
         {"Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"}) {
        if (http::EqualFold(name, c)) return true;
    }
    return false;
}

// Takes the answer in whole, as the server would send it.
class Recorder : public http::ResponseWriter {
  public:
    http::Header& Headers() override { return header; }
    void WriteHeader(int s) override {
        if (wrote) return;
        status = s;
        wrote = true;
    }
    errors::Status Write(std::string_view data) override {
        wrote = true;
        copied = true;
        if (!fixed.empty()) body.assign(fixed);
        fixed = {};
        body.append(data);
        return {};
    }
    errors::Status WriteStatic(std::string_view data) override {
        if (copied || !fixed.empty()) return Write(data);
        wrote = true;
        fixed = data;
        return {};
    }
    std::string_view Body() const { return copied ? std::string_view(body) : fixed; }

    // Whether every alike request may get this very answer.
    bool Keepable() const {
        if (status != 200 || copied) return false;
        for (std::string_view name : {"Set-Cookie", "Date", "Connection", "Transfer-Encoding"}) {
            if (header.Has(name)) return false;
        }
        std::string length = header.Get("Content-Length");
        return length.empty() || length == std::to_string(fixed.size());
    }

    // Hands the answer on to `w` as it was given.
    void Replay(http::ResponseWriter& w) const {
        for (const auto& [name, value] : header.Fields()) w.Headers().Add(name, value);
        w.WriteHeader(status);
        if (copied)
            (void)w.Write(body);  // fails only once the client is gone
        else if (!fixed.empty())
            (void)w.WriteStatic(fixed);
    }

    http::Header header;
    int status = 200;
    bool wrote = false;
    bool copied = false;
    std::string body;
    std::string_view fixed;
};

}  // namespace

void PreparedAnswers::SetPaths(const std::vector<std::string>& paths) {
    places_.clear();
    for (const auto& p : paths) {
        places_.push_back(std::make_unique<Place>());
        places_.back()->path = p;
    }
}

void PreparedAnswers::Serve(const http::Handler& next, http::ResponseWriter& w, const http::Request& r) {
    // An escaped path is routed by its escaped form, which the place does not name.
    if ((r.method != "GET" && r.method != "HEAD") || !r.url.rawPath.empty()) return next(w, r);
    Place* place = nullptr;
    for (const auto& p : places_) {
        if (p->path == r.url.path) {
            place = p.get();
            break;
        }
    }
    if (place == nullptr) return next(w, r);
    std::string_view acceptEncoding;
    bool sawEncoding = false;
    for (const auto& [name, value] : r.header.Fields()) {
        if (conditional(name)) return next(w, r);
        if (!sawEncoding && http::EqualFold(name, "Accept-Encoding")) {
            acceptEncoding = value;
            sawEncoding = true;
        }
    }
    bool room = false;
    for (const auto& slot : place->answers) {
        const Answer* a = slot.load(std::memory_order_acquire);
        if (a == nullptr) {
            room = true;
            break;
        }
        if (a->query != r.url.rawQuery || a->acceptEncoding != acceptEncoding) continue;
        if (!a->keep) return next(w, r);
        AnswerRequestID(w, r);
        (void)w.WritePrepared(a->status, a->lines, a->body);  // fails only once the client is gone
        return;
    }
    // HEAD answers are GET's without the body: only a GET is recorded, and only while there is
    // room for it (a path whose variants are all taken runs the chain straight).
    if (r.method != "GET" || !room) return next(w, r);
    record(*place, next, w, r, acceptEncoding);
}

void PreparedAnswers::record(Place& place, const http::Handler& next, http::ResponseWriter& w, const http::Request& r,
                             std::string_view acceptEncoding) {
    Recorder rec;
    next(rec, r);
    auto answer = std::make_unique<Answer>();
    answer->query = r.url.rawQuery;
    answer->acceptEncoding = std::string(acceptEncoding);
    answer->keep = rec.Keepable();
    if (answer->keep) {
        answer->status = rec.status;
        answer->body = rec.fixed;
        http::Header fields = rec.header;  // the request id is each answer's own
        fields.Del(kRequestIDHeader);
        answer->lines = http::HeaderLines(fields);
        // The type the server would guess, written once.
        if (!rec.fixed.empty() && !rec.header.Has("Content-Type"))
            answer->lines += "Content-Type: " + http::DetectContentType(rec.fixed) + "\r\n";
    }
    const Answer* kept = nullptr;
    {
        std::lock_guard lock(mu_);
        for (auto& slot : place.answers) {
            const Answer* a = slot.load(std::memory_order_relaxed);
            if (a != nullptr && (a->query != answer->query || a->acceptEncoding != answer->acceptEncoding)) continue;
            if (a == nullptr) {
                slot.store(answer.get(), std::memory_order_release);
                owned_.push_back(std::move(answer));
                a = owned_.back().get();
            }
            kept = a;
            break;
        }
    }
    if (kept != nullptr && kept->keep) {
        if (auto id = rec.header.Get(kRequestIDHeader); !id.empty()) w.Headers().Set(kRequestIDHeader, std::move(id));
        (void)w.WritePrepared(kept->status, kept->lines, kept->body);  // fails only once the client is gone
        return;
    }
    rec.Replay(w);
}

http::Handler prepared(http::Handler next, std::shared_ptr<PreparedAnswers> answers) {
    return [next = std::move(next), answers = std::move(answers)](http::ResponseWriter& w, const http::Request& r) {
        answers->Serve(next, w, r);
    };
}

}  // namespace zorv::detail
