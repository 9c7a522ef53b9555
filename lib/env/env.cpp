/*
 * Turns environment variables into typed settings. A reader fetches the text with Lookup, returns
 * the default at once when the variable is unset, and otherwise passes the text to a parser that
 * knows nothing of the environment. Text that a number or bool parser refuses goes through
 * fallBack, which returns the default and notes the replacement in a record shared by the whole
 * process under a mutex. TakeUnreadable empties that record, so it is called after the settings
 * have been read. IntInRange, Port, HTTPURL and Secret can also return an error, for values that
 * must not be quietly replaced.
 */
#include "lib/env/env.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <type_traits>

namespace env {

namespace {

// Entries must be lower case, because ParseBool lowers its input before searching both lists.
constexpr std::array<std::string_view, 10> kTrueWords = {"true", "t",      "yes",     "y",      "on",
                                                         "1",    "enable", "enabled", "active", "affirmative"};
constexpr std::array<std::string_view, 10> kFalseWords = {"false", "f",       "no",       "n",        "off",
                                                          "0",     "disable", "disabled", "inactive", "negative"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Empty text is refused, so a lone sign, once stripped by the caller, does not pass as a number.
bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True for empty text as well; ValidHost then hands it to canonicalIP, where inet_pton refuses it.
bool allDigitsAndDots(std::string_view s) {
    for (char c : s) {
        if (c != '.' && (c < '0' || c > '9')) return false;
    }
    return true;
}

// Walks the labels between dots. Each must be non-empty, begin and end with a letter or digit, and
// hold only lower-case letters, digits and hyphens: "a-b.example" passes, while "-a.example",
// "a..b" and "example." do not.
bool validDNSName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = host.find('.', start);
        std::string_view label = host.substr(start, end == std::string_view::npos ? host.npos : end - start);
        if (label.empty()) return false;
        auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
        if (!alnum(label.front()) || !alnum(label.back())) return false;
        for (char c : label) {
            if (!alnum(c) && c != '-') return false;
        }
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// The address as inet_ntop writes it back; an address written another way is not canonical.
bool canonicalIP(std::string_view host, int family) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string text(host);
    // Sized for IPv6, the larger of the two; an IPv4 address fills only the first four bytes.
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(family, text.c_str(), buf) != 1) return false;
    if (family == AF_INET6) {
        // IPv4-mapped addresses are IPv4 addresses in disguise.
        static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(std::begin(mapped), std::end(mapped), buf)) return false;
    }
    char out[INET6_ADDRSTRLEN];
    if (inet_ntop(family, buf, out, sizeof out) == nullptr) return false;
    // "2001:DB8::1" is written back as "2001:db8::1" and is therefore refused, which leaves one
    // accepted spelling per address.
    return text == out;
}

// Keyed by variable name, which gives TakeUnreadable its name order and keeps one entry per
// variable. Hold mu for any use of byName.
struct UnreadableRecord {
    std::mutex mu;
    std::map<std::string, Unreadable> byName;
};

UnreadableRecord& unreadableRecord() {
    // Built on first use, so a reader called while other statics are being initialised still finds
    // it ready.
    static UnreadableRecord record;
    return record;
}

// The default stands in for a value that could not be read. An empty value is taken
// to ask for the default and is not recorded.
template <typename T>
T fallBack(const std::string& name, const std::string& value, const char* expected, T def) {
    if (value.empty()) return def;
    std::string shown;
    // std::to_string would show a bool as 1 or 0, so it is spelled out.
    if constexpr (std::is_same_v<T, bool>) {
        shown = def ? "true" : "false";
    } else {
        shown = std::to_string(def);
    }
    auto& r = unreadableRecord();
    // Taken only after the default has been formatted, to keep the locked part short.
    std::lock_guard lock(r.mu);
    r.byName[name] = Unreadable{name, value, expected, std::move(shown)};
    return def;
}

}  // namespace

std::vector<Unreadable> TakeUnreadable() {
    auto& r = unreadableRecord();
    std::lock_guard lock(r.mu);
    std::vector<Unreadable> out;
    // Moving the entries out leaves hollow values in the map, so the clear below must happen under
    // the same lock.
    for (auto& [name, u] : r.byName) out.push_back(std::move(u));
    r.byName.clear();
    return out;
}

std::optional<std::string> Lookup(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer getenv
    // returned.
    return std::string(v);
}

std::string String(const std::string& name, const std::string& def) { return Lookup(name).value_or(def); }

std::optional<bool> ParseBool(const std::string& value) {
    std::string_view s = value;
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    std::string lower(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold for non-ASCII bytes. " Yes " has by now been trimmed, and becomes
    // "yes".
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::find(kTrueWords.begin(), kTrueWords.end(), lower) != kTrueWords.end()) return true;
    if (std::find(kFalseWords.begin(), kFalseWords.end(), lower) != kFalseWords.end()) return false;
    return std::nullopt;
}

// Accepts one optional sign and then digits only: "+5" gives 5, while "-", "--5" and " 5" give
// nothing.
std::optional<std::int64_t> ParseInt(const std::string& value) {
    std::string_view s = value;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!allDigits(s)) return std::nullopt;
    // Parse the magnitude unsigned so that the most negative value is accepted.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // The text is known to be all digits, so an error here means the number does not fit in 64
    // unsigned bits.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > kMax + 1) return std::nullopt;
        // 9223372036854775808 has no positive int64_t form to negate, so "-9223372036854775808" is
        // answered directly.
        if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> ParseUint(const std::string& value, std::uint64_t max) {
    // This refuses any sign, even "+5". Leading zeros are accepted, so "007" gives 7.
    if (!allDigits(value)) return std::nullopt;
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || end != value.data() + value.size() || out > max) return std::nullopt;
    return out;
}

bool Bool(const std::string& name, bool def) {
    auto v = Lookup(name);
    if (!v) return def;
    auto b = ParseBool(*v);
    // An unset variable has already returned above without a record; only text that is present but
    // not understood reaches fallBack.
    return b ? *b : fallBack(name, *v, "true or false (or yes, no, on, off, 1, 0, ...)", def);
}

std::int64_t Int(const std::string& name, std::int64_t def) {
    auto v = Lookup(name);
    if (!v) return def;
    auto n = ParseInt(*v);
    return n ? *n : fallBack(name, *v, "a whole number", def);
}

std::int64_t Int64(const std::string& name, std::int64_t def) { return Int(name, def); }

// Three outcomes: a number in range is returned, text that is not a number gives the default with
// a record, and a number out of range is an error. The default itself is not checked against min
// and max.
errors::Result<std::int64_t> IntInRange(const std::string& name, std::int64_t def, std::int64_t min, std::int64_t max) {
    auto v = Lookup(name);
    if (!v) return def;
    std::optional<std::int64_t> n = ParseInt(*v);
    // ParseInt returns nothing both for "12abc" and for too many digits, so the text is examined
    // again to tell them apart. With a range of 1 to 100, "12abc" gives the default, but
    // "99999999999999999999" becomes the largest int64_t and fails the check below.
    if (!n) {
        // Digits past the 64-bit range are a number too: the type's edge on their side stands in.
        std::string_view digits = *v;
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
        if (!allDigits(digits)) return fallBack(name, *v, "a whole number", def);
        n = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    if (*n < min || *n > max) {
        std::string bound = min == std::numeric_limits<std::int64_t>::min()
                                ? "at most " + std::to_string(max)
                                : std::to_string(min) + " to " + std::to_string(max);
        // Quotes the text as the operator wrote it, not the edge value that may stand in for it.
        return errors::Fail(errors::New("Invalid " + name + ": " + *v + " (" + bound + ")"));
    }
    return *n;
}

std::uint16_t UInt16(const std::string& name, std::uint16_t def) {
    auto v = Lookup(name);
    if (!v) return def;
    // Too large counts as unreadable here: "70000" yields the default and a record, where Port
    // returns an error.
    auto n = ParseUint(*v, std::numeric_limits<std::uint16_t>::max());
    return n ? static_cast<std::uint16_t>(*n) : fallBack(name, *v, "a whole number from 0 to 65535", def);
}

std::uint64_t UInt64(const std::string& name, std::uint64_t def) {
    auto v = Lookup(name);
    if (!v) return def;
    auto n = ParseUint(*v, std::numeric_limits<std::uint64_t>::max());
    return n ? *n : fallBack(name, *v, "a whole number from 0", def);
}

errors::Result<std::uint16_t> Port(const std::string& name, std::uint16_t def) {
    auto v = Lookup(name);
    if (!v) return def;
    if (!allDigits(*v)) return fallBack(name, *v, "a whole number from 1 to 65535", def);
    // Parsed with the widest limit, so "70000" arrives as a number and is refused by the range
    // test. Digits beyond 64 bits give no value and meet the same error.
    auto n = ParseUint(*v, std::numeric_limits<std::uint64_t>::max());
    if (!n || *n < 1 || *n > 65535) return errors::Fail(errors::New("Invalid " + name + ": " + *v + " (1 to 65535)"));
    return static_cast<std::uint16_t>(*n);
}

errors::Result<std::string> HTTPURL(const std::string& name, const std::string& def) {
    auto v = Lookup(name);
    if (!v) return def;
    auto u = boost::urls::parse_absolute_uri(*v);
    bool ok = u && (u->scheme_id() == boost::urls::scheme::http || u->scheme_id() == boost::urls::scheme::https) &&
              u->has_authority() && !u->host().empty() && !u->has_userinfo();
    if (!ok) return errors::Fail(errors::New("Invalid " + name + ": \"" + *v + "\" is not an http or https address"));
    return *v;
}

errors::Result<std::string> Secret(const std::string& name, std::size_t minBytes) {
    // The empty default makes unset and empty the same case, so both report the variable as not
    // set.
    std::string v = String(name, "");
    if (v.empty()) return errors::Fail(errors::New("Envar not set: " + name));
    if (v.size() < minBytes) {
        // Gives the length found but not the value, which keeps the key out of the message.
        return errors::Fail(errors::New(name + " must be at least " + std::to_string(minBytes) + " bytes long, not " +
                                        std::to_string(v.size()) + " (make one with: " + kMakeSecret + ")"));
    }
    return v;
}

bool ValidHost(std::string_view host) {
    // Neither a DNS name nor an IPv4 address can contain a colon, so only IPv6 is left. This also
    // refuses a host with a port, such as "site.example:80".
    if (host.find(':') != std::string_view::npos) return canonicalIP(host, AF_INET6);
    // A name whose labels are all numeric can only be meant as an IPv4 address.
    if (allDigitsAndDots(host)) return canonicalIP(host, AF_INET);
    return validDNSName(host);
}

}  // namespace env
