// Every decoder on any input, and every encoding back: decoding what was
// encoded gives the bytes again, and a decoded text encodes to itself.
#include <cstdint>
#include <cstdlib>

#include "platform/encoding/encoding.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    using encoding::Plus;

    if (auto d = encoding::Base64Decode(in)) check(encoding::Base64Encode(*d) == in);
    if (auto d = encoding::Base64URLDecode(in)) check(encoding::Base64URLEncode(*d) == in);
    check(*encoding::Base64Decode(encoding::Base64Encode(in)) == in);
    check(*encoding::Base64URLDecode(encoding::Base64URLEncode(in)) == in);

    if (auto d = encoding::HexDecode(in)) check(encoding::HexDecode(encoding::HexEncode(*d)) == d);
    check(encoding::HexDecode(encoding::HexEncode(in)) == in);

    for (Plus plus : {Plus::Literal, Plus::Space}) {
        if (auto d = encoding::PercentDecode(in, plus)) {
            check(encoding::PercentDecode(encoding::PercentEncode(*d, {}, plus), plus) == d);
        }
        // A kept "+" would read back as a space.
        std::string_view keep = plus == Plus::Space ? "$&,/:;=@" : "$&+,/:;=@";
        check(encoding::PercentDecode(encoding::PercentEncode(in, keep, plus), plus) == in);
    }
    return 0;
}
