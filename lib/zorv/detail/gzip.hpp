#pragma once
// Whole bodies to gzip, cheaply for pages that repeat.
//
// A page differs from one answer to the next mostly in its nonces (the values of its
// `nonce="..."` attributes). Each thread keeps the compressed form of the pages it sent last,
// built with every nonce value in a deflate block of its own, stored as it is; a page seen
// before is answered by copying that form and writing this answer's values into those blocks,
// its CRC combined from the fixed parts' CRCs (as zlib's gzjoin does), with no deflate at all.

#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace zorv::detail {

// Appends `plain` as one gzip member to `out`.
errors::Status GzipBody(std::string_view plain, std::string& out);

// Drops this thread's remembered pages (for tests that compare both paths).
void ForgetGzipPages();

}  // namespace zorv::detail
