// The number of cores this process may run on: the CPUs of its affinity
// mask (a `taskset`, a systemd `CPUAffinity=` or a container's cpuset), not
// every CPU of the machine. Defaults that scale with the core count (event
// loops, executors per table, the request stage's threads) use it. At least 1.
#pragma once

#include <cstddef>

namespace vantor::common {

size_t Cores();

}  // namespace vantor::common
