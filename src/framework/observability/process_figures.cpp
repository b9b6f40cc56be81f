/*
 * Builds the figures anew on each call from text under /proc and from system limits, keeping no
 * state between calls. Each block appends its family only when its own read succeeds, so a failure
 * in one leaves the others in place. CPU time and start time share one read of the stat text.
 */
#include "framework/observability/process_figures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "framework/observability/metrics_registry.h"

namespace vantor::framework::metrics {

namespace {

// A file that cannot be opened gives an empty string, so the parsing that follows finds nothing.
std::string ReadAll(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The system's boot time in seconds since the epoch ("btime" of /proc/stat).
bool BootTime(double& out) {
  std::istringstream in(ReadAll("/proc/stat"));
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      long long t = 0;
      if (!(in >> t)) return false;
      out = static_cast<double>(t);
      return true;
    }
    // Skipping the rest of the line means only a line's first word is ever compared with the key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return false;
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessFigures() {
  std::vector<prometheus::MetricFamily> out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // /proc/self/stat: the command name is in parentheses and may hold
  // blanks; the fields counted from 3 (state) follow the last ')'.
  std::string stat = ReadAll("/proc/self/stat");
  if (size_t close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    std::istringstream in(stat.substr(close + 2));
    // The index is the field number minus 3: field 14 is f[11], field 22 is f[19].
    std::string f[20];
    for (auto& x : f) in >> x;  // fields 3 .. 22
    // utime (14), stime (15), starttime (22), all in clock ticks.
    double utime = std::strtod(f[11].c_str(), nullptr);
    double stime = std::strtod(f[12].c_str(), nullptr);
    out.push_back(CounterFamily("process_cpu_seconds_total",
                                "Total user and system CPU time spent in seconds.",
                                {{{}, (utime + stime) / ticks}}));
    double boot = 0;
    // The start time counts ticks from boot: boot 1000 and 500 ticks at 100 per second give 1005.
    if (!f[19].empty() && BootTime(boot)) {
      out.push_back(GaugeFamily("process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.",
                                {{{}, boot + std::strtod(f[19].c_str(), nullptr) / ticks}}));
    }
  }
  std::istringstream statm(ReadAll("/proc/self/statm"));
  long long size = 0, resident = 0;
  // Both counts are in pages: 300 resident pages of 4096 bytes give 1228800.
  if (statm >> size >> resident) {
    out.push_back(GaugeFamily("process_resident_memory_bytes", "Resident memory size in bytes.",
                              {{{}, static_cast<double>(resident) * ::sysconf(_SC_PAGESIZE)}}));
  }
  // With an error code the listing reports failure instead of throwing; an error midway ends the
  // loop and the partial count is dropped.
  std::error_code ec;
  double fds = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  if (!ec) {
    // Less the descriptor the listing itself held open.
    out.push_back(
        GaugeFamily("process_open_fds", "Number of open file descriptors.", {{{}, fds - 1}}));
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.push_back(GaugeFamily("process_max_fds", "Maximum number of open file descriptors.",
                              {{{}, static_cast<double>(lim.rlim_cur)}}));
  }
  return out;
}

}  // namespace vantor::framework::metrics
