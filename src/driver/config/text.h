// Small text helpers of the driver.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <string_view>

namespace vantor::driver {

// `s` without leading and trailing white space: the ASCII blanks (space, tab,
// line feed, vertical tab, form feed, carriage return) and the other Unicode
// white-space characters (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). The result refers into `s`.
std::string_view TrimSpace(std::string_view s);

}  // namespace vantor::driver
