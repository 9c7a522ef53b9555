#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/handlers/handlers.hpp"
#include "internal/handlers/responses.hpp"

namespace handlers {

namespace {

// Matched exactly, letter case included: a name ending in ".PNG" is left to the file server.
const std::unordered_map<std::string_view, std::string_view>& contentTypes() {
    static const std::unordered_map<std::string_view, std::string_view> table{
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".xml", "application/xml; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".eot", "application/vnd.ms-fontobject"},
    };
    return table;
}

// The extension of the path's last segment, dot included; empty when it has none.
std::string_view extension(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

std::string_view contentType(std::string_view path) {
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".js")) return "application/javascript; charset=utf-8";
    if (path.ends_with(".ico")) return "image/x-icon";
    const auto& table = contentTypes();
    auto it = table.find(extension(path));
    return it == table.end() ? std::string_view() : it->second;
}

// Addresses that carry the file's digest ("?v=" and its first hex digits, as the layout
// writes them) never change contents: a new version gets a new address. Others are kept
// briefly and then checked again against their ETag.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "public, max-age=300, must-revalidate";
constexpr std::size_t kMinVersionDigits = 8;

std::string_view cacheControl(const http::FileSystem& fs, const http::Request& r) {
    std::string version;
    for (const auto& [key, value] : r.Query()) {
        if (key == "v") version = value;
    }
    if (version.size() < kMinVersionDigits) return kRevalidate;
    std::string path = r.url.path.starts_with('/') ? r.url.path : "/" + r.url.path;
    auto file = fs.Open(path);
    if (!file) return kRevalidate;
    return (*file)->ContentHash().starts_with(version) ? kImmutable : kRevalidate;
}

}  // namespace

http::Handler StaticFS(std::shared_ptr<const http::FileSystem> fs, zorv::Server& server) {
    contentTypes();  // built once, before serving
    auto files = zorv::SafeFileServer(fs);
    if (!files) {
        errors::Error failure = files.error();
        return [&server, failure](http::ResponseWriter& w, const http::Request& r) {
            throwError(server, w, r, 500, "An error occurred trying to load the file system", failure, "Error");
        };
    }
    return [serve = std::move(*files), fs = std::move(fs)](http::ResponseWriter& w, const http::Request& r) {
        if (auto type = contentType(r.url.path); !type.empty()) w.Headers().Set("Content-Type", std::string(type));
        w.Headers().Set("Cache-Control", std::string(cacheControl(*fs, r)));
        serve(w, r);
    };
}

}  // namespace handlers
