#pragma once
// Request router over "METHOD /path" patterns.
//
// A pattern is an optional method, one blank, and a path. "GET" also serves "HEAD".
// A path ending in "/" matches every path below it; any other path matches only itself.
// The longest matching path wins, and at the same path a pattern with a method wins
// over one without. No match: 404. A match on other methods only: 405 with "Allow".
// Paths that are not clean ("/a/../b", "//x") are redirected to their clean form,
// and "/dir" is redirected to "/dir/" when only the subtree pattern exists.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace http {

class ServeMux {
  public:
    // Registers `handler`; an invalid pattern, an empty handler or a pattern
    // registered before is an error.
    errors::Status Handle(std::string_view pattern, Handler handler);
    void ServeHTTP(ResponseWriter& w, const Request& r) const;
    void operator()(ResponseWriter& w, const Request& r) const { ServeHTTP(w, r); }

  private:
    struct Entry {
        std::string pattern;
        std::string method;  // "" matches every method
        std::string path;
        bool subtree;
        Handler handler;
    };
    std::vector<Entry> entries_;
};

// Serves requests whose path begins with `prefix` by `handler` with the prefix
// removed from the path (and from the raw path when present); others get 404.
Handler StripPrefix(std::string prefix, Handler handler);

}  // namespace http
