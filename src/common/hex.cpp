/*
 * Writes each byte as two digits looked up by its halves.
 */
#include "common/hex.h"

namespace vantor::common {

std::string Hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so 0xE9 indexes 14 then 9, never negative.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

}  // namespace vantor::common
