// Request bodies sent with a `Content-Encoding`: gzip (also "x-gzip") and
// deflate are decoded before a handler sees the body; "identity" leaves it
// as it is. A list of codings ("gzip, deflate") was applied in that order
// and is undone in reverse.
//
// The decoded size is bounded: a body that would decode beyond `limit`
// bytes (a decompression bomb) stops there, without the rest being
// inflated.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantor::driver {

enum class BodyDecoding {
  kDecoded,      // the body now holds the decoded bytes
  kTooLarge,     // decoded, it would exceed the limit
  kCorrupt,      // not valid data of its coding
  kUnsupported,  // a coding this server does not know
};

// Decodes `body` in place according to the Content-Encoding value
// `encoding`. On anything but kDecoded the body is left unspecified and
// `why` says what was wrong.
BodyDecoding DecodeBody(std::string_view encoding, std::string& body, size_t limit,
                        std::string& why);

}  // namespace vantor::driver
