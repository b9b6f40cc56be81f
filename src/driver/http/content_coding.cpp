/*
 * Undoes the compression codings of a request body in memory, with zlib doing the inflating. The
 * coding list is split, normalised and walked from last to first; each step inflates the body into
 * a second string and swaps the two, so one step's output is the next one's input. The first step
 * that fails ends the walk, and its result and reason go to the caller.
 */
#include "driver/http/content_coding.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace vantor::driver {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Inflates `in` with zlib's window setting `window_bits` (gzip: 16 + 15,
// zlib-wrapped deflate: 15, raw deflate: -15) into `out`, at most `limit`
// bytes. Gzip members that follow one another are all inflated; trailing
// bytes after a deflate stream are corrupt.
BodyDecoding Inflate(const std::string& in, int window_bits, size_t limit, std::string& out,
                     std::string& why) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) {
    why = "inflate: out of memory";
    return BodyDecoding::kCorrupt;
  }
  const bool gzip = window_bits > 15;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  out.clear();
  char chunk[16 * 1024];
  BodyDecoding result = BodyDecoding::kDecoded;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof(chunk);
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = sizeof(chunk) - z.avail_out;
    // Checked before appending, so `out` never grows past `limit`; exactly `limit` bytes still
    // pass. The sum runs across gzip members.
    if (out.size() + produced > limit) {
      why = "decoded body exceeds " + std::to_string(limit) + " bytes";
      result = BodyDecoding::kTooLarge;
      break;
    }
    out.append(chunk, produced);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // The reset keeps next_in and avail_in, so inflating resumes right behind the finished
      // member.
      if (gzip && inflateReset(&z) == Z_OK) continue;  // the next gzip member
      why = "trailing data after the compressed stream";
      result = BodyDecoding::kCorrupt;
      break;
    }
    if (rc == Z_OK) continue;
    // With the input used up, zlib returns Z_OK while it still has output to hand over, then
    // Z_BUF_ERROR. An empty body ends here too.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      why = "compressed stream ends early";
    } else {
      why = z.msg != nullptr ? z.msg : "invalid compressed data";
    }
    result = BodyDecoding::kCorrupt;
    break;
  }
  inflateEnd(&z);
  return result;
}

}  // namespace

BodyDecoding DecodeBody(std::string_view encoding, std::string& body, size_t limit,
                        std::string& why) {
  std::vector<std::string> codings;
  size_t start = 0;
  // "gzip, deflate" has 13 characters: start goes 0, 5, 14 and the loop ends. An empty value
  // yields no coding and leaves the body unchanged.
  while (start <= encoding.size()) {
    size_t comma = encoding.find(',', start);
    if (comma == std::string_view::npos) comma = encoding.size();
    std::string c = Lower(Trim(encoding.substr(start, comma - start)));
    if (!c.empty() && c != "identity") codings.push_back(std::move(c));
    start = comma + 1;
  }
  std::string decoded;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    BodyDecoding r;
    if (*it == "gzip" || *it == "x-gzip") {
      r = Inflate(body, 16 + MAX_WBITS, limit, decoded, why);
    } else if (*it == "deflate") {
      // HTTP's deflate is the zlib format; some clients send the raw
      // stream, which has no zlib header.
      const bool zlib_header =
          body.size() >= 2 && (static_cast<unsigned char>(body[0]) & 0x0f) == Z_DEFLATED &&
          ((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1])) % 31 ==
              0;
      // A body starting 0x78 0x9c counts as zlib: the low nibble is 8 and 0x789c = 30876 = 31 *
      // 996.
      r = Inflate(body, zlib_header ? MAX_WBITS : -MAX_WBITS, limit, decoded, why);
    } else {
      why = "unsupported Content-Encoding \"" + *it + "\"";
      return BodyDecoding::kUnsupported;
    }
    if (r != BodyDecoding::kDecoded) return r;
    body.swap(decoded);
  }
  return BodyDecoding::kDecoded;
}

}  // namespace vantor::driver
