#include "lib/zorv/detail/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

using zorv::detail::ForgetGzipPages;
using zorv::detail::GzipBody;

// Decompresses one gzip member; zlib checks its CRC and length. "<bad>" when it fails.
std::string gunzip(const std::string& gz) {
    z_stream z{};
    if (inflateInit2(&z, 16 + 15) != Z_OK) return "<bad>";
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    int rc = Z_OK;
    while (rc == Z_OK) {
        char buf[16384];
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole ? out : "<bad>";
}

std::string gzip(const std::string& plain) {
    std::string out;
    auto st = GzipBody(plain, out);
    EXPECT_TRUE(st) << st.error().Message();
    return out;
}

std::string nonce(std::mt19937& rng, std::size_t len = 22) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s.push_back(alphabet[rng() % 64]);
    return s;
}

// Markup that repeats itself (as pages do) and text that does not, `n` bytes or so.
std::string filler(std::mt19937& rng, std::size_t n) {
    std::string s;
    while (s.size() < n) {
        s += "<div class=\"card flex gap-2 text-sm\"><span>" + std::to_string(rng() % 1000) + "</span></div>\n";
    }
    return s;
}

// A page as the site sends it: nonces in the head and at the end, the user's name between.
std::string page(const std::string& n, const std::string& user, std::size_t body = 12000) {
    std::mt19937 fixed(7);  // the same markup every time
    return "<!DOCTYPE html><html><head><script nonce=\"" + n + "\" src=\"/a.js\"></script><style nonce=\"" + n +
           "\">b{}</style><meta name=\"htmx-config\" content=\"{&#34;inlineStyleNonce&#34;:&#34;" + n +
           "&#34;}\"></head><body><p>" + user + "</p>" + filler(fixed, body) + "<script nonce=\"" + n +
           "\">go()</script></body></html>";
}

TEST(GzipBody, RepeatedPagesDecompressToExactlyTheirPlainBytes) {
    ForgetGzipPages();
    std::mt19937 rng(1);
    std::vector<std::string> plains = {
        page(nonce(rng), "alice"),
        page(nonce(rng), "alice"),
        page(nonce(rng), "alice"),
        page(nonce(rng), "bobby"),                    // same layout, other fixed bytes
        page(nonce(rng, 16), "alice"),                // shorter values
        page(nonce(rng), "alice", 100000),            // slots further apart than the window
        "<a nonce=\"x\"><b nonce=\"yy\">nonce=\"\"",  // a slot at the start and an empty value
        "nonce=\"abc\"nonce=\"def\"",                 // adjacent slots, one at the very end
        "<p nonce=\"unclosed>",                       // no slot at all
        "",                                           // nothing
        std::string("a\x01 nonce=\"kept\" b"),        // the placeholder byte itself
        page(nonce(rng), "alice"),                    // back to the first layout
    };
    for (std::size_t i = 0; i < plains.size(); ++i) {
        EXPECT_TRUE(gunzip(gzip(plains[i])) == plains[i]) << "body " << i;
    }
}

TEST(GzipBody, APageSeenBeforeCostsNoDeflateAndStaysSmall) {
    ForgetGzipPages();
    std::mt19937 rng(2);
    std::string first = page(nonce(rng), "alice");
    std::string second = page(nonce(rng), "alice");
    std::string a = gzip(first);
    std::string b = gzip(second);
    // The same template: the same length, the bytes differing only where the values are.
    ASSERT_EQ(a.size(), b.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
    EXPECT_LE(differing, 4 * 22 + 4);  // four values and the CRC
    EXPECT_LT(a.size(), first.size() / 4);
}

// A seen page is recognised by its fixed bytes alone: whatever its value slots hold now
// (quotes, markup, the placeholder byte), the answer still decompresses to exactly the body.
TEST(GzipBody, AnyBytesInsideTheValuesReuseTheTemplateExactly) {
    ForgetGzipPages();
    std::mt19937 rng(4);
    const std::string n = nonce(rng);
    const std::string first = page(n, "alice");
    const std::string gzFirst = gzip(first);
    for (std::string odd : {std::string("\"<>&'\x01\x01\"\xff\x00zzzzzzzzzzzzz", 22), std::string(22, '"')}) {
        std::string plain = first;
        for (std::size_t at = plain.find(n); at != std::string::npos; at = plain.find(n, at + odd.size())) {
            plain.replace(at, n.size(), odd);
        }
        ASSERT_NE(plain, first);
        std::string gz = gzip(plain);
        EXPECT_EQ(gz.size(), gzFirst.size());  // the template, not a deflate of its own
        EXPECT_TRUE(gunzip(gz) == plain);
    }
    // One byte changed outside the values is a page of its own.
    std::string other = first;
    other[other.size() / 2] ^= 1;
    EXPECT_TRUE(gunzip(gzip(other)) == other);
}

TEST(GzipBody, ManyPagesOnOneThreadStayCorrectAsOldOnesAreDropped) {
    ForgetGzipPages();
    std::mt19937 rng(3);
    for (int round = 0; round < 3; ++round) {
        for (int user = 0; user < 40; ++user) {
            std::string plain = page(nonce(rng), "user" + std::to_string(user), 2000);
            ASSERT_TRUE(gunzip(gzip(plain)) == plain) << "round " << round << " user " << user;
        }
    }
}

}  // namespace
