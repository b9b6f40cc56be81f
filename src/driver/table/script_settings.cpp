/*
 * Registers defaults for the `script.*` keys and copies the configured values into
 * `HandlerOptions`, going through locals so that durations can be clamped and rounded before they
 * are stored.
 */
#include "driver/table/script_settings.h"

#include <chrono>

namespace vantor::driver {

void SetScriptDefaults(settings::ConfigStore& store) {
  store.SetDefault("script.timeout", "30s");
  store.SetDefault("script.heapLimitMB", 128);
  store.SetDefault("script.modulesDir", "");
  store.SetDefault("script.poolIdleWindow", "1m");
  store.SetDefault("script.poolSize", 0);
  store.SetDefault("script.queueSize", static_cast<int64_t>(kDefaultQueueSize));
  store.SetDefault("script.stageThreads", 0);
  store.SetDefault("script.warmExecutors", static_cast<int64_t>(kDefaultWarmExecutors));
}

common::Error ReadScriptSettings(const settings::ConfigStore& store, HandlerOptions& opts) {
  settings::SettingsReader r(store, "script");

  script::RuntimeOptions& rt = opts.Pool.Executor.Runtime;
  // The locals start from what `opts` already holds, so a value the reader leaves untouched is
  // written back unchanged.
  std::chrono::nanoseconds timeout = rt.Timeout;
  std::chrono::nanoseconds idle = opts.Pool.IdleWindow;
  uint64_t heap = rt.HeapLimitMB;
  uint64_t size = opts.Pool.Size;
  uint64_t queue = opts.QueueSize;
  uint64_t stage = opts.StageThreads;
  uint64_t warm = opts.WarmExecutors;
  r.Duration("timeout", timeout)
      .Uint("heapLimitMB", heap)
      .Str("modulesDir", rt.ModulesDir)
      .Duration("poolIdleWindow", idle)
      .Uint("poolSize", size)
      .Uint("queueSize", queue)
      .Uint("stageThreads", stage)
      .Uint("warmExecutors", warm);
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Negative durations become zero before the cast: a timeout of -5s ends up as 0, which means no
  // limit.
  if (timeout.count() < 0) timeout = {};
  if (idle.count() < 0) idle = {};
  // The cast drops any fraction of a millisecond, so 1500us is stored as 1ms.
  rt.Timeout = duration_cast<milliseconds>(timeout);
  rt.HeapLimitMB = heap;
  opts.Pool.IdleWindow = duration_cast<milliseconds>(idle);
  opts.Pool.Size = size;
  opts.QueueSize = queue;
  opts.StageThreads = stage;
  opts.WarmExecutors = warm;
  // Returned after the assignments, so on an error `opts` may already have changed.
  return r.Finish();
}

}  // namespace vantor::driver
