/*
 * Counts the calling thread's affinity mask, falling back to the hardware's count.
 */
#include "common/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vantor::common {

size_t Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  // hardware_concurrency may return 0 when unknown.
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

}  // namespace vantor::common
