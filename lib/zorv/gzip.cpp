// gzip for whole bodies, with the compressed form of repeated pages kept per thread.

#include "lib/zorv/detail/gzip.hpp"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zorv::detail {

namespace {

constexpr std::string_view kNonceAttr = "nonce=\"";
constexpr std::size_t kMaxValue = 255;        // longer values are left to the deflate
constexpr std::size_t kMaxPage = 512 * 1024;  // larger bodies are compressed each time
constexpr std::size_t kPagesPerThread = 16;   // about 20 KB each for the site's pages
constexpr char kPlaceholder = '\x01';         // never in a page that gets a template
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

// Where the varying values sit in a body.
struct Slot {
    std::size_t at;   // offset in the plain body
    std::size_t len;  // its length, 1 to kMaxValue
};

const char* search(std::string_view hay, std::size_t from, std::string_view needle) {
    return static_cast<const char*>(memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size()));
}

// The values of the body's nonce attributes, and wherever else a value of 8 bytes or more
// shows up (a page also hands its nonce to scripts inside other attributes).
std::vector<Slot> findSlots(std::string_view plain) {
    std::vector<Slot> slots;
    std::vector<std::string_view> values;
    std::size_t from = 0;
    while (from < plain.size()) {
        const char* hit = search(plain, from, kNonceAttr);
        if (hit == nullptr) break;
        std::size_t at = static_cast<std::size_t>(hit - plain.data()) + kNonceAttr.size();
        std::size_t end = plain.find('"', at);
        if (end == std::string_view::npos) break;
        std::string_view value = plain.substr(at, end - at);
        if (!value.empty() && value.size() <= kMaxValue) {
            if (value.size() < 8) {
                slots.push_back({at, value.size()});
            } else if (std::find(values.begin(), values.end(), value) == values.end()) {
                values.push_back(value);
            }
        }
        from = end + 1;
    }
    for (std::string_view value : values) {
        for (std::size_t at = 0; at < plain.size();) {
            const char* hit = search(plain, at, value);
            if (hit == nullptr) break;
            at = static_cast<std::size_t>(hit - plain.data());
            slots.push_back({at, value.size()});
            at += value.size();
        }
    }
    std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.at < b.at; });
    // Values that overlap (one inside another) keep the first.
    std::vector<Slot> apart;
    for (const auto& s : slots) {
        if (apart.empty() || s.at >= apart.back().at + apart.back().len) apart.push_back(s);
    }
    return apart;
}

// A page's compressed form: raw deflate with each slot's bytes in a stored block at `patch`.
struct Page {
    std::string plain;  // the body it was built from; only the parts outside slots count
    std::vector<Slot> slots;
    std::vector<std::size_t> patch;  // where each slot's bytes sit in `deflated`
    std::string deflated;
    // The CRCs of the fixed parts (before, between and after the slots) and what combining
    // with each needs (crc32_combine_gen of its length).
    std::vector<uLong> partCrc;
    std::vector<uLong> partOp;
    std::uint64_t used = 0;
};

struct Pages {
    std::vector<Page> entries;
    std::uint64_t clock = 0;
};
thread_local Pages pages;

// One raw deflate stream per thread, reset for each body.
struct Stream {
    z_stream z{};
    bool ready = false;
    ~Stream() {
        if (ready) deflateEnd(&z);
    }
};
thread_local Stream stream;

z_stream* rawDeflate() {
    if (!stream.ready) {
        if (deflateInit2(&stream.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            return nullptr;
        }
        stream.ready = true;
    } else if (deflateReset(&stream.z) != Z_OK) {
        return nullptr;
    }
    return &stream.z;
}

// Runs `in` through the stream with `flush`, appending to `out` from `used` on (grown as
// needed); `used` ends after the last byte written.
bool feed(z_stream* z, std::string_view in, int flush, std::string& out, std::size_t& used) {
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z->avail_in = static_cast<uInt>(in.size());
    while (true) {
        if (out.size() - used < 1024) out.resize(std::max<std::size_t>(out.size() * 2, used + 16 * 1024));
        z->next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z->avail_out = static_cast<uInt>(out.size() - used);
        int rc = deflate(z, flush);
        used = out.size() - z->avail_out;
        if (rc == Z_STREAM_ERROR) return false;
        if (flush == Z_FINISH) {
            if (rc == Z_STREAM_END) return true;
        } else if (z->avail_in == 0 && z->avail_out != 0) {
            return true;  // everything in, everything out (for a flush: on a byte boundary)
        }
    }
}

void putLE32(std::string& out, uLong v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void appendMember(std::string& out, std::string_view deflated, uLong crc, std::size_t size) {
    out.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
    out.append(deflated);
    putLE32(out, crc);
    putLE32(out, static_cast<uLong>(size & 0xffffffffu));
}

// The plain bytes of part `i` (before slot i; the last is after the last slot).
std::string_view part(std::string_view plain, const std::vector<Slot>& slots, std::size_t i) {
    std::size_t from = i == 0 ? 0 : slots[i - 1].at + slots[i - 1].len;
    std::size_t to = i < slots.size() ? slots[i].at : plain.size();
    return plain.substr(from, to - from);
}

// Builds the template: the parts deflated in one stream, each slot a stored block of
// placeholders between them. The stream is given each slot's placeholders as more window
// (so distances past a slot stay right), and no part holds a placeholder byte, so nothing is
// ever copied out of a slot: its bytes can change without the rest changing.
bool build(std::string_view plain, std::vector<Slot> slots, Page& page) {
    z_stream* z = rawDeflate();
    if (z == nullptr) return false;
    const std::string placeholders(kMaxValue, kPlaceholder);
    std::string out;
    std::size_t used = 0;
    page.patch.clear();
    page.partCrc.clear();
    page.partOp.clear();
    for (std::size_t i = 0; i <= slots.size(); ++i) {
        std::string_view p = part(plain, slots, i);
        page.partCrc.push_back(crc32(0, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(p.size())));
        page.partOp.push_back(crc32_combine_gen(static_cast<z_off_t>(p.size())));
        if (i == slots.size()) {
            if (!feed(z, p, Z_FINISH, out, used)) return false;
            break;
        }
        if (!feed(z, p, Z_SYNC_FLUSH, out, used)) return false;  // ends on a byte boundary
        // A stored block, not the last: a header byte of zero bits, then LEN and its complement.
        std::size_t len = slots[i].len;
        out.resize(used);
        out.push_back(0);
        out.push_back(static_cast<char>(len & 0xff));
        out.push_back(static_cast<char>(len >> 8));
        out.push_back(static_cast<char>(~len & 0xff));
        out.push_back(static_cast<char>((~len >> 8) & 0xff));
        page.patch.push_back(out.size());
        out.append(placeholders, 0, len);
        used = out.size();
        if (deflateSetDictionary(z, reinterpret_cast<const Bytef*>(placeholders.data()), static_cast<uInt>(len)) !=
            Z_OK) {
            return false;
        }
    }
    out.resize(used);
    page.deflated = std::move(out);
    page.plain.assign(plain);
    page.slots = std::move(slots);
    return true;
}

// Whether `plain` differs from the body `page` was built from at most inside its slots: then
// the template answers it, whatever the slots hold now (their bytes are stored as they are).
bool fits(const Page& page, std::string_view plain) {
    if (page.plain.size() != plain.size()) return false;
    for (std::size_t i = 0; i <= page.slots.size(); ++i) {
        std::string_view mine = part(page.plain, page.slots, i);
        if (std::memcmp(mine.data(), plain.data() + (mine.data() - page.plain.data()), mine.size()) != 0) return false;
    }
    return true;
}

void answer(const Page& page, std::string_view plain, std::string& out) {
    std::size_t start = out.size();
    appendMember(out, page.deflated, 0, plain.size());
    char* deflated = out.data() + start + sizeof kHeader;
    uLong crc = page.partCrc[0];
    for (std::size_t i = 0; i < page.slots.size(); ++i) {
        const Slot& s = page.slots[i];
        std::memcpy(deflated + page.patch[i], plain.data() + s.at, s.len);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(plain.data() + s.at), static_cast<uInt>(s.len));
        crc = crc32_combine_op(crc, page.partCrc[i + 1], page.partOp[i + 1]);
    }
    char* trailer = out.data() + out.size() - 8;
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<char>((crc >> (8 * i)) & 0xff);
}

// Compressed afresh, for bodies that cannot have a template.
errors::Status plainGzip(std::string_view plain, std::string& out) {
    z_stream* z = rawDeflate();
    if (z == nullptr) return errors::Fail(errors::New("gzip: deflate initialisation failed"));
    std::string deflated;
    std::size_t used = 0;
    if (!feed(z, plain, Z_FINISH, deflated, used)) return errors::Fail(errors::New("gzip: deflate failed"));
    deflated.resize(used);
    appendMember(out, deflated, crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())),
                 plain.size());
    return {};
}

}  // namespace

errors::Status GzipBody(std::string_view plain, std::string& out) {
    if (plain.size() > kMaxPage) return plainGzip(plain, out);
    Pages& mine = pages;
    ++mine.clock;
    // A page seen before is found by its fixed bytes alone, without looking for its values.
    for (auto& page : mine.entries) {
        if (fits(page, plain)) {
            page.used = mine.clock;
            answer(page, plain, out);
            return {};
        }
    }
    if (plain.find(kPlaceholder) != std::string_view::npos) return plainGzip(plain, out);
    std::vector<Slot> slots = findSlots(plain);
    // A new page: it takes the place of the one used longest ago.
    Page fresh;
    if (!build(plain, std::move(slots), fresh)) return plainGzip(plain, out);
    fresh.used = mine.clock;
    Page* slot = nullptr;
    if (mine.entries.size() < kPagesPerThread) {
        slot = &mine.entries.emplace_back();
    } else {
        slot = &*std::min_element(mine.entries.begin(), mine.entries.end(),
                                  [](const Page& a, const Page& b) { return a.used < b.used; });
    }
    *slot = std::move(fresh);
    answer(*slot, plain, out);
    return {};
}

void ForgetGzipPages() { pages.entries.clear(); }

}  // namespace zorv::detail
