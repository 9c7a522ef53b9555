/*
 * Works out a CPU count as the smaller of two limits, the size of the affinity mask and the
 * tightest cgroup quota. Available takes the mask first, then quota() reads /proc/self/cgroup,
 * finds the limit files each line leads to and hands their text to FromCpuMax or FromQuota. A file
 * that won't open or text that won't parse travels as nullopt and counts as no limit, so the
 * mask's count then stands.
 */
#include "platform/cpus/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace cpus {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<long long> number(std::string_view s) {
    s = trim(s);
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be one number: empty text fails in from_chars, and "100000x" stops short
    // of the end.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<unsigned> ratio(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    // Rounds up without floating point: 150000 over 100000 gives 249999 / 100000 = 2.
    return static_cast<unsigned>(std::max(1LL, (quota + period - 1) / period));
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's mask is larger than cpu_set_t. The fallback may report 0
    // for "unknown", hence its floor of 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The tightest quota on the way from this process's cgroup to the root: a parent's limit
// holds for all below it.
std::optional<unsigned> quota() {
    auto self = readFile("/proc/self/cgroup");
    if (!self) return std::nullopt;
    std::optional<unsigned> best;
    auto take = [&best](std::optional<unsigned> n) {
        if (n && (!best || *n < *best)) best = n;
    };
    std::istringstream lines(*self);
    std::string line;
    while (std::getline(lines, line)) {
        // "hierarchy-id:controllers:path"
        auto first = line.find(':');
        // Without a first colon, first + 1 wraps to 0 and this search just starts over; the test
        // below rejects the line either way.
        auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (controllers.empty()) {  // v2
            // Walks up one directory at a time: "/a/b", "/a", then "", which is the root and ends
            // the loop after it has been read.
            for (std::string p = path;; p = p.substr(0, p.rfind('/'))) {
                if (auto max = readFile("/sys/fs/cgroup" + p + "/cpu.max")) take(FromCpuMax(*max));
                if (p.empty() || p == "/") break;
            }
        } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {  // v1
            // The commas added around the list make "cpu,cpuacct" match and "cpuset" not. Either
            // directory name may be the mount; one that doesn't exist yields no files and is
            // passed over.
            for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
                std::string dir = mount + (path == "/" ? std::string() : path);
                auto q = readFile(dir + "/cpu.cfs_quota_us");
                auto p = readFile(dir + "/cpu.cfs_period_us");
                if (q && p) take(FromQuota(*q, *p));
            }
        }
    }
    return best;
}

}  // namespace

std::optional<unsigned> FromCpuMax(std::string_view line) {
    line = trim(line);
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto q = number(line.substr(0, space));  // "max" reads as no number: no limit
    auto p = number(line.substr(space + 1));
    if (!q || !p) return std::nullopt;
    return ratio(*q, *p);
}

std::optional<unsigned> FromQuota(std::string_view quota, std::string_view period) {
    auto q = number(quota);
    auto p = number(period);
    if (!q || !p) return std::nullopt;
    return ratio(*q, *p);
}

unsigned Available() {
    unsigned n = affinity();
    // A quota can only lower the count: 8 allowed cores with "150000 100000" give 2, while 1 core
    // stays 1.
    if (auto q = quota()) n = std::min(n, *q);
    return std::max(1u, n);
}

}  // namespace cpus
