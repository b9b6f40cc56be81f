// Local wall-clock text in the forms the system writes: "2006/01/02 15:04:05"
// (plain start-up lines, the initial log form) and "2006-01-02 15:04:05" (log
// line payloads). Thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace vantor::common {

// Date with `date_sep` between its parts, a blank, then hours:minutes:seconds.
std::string LocalDateTime(std::chrono::system_clock::time_point t, char date_sep);

}  // namespace vantor::common
