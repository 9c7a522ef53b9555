/*
 * Turns a generated table of files into a sorted, read-only tree and serves it through the HTTP
 * file server's file-system interface. Whole() builds the entry list once per process: it derives
 * the folders from the file paths, adds gzip forms with their digests, and sorts the result. A
 * Tree only holds a shared pointer to such a list, so copies are cheap, and lookups are binary
 * searches that depend on the byPath order. Sub() makes a new list with shortened paths over the
 * same bytes. FS::Open() maps a rooted URL path to a tree path and wraps the entry it finds.
 */
#include "pkg/embedfs/embedfs.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <deque>

#include "pkg/embedfs/detail/table.hpp"
#include "platform/http/filebytes.hpp"

namespace embedfs {
namespace {

std::string_view baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A path without a slash belongs to the root, so "css" gives "." and "css/output.css" gives "css".
// The root itself also gives ".", which ReadDir has to allow for.
std::string_view parentOf(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

// Both the sorts and the binary search in find use this order, so they must change together. The
// root needs its own rule because names starting with a byte below ".", such as "-", would
// otherwise come before it.
bool byPath(const Entry& a, const Entry& b) {
    // The root sorts first; otherwise plain byte order of the paths.
    if (a.path == ".") return b.path != ".";
    if (b.path == ".") return false;
    return a.path < b.path;
}

// Folder paths have to outlive the tree; they are interned once for the process.
const std::vector<std::string>& folderPaths() {
    // Entries keep views into these strings, so the vector must not change after this set-up.
    static const std::vector<std::string> folders = [] {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < detail::kFileCount; ++i) {
            std::string_view p = detail::kFiles[i].path;
            // Each slash ends one folder path: "files/css/output.css" yields "files" and
            // "files/css". Folders shared by several files come up repeatedly, and the sort below
            // brings the duplicates together for std::unique.
            for (auto slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1)) {
                out.emplace_back(p.substr(0, slash));
            }
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }();
    return folders;
}

// Deterministic output: no name or time in the gzip header, so the digest names the bytes.
std::string gzipOf(std::string_view data) {
    z_stream z{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip wrapper instead of its own.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete;
    // the buffer is cut to the real length afterwards.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // An empty string signals failure, which compressedForm treats as having no gzip form.
    return rc == Z_STREAM_END ? out : std::string();
}

std::string sha256Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

struct Compressed {
    std::string bytes;
    std::string sha256;
};

// Compressed once for the process; a form that saves less than an eighth is not kept.
const Compressed* compressedForm(std::string_view data) {
    // A deque keeps its elements in place when it grows at the end, so pointers returned earlier
    // stay valid.
    static std::deque<Compressed> kept;  // filled only inside Whole()'s one-time set-up
    if (data.empty()) return nullptr;
    std::string gz = gzipOf(data);
    // Integer form of the seven-eighths limit: for 1000 bytes of data, a result of 875 is kept
    // (7000 against 7000) and one of 876 is dropped (7008).
    if (gz.empty() || gz.size() * 8 > data.size() * 7) return nullptr;
    std::string sum = sha256Hex(gz);
    if (sum.empty()) return nullptr;
    return &kept.emplace_back(Compressed{std::move(gz), std::move(sum)});
}

// The files' bytes, plain and compressed, in a file of their own, which the server sends
// from without copying them.
void keepInFile(std::vector<Entry>& list) {
    std::vector<std::string_view> parts;
    for (const Entry& e : list) {
        // Two parts go in for every entry, even when they are empty as for folders, so that
        // positions can be computed below: entry 3 owns parts 6 and 7.
        parts.push_back(e.data);
        parts.push_back(e.gzip);
    }
    auto kept = http::KeepInFile(parts);
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i].data = kept[2 * i];
        list[i].gzip = kept[2 * i + 1];
    }
}

errors::Error notExist(std::string_view op, std::string_view path) {
    return errors::WithPayload(errors::New(fmt::format("{} {}: file does not exist", op, path)), NotExist{});
}

errors::Error invalid(std::string_view op, std::string_view path) {
    return errors::WithPayload(errors::New(fmt::format("{} {}: invalid path", op, path)), InvalidPath{});
}

}  // namespace

bool ValidPath(std::string_view path) {
    if (path == ".") return true;
    if (path.empty()) return false;
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        // Without a further slash the length is npos, which takes the rest of the path. A leading,
        // doubled or trailing slash shows up as an empty element, so "/a", "a//b" and "a/" are all
        // refused.
        std::string_view elem = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (elem.empty() || elem == "." || elem == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

errors::Result<Tree> Whole() {
    // Initialisation of a function-local static runs once even with concurrent callers; every
    // later call shares the same list.
    static const auto entries = [] {
        auto list = std::make_shared<std::vector<Entry>>();
        list->push_back(Entry{".", ".", true, {}, {}, {}, {}});
        for (const std::string& f : folderPaths()) list->push_back(Entry{f, baseName(f), true, {}, {}, {}, {}});
        for (std::size_t i = 0; i < detail::kFileCount; ++i) {
            const auto& raw = detail::kFiles[i];
            Entry e{raw.path, baseName(raw.path), false, raw.data, raw.sha256, {}, {}};
            if (const Compressed* gz = compressedForm(raw.data)) {
                e.gzip = gz->bytes;
                e.gzipSha256 = gz->sha256;
            }
            list->push_back(e);
        }
        // Repoints the views while the list is still mutable. The digests were taken from the same
        // bytes and stay as they are.
        keepInFile(*list);
        std::sort(list->begin(), list->end(), byPath);
        return std::shared_ptr<const std::vector<Entry>>(std::move(list));
    }();
    return Tree(entries);
}

const Entry* Tree::find(std::string_view path) const {
    // byPath compares nothing but the path, so the other fields of the key can stay empty.
    Entry key{path, {}, false, {}, {}, {}, {}};
    auto it = std::lower_bound(entries_->begin(), entries_->end(), key, byPath);
    // lower_bound stops at the first entry not ordered before the key, which may be a different
    // path.
    if (it == entries_->end() || it->path != path) return nullptr;
    return &*it;
}

errors::Result<Entry> Tree::Stat(std::string_view path) const {
    if (!ValidPath(path)) return errors::Fail(invalid("stat", path));
    const Entry* e = find(path);
    if (e == nullptr) return errors::Fail(notExist("stat", path));
    return *e;
}

errors::Result<std::string_view> Tree::ReadFile(std::string_view path) const {
    if (!ValidPath(path)) return errors::Fail(invalid("open", path));
    const Entry* e = find(path);
    if (e == nullptr) return errors::Fail(notExist("open", path));
    if (e->dir) return errors::Fail(errors::New(fmt::format("read {}: is a directory", path)));
    return e->data;
}

errors::Result<std::vector<Entry>> Tree::ReadDir(std::string_view path) const {
    if (!ValidPath(path)) return errors::Fail(invalid("readdir", path));
    const Entry* e = find(path);
    if (e == nullptr) return errors::Fail(notExist("readdir", path));
    if (!e->dir) return errors::Fail(errors::New(fmt::format("readdir {}: not a directory", path)));
    std::vector<Entry> out;
    for (const Entry& c : *entries_) {
        // The root is its own parent according to parentOf, so without the first test it would be
        // listed inside itself.
        if (c.path != "." && parentOf(c.path) == path) out.push_back(c);
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

errors::Result<Tree> Tree::Sub(std::string_view dir) const {
    if (!ValidPath(dir)) return errors::Fail(invalid("sub", dir));
    if (dir == ".") return *this;
    const Entry* root = find(dir);
    if (root == nullptr) return errors::Fail(notExist("sub", dir));
    if (!root->dir) return errors::Fail(errors::New(fmt::format("sub {}: not a directory", dir)));
    auto list = std::make_shared<std::vector<Entry>>();
    // The trailing slash keeps siblings out: with "files/", a path such as "files2/a" does not
    // match.
    std::string prefix = std::string(dir) + "/";
    for (const Entry& e : *entries_) {
        if (e.path == dir) {
            list->push_back(Entry{".", ".", true, {}, {}, {}, {}});
        } else if (e.path.starts_with(prefix)) {
            Entry c = e;
            // Narrows the view without copying: "files/css/output.css" becomes "css/output.css"
            // under "files". The name, data and digests carry over unchanged.
            c.path = e.path.substr(prefix.size());
            list->push_back(c);
        }
    }
    std::sort(list->begin(), list->end(), byPath);
    return Tree(std::move(list));
}

namespace {

http::FileInfo infoOf(const Entry& e) {
    http::FileInfo fi;
    fi.name = e.path == "." ? "/" : std::string(e.name);
    fi.size = static_cast<std::int64_t>(e.Size());
    fi.isDir = e.dir;
    return fi;  // embedded files have no modification time
}

// The file server recognises a missing file by the http::NotExist payload.
errors::Error httpNotExist(std::string_view path) {
    return errors::WithPayload(errors::New(fmt::format("open {}: file does not exist", path)), http::NotExist{});
}

class EmbeddedFile : public http::File {
  public:
    EmbeddedFile(Entry entry, std::vector<http::FileInfo> children) : entry_(entry), children_(std::move(children)) {}
    http::FileInfo Stat() const override { return infoOf(entry_); }
    std::string_view Contents() const override { return entry_.data; }
    errors::Result<std::vector<http::FileInfo>> ReadDir() const override {
        if (!entry_.dir) return errors::Fail(errors::New(fmt::format("readdir {}: not a directory", entry_.path)));
        return children_;
    }
    std::string ContentHash() const override { return std::string(entry_.sha256); }
    bool StableContents() const override { return true; }
    std::optional<Encoded> GzipContents() const override {
        // Folders end up here too, as well as files whose compressed form was not kept.
        if (entry_.gzip.empty()) return std::nullopt;
        return Encoded{entry_.gzip, std::string(entry_.gzipSha256)};
    }

  private:
    Entry entry_;
    std::vector<http::FileInfo> children_;
};

}  // namespace

errors::Result<std::unique_ptr<http::File>> FS::Open(std::string_view path) const {
    // The file server hands clean paths rooted at "/"; anything else names nothing here.
    if (!path.starts_with('/')) return errors::Fail(httpNotExist(path));
    // "/css/output.css" becomes "css/output.css". A second leading slash would survive this step
    // and be refused by ValidPath inside Stat.
    std::string_view rel = path == "/" ? std::string_view(".") : path.substr(1);
    auto entry = tree_.Stat(rel);
    // Invalid and missing paths both become http::NotExist here, replacing the tree's own
    // payloads.
    if (!entry) return errors::Fail(httpNotExist(path));
    std::vector<http::FileInfo> children;
    if (entry->dir) {
        auto list = tree_.ReadDir(rel);
        if (!list) return errors::Fail(list.error());
        for (const Entry& c : *list) children.push_back(infoOf(c));
    }
    return std::make_unique<EmbeddedFile>(*entry, std::move(children));
}

// Each call builds a new entry list through Sub, while the file bytes remain shared.
errors::Result<std::shared_ptr<const FS>> GetEmbeddedFS() {
    auto whole = Whole();
    if (!whole) return errors::Fail(whole.error());
    auto sub = whole->Sub("files");
    if (!sub) return errors::Fail(errors::Wrap(sub.error(), "embedfs.Sub files"));
    return std::make_shared<const FS>(std::move(*sub));
}

}  // namespace embedfs
