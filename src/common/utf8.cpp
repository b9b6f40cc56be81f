/*
 * Converts between UTF-8 bytes and code points, and builds rune counting and white-space trimming
 * on the decoder. DecodeRune answers 0 for malformed input, and its callers choose what that
 * means: RuneCount steps over one byte, while TrimSpace stops trimming.
 */
#include "common/utf8.h"

namespace vantor::common {

size_t DecodeRune(std::string_view s, uint32_t* rune) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t n;
  uint32_t r;
  uint32_t min;
  // The lead byte gives the length, the first payload bits and the smallest value that needs this
  // length. A stray continuation byte matches no pattern.
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 yields 0, below
  // its minimum of 0x80. `*rune` is not written on failure.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

void AppendRune(std::string& out, uint32_t r) {
  // Replaced before the length is chosen, so a bad value comes out as EF BF BD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    uint32_t r;
    size_t k = DecodeRune(s.substr(i), &r);
    i += k ? k : 1;
  }
  return n;
}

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
    // The decoded rune must fill the whole tail. For text ending in E3 80 80 (U+3000) the tails of
    // one and two bytes fail and the third matches, giving 3. The first match decides, space or
    // not.
    if (DecodeRune(tail, &r) == n) return IsSpaceRune(r) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, &r);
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

}  // namespace vantor::common
