/*
 * Records answered requests and script runs as registry series, holding pointers to them so that
 * later updates skip the registry. RequestCounts fills its table of pointers on demand, while
 * ScriptMetrics obtains all of its series in the constructor. ScriptTimer feeds ScriptMetrics and
 * records each run at most once, because Done clears its metrics pointer.
 */
#include "driver/table/table_metrics.h"

#include "framework/observability/metrics_registry.h"
#include "script/runtime.h"

namespace vantor::driver {

namespace {

// "other" must stay last, since MethodIndex returns the last index for a name it does not find.
constexpr std::array<std::string_view, 10> kMethodNames = {
    "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "CONNECT", "TRACE", "other"};

// Both lists follow the order of ScriptKind and ScriptFailure, whose values are used as indexes.
constexpr std::array<std::string_view, 2> kScriptNames = {"data", "command"};
constexpr std::array<std::string_view, 4> kFailureNames = {"throw", "time_limit", "heap_limit",
                                                           "bad_answer"};

// The match is exact, so "get" counts as "other".
size_t MethodIndex(std::string_view method) {
  for (size_t i = 0; i + 1 < kMethodNames.size(); ++i) {
    if (kMethodNames[i] == method) return i;
  }
  return kMethodNames.size() - 1;
}

}  // namespace

RequestCounts::RequestCounts(framework::metrics::Registry& registry, std::string table)
    : family_(registry.Counters("vantor_requests_total",
                                "Device requests answered, by table, method and status.")),
      table_(std::move(table)),
      slots_(new std::atomic<framework::metrics::Counter*>[kMethods * kStatuses]) {
  static_assert(kMethodNames.size() == kMethods);
  // Null marks a series that has not been looked up yet.
  for (size_t i = 0; i < kMethods * kStatuses; ++i) slots_[i].store(nullptr);
}

void RequestCounts::Count(std::string_view method, int status) {
  if (status < kMinStatus || status > kMaxStatus) return;  // not an HTTP answer
  size_t m = MethodIndex(method);
  // Each method has a row of 900 statuses: POST with 404 is slot 1 * 900 + 304 = 1204.
  std::atomic<framework::metrics::Counter*>& slot = slots_[m * kStatuses + (status - kMinStatus)];
  // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
  // counter behind it.
  framework::metrics::Counter* c = slot.load(std::memory_order_acquire);
  if (c == nullptr) {
    c = &family_.Add({{"table", table_},
                      {"method", std::string(kMethodNames[m])},
                      {"status", std::to_string(status)}});
    slot.store(c, std::memory_order_release);
  }
  c->Increment();
}

ScriptMetrics::ScriptMetrics(framework::metrics::Registry& registry, const std::string& table) {
  auto& runs = registry.Histograms(
      "vantor_script_run_seconds",
      "Script run time (the call and the reading of its answer), by table and script.",
      framework::metrics::RunTimeBuckets());
  auto& failures = registry.Counters("vantor_script_failures_total",
                                     "Failed script runs, by table, script and kind.");
  for (size_t k = 0; k < kScriptNames.size(); ++k) {
    const std::string script(kScriptNames[k]);
    runs_[k] = &runs.Add({{"table", table}, {"script", script}});
    for (size_t f = 0; f < kFailureNames.size(); ++f) {
      failures_[k][f] = &failures.Add(
          {{"table", table}, {"script", script}, {"kind", std::string(kFailureNames[f])}});
    }
  }
}

void ScriptMetrics::Observe(ScriptKind kind, std::chrono::steady_clock::duration took) {
  // The histogram takes seconds as a double, so 250 ms is observed as 0.25.
  runs_[static_cast<size_t>(kind)]->Observe(std::chrono::duration<double>(took).count());
}

void ScriptMetrics::Fail(ScriptKind kind, ScriptFailure failure) {
  failures_[static_cast<size_t>(kind)][static_cast<size_t>(failure)]->Increment();
}

ScriptTimer::ScriptTimer(ScriptMetrics* metrics, ScriptKind kind) : metrics_(metrics), kind_(kind) {
  if (metrics_ != nullptr) start_ = std::chrono::steady_clock::now();
}

void ScriptTimer::Done() {
  if (metrics_ == nullptr) return;
  metrics_->Observe(kind_, std::chrono::steady_clock::now() - start_);
  // Makes later calls, the destructor's included, do nothing.
  metrics_ = nullptr;
}

// A limit that stopped rt outranks the caller's view, and the cause is returned even without
// metrics.
ScriptFailure ScriptTimer::Failed(const script::Runtime& rt, ScriptFailure otherwise) {
  ScriptFailure failure = otherwise;
  switch (rt.StopCause()) {
    case script::Runtime::StopReason::Time:
      failure = ScriptFailure::kTimeLimit;
      break;
    case script::Runtime::StopReason::Heap:
      failure = ScriptFailure::kHeapLimit;
      break;
    case script::Runtime::StopReason::None:
      break;
  }
  if (metrics_ != nullptr) {
    // Fail must come first, because Done clears metrics_.
    metrics_->Fail(kind_, failure);
    Done();
  }
  return failure;
}

std::string_view FailureName(ScriptFailure f) {
  // Indexed by the enum's value, so the order must match ScriptFailure.
  static constexpr std::array<std::string_view, 4> kNames = {"throw", "timeLimit", "heapLimit",
                                                             "badAnswer"};
  return kNames[static_cast<size_t>(f)];
}

}  // namespace vantor::driver
