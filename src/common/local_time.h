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

namespace vantor::common {

// RFC 3339 to whole seconds ("2006-01-02T15:04:05Z07:00"): the wall clock at
// `offset` east of UTC, written as Z for a zero offset.
std::string RFC3339(std::chrono::system_clock::time_point t, std::chrono::seconds offset);
// The same in the local time zone.
std::string RFC3339Local(std::chrono::system_clock::time_point t);

}  // namespace vantor::common
