// The figures of one device table's request path, counted where the work
// happens: the listener counts every answered request by table, method and
// status (`RequestCounts`); the model handler times every script run and
// counts its failures by kind (`ScriptMetrics`, `ScriptTimer`). The table's
// executors and queue are read at scrape time by a source the handler
// registers, so they cost nothing per request.
//
// Labelled values are looked up in the registry once: the script series when
// the table's handler is built, a request series the first time its method
// and status occur. Afterwards counting is one atomic update, with no lock
// and no map lookup. All members are safe for concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "driver/http/message.h"
#include "framework/observability/metrics_registry.h"

namespace vantor::script {
class Runtime;
}

namespace vantor::driver {

// Answered device requests of one table; table "" counts the requests no
// table's handler took (no route, a malformed path, a request the listener
// refused before routing). The method is one of the standard methods or
// "other", so a client cannot grow the series without bound.
class RequestCounts : public AnswerCounter {
 public:
  RequestCounts(framework::metrics::Registry& registry, std::string table);
  // Counts one answer with `status` (100 to 999) to a request with `method`.
  void Count(std::string_view method, int status) override;

 private:
  static constexpr size_t kMethods = 10;  // the standard nine and "other"
  static constexpr int kMinStatus = 100;
  static constexpr int kMaxStatus = 999;
  static constexpr size_t kStatuses = kMaxStatus - kMinStatus + 1;

  prometheus::Family<framework::metrics::Counter>& family_;
  const std::string table_;
  // One series per method and status, looked up on its first use; a race
  // between two first uses finds the same series twice.
  std::unique_ptr<std::atomic<framework::metrics::Counter*>[]> slots_;
};

// Which script of a table ran.
enum class ScriptKind { kData, kCommand };

// How a script run failed.
enum class ScriptFailure {
  kThrow,      // the script threw (or a host function ended the run)
  kTimeLimit,  // stopped by the time limit
  kHeapLimit,  // stopped by the heap limit
  kBadAnswer,  // ran, but its answer could not be read
};

// The console's name of a failure: "throw", "timeLimit", "heapLimit",
// "badAnswer".
std::string_view FailureName(ScriptFailure f);

// Run times and failures of one table's scripts.
class ScriptMetrics {
 public:
  ScriptMetrics(framework::metrics::Registry& registry, const std::string& table);
  void Observe(ScriptKind kind, std::chrono::steady_clock::duration took);
  void Fail(ScriptKind kind, ScriptFailure failure);

 private:
  std::array<framework::metrics::Histogram*, 2> runs_{};                   // by ScriptKind
  std::array<std::array<framework::metrics::Counter*, 4>, 2> failures_{};  // by kind, failure
};

// Times one script run, from construction to `Done` or `Failed` (or the
// destructor, whichever comes first), into `metrics`; with null `metrics`
// it does nothing. Used by one thread.
class ScriptTimer {
 public:
  ScriptTimer(ScriptMetrics* metrics, ScriptKind kind);
  ~ScriptTimer() { Done(); }
  ScriptTimer(const ScriptTimer&) = delete;
  ScriptTimer& operator=(const ScriptTimer&) = delete;

  // Ends the run and records its time.
  void Done();
  // Ends the run as failed: by the limit that stopped `rt` when one did,
  // else as `otherwise`; returns which.
  ScriptFailure Failed(const script::Runtime& rt, ScriptFailure otherwise);

 private:
  ScriptMetrics* metrics_;
  ScriptKind kind_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vantor::driver
