/*
 * Answers requests for files and directories out of a read-only tree. FileServer settles the shape
 * of the URL with redirects, opens the path, swaps a directory for its index.html where there is
 * one, and passes a file to ServeContent or a directory to the listing. ServeContent picks the
 * plain or gzip bytes first, because the ETag, preconditions and ranges that follow are worked out
 * against that form. MapFS is the in-memory tree, a sorted map in which directories exist merely
 * as prefixes of file paths. Its opened files point back into it, so it must be filled before
 * serving and outlive them.
 */
#include "platform/http/fs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>

#include "platform/http/detail/util.hpp"
#include "platform/http/filebytes.hpp"
#include "platform/http/form.hpp"

namespace http {

using detail::TrimSpace;
using SysClock = std::chrono::system_clock;

bool IsNotExist(const errors::Error& err) { return err.Has<NotExist>(); }

// The payload, not the wording, is what IsNotExist looks for, so the text can change without
// losing the 404 in serveError.
errors::Error NotExistError(std::string_view path) {
    return errors::WithPayload(errors::Plain(fmt::format("open {}: file does not exist", path)), NotExist{});
}

namespace {

// Gives Add and Open the same key for "css/a.css" and "/css/a.css".
std::string rooted(std::string_view p) {
    std::string s = p.starts_with('/') ? std::string(p) : "/" + std::string(p);
    return detail::CleanPath(s);
}

// "/css/output.css" gives "output.css". The root is handled first, since the text after its slash
// would be empty.
std::string baseName(std::string_view p) {
    if (p == "/") return "/";
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// A file or directory opened from a MapFS; a null entry_ marks a directory. Name, size and listing
// are copies, but bytes and hashes are read through the pointer, so the tree must outlive this
// object.
class MapFile : public File {
  public:
    MapFile(FileInfo info, const MapFS::Stored* entry, std::vector<FileInfo> entries)
        : info_(std::move(info)), entry_(entry), entries_(std::move(entries)) {}
    FileInfo Stat() const override { return info_; }
    std::string_view Contents() const override { return entry_ ? entry_->data : std::string_view(); }
    errors::Result<std::vector<FileInfo>> ReadDir() const override {
        if (!info_.isDir) return errors::Fail(errors::New(fmt::format("readdir {}: not a directory", info_.name)));
        return entries_;
    }
    std::string ContentHash() const override { return entry_ ? entry_->entry.hash : std::string(); }
    // The views point at storage of the tree, not of this object, so they stay good after the File
    // is gone. ServeContent relies on this when it chooses WriteStatic.
    bool StableContents() const override { return true; }
    std::optional<Encoded> GzipContents() const override {
        if (entry_ == nullptr || entry_->gzip.empty()) return std::nullopt;
        return Encoded{entry_->gzip, entry_->entry.gzipHash};
    }

  private:
    FileInfo info_;
    const MapFS::Stored* entry_;
    std::vector<FileInfo> entries_;
};

}  // namespace

MapFS::MapFS(std::map<std::string, Entry> files) {
    for (auto& [path, entry] : files) Add(path, std::move(entry));
}

// Adding a path a second time replaces its entry. Map nodes do not move, so views and pointers to
// other entries survive an Add.
void MapFS::Add(std::string path, Entry entry) {
    Stored& s = files_[rooted(path)];
    s.entry = std::move(entry);
    // The views are taken after the move: a short string keeps its bytes inside the string object,
    // so views of the parameter would dangle.
    s.data = s.entry.data;
    s.gzip = s.entry.gzip;
}

void MapFS::KeepInFile() {
    std::vector<std::string_view> parts;
    for (const auto& [path, s] : files_) {
        parts.push_back(s.data);
        parts.push_back(s.gzip);
    }
    // Both loops walk the same unchanged map, so the results line up: the plain bytes of file k
    // are at 2k and its gzip form at 2k + 1. The entry strings stay in place, which keeps the
    // views valid when the parts come back as they were given.
    auto kept = http::KeepInFile(parts);
    std::size_t i = 0;
    for (auto& [path, s] : files_) {
        s.data = kept[i++];
        s.gzip = kept[i++];
    }
}

// An exact file path wins; otherwise the path is a directory if some key lies below it, and its
// entries are gathered from those keys.
errors::Result<std::unique_ptr<File>> MapFS::Open(std::string_view path) const {
    std::string p = rooted(path);
    if (auto it = files_.find(p); it != files_.end()) {
        FileInfo info{baseName(p), static_cast<std::int64_t>(it->second.data.size()), it->second.entry.modTime, false};
        return std::make_unique<MapFile>(std::move(info), &it->second, std::vector<FileInfo>{});
    }
    // The closing slash keeps "/css" from also taking in "/css2/a.css".
    std::string prefix = p == "/" ? "/" : p + "/";
    std::map<std::string, FileInfo> children;
    // Keys sharing a prefix are neighbours in the sorted map, so the walk starts at the first and
    // stops at the first that differs.
    for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
        std::string_view rest = std::string_view(it->first).substr(prefix.size());
        auto slash = rest.find('/');
        std::string name(rest.substr(0, slash));
        // Listing "/", the key "/css/output.css" leaves "css/output.css" and so a directory "css",
        // while "/notes" leaves a file. Where both "/a" and "/a/b" exist, "/a" sorts first and the
        // file entry stays.
        if (slash == std::string_view::npos) {
            children[name] =
                FileInfo{name, static_cast<std::int64_t>(it->second.data.size()), it->second.entry.modTime, false};
        } else if (!children.count(name)) {
            children[name] = FileInfo{name, 0, {}, true};
        }
    }
    // The root of an empty tree is still a directory, with no entries.
    if (children.empty() && p != "/") return errors::Fail(NotExistError(path));
    std::vector<FileInfo> entries;
    // Walking a map gives the order by name that ReadDir promises.
    for (auto& [n, info] : children) entries.push_back(info);
    return std::make_unique<MapFile>(FileInfo{baseName(p), 0, {}, true}, nullptr, std::move(entries));
}

// The directory part is cut off first, so the dot in "fonts.old/readme" is not taken for an
// extension. The last dot counts: "app.min.js" is ".js".
std::string TypeByExtension(std::string_view name) {
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot));
    // std::tolower is undefined for negative values, hence the cast through unsigned char.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Built once, on the first call. Keys must be lower case, as the extension is lowered before
    // the lookup.
    static const std::map<std::string, std::string, std::less<>> types = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webmanifest", "application/manifest+json"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
    };
    auto it = types.find(ext);
    return it == types.end() ? std::string() : it->second;
}

namespace {

// Outcome of one precondition. None means the header is absent or does not apply, which lets the
// next check decide; False means the file is not to be sent in the normal way.
enum class Cond { None, True, False };

// The epoch and anything before it count as unknown: no Last-Modified is sent and date conditions
// are not evaluated against it.
bool isZeroTime(SysClock::time_point t) { return t.time_since_epoch().count() <= 0; }

// HTTP dates hold whole seconds. Without this a file changed at 12:00:00.7 would look newer than
// its own Last-Modified of 12:00:00 and not get a 304.
SysClock::time_point truncSeconds(SysClock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Splits an ETag list ("\"a\", W/\"b\"") into tags; "*" is returned as is.
std::vector<std::string_view> etagList(std::string_view s) {
    // The tags are views into the header value, which the caller must keep alive while using them.
    std::vector<std::string_view> out;
    while (true) {
        s = TrimSpace(s);
        while (!s.empty() && s.front() == ',') s = TrimSpace(s.substr(1));
        if (s.empty()) break;
        if (s.front() == '*') {
            out.push_back("*");
            s.remove_prefix(1);
            continue;
        }
        // Index of the opening quote: 0 for "a", 2 for W/"a". A malformed tag ends the scan, but
        // the tags before it still count.
        std::size_t start = 0;
        if (s.starts_with("W/")) start = 2;
        if (s.size() <= start || s[start] != '"') break;
        auto close = s.find('"', start + 1);
        if (close == std::string_view::npos) break;
        // Quotes and any W/ stay on the tag, since the strong match tells weak tags by them.
        out.push_back(s.substr(0, close + 1));
        s.remove_prefix(close + 1);
    }
    return out;
}

// A weak tag does not match even itself here, because it starts with W instead of a quote.
bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

// W/"h1" matches "h1". An answer without an ETag matches nothing.
bool etagWeakMatch(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return !a.empty() && a == b;
}

// Compares with the ETag already on the response, so ServeContent must set that header before
// calling this.
Cond checkIfMatch(ResponseWriter& w, const Request& r) {
    std::string im = r.header.Get("If-Match");
    if (im.empty()) return Cond::None;
    std::string etag = w.Headers().Get("ETag");
    for (auto tag : etagList(im)) {
        if (tag == "*") return Cond::True;
        if (etagStrongMatch(tag, etag)) return Cond::True;
    }
    return Cond::False;
}

Cond checkIfUnmodifiedSince(const Request& r, SysClock::time_point mod) {
    std::string ius = r.header.Get("If-Unmodified-Since");
    if (ius.empty() || isZeroTime(mod)) return Cond::None;
    // A date that cannot be parsed is treated as if the header were absent.
    auto t = detail::ParseHTTPDate(ius);
    if (!t) return Cond::None;
    return truncSeconds(mod) <= *t ? Cond::True : Cond::False;
}

// False means the client already holds the current form. Weak comparison is enough, as no bytes
// are to be joined together.
Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
    std::string inm = r.header.Get("If-None-Match");
    if (inm.empty()) return Cond::None;
    std::string etag = w.Headers().Get("ETag");
    for (auto tag : etagList(inm)) {
        if (tag == "*") return Cond::False;
        if (etagWeakMatch(tag, etag)) return Cond::False;
    }
    return Cond::True;
}

Cond checkIfModifiedSince(const Request& r, SysClock::time_point mod) {
    if (r.method != "GET" && r.method != "HEAD") return Cond::None;
    std::string ims = r.header.Get("If-Modified-Since");
    if (ims.empty() || isZeroTime(mod)) return Cond::None;
    auto t = detail::ParseHTTPDate(ims);
    if (!t) return Cond::None;
    return truncSeconds(mod) <= *t ? Cond::False : Cond::True;
}

// False means the client's partial copy is out of date and the whole file has to go out. A date
// must equal the modification time, not merely be later, and an unreadable date counts as a
// mismatch.
Cond checkIfRange(ResponseWriter& w, const Request& r, SysClock::time_point mod) {
    if (r.method != "GET" && r.method != "HEAD") return Cond::None;
    std::string ir = std::string(TrimSpace(r.header.Get("If-Range")));
    if (ir.empty()) return Cond::None;
    if (ir.front() == '"' || ir.starts_with("W/")) {
        return etagStrongMatch(ir, w.Headers().Get("ETag")) ? Cond::True : Cond::False;
    }
    if (isZeroTime(mod)) return Cond::False;
    auto t = detail::ParseHTTPDate(ir);
    if (!t) return Cond::False;
    return truncSeconds(mod) == *t ? Cond::True : Cond::False;
}

// Removes the headers that describe a body, as none follows. Last-Modified goes too when an ETag
// already identifies the content.
void writeNotModified(ResponseWriter& w) {
    Header& h = w.Headers();
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    if (!h.Get("ETag").empty()) h.Del("Last-Modified");
    w.WriteHeader(304);
}

// One satisfiable range; parseRange yields lengths of at least 1. The end in ContentRange is
// inclusive: start 2, length 3 of 10 gives "bytes 2-4/10".
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;
    std::string ContentRange(std::int64_t size) const {
        return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
    }
};

std::optional<std::int64_t> parseInt(std::string_view s) {
    // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the loop needs no overflow
    // check.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

enum class RangeError { None, Invalid, NoOverlap };

// Appends the satisfiable ranges in the order asked for. One malformed part makes the whole header
// Invalid, while parts beyond the content are dropped: with size 10, "bytes=0-1,20-30" leaves 0-1,
// and "bytes=20-30" alone is NoOverlap. With None and nothing in out, the whole content is meant.
RangeError parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
    if (s.empty()) return RangeError::None;
    constexpr std::string_view prefix = "bytes=";
    if (!s.starts_with(prefix)) return RangeError::Invalid;
    s.remove_prefix(prefix.size());
    bool noOverlap = false;
    while (true) {
        auto comma = s.find(',');
        std::string_view spec = TrimSpace(s.substr(0, comma));
        if (!spec.empty()) {
            auto dash = spec.find('-');
            if (dash == std::string_view::npos) return RangeError::Invalid;
            std::string_view a = TrimSpace(spec.substr(0, dash)), b = TrimSpace(spec.substr(dash + 1));
            ByteRange r;
            if (a.empty()) {
                // A suffix: the last b bytes.
                if (b.empty() || b.front() == '-') return RangeError::Invalid;
                auto n = parseInt(b);
                if (!n) return RangeError::Invalid;
                // A suffix longer than the content means all of it. With size 10, "-3" gives start
                // 7 and length 3, and "-100" gives start 0 and length 10.
                std::int64_t i = std::min(*n, size);
                if (i == 0) {  // the last 0 bytes: nothing to send
                    noOverlap = true;
                    goto next;
                }
                r.start = size - i;
                r.length = size - r.start;
            } else {
                auto start = parseInt(a);
                if (!start) return RangeError::Invalid;
                if (*start >= size) {
                    noOverlap = true;
                    goto next;
                }
                r.start = *start;
                if (b.empty()) {
                    r.length = size - r.start;
                } else {
                    auto end = parseInt(b);
                    if (!end || *end < r.start) return RangeError::Invalid;
                    // The end is inclusive and clipped to the last byte: "8-100" of 10 bytes ends
                    // at 9, a length of 2.
                    std::int64_t e = std::min(*end, size - 1);
                    r.length = e - r.start + 1;
                }
            }
            out.push_back(r);
        }
    next:
        // Skipped parts jump here too, so that the comma after them is still consumed.
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    if (noOverlap && out.empty()) return RangeError::NoOverlap;
    return RangeError::None;
}

// Thirty hex digits carry 120 random bits, which makes it very unlikely that the boundary occurs
// in the file's bytes.
std::string randomBoundary() {
    std::random_device rd;
    std::string b;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 30; ++i) b += hex[rd() & 15];
    return b;
}

// The target is relative and the client resolves it against the URL it asked for. The query is put
// back, since a relative target would lose it.
void localRedirect(ResponseWriter& w, const Request& r, std::string to) {
    if (!r.url.rawQuery.empty()) to += "?" + r.url.rawQuery;
    w.Headers().Set("Location", to);
    w.WriteHeader(301);
}

void serveError(ResponseWriter& w, const errors::Error& err) {
    if (IsNotExist(err)) return Error(w, "404 page not found", 404);
    Error(w, "500 Internal Server Error", 500);
}

void dirList(ResponseWriter& w, const File& dir) {
    auto entries = dir.ReadDir();
    if (!entries) return Error(w, "Error reading directory", 500);
    std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : *entries) {
        std::string name = e.name + (e.isDir ? "/" : "");
        // The slash is added after PathEscape, which would turn it into %2F. The links are
        // relative, so the listing's own URL has to end in a slash; FileServer redirects to make
        // it so.
        out += fmt::format("<a href=\"{}\">{}</a>\n", detail::HTMLEscape(PathEscape(e.name) + (e.isDir ? "/" : "")),
                           detail::HTMLEscape(name));
    }
    out += "</pre>\n";
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(out);  // fails only once the client is gone
}

}  // namespace

// A refusal of gzip by name beats "*" in either order: "gzip;q=0.000, *" gives false.
bool AcceptsGzip(std::string_view ae) {
    bool named = false, star = false;
    while (!ae.empty()) {
        auto comma = ae.find(',');
        std::string_view item = TrimSpace(ae.substr(0, comma));
        ae = comma == std::string_view::npos ? std::string_view() : ae.substr(comma + 1);
        auto semi = item.find(';');
        std::string_view coding = TrimSpace(item.substr(0, semi));
        bool refused = false;
        if (semi != std::string_view::npos) {
            std::string_view param = TrimSpace(item.substr(semi + 1));
            if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                std::string_view q = TrimSpace(param.substr(2));
                // A weight made up of zeros and dots is zero: "0.000" refuses, "0.5" does not.
                refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
            }
        }
        if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) {
            if (refused) return false;
            named = true;
        } else if (coding == "*") {
            star = !refused;
        }
    }
    return named || star;
}

void ServeContent(ResponseWriter& w, const Request& r, const File& file) {
    FileInfo info = file.Stat();
    Header& h = w.Headers();
    std::string_view content = file.Contents();
    std::string hash = file.ContentHash();
    bool encoded = false;
    if (auto gz = file.GzipContents()) {
        // A compression layer in front may have said so already.
        auto vary = h.Values("Vary");
        // Vary is added even when the plain form goes out, so that a cache does not hand one
        // client's form to another.
        if (std::find(vary.begin(), vary.end(), "Accept-Encoding") == vary.end()) h.Add("Vary", "Accept-Encoding");
        if (AcceptsGzip(r.header.Get("Accept-Encoding"))) {
            content = gz->data;
            hash = std::move(gz->hash);
            encoded = true;
            h.Set("Content-Encoding", "gzip");
        }
    }
    // An ETag set before this call is kept.
    if (!hash.empty() && !h.Has("ETag")) h.Set("ETag", "\"" + hash + "\"");
    if (!isZeroTime(info.modTime)) h.Set("Last-Modified", detail::FormatHTTPDate(info.modTime));

    // Answers without the file's bytes carry no coding of them.
    auto plainAnswer = [&] {
        if (encoded) h.Del("Content-Encoding");
    };
    // If-Unmodified-Since is consulted just when If-Match gives no verdict.
    Cond c = checkIfMatch(w, r);
    if (c == Cond::None) c = checkIfUnmodifiedSince(r, info.modTime);
    if (c == Cond::False) {
        plainAnswer();
        w.WriteHeader(412);
        return;
    }
    // The date check runs in the None case alone, so an If-None-Match that misses sends the file
    // even if its date is unchanged.
    switch (checkIfNoneMatch(w, r)) {
        case Cond::False:
            if (r.method == "GET" || r.method == "HEAD") {
                writeNotModified(w);
            } else {
                plainAnswer();
                w.WriteHeader(412);
            }
            return;
        case Cond::None:
            if (checkIfModifiedSince(r, info.modTime) == Cond::False) {
                writeNotModified(w);
                return;
            }
            break;
        case Cond::True:
            break;
    }
    std::string rangeHeader = r.header.Get("Range");
    // Dropping the header turns a stale partial request into a full 200 answer.
    if (!rangeHeader.empty() && checkIfRange(w, r, info.modTime) == Cond::False) rangeHeader.clear();

    std::int64_t size = static_cast<std::int64_t>(content.size());
    std::string ctype = h.Get("Content-Type");
    if (!h.Has("Content-Type")) {
        ctype = TypeByExtension(info.name);
        // Guessed from the plain bytes, because content may be the gzip form, whose first bytes
        // say nothing of the type inside.
        if (ctype.empty()) ctype = DetectContentType(file.Contents());
        h.Set("Content-Type", ctype);
    }

    std::vector<ByteRange> ranges;
    switch (parseRange(rangeHeader, size, ranges)) {
        case RangeError::NoOverlap:
            h.Set("Content-Range", fmt::format("bytes */{}", size));
            [[fallthrough]];
        case RangeError::Invalid:
            plainAnswer();
            Error(w, "invalid range", 416);
            return;
        case RangeError::None:
            break;
    }
    std::int64_t total = 0;
    for (auto& rg : ranges) total += rg.length;
    // Many ranges, or ones that overlap, cost more than the file they cut up: send it whole.
    constexpr std::size_t kMaxRanges = 16;
    // A sorted copy, as the parts are sent in the order the client asked for.
    std::vector<ByteRange> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    bool overlapping = false;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        // After sorting, comparing neighbours finds any overlap. For 0-3 and 2-5, 2 < 0 + 4 holds;
        // 0-1 and 2-3 merely touch, and 2 < 2 does not.
        overlapping = overlapping || sorted[i].start < sorted[i - 1].start + sorted[i - 1].length;
    }
    if (total > size || overlapping || ranges.size() > kMaxRanges) ranges.clear();

    int code = 200;
    std::string multipart;
    std::string_view send = content;
    if (ranges.size() == 1) {
        code = 206;
        send = content.substr(static_cast<std::size_t>(ranges[0].start), static_cast<std::size_t>(ranges[0].length));
        h.Set("Content-Range", ranges[0].ContentRange(size));
    } else if (ranges.size() > 1) {
        code = 206;
        std::string boundary = randomBoundary();
        bool firstPart = true;
        for (auto& rg : ranges) {
            // This line break belongs to the boundary that follows, not to the part's data, so the
            // first boundary has none.
            if (!firstPart) multipart += "\r\n";
            firstPart = false;
            multipart += fmt::format("--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", boundary,
                                     rg.ContentRange(size), ctype);
            multipart.append(content.substr(static_cast<std::size_t>(rg.start), static_cast<std::size_t>(rg.length)));
        }
        multipart += fmt::format("\r\n--{}--\r\n", boundary);
        // The view is taken once the text is complete, since appending may move its storage. The
        // text is local, so it goes out through Write rather than WriteStatic.
        send = multipart;
        h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
    h.Set("Accept-Ranges", "bytes");
    // A coding added around the handler changes the length; the stored gzip form does not.
    if (encoded || h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(send.size()));
    w.WriteHeader(code);
    // The headers, Content-Length included, are those a GET would get.
    if (r.method == "HEAD") return;
    // A failed write means the client is gone.
    if (multipart.empty() && file.StableContents())
        (void)w.WriteStatic(send);
    else
        (void)w.Write(send);
}

// The handler holds a share of the tree, which keeps the files' bytes alive as long as the handler
// itself.
Handler FileServer(std::shared_ptr<const FileSystem> fs) {
    return [fs = std::move(fs)](ResponseWriter& w, const Request& r) {
        std::string upath = r.url.path.starts_with('/') ? r.url.path : "/" + r.url.path;
        // "./" resolves to the directory, giving the page one URL. This comes before Open, so it
        // happens whether or not the file exists.
        if (upath.ends_with("/index.html")) return localRedirect(w, r, "./");
        // Cleaning drops a trailing slash, so the slash checks below look at upath instead.
        std::string name = detail::CleanPath(upath);
        auto opened = fs->Open(name);
        if (!opened) return serveError(w, opened.error());
        std::unique_ptr<File> f = std::move(*opened);
        FileInfo info = f->Stat();
        if (info.isDir && !upath.ends_with('/')) return localRedirect(w, r, baseName(upath) + "/");
        // Relative to "/notes/", "../notes" is "/notes".
        if (!info.isDir && upath.ends_with('/') && upath != "/") return localRedirect(w, r, "../" + baseName(name));
        if (info.isDir) {
            auto index = fs->Open(name == "/" ? "/index.html" : name + "/index.html");
            // A missing index, or a directory of that name, leaves the listing to be sent.
            if (index && !(*index)->Stat().isDir) {
                f = std::move(*index);
                info = f->Stat();
            }
        }
        if (info.isDir) {
            // MapFS directories have no time, so this matters for other trees.
            if (checkIfModifiedSince(r, info.modTime) == Cond::False) return writeNotModified(w);
            if (!isZeroTime(info.modTime)) w.Headers().Set("Last-Modified", detail::FormatHTTPDate(info.modTime));
            return dirList(w, *f);
        }
        ServeContent(w, r, *f);
    };
}

}  // namespace http
