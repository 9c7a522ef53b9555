#include "pkg/oauth/base64url.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <limits>

#include "platform/encoding/encoding.hpp"

namespace oauth {

std::string EncodeBase64URL(std::span<const std::uint8_t> data) {
    return encoding::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string EncodeBase64URL(std::string_view data) { return encoding::Base64URLEncode(data); }

errors::Result<Bytes> DecodeBase64URL(std::string_view text) {
    auto s = encoding::Base64URLDecode(text);
    if (!s) return errors::Fail(s.error());
    return Bytes(s->begin(), s->end());
}

errors::Result<Bytes> RandomBytes(std::size_t n) {
    Bytes out(n);
    if (n > std::size_t(std::numeric_limits<int>::max()))
        return errors::Fail(errors::New("too many random bytes asked"));
    if (n > 0 && RAND_bytes(out.data(), int(n)) != 1) {
        unsigned long code = ERR_get_error();
        char buf[256] = "unknown error";
        if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
        return errors::Fail(errors::New(fmt::format("RAND_bytes: {}", buf)));
    }
    return out;
}

}  // namespace oauth
