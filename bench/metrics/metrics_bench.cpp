// Cost the request path pays for its figures: counting one answer of a
// table, timing one script run, and for comparison the registry lookup of a
// labelled series that the request path avoids by keeping its series.
#include <benchmark/benchmark.h>

#include "driver/table/table_metrics.h"
#include "framework/observability/metrics_registry.h"

namespace {

using vantor::driver::RequestCounts;
using vantor::driver::ScriptKind;
using vantor::driver::ScriptMetrics;
using vantor::driver::ScriptTimer;
namespace metrics = vantor::framework::metrics;

metrics::Registry& SharedRegistry() {
  static metrics::Registry registry;
  return registry;
}

// One answer counted as the listener does; run from one and from two threads
// on the same series.
void BM_CountAnswer(benchmark::State& state) {
  static RequestCounts counts(SharedRegistry(), "bench");
  for (auto _ : state) counts.Count("POST", 200);
}
BENCHMARK(BM_CountAnswer)->Threads(1)->Threads(2);

// The same answer counted through a registry lookup of its labelled series.
void BM_CountAnswerByLookup(benchmark::State& state) {
  auto& family = SharedRegistry().Counters("bench_lookup_total", "Lookups.");
  for (auto _ : state) {
    family.Add({{"table", "bench"}, {"method", "POST"}, {"status", "200"}}).Increment();
  }
}
BENCHMARK(BM_CountAnswerByLookup)->Threads(1)->Threads(2);

// One script run timed into the table's histogram (two clock reads and an
// observation).
void BM_TimeScriptRun(benchmark::State& state) {
  static ScriptMetrics scripts(SharedRegistry(), "bench");
  for (auto _ : state) {
    ScriptTimer timer(&scripts, ScriptKind::kData);
    timer.Done();
  }
}
BENCHMARK(BM_TimeScriptRun)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
