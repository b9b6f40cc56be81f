#include "common/local_time.h"

#include <cstdio>
#include <ctime>

namespace vantor::common {

std::string LocalDateTime(std::chrono::system_clock::time_point t, char date_sep) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[80];
  int n =
      std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d %02d:%02d:%02d", tm.tm_year + 1900, date_sep,
                    tm.tm_mon + 1, date_sep, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n);
}

}  // namespace vantor::common
