// Cost the request path pays for its figures: counting one answer of a
// table, timing one script run, and for comparison the registry lookup of a
// labelled series that the request path avoids by keeping its series. And
// what one scrape of /metrics costs with 1, 100 and 1,000 tables, each with
// its answer counts, script timings and executor and queue gauges.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/table/table_metrics.h"
#include "framework/observability/metrics_endpoint.h"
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

// One scrape with state.range(0) tables that have each served requests.
void BM_ScrapeTables(benchmark::State& state) {
  metrics::Registry registry;
  struct Table {
    std::unique_ptr<RequestCounts> counts;
    std::unique_ptr<ScriptMetrics> scripts;
    metrics::Registration executors;
  };
  std::vector<Table> tables(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < tables.size(); i++) {
    const std::string id = "t" + std::to_string(i);
    Table& t = tables[i];
    t.counts = std::make_unique<RequestCounts>(registry, id);
    t.scripts = std::make_unique<ScriptMetrics>(registry, id);
    t.counts->Count("POST", 200);
    ScriptTimer(t.scripts.get(), ScriptKind::kData).Done();
    t.executors = registry.AddSource([id] {
      return std::vector<prometheus::MetricFamily>{
          metrics::GaugeFamily("vantor_script_executors", "Executors.",
                               {{{{"table", id}, {"state", "idle"}}, 1.0},
                                {{{"table", id}, {"state", "busy"}}, 0.0}}),
          metrics::GaugeFamily("vantor_request_queue_length", "Queue.", {{{{"table", id}}, 0.0}})};
    });
  }
  auto scrape = vantor::framework::MetricsHandler(registry);
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = scrape("/metrics");
    bytes = reply ? reply->body.size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrapeTables)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
