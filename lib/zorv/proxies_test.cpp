/*
 * Checks list parsing and matching first, then the choice of the client's address, each with a
 * table of cases run against one parsed list. A failed expectation prints the case's input, so the
 * row can be found.
 */
#include "lib/zorv/proxies.hpp"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(TrustedProxies, MatchAddressesAndNetworks) {
    // The list mixes commas, spaces and both together. The /25 splits the last byte at its top
    // bit: 200 & 0x80 is 0x80, like 128, while 127 & 0x80 is 0.
    auto proxies = TrustedProxies::Parse("127.0.0.1, 10.0.0.0/8 fd00::/8,192.168.1.128/25 ::1");
    ASSERT_TRUE(proxies) << proxies.error().Message();
    struct Case {
        const char* ip;
        bool trusted;
    } cases[] = {
        {"127.0.0.1", true},        {"127.0.0.2", false},      {"10.255.1.2", true},
        {"11.0.0.1", false},        {"192.168.1.200", true},   {"192.168.1.127", false},
        {"fd12::5", true},          {"fe80::1", false},        {"::1", true},
        {"::ffff:127.0.0.1", true},  // a dual-stack listener's IPv4 peer
        {"::ffff:10.1.2.3", true},  {"not an address", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(proxies->Contains(c.ip), c.trusted) << c.ip;

    auto none = TrustedProxies::Parse("");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Empty());
    EXPECT_FALSE(none->Contains("127.0.0.1"));
    // In turn: a prefix over 32, one over 128, an empty one, an address of three parts, a name,
    // and a number with a letter behind it.
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "localhost", "1.2.3.4/8x"}) {
        auto parsed = TrustedProxies::Parse(bad);
        ASSERT_FALSE(parsed) << bad;
        // Each input is a single entry, so the message must quote it whole.
        EXPECT_NE(parsed.error().Message().find(bad), std::string::npos) << parsed.error().Message();
    }
}

TEST(TrustedProxies, TheClientIsTheNearestUntrustedHop) {
    // Both the loopback peer and the 10.x hops are trusted, so the walk can pass several proxies
    // before it stops.
    auto proxies = TrustedProxies::Parse("127.0.0.1,10.0.0.0/8");
    ASSERT_TRUE(proxies);
    struct Case {
        const char* peer;
        const char* forwarded;
        const char* client;
    } cases[] = {
        // From anyone but a trusted proxy the header is the sender's word: ignored.
        {"198.51.100.7:5000", "203.0.113.9", "198.51.100.7"},
        {"[2001:db8::1]:443", "203.0.113.9", "2001:db8::1"},
        {"127.0.0.1:4000", "203.0.113.9", "203.0.113.9"},
        // A forged first entry stays behind the address the trusted proxy saw.
        {"127.0.0.1:4000", "1.2.3.4, 203.0.113.9", "203.0.113.9"},
        {"127.0.0.1:4000", "1.2.3.4, 203.0.113.9, 10.0.0.5", "203.0.113.9"},
        {"127.0.0.1:4000", "10.0.0.6, 10.0.0.5", "10.0.0.6"},
        {"127.0.0.1:4000", "", "127.0.0.1"},
        {"127.0.0.1:4000", "garbage, 10.0.0.5", "10.0.0.5"},
        {"[::ffff:127.0.0.1]:4000", "203.0.113.9", "203.0.113.9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxies->ClientAddress(c.peer, c.forwarded), c.client) << c.peer << " / " << c.forwarded;
}

}  // namespace
}  // namespace zorv
