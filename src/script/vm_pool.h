// The pool of data executors of one model.
//
// The data processing script is compiled once when the pool is made; `Get`
// hands out an idle executor or builds a new one from the compiled program,
// `Put` takes it back. The pool grows with the number of requests a model
// serves at once and drops idle executors beyond the largest number that
// was in use at once during the current or the previous idle window.
// Executors that reached their heap limit are discarded on `Put`.
//
// `Get` and `Put` are safe to call concurrently from any number of threads;
// an executor taken from the pool belongs to the taker until it is put back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/result.h"
#include "script/executor.h"

namespace vantor::script {

struct PoolOptions {
  ExecutorOptions Executor;
  // Length of the window over which the pool remembers its peak use
  // [script.poolIdleWindow].
  std::chrono::milliseconds IdleWindow{std::chrono::minutes(1)};
  // Attaches the work-table functions to `client` of a new executor (inside
  // its Scope). `ctx` carries module "平台客户端", the group and the table.
  // Empty: executors get no `client`/`clients`.
  std::function<common::Error(ScriptVM& vm, v8::Local<v8::Object> client,
                              const common::Context& ctx)>
      AttachClient;
};

class VmPool {
 public:
  // An idle executor, or a new one; the creation error when building fails.
  common::Result<std::unique_ptr<ScriptVM>> Get();
  // Returns an executor for reuse (null is ignored). Call it outside any
  // Scope of the executor: a discarded executor is released here.
  void Put(std::unique_ptr<ScriptVM> vm);

  // Executors built so far (never decreases).
  int32_t Created() const { return counter_.load(); }
  // Idle executors held now.
  size_t Idle() const;
  const std::shared_ptr<const Program>& program() const { return program_; }

 private:
  friend common::Result<std::shared_ptr<VmPool>> newVmPool(std::string tableId,
                                                           std::string scriptId,
                                                           std::string_view script,
                                                           PoolOptions opts);
  VmPool() = default;
  // The creation function.
  common::Result<std::unique_ptr<ScriptVM>> create();
  // Rolls the peak window (mu_ held).
  void RollWindow(std::chrono::steady_clock::time_point now);

  std::string tableId_;
  std::string scriptId_;
  std::shared_ptr<const Program> program_;
  PoolOptions options_;
  std::atomic<int32_t> counter_{0};

  mutable std::mutex mu_;
  std::deque<std::unique_ptr<ScriptVM>> idle_;  // oldest first; guarded by mu_
  size_t in_use_ = 0;                           // guarded by mu_
  size_t peak_ = 0;                             // current window; guarded by mu_
  size_t last_peak_ = 0;                        // previous window; guarded by mu_
  std::chrono::steady_clock::time_point window_start_ = std::chrono::steady_clock::now();
};

// Compiles `script` (strict, as "script"); "解析数据处理脚本失败, %+v" when it does
// not compile. Builds no executor yet.
common::Result<std::shared_ptr<VmPool>> newVmPool(std::string tableId, std::string scriptId,
                                                  std::string_view script, PoolOptions opts = {});

}  // namespace vantor::script
