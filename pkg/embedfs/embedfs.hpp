#pragma once
// The static files compiled into the executable (everything below pkg/embedfs/files/),
// as a read-only tree whose folders are entries of their own.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/http/fs.hpp"

namespace embedfs {

// Payload of the error for a path that names nothing in the tree.
struct NotExist {};
// Payload of the error for a path that is not a clean relative path.
struct InvalidPath {};

struct Entry {
    std::string_view path;  // relative to the tree's root; "." for the root itself
    std::string_view name;  // last element; "." for the root
    bool dir = false;
    std::string_view data;    // file bytes (static lifetime); empty for folders
    std::string_view sha256;  // lower-case hex of the bytes; empty for folders
    // The bytes compressed once with gzip (static lifetime) and their digest; empty when
    // compression would not save enough to be worth a client's work.
    std::string_view gzip;
    std::string_view gzipSha256;

    std::size_t Size() const { return data.size(); }
};

// Paths are slash-separated and relative: "css/output.css", "js", or "." for the root.
// A leading slash, "." or ".." elements, empty elements and a trailing slash are refused.
class Tree {
  public:
    errors::Result<Entry> Stat(std::string_view path) const;
    // The file's bytes; fails for folders.
    errors::Result<std::string_view> ReadFile(std::string_view path) const;
    // The folder's direct entries, sorted by name.
    errors::Result<std::vector<Entry>> ReadDir(std::string_view path) const;
    // Every entry, folders included, sorted by path; the root comes first.
    const std::vector<Entry>& All() const { return *entries_; }

    // The sub-tree below `dir`, with paths relative to it.
    errors::Result<Tree> Sub(std::string_view dir) const;

  private:
    friend errors::Result<Tree> Whole();
    explicit Tree(std::shared_ptr<const std::vector<Entry>> entries) : entries_(std::move(entries)) {}
    const Entry* find(std::string_view path) const;
    std::shared_ptr<const std::vector<Entry>> entries_;
};

// True when `path` is a clean relative path as described above.
bool ValidPath(std::string_view path);

// The whole compiled-in tree, whose root holds the folder "files".
errors::Result<Tree> Whole();

// A Tree as the HTTP file server's file system: "/" is the tree's root, "/css/output.css"
// its file "css/output.css"; files carry their SHA-256 as content hash, and their gzip form.
class FS : public http::FileSystem {
  public:
    explicit FS(Tree tree) : tree_(std::move(tree)) {}
    errors::Result<std::unique_ptr<http::File>> Open(std::string_view path) const override;
    const Tree& GetTree() const { return tree_; }

  private:
    Tree tree_;
};

// The site's static files: the sub-tree rooted at "files" ("/favicon.ico", "/css/output.css", ...).
errors::Result<std::shared_ptr<const FS>> GetEmbeddedFS();

}  // namespace embedfs
