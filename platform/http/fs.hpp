#pragma once
// A read-only file tree, and the static file handler over it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace http {

struct FileInfo {
    std::string name;  // base name ("output.css"); "/" for the root
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modTime{};  // epoch: unknown
    bool isDir = false;
};

class File {
  public:
    virtual ~File() = default;
    virtual FileInfo Stat() const = 0;
    // A regular file's bytes, valid while the File lives; empty for a directory.
    virtual std::string_view Contents() const = 0;
    // A directory's entries sorted by name; an error for a regular file.
    virtual errors::Result<std::vector<FileInfo>> ReadDir() const = 0;
    // Hex digest of the contents when known (it becomes a strong ETag), else "".
    virtual std::string ContentHash() const { return {}; }
    // True when Contents() stays valid and unchanged as long as the FileSystem lives
    // (embedded or in-memory trees), so that it can be sent without a copy.
    virtual bool StableContents() const { return false; }

    // The contents compressed once with gzip, kept beside the plain bytes (valid as long as
    // Contents()), and the hex digest of the compressed bytes; absent when the tree keeps none.
    struct Encoded {
        std::string_view data;
        std::string hash;
    };
    virtual std::optional<Encoded> GzipContents() const { return std::nullopt; }
};

// Payload of the error Open returns for a missing file.
struct NotExist {};
bool IsNotExist(const errors::Error& err);
errors::Error NotExistError(std::string_view path);

class FileSystem {
  public:
    virtual ~FileSystem() = default;
    // `path` is slash-separated and clean, rooted at "/": "/", "/css", "/css/output.css".
    virtual errors::Result<std::unique_ptr<File>> Open(std::string_view path) const = 0;
};

// An in-memory tree: file paths ("css/output.css" or "/css/output.css") mapped to their bytes.
// Directories are implied by the paths. Files are added before serving starts.
class MapFS : public FileSystem {
  public:
    struct Entry {
        std::string data;
        std::chrono::system_clock::time_point modTime{};
        std::string hash;
        std::string gzip;      // the compressed form, if any
        std::string gzipHash;  // its digest
    };
    MapFS() = default;
    explicit MapFS(std::map<std::string, Entry> files);
    MapFS(const MapFS&) = delete;  // the stored views point into this tree's own bytes
    MapFS& operator=(const MapFS&) = delete;
    void Add(std::string path, Entry entry);
    // Moves the files' bytes, plain and compressed, into a file of their own (KeepInFile), so
    // that the server sends them without copying; after the last Add.
    void KeepInFile();
    errors::Result<std::unique_ptr<File>> Open(std::string_view path) const override;

    struct Stored {
        Entry entry;
        std::string_view data, gzip;  // the entry's bytes, or their kept copy
    };

  private:
    std::map<std::string, Stored> files_;  // keys rooted at "/"
};

// The content type for a file name's extension (".css" -> "text/css; charset=utf-8"), or "".
std::string TypeByExtension(std::string_view name);
// A content type guessed from the first bytes of a body.
std::string DetectContentType(std::string_view data);

// Whether an Accept-Encoding value admits gzip (named, or "*", with a non-zero weight).
bool AcceptsGzip(std::string_view acceptEncoding);

// Serves files of `fs` by request path: content type by extension, Last-Modified,
// a strong ETag when the file has a content hash, conditional requests (304, 412),
// byte ranges (206, 416), index.html or a listing for directories. A file with a gzip
// form is sent compressed to clients that accept gzip, with the compressed bytes' own
// ETag; validators and ranges then apply to those bytes. Both forms carry Vary: Accept-Encoding.
Handler FileServer(std::shared_ptr<const FileSystem> fs);

// Serves one opened file as FileServer does (validators, ranges), without directory handling.
void ServeContent(ResponseWriter& w, const Request& r, const File& file);

}  // namespace http
