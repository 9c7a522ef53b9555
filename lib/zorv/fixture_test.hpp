#pragma once
// Helpers shared by the server core's tests: loopback ports, a logger writing
// JSON lines into a temporary file, and gunzip.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/trelk/logger.hpp"
#include "lib/zorv/server.hpp"
#include "platform/http/client.hpp"
#include "tests/support/port.hpp"
#include "tests/support/tempdir.hpp"

namespace zorv::testing {

// The server core turns port 0 into its default, so tests pick a free port themselves.
using velmora::testing::FreePort;

inline zorv::Config LocalConfig() {
    zorv::Config c;
    c.Host = "127.0.0.1";
    c.Port = FreePort();
    return c;
}

using velmora::testing::TempDir;

// A logger whose entries land as JSON lines in a temporary file.
class LogFile {
  public:
    explicit LogFile(trelk::Level level = trelk::Level::Trace) {
        trelk::Config cfg;
        cfg.LogLevel = level;
        cfg.LogOutput = "file";
        cfg.LogDir = dir_.path().string();
        cfg.LogFileName = "test.log";
        auto log = trelk::NewLogger(&cfg, nullptr);
        if (!log) std::abort();
        logger = *log;
    }
    std::string path() const { return (dir_.path() / "test.log").string(); }
    // Lines with the time members replaced: "time":T and "time_elapsed":D.
    std::vector<std::string> Lines() const {
        logger->Flush();
        std::ifstream in(path());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            line = std::regex_replace(line, std::regex(R"("time":\d+,"ts":"[^"]+")"), "\"time\":T");
            line = std::regex_replace(line, std::regex(R"("time_elapsed":[0-9.e+-]+)"), "\"time_elapsed\":D");
            out.push_back(line);
        }
        return out;
    }
    // Lines that contain `text`.
    std::vector<std::string> Matching(const std::string& text) const {
        std::vector<std::string> out;
        for (auto& l : Lines()) {
            if (l.find(text) != std::string::npos) out.push_back(l);
        }
        return out;
    }

    std::shared_ptr<trelk::Logger> logger;

  private:
    TempDir dir_;
};

inline std::string Gunzip(std::string_view data, bool* ok = nullptr) {
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    if (ok != nullptr) *ok = rc == Z_STREAM_END && z.avail_in == 0;
    return out;
}

inline errors::Result<http::ClientResponse> Fetch(const Server& s, std::string method, std::string path,
                                                  http::Header header = {}) {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = "http://" + s.Addr() + path;
    req.header = std::move(header);
    http::ClientOptions opts;
    opts.timeout = std::chrono::seconds(10);
    return http::Client(opts).Do(req);
}

inline void Nothing(http::ResponseWriter&, const http::Request&) {}

}  // namespace zorv::testing
