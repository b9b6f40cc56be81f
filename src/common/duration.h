// Durations in the configuration's text form ("1m30s", "250ms", "1.5h").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantor::common {

// Parses a sequence of decimal numbers, each with an optional fraction and a
// unit ("ns", "us", "µs", "ms", "s", "m", "h"), with an optional leading sign.
// "0" alone is zero. Errors read like `time: invalid duration "x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The canonical text of a duration: "1m30s", "1.5s", "100ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vantor::common
