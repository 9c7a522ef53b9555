#include "internal/username/username.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace username {

namespace {

// Decodes `text`; false when it is not valid UTF-8 (surrogates and overlong forms included).
bool decode(std::string_view text, std::vector<utf8proc_int32_t>& out) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0 || cp < 0) return false;
        out.push_back(cp);
        p += n;
        left -= n;
    }
    return true;
}

bool whiteSpace(utf8proc_int32_t cp) {
    if (cp == 0x09 || cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x85) return true;
    auto cat = utf8proc_category(cp);
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool allowed(utf8proc_int32_t cp) {
    if (cp == 0x20) return true;
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_CC:  // controls, NUL included
        case UTF8PROC_CATEGORY_CF:  // zero-width and bidirectional marks and overrides
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:  // unassigned: no stable normal form
        case UTF8PROC_CATEGORY_ZS:  // spaces that look like U+0020 but are not
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return false;
        default:
            return true;
    }
}

std::string encode(const std::vector<utf8proc_int32_t>& cps, std::size_t from, std::size_t to) {
    std::string out;
    utf8proc_uint8_t buf[4];
    for (std::size_t i = from; i < to; ++i) {
        auto n = utf8proc_encode_char(cps[i], buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

errors::Result<std::string> Normalize(std::string_view raw) {
    std::vector<utf8proc_int32_t> cps;
    if (!decode(raw, cps)) return errors::Fail(errors::New("Username must be valid UTF-8 text"));
    std::size_t from = 0;
    std::size_t to = cps.size();
    while (from < to && whiteSpace(cps[from])) ++from;
    while (to > from && whiteSpace(cps[to - 1])) --to;
    if (from == to) return errors::Fail(errors::New("Username is required"));
    for (std::size_t i = from; i < to; ++i) {
        if (!allowed(cps[i])) return errors::Fail(errors::New("Username contains characters that are not allowed"));
    }
    std::string trimmed = encode(cps, from, to);

    utf8proc_uint8_t* composed = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(trimmed.data()),
                                      static_cast<utf8proc_ssize_t>(trimmed.size()), &composed,
                                      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(composed, &std::free);
    if (n < 0) return errors::Fail(errors::New("Username must be valid UTF-8 text"));
    std::string name(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(n));

    std::vector<utf8proc_int32_t> normal;
    (void)decode(name, normal);  // utf8proc made it: valid UTF-8
    if (normal.size() < kMinLength || normal.size() > kMaxLength) {
        return errors::Fail(errors::New("Username must be between 2 and 32 characters"));
    }
    return name;
}

}  // namespace username
