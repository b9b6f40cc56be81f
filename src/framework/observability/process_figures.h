// The process's own figures in the form Prometheus's client libraries give
// them: CPU time, resident memory, open and allowed file descriptors and the
// start time, read from /proc at scrape time. Safe to call from any thread.
#pragma once

#include <prometheus/metric_family.h>

#include <vector>

namespace vantor::framework::metrics {

// process_cpu_seconds_total, process_resident_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds; a figure
// that cannot be read is left out.
std::vector<prometheus::MetricFamily> ProcessFigures();

}  // namespace vantor::framework::metrics
