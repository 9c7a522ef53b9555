/*
 * Copies byte strings into a sealed in-memory file and later turns a view of those bytes back into
 * a descriptor and offset. KeepInFile writes the parts end to end, maps the file and records it in
 * a fixed table. FindInFile searches that table by address, so equal bytes stored elsewhere are
 * not found. Adding takes a mutex, while lookups rely on the atomic count.
 */
#include "platform/http/filebytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace http {

namespace {

struct Region {
    const char* begin = nullptr;
    std::size_t size = 0;
    // Left open after registration, because FindInFile hands it out.
    int fd = -1;
};

// Few regions, added at start and never removed: readers look without a lock.
constexpr std::size_t kMaxRegions = 32;
std::array<Region, kMaxRegions> regions;
std::atomic<std::size_t> regionCount{0};
std::mutex addMu;

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // A write may take only part of the data, so the loop goes on with the rest.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// With no bytes, a full table or a failed step, the input views come back unchanged and still
// depend on their original storage.
std::vector<std::string_view> KeepInFile(const std::vector<std::string_view>& parts) {
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    if (total == 0) return parts;
    std::lock_guard lock(addMu);
    if (regionCount.load(std::memory_order_relaxed) == kMaxRegions) return parts;
    int fd = ::memfd_create("kept-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return parts;
    bool written = true;
    for (auto p : parts) written = written && writeAll(fd, p);
    // Sealed, so that nothing can change what the views read.
    if (!written || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return parts;
    }
    void* map = ::mmap(nullptr, total, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        return parts;
    }
    const char* base = static_cast<const char*>(map);
    std::vector<std::string_view> kept;
    kept.reserve(parts.size());
    std::size_t at = 0;
    // Parts of 3, 0 and 5 bytes yield offset 0, an empty view and offset 3.
    for (auto p : parts) {
        kept.emplace_back(p.empty() ? std::string_view() : std::string_view(base + at, p.size()));
        at += p.size();
    }
    std::size_t n = regionCount.load(std::memory_order_relaxed);
    regions[n] = Region{base, total, fd};
    // Raised only after the entry is filled: a reader that acquires the new count also sees the
    // whole entry.
    regionCount.store(n + 1, std::memory_order_release);
    return kept;
}

std::optional<FileSpan> FindInFile(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    std::size_t n = regionCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
        const Region& r = regions[i];
        // Compared as addresses: a view into the region lies between its ends.
        auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
        auto begin = reinterpret_cast<std::uintptr_t>(r.begin);
        // Subtracting avoids overflow: in a 100-byte region at offset 80, 20 bytes fit and 21 do
        // not.
        if (at >= begin && at - begin <= r.size && bytes.size() <= r.size - (at - begin))
            return FileSpan{r.fd, static_cast<std::int64_t>(at - begin)};
    }
    return std::nullopt;
}

}  // namespace http
