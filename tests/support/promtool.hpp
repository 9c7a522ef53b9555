#pragma once
// Runs Prometheus's own checker over a metrics text, so tests parse it as a scraper would.

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/tempdir.hpp"

namespace velmora::testing {

// What `promtool check metrics` says of `text`: empty when it is valid and lint-clean,
// otherwise its complaints (with the exit status).
inline std::string PromtoolCheck(const std::string& text) {
    TempDir dir("velmora-promtool");
    const std::string in = (dir.path() / "metrics.txt").string();
    std::ofstream(in) << text;
    const std::string cmd = "promtool check metrics < " + in + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "cannot run promtool";
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    int rc = ::pclose(p);
    return rc == 0 ? out : "status " + std::to_string(rc) + ": " + out;
}

}  // namespace velmora::testing
