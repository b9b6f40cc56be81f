#include "script/vm_pool.h"

#include <algorithm>
#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/blocking.h"
#include "common/cores.h"
#include "common/thread_slot.h"
#include "logger/logger.h"

namespace vantor::script {

size_t DefaultPoolSize() { return 4 * common::Cores(); }

common::Result<std::shared_ptr<VmPool>> newVmPool(std::string tableId, std::string scriptId,
                                                  std::string_view script, PoolOptions opts) {
  auto program = CompileProgram("script", script);
  if (!program.ok()) return common::Errorf("解析数据处理脚本失败, %+v", program.error());
  std::shared_ptr<VmPool> pool(new VmPool());
  pool->tableId_ = std::move(tableId);
  pool->scriptId_ = std::move(scriptId);
  pool->program_ = std::move(program.value());
  pool->size_ = opts.Size > 0 ? opts.Size : DefaultPoolSize();
  pool->options_ = std::move(opts);
  if (pool->options_.IdleWindow.count() > 0 && pool->options_.Reaper) {
    pool->options_.Reaper->Add(pool, pool->options_.IdleWindow);
  }
  // The reaper's owner keeps it; a pool holding it too could release it last
  // on the reaper's own thread, which then could not be joined.
  pool->options_.Reaper.reset();
  return pool;
}

VmPool::~VmPool() = default;

// Runs without any pool lock, since a build can be slow. The caller must already have counted the
// new executor in live_ and must take it off again when this fails.
common::Result<std::unique_ptr<ScriptVM>> VmPool::create() {
  int32_t n = counter_.fetch_add(1) + 1;
  logger::Infof("create a new vm: %d", n);
  auto vm = NewScriptVM(tableId_, scriptId_, *program_, options_.Executor);
  VANTOR_RETURN_IF_ERROR(vm);

  // The platform client (`client` and `clients`, the work-table API).
  if (options_.AttachClient) {
    common::Context ctx = logger::NewTableContext(
        logger::NewGroupContext(logger::NewModuleContext(common::Context(), "平台客户端"),
                                options_.Executor.GroupID),
        tableId_);
    ScriptVM& v = *vm.value();
    // V8 handles may be created only inside the executor's scope. The scope closes at the end of
    // this block, before the executor is returned.
    ScriptVM::Scope scope(v.runtime());
    v8::Local<v8::Object> client = v8::Object::New(v.isolate());
    common::Error err = options_.AttachClient(v, client, ctx);
    if (err.ok()) err = v.runtime().SetGlobal("client", client);
    if (err.ok()) err = v.runtime().SetGlobal("clients", client);
    // A failed attach is logged and the executor is still returned, so scripts that do not use the
    // client can run.
    if (!err.ok()) logger::Errorf("初始化数据处理脚本内置平台客户端对象失败, %+v", err);
  }
  return vm;
}

common::Error VmPool::Warm(size_t n) {
  const size_t want = std::min(n, size_);
  for (;;) {
    {
      common::MutexLock lock(mu_);
      if (live_ >= want) break;
      live_++;
    }
    auto vm = create();
    if (!vm.ok()) {
      {
        common::MutexLock lock(mu_);
        live_--;
      }
      cv_.notify_one();
      return vm.error();
    }
    Put(std::move(vm.value()));
  }
  return {};
}

std::unique_ptr<ScriptVM> VmPool::TakeFrom(Slot& slot) {
  common::MutexLock lock(slot.mu);
  if (slot.idle.empty()) return nullptr;
  std::unique_ptr<ScriptVM> vm = std::move(slot.idle.back().vm);
  slot.idle.pop_back();
  idle_count_.fetch_sub(1);
  return vm;
}

std::unique_ptr<ScriptVM> VmPool::TakeIdle() {
  // Spares an empty pool the locking of all eight slots. Null can also come back when executors
  // move during the scan, so Get checks again under mu_.
  if (idle_count_.load() == 0) return nullptr;
  const size_t own = common::ThreadSlot() % kSlots;
  if (auto vm = TakeFrom(slots_[own])) return vm;
  for (size_t i = 1; i < kSlots; ++i) {
    if (auto vm = TakeFrom(slots_[(own + i) % kSlots])) return vm;
  }
  return nullptr;
}

common::Result<std::unique_ptr<ScriptVM>> VmPool::Get(const common::Context& ctx) {
  for (;;) {
    if (auto vm = TakeIdle()) return vm;
    common::UniqueMutexLock lock(mu_);
    if (live_ < size_) {
      live_++;  // a place for the one built below, outside the lock
      break;
    }
    if (idle_count_.load() > 0) continue;
    // Every executor is taken (by scripts that sleep or wait, since a pool
    // runs at most as many as it has executors): a wait like theirs.
    std::optional<common::Clock::time_point> deadline = ctx.Deadline();
    auto ready = [&]() VANTOR_REQUIRES(mu_) { return idle_count_.load() > 0 || live_ < size_; };
    common::BlockingRegion waiting;
    waiters_.fetch_add(1);
    bool got = true;
    if (deadline) {
      got = cv_.wait_until(lock, *deadline, ready);
    } else {
      cv_.wait(lock, ready);
    }
    waiters_.fetch_sub(1);
    if (!got) {
      common::Error err = ctx.Err();
      return !err.ok() ? err : common::Error("context deadline exceeded");
    }
  }
  auto vm = create();
  if (!vm.ok()) {
    {
      common::MutexLock lock(mu_);
      live_--;
    }
    cv_.notify_one();
  }
  return vm;
}

std::unique_ptr<ScriptVM> VmPool::TryGet() { return TakeIdle(); }

void VmPool::Put(std::unique_ptr<ScriptVM> vm) {
  if (!vm) return;
  if (vm->Broken()) {
    {
      common::MutexLock lock(mu_);
      live_--;
    }
    cv_.notify_one();
    vm.reset();  // released outside the lock; the next Get builds a replacement
    return;
  }
  {
    Slot& slot = slots_[common::ThreadSlot() % kSlots];
    common::MutexLock lock(slot.mu);
    slot.idle.push_back(IdleVM{std::move(vm), std::chrono::steady_clock::now()});
    idle_count_.fetch_add(1);
  }
  if (waiters_.load() > 0) {
    common::MutexLock lock(mu_);
    cv_.notify_one();
  }
}

size_t VmPool::Reap(std::chrono::steady_clock::time_point now) {
  size_t n = ReapIdle(now);
  if (n > 0) GiveMemoryBack();
  return n;
}

size_t VmPool::ReapIdle(std::chrono::steady_clock::time_point now) {
  if (options_.IdleWindow.count() <= 0) return 0;
  std::vector<std::unique_ptr<ScriptVM>> drop;
  const auto cut = now - options_.IdleWindow;
  for (Slot& slot : slots_) {
    common::MutexLock lock(slot.mu);
    // Each list is ordered by the time its executors were put back: the ones
    // idle the longest are at the front.
    size_t n = 0;
    while (n < slot.idle.size() && slot.idle[n].since <= cut) n++;
    for (size_t i = 0; i < n; i++) drop.push_back(std::move(slot.idle[i].vm));
    slot.idle.erase(slot.idle.begin(), slot.idle.begin() + static_cast<std::ptrdiff_t>(n));
    idle_count_.fetch_sub(n);
  }
  if (drop.empty()) return 0;
  {
    common::MutexLock lock(mu_);
    live_ -= drop.size();
  }
  cv_.notify_all();
  size_t n = drop.size();
  drop.clear();  // environments are released outside the locks
  return n;
}

void GiveMemoryBack() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

namespace {

// Checks four times per window, so an executor goes at most a quarter window
// after it expired.
std::chrono::milliseconds ReapPeriod(std::chrono::milliseconds window) {
  return std::max<std::chrono::milliseconds>(window / 4, std::chrono::milliseconds(1));
}

}  // namespace

PoolReaper::~PoolReaper() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void PoolReaper::Add(const std::shared_ptr<VmPool>& pool, std::chrono::milliseconds window) {
  common::MutexLock lock(mu_);
  pools_.push_back(pool);
  const auto period = ReapPeriod(window);
  if (period_.count() == 0 || period < period_) period_ = period;
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  cv_.notify_all();
}

size_t PoolReaper::Pools() const {
  common::MutexLock lock(mu_);
  return pools_.size();
}

void PoolReaper::Loop(std::stop_token stop) {
  common::UniqueMutexLock lock(mu_);
  while (!stop.stop_requested()) {
    cv_.wait_for(lock, stop, period_, [] { return false; });
    if (stop.stop_requested()) break;
    // The pools that are still there; the others leave the list.
    std::vector<std::shared_ptr<VmPool>> live;
    live.reserve(pools_.size());
    std::erase_if(pools_, [&](const std::weak_ptr<VmPool>& w) {
      auto p = w.lock();
      if (!p) return true;
      live.push_back(std::move(p));
      return false;
    });
    lock.Unlock();
    const auto now = std::chrono::steady_clock::now();
    size_t dropped = 0;
    for (const auto& p : live) dropped += p->ReapIdle(now);
    // A pool released by its last owner meanwhile goes here, on this thread.
    live.clear();
    if (dropped > 0) GiveMemoryBack();
    lock.Lock();
  }
}

size_t VmPool::Idle() const { return idle_count_.load(); }

size_t VmPool::Live() const {
  common::MutexLock lock(mu_);
  return live_;
}

VmPool::Usage VmPool::usage() const {
  common::MutexLock lock(mu_);
  return {idle_count_.load(), live_};
}

}  // namespace vantor::script
