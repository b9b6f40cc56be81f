/*
 * Turns time points into text by splitting them into calendar fields with the reentrant
 * localtime_r and gmtime_r and printing those. RFC3339Local only looks up the zone's offset and
 * leaves the formatting to RFC3339.
 */
#include "common/local_time.h"

#include <cstdio>
#include <ctime>

namespace vantor::common {

std::string LocalDateTime(std::chrono::system_clock::time_point t, char date_sep) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Six ints of at most 11 characters plus five separators make 71, so nothing is cut and `n` is
  // the true length.
  char buf[80];
  int n =
      std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d %02d:%02d:%02d", tm.tm_year + 1900, date_sep,
                    tm.tm_mon + 1, date_sep, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n);
}

}  // namespace vantor::common

namespace vantor::common {

std::string RFC3339(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
  // Shifting the instant and then reading it as UTC gives the wall clock at `offset`.
  std::time_t tt = std::chrono::system_clock::to_time_t(t) + offset.count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n);
  long off = static_cast<long>(offset.count());
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is printed separately, so the divisions work on a positive number: -19800 gives
  // -05:30. Odd seconds are dropped.
  if (off < 0) off = -off;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + std::string(buf, n);
}

std::string RFC3339Local(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The offset is the one in force at `t`, daylight saving included.
  return RFC3339(t, std::chrono::seconds(tm.tm_gmtoff));
}

}  // namespace vantor::common
