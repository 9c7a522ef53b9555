#pragma once
// The server's own layers, shared by its source files.

#include <memory>
#include <string>
#include <vector>

#include "lib/trelk/logger.hpp"
#include "lib/zorv/server.hpp"
#include "platform/http/http.hpp"

namespace zorv::detail {

// The logger and the paths request logging skips. Set up before serving, then only read.
struct LoggerRecord {
    std::shared_ptr<trelk::Logger> logger;
    std::vector<std::string> ignorePaths;
};

http::Handler requestTimer(http::Handler next);
http::Handler gzipLayer(http::Handler next);
http::Handler requestLogging(http::Handler next, std::shared_ptr<const LoggerRecord> record);

}  // namespace zorv::detail
