#include "driver/text.h"

#include <cstdint>

#include "common/utf8.h"

namespace vantor::driver {

namespace {

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length in bytes of the white-space rune that ends `s`, or 0.
size_t TrailingSpace(std::string_view s) {
  // A UTF-8 sequence is at most 4 bytes: try each possible start.
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    uint32_t r = 0;
    std::string_view tail = s.substr(s.size() - n);
    if (common::DecodeRune(tail, &r) == n) return IsSpaceRune(r) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    uint32_t r = 0;
    size_t n = common::DecodeRune(s, &r);
    if (n == 0 || !IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = TrailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace vantor::driver
