#pragma once
// A loopback port for a server a test is about to start.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>

namespace velmora::testing {

// A port free on 127.0.0.1 a moment ago, picked at random below the kernel's ephemeral
// range (above it when the range starts too low), so that no outgoing connection of any
// process can take it before the server binds it. Aborts when none is free.
inline std::uint16_t FreePort() {
    int lo = 32768, hi = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
    const bool below = lo - 10000 >= 1000;
    thread_local std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(below ? 10000 : hi + 1, below ? lo - 1 : 65535);
    for (int i = 0; i < 200; ++i) {
        const auto port = static_cast<std::uint16_t>(pick(rng));
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    std::abort();
}

}  // namespace velmora::testing
