/*
 * Turns typed text into the username to store, and derives from a name the key that look-alike
 * names share. Normalize works on code points: it decodes, trims, vets each one, re-encodes and
 * composes, and only then measures length and runs ICU's script checks, so those judge the text
 * that is returned. Key takes the UTF-16 route through folding, NFKC and the confusable skeleton,
 * and does not validate. Both use the one spoof checker; without it Normalize refuses names, while
 * Key skips the skeleton step.
 */
#include "internal/username/username.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace username {

namespace {

// One checker for the process: configured once, then only read (ICU allows concurrent
// checks on a configured checker). Null when ICU could not make one.
const USpoofChecker* spoofChecker() {
    // The static is initialised once, even under concurrent first calls, so a failure is
    // remembered too: a null checker stays null until the process restarts.
    static const std::unique_ptr<USpoofChecker, decltype(&uspoof_close)> checker = [] {
        UErrorCode st = U_ZERO_ERROR;
        std::unique_ptr<USpoofChecker, decltype(&uspoof_close)> sc(uspoof_open(&st), &uspoof_close);
        if (U_FAILURE(st)) return std::unique_ptr<USpoofChecker, decltype(&uspoof_close)>(nullptr, &uspoof_close);
        uspoof_setRestrictionLevel(sc.get(), USPOOF_HIGHLY_RESTRICTIVE);
        // This call replaces the whole set of checks, so the restriction level has to be named
        // again beside the check for digits from different decimal systems.
        uspoof_setChecks(sc.get(), USPOOF_RESTRICTION_LEVEL | USPOOF_MIXED_NUMBERS, &st);
        if (U_FAILURE(st)) return std::unique_ptr<USpoofChecker, decltype(&uspoof_close)>(nullptr, &uspoof_close);
        return sc;
    }();
    return checker.get();
}

using UText16 = std::u16string;

UText16 toUTF16(std::string_view text) {
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = 0;
    // Measuring into no buffer normally ends in an overflow status, and ICU functions do nothing
    // when handed a failed status, hence the reset before the second call. Malformed bytes become
    // U+FFFD instead of failing the conversion.
    u_strFromUTF8WithSub(nullptr, 0, &n, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &st);
    UText16 out(static_cast<std::size_t>(n), u'\0');
    st = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), n, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &st);
    return U_FAILURE(st) ? UText16() : out;
}

// Unlike toUTF16 this substitutes nothing: an unpaired surrogate makes the result empty.
std::string toUTF8(const UText16& text) {
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = 0;
    u_strToUTF8(nullptr, 0, &n, text.data(), static_cast<int32_t>(text.size()), &st);
    std::string out(static_cast<std::size_t>(n), '\0');
    st = U_ZERO_ERROR;
    u_strToUTF8(out.data(), n, nullptr, text.data(), static_cast<int32_t>(text.size()), &st);
    return U_FAILURE(st) ? std::string() : out;
}

// Runs one of ICU's "measure, then fill" UTF-16 transforms; the input unchanged when it fails.
template <class F>
UText16 transform(const UText16& in, F&& fn) {
    UErrorCode st = U_ZERO_ERROR;
    // The result may be longer than the input: folding "straße" measures 7 units from 6. fn runs
    // twice and must produce the same text both times.
    int32_t n = fn(nullptr, 0, &st);
    if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return in;
    UText16 out(static_cast<std::size_t>(n), u'\0');
    st = U_ZERO_ERROR;
    fn(out.data(), n, &st);
    // The buffer has no room for a terminating NUL; ICU reports that as a warning, which U_FAILURE
    // does not count.
    return U_FAILURE(st) ? in : out;
}

UText16 foldCase(const UText16& in) {
    // Turkic folding (I to dotless i, İ to i): the skeleton then takes both to "i", so
    // ADMIN, ADMİN, admin and admın meet.
    return transform(in, [&](UChar* dest, int32_t cap, UErrorCode* st) {
        return u_strFoldCase(dest, cap, in.data(), static_cast<int32_t>(in.size()), U_FOLD_CASE_EXCLUDE_SPECIAL_I, st);
    });
}

UText16 nfkc(const UText16& in) {
    UErrorCode st = U_ZERO_ERROR;
    // ICU owns this shared instance, so it must not be closed here.
    const UNormalizer2* n = unorm2_getNFKCInstance(&st);
    if (U_FAILURE(st)) return in;
    return transform(in, [&](UChar* dest, int32_t cap, UErrorCode* s) {
        return unorm2_normalize(n, in.data(), static_cast<int32_t>(in.size()), dest, cap, s);
    });
}

UText16 skeleton(const UText16& in) {
    const USpoofChecker* sc = spoofChecker();
    if (sc == nullptr) return in;
    return transform(in, [&](UChar* dest, int32_t cap, UErrorCode* st) {
        return uspoof_getSkeleton(sc, 0, in.data(), static_cast<int32_t>(in.size()), dest, cap, st);
    });
}

// Shows as nothing, or as a blank that is not a space.
bool invisible(utf8proc_int32_t cp) {
    if (u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
        u_hasBinaryProperty(cp, UCHAR_VARIATION_SELECTOR)) {
        return true;
    }
    // General category alone would let these through: the Hangul fillers are letters and the
    // others are symbols.
    switch (cp) {
        case 0x2800:  // Braille pattern blank
        case 0x3164:  // Hangul filler
        case 0x115F:  // Hangul choseong filler
        case 0x1160:  // Hangul jungseong filler
        case 0xFFA0:  // halfwidth Hangul filler
        case 0xFFFC:  // object replacement character
        case 0xFFFD:  // replacement character
            return true;
        default:
            return false;
    }
}

// The number mask covers more than decimal digits, so Roman numeral characters and fractions count
// as well.
bool letterOrDigit(utf8proc_int32_t cp) { return (U_GET_GC_MASK(cp) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

// Decodes `text`; false when it is not valid UTF-8 (surrogates and overlong forms included).
bool decode(std::string_view text, std::vector<utf8proc_int32_t>& out) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // Stopping on zero as well as on errors keeps the loop from standing still. Code points
        // decoded before the bad byte stay in out.
        if (n <= 0 || cp < 0) return false;
        out.push_back(cp);
        p += n;
        left -= n;
    }
    return true;
}

bool whiteSpace(utf8proc_int32_t cp) {
    // These are control characters by category, so the separator test below would miss them. At
    // the ends of a name they are trimmed; inside it allowed() rejects them.
    if (cp == 0x09 || cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x85) return true;
    auto cat = utf8proc_category(cp);
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool allowed(utf8proc_int32_t cp) {
    // U+0020 is itself in category ZS, so it must be accepted before the switch refuses that
    // category.
    if (cp == 0x20) return true;
    if (invisible(cp)) return false;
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
    // Catches both empty input and input made only of white space.
    if (from == to) return errors::Fail(errors::New("Username is required"));
    // Runs after trimming, so "\tbob\n" passes as "bob" while "bo\tb" is refused.
    for (std::size_t i = from; i < to; ++i) {
        if (!allowed(cps[i])) return errors::Fail(errors::New("Username contains characters that are not allowed"));
    }
    std::string trimmed = encode(cps, from, to);

    utf8proc_uint8_t* composed = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(trimmed.data()),
                                      static_cast<utf8proc_ssize_t>(trimmed.size()), &composed,
                                      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // Takes ownership before the error return below, so the malloc'd buffer is freed on each path;
    // freeing null is harmless.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(composed, &std::free);
    if (n < 0) return errors::Fail(errors::New("Username must be valid UTF-8 text"));
    std::string name(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(n));

    std::vector<utf8proc_int32_t> normal;
    (void)decode(name, normal);  // utf8proc made it: valid UTF-8
    // Counts composed code points, not bytes: "e" followed by U+0301 becomes one character and is
    // too short, while 32 such pairs, 64 code points as typed, just fit.
    if (normal.size() < kMinLength || normal.size() > kMaxLength) {
        return errors::Fail(errors::New("Username must be between 2 and 32 characters"));
    }
    bool hasLetterOrDigit = false;
    for (auto cp : normal) hasLetterOrDigit = hasLetterOrDigit || letterOrDigit(cp);
    if (!hasLetterOrDigit) return errors::Fail(errors::New("Username must contain a letter or a digit"));

    const USpoofChecker* sc = spoofChecker();
    if (sc == nullptr) return errors::Fail(errors::New("Username cannot be checked right now"));
    UErrorCode st = U_ZERO_ERROR;
    const int32_t found = uspoof_check2UTF8(sc, name.data(), static_cast<int32_t>(name.size()), nullptr, &st);
    // A check that could not run refuses the name instead of letting it through unchecked.
    if (U_FAILURE(st)) return errors::Fail(errors::New("Username cannot be checked right now"));
    if (found != 0) {
        return errors::Fail(errors::New("Username must not mix scripts that look alike, such as Latin and Cyrillic"));
    }
    return name;
}

// "ADMIN" folds to "admın", NFKC leaves it alone, and the skeleton turns ı into i and m into "rn",
// giving "adrnin". The key is for comparing, not for display. The last fold matters for "b0b": its
// skeleton is "bOb", which becomes "bob" and meets the plain name.
std::string Key(std::string_view name) {
    // Skeleton prototypes may be capitals: fold once more so the key is one case.
    return toUTF8(foldCase(skeleton(nfkc(foldCase(toUTF16(name))))));
}

}  // namespace username
