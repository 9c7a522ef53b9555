/*
 * Works out which address a request counts as coming from when proxies may stand in front. Parse
 * turns the configured list into networks in one 16-byte form, IPv4 mapped into IPv6, so that one
 * prefix comparison serves both families. ClientAddress takes the port off the peer with HostOf,
 * asks Contains about it, and reads the forwarded list, from its right end, only when the peer is
 * listed.
 */
#include "lib/zorv/proxies.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

namespace zorv {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The 16 bytes of an IPv4 or IPv6 address, and whether it was IPv4.
std::optional<std::pair<std::array<std::uint8_t, 16>, bool>> parseIP(std::string_view text) {
    // inet_pton reads up to a terminating NUL, which a string_view need not have.
    std::string s(text);
    std::array<std::uint8_t, 16> out{};
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.begin());
        // inet_pton writes network byte order, so the most significant byte comes first, as the
        // prefix comparison in sameNetwork needs.
        std::memcpy(out.data() + 12, &v4, 4);
        return std::pair{out, true};
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::memcpy(out.data(), &v6, 16);
        return std::pair{out, false};
    }
    return std::nullopt;
}

// `bits` counts from the top and must lie in 0 to 128. For 121 bits, 15 whole bytes are compared,
// then one bit with mask 0x80.
bool sameNetwork(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int bits) {
    int i = 0;
    for (; bits >= 8; bits -= 8, ++i)
        if (a[i] != b[i]) return false;
    // At 128 bits `i` is now 16, so returning here also keeps the masked step from reading past
    // the arrays.
    if (bits == 0) return true;
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - bits));
    return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

std::string_view HostOf(std::string_view hostPort) {
    if (!hostPort.empty() && hostPort.front() == '[') {
        auto close = hostPort.find(']');
        return close == std::string_view::npos ? hostPort : hostPort.substr(1, close - 1);
    }
    auto colon = hostPort.rfind(':');
    // More than one colon without brackets: a bare IPv6 address.
    if (colon == std::string_view::npos || hostPort.find(':') != colon) return hostPort;
    return hostPort.substr(0, colon);
}

errors::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
    TrustedProxies proxies;
    while (!list.empty()) {
        auto end = list.find_first_of(", \t");
        std::string_view entry = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        // A comma followed by a space leaves an empty entry between them.
        if (entry.empty()) continue;
        auto bad = [&] {
            return errors::Fail(errors::New(fmt::format("\"{}\" is not an IP address or network (CIDR)", entry)));
        };
        auto slash = entry.find('/');
        auto ip = parseIP(entry.substr(0, slash));
        if (!ip) return bad();
        const int width = ip->second ? 32 : 128;
        int bits = width;
        if (slash != std::string_view::npos) {
            std::string_view b = entry.substr(slash + 1);
            auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
            // A number too large for int sets `ec`; trailing characters, as in "8x", leave `p`
            // short of the end.
            if (ec != std::errc() || p != b.data() + b.size() || b.empty() || bits < 0 || bits > width) return bad();
        }
        proxies.nets_.push_back(Net{ip->first, ip->second ? bits + 96 : bits});
    }
    return proxies;
}

bool TrustedProxies::Contains(std::string_view ip) const {
    if (nets_.empty()) return false;
    auto addr = parseIP(trim(ip));
    if (!addr) return false;
    for (const Net& n : nets_)
        if (sameNetwork(n.addr, addr->first, n.bits)) return true;
    return false;
}

std::string TrustedProxies::ClientAddress(std::string_view peer, std::string_view forwardedFor) const {
    std::string_view client = HostOf(peer);
    if (!Contains(client)) return std::string(client);
    // From the proxy nearest to us outwards: each trusted hop vouches for the one before it.
    while (!forwardedFor.empty()) {
        auto comma = forwardedFor.rfind(',');
        std::string_view hop = trim(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
        forwardedFor = comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
        if (!parseIP(hop)) break;  // not an address: what lies before it is nobody's word
        // Taken before the trust check, so that a list of trusted hops alone ends at its left-most
        // entry.
        client = hop;
        if (!Contains(hop)) break;
    }
    return std::string(client);
}

}  // namespace zorv
