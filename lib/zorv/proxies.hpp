#pragma once
// The proxies whose X-Forwarded-For is believed (ZORV_TRUSTED_PROXIES): addresses and
// networks in CIDR form. Behind them the client's address is the nearest forwarded one
// that is not itself a trusted proxy; from anyone else the header says nothing.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace zorv {

class TrustedProxies {
  public:
    // Entries separated by commas or spaces: "127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8".
    // An IPv4 address also matches as an IPv4-mapped IPv6 one (a dual-stack listener's peer).
    // An entry that is neither an address nor a network fails, naming it.
    static errors::Result<TrustedProxies> Parse(std::string_view list);

    bool Empty() const { return nets_.empty(); }
    // Whether `ip` (an address without port, IPv6 unbracketed) is one of them.
    bool Contains(std::string_view ip) const;
    // The client's address for a request from `peer` ("ip:port", "[v6]:port") carrying
    // `forwardedFor`: the peer's address, unless the peer is trusted; then the right-most
    // X-Forwarded-For entry that is not trusted (the left-most when all are, the peer's
    // when the header is empty or unreadable there).
    std::string ClientAddress(std::string_view peer, std::string_view forwardedFor) const;

  private:
    struct Net {
        std::array<std::uint8_t, 16> addr{};  // IPv4 as IPv4-mapped IPv6
        int bits = 0;
    };
    std::vector<Net> nets_;
};

// The address part of "ip:port" or "[v6]:port"; the text itself when it has no port.
std::string_view HostOf(std::string_view hostPort);

}  // namespace zorv
