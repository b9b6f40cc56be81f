// Small UTF-8 helpers shared by the formatter and the JSON encoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::common {

// Decodes the first rune of `s`. Returns its length in bytes, or 0 when `s`
// starts with an invalid or truncated sequence (or is empty).
size_t DecodeRune(std::string_view s, uint32_t* rune);
// Appends `r` as UTF-8 (U+FFFD for values that are not scalar values).
void AppendRune(std::string& out, uint32_t r);
// Number of runes; each invalid byte counts as one.
size_t RuneCount(std::string_view s);
// `s` without leading and trailing white space: the ASCII blanks (space, tab,
// line feed, vertical tab, form feed, carriage return) and the other Unicode
// white-space characters (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). The result refers into `s`.
std::string_view TrimSpace(std::string_view s);

}  // namespace vantor::common
