// The pool of data executors of one model.
//
// The data processing script is compiled once when the pool is made; no
// executor is built then. The pool holds at most `Size` executors: `Get`
// hands out an idle one, builds one while fewer than `Size` exist, and
// otherwise waits until one is put back; `Warm` builds some ahead of the
// requests that will need them. Idle executors are kept per thread
// slot (common/thread_slot.h): an executor goes back to the slot of the
// thread that puts it back, and a thread takes from its own slot first (the
// one put back last, so the others stay idle and can age out), so that on
// an event loop the same executors serve the same thread and an isolate only
// moves between threads when its own slot has none. `Put` takes an executor back; one that
// reached its heap limit is discarded there and its place is filled by the
// next `Get`, so an executor that threw, timed out or broke never leaves the
// pool short. Executors idle for longer than the idle window are disposed
// of by the `PoolReaper` the pool is given (one for all the pools of a
// driver), and the freed memory is handed back to the system.
//
// `Get`, `Put` and `Reap` are safe to call concurrently from any number of
// threads; an executor taken from the pool belongs to the taker until it is
// put back. The pool's lock belongs to this one model.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/result.h"
#include "script/executor.h"

namespace vantor::script {

// Executors per pool when no size is set: four per core, so that scripts
// that sleep or wait on the platform still leave executors for the rest.
size_t DefaultPoolSize();

class VmPool;

// Disposes of the idle executors of many pools from one thread, so that the
// threads of a driver do not grow with its tables. Pools register when they
// are made and leave when their last owner lets go of them. Safe to call
// from any thread; the destructor stops the thread.
class PoolReaper {
 public:
  PoolReaper() = default;
  ~PoolReaper();
  PoolReaper(const PoolReaper&) = delete;
  PoolReaper& operator=(const PoolReaper&) = delete;

  // Reaps `pool` with idle window `window` (the thread starts with the
  // first pool and checks at a quarter of the shortest window).
  void Add(const std::shared_ptr<VmPool>& pool, std::chrono::milliseconds window);
  // Pools registered and not yet found released.
  size_t Pools() const;

 private:
  void Loop(std::stop_token stop);

  mutable common::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::weak_ptr<VmPool>> pools_ VANTOR_GUARDED_BY(mu_);
  std::chrono::milliseconds period_ VANTOR_GUARDED_BY(mu_){0};
  std::jthread thread_;
};

// Hands memory freed by disposed executors back to the system.
void GiveMemoryBack();

struct PoolOptions {
  ExecutorOptions Executor;
  // Most executors the pool holds at once [script.poolSize]; 0 means
  // DefaultPoolSize().
  size_t Size = 0;
  // How long an executor may stay idle before it is disposed of
  // [script.poolIdleWindow]; zero keeps idle executors forever.
  std::chrono::milliseconds IdleWindow{std::chrono::minutes(1)};
  // The reaper of the idle executors; none: they stay until `Reap` is
  // called.
  std::shared_ptr<PoolReaper> Reaper;
  // Attaches the work-table functions to `client` of a new executor (inside
  // its Scope). `ctx` carries module "平台客户端", the group and the table.
  // Empty: executors get no `client`/`clients`.
  std::function<common::Error(ScriptVM& vm, v8::Local<v8::Object> client,
                              const common::Context& ctx)>
      AttachClient;
};

class VmPool {
 public:
  ~VmPool();

  // Builds executors until the pool holds `n` (at most `Size`); the first
  // creation error is returned (the pool stays usable: `Get` tries again).
  common::Error Warm(size_t n = SIZE_MAX);
  // An idle executor, a new one, or the next one put back. Waits at most
  // until the deadline of `ctx` (its error then); the creation error when
  // building fails.
  common::Result<std::unique_ptr<ScriptVM>> Get(const common::Context& ctx);
  common::Result<std::unique_ptr<ScriptVM>> Get() { return Get(common::Context::Background()); }
  // An idle executor if one is ready now, else null (nothing built, no wait).
  std::unique_ptr<ScriptVM> TryGet();
  // Returns an executor for reuse (null is ignored). Call it outside any
  // Scope of the executor: a discarded executor is released here.
  void Put(std::unique_ptr<ScriptVM> vm);
  // Disposes of the executors idle since before `now` minus the idle window
  // and gives freed memory back to the system; returns how many went. Tests
  // may call it with a later `now`.
  size_t Reap(std::chrono::steady_clock::time_point now);
  // The same without giving the memory back (a reaper of many pools does
  // that once for all of them).
  size_t ReapIdle(std::chrono::steady_clock::time_point now);

  // Executors built so far (never decreases).
  int32_t Created() const { return counter_.load(); }
  // Idle executors held now.
  size_t Idle() const;
  // Executors that exist now, idle or taken.
  size_t Live() const;
  // Both at one moment.
  struct Usage {
    size_t idle = 0;
    size_t live = 0;
  };
  Usage usage() const;
  size_t Size() const { return size_; }
  const std::shared_ptr<const Program>& program() const { return program_; }

 private:
  friend common::Result<std::shared_ptr<VmPool>> newVmPool(std::string tableId,
                                                           std::string scriptId,
                                                           std::string_view script,
                                                           PoolOptions opts);
  VmPool() = default;
  // The creation function.
  common::Result<std::unique_ptr<ScriptVM>> create();

  struct IdleVM {
    std::unique_ptr<ScriptVM> vm;
    std::chrono::steady_clock::time_point since;
  };
  // The idle executors of one thread slot, most recently put back last.
  struct Slot {
    mutable common::Mutex mu;
    std::vector<IdleVM> idle VANTOR_GUARDED_BY(mu);
  };
  static constexpr size_t kSlots = 8;
  // Takes the most recently put back executor of `slot`, or null.
  std::unique_ptr<ScriptVM> TakeFrom(Slot& slot);
  // An idle executor of the calling thread's slot, else of any other.
  std::unique_ptr<ScriptVM> TakeIdle();

  std::string tableId_;
  std::string scriptId_;
  std::shared_ptr<const Program> program_;
  PoolOptions options_;
  size_t size_ = 1;
  std::atomic<int32_t> counter_{0};

  std::array<Slot, kSlots> slots_;
  std::atomic<size_t> idle_count_{0};  // executors in the slots
  mutable common::Mutex mu_;
  std::condition_variable_any cv_;  // an executor was put back or a place freed
  size_t live_ VANTOR_GUARDED_BY(mu_) = 0;  // executors that exist or are being built
  std::atomic<int> waiters_{0};     // callers of Get waiting on cv_
};

// Compiles `script` (strict, as "script"); "解析数据处理脚本失败, %+v" when it does
// not compile. Builds no executor yet.
common::Result<std::shared_ptr<VmPool>> newVmPool(std::string tableId, std::string scriptId,
                                                  std::string_view script, PoolOptions opts = {});

}  // namespace vantor::script
