#include "script/vm_pool.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/blocking.h"
#include "logger/logger.h"

namespace vantor::script {

size_t DefaultPoolSize() {
  unsigned cores = std::thread::hardware_concurrency();
  return 4 * static_cast<size_t>(cores == 0 ? 1 : cores);
}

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
  if (pool->options_.IdleWindow.count() > 0) {
    VmPool* p = pool.get();
    pool->reaper_ = std::jthread([p](std::stop_token st) { p->ReaperLoop(st); });
  }
  return pool;
}

VmPool::~VmPool() {
  // The reaper goes first: it reads the idle list.
  reaper_.request_stop();
  if (reaper_.joinable()) reaper_.join();
}

common::Result<std::unique_ptr<ScriptVM>> VmPool::create() {
  int32_t n = counter_.fetch_add(1) + 1;
  logger::Infof("create a new vm: %d", n);
  auto vm = NewScriptVM(tableId_, scriptId_, *program_, options_.Executor);
  if (!vm.ok()) return vm;

  // The platform client (`client` and `clients`, the work-table API).
  if (options_.AttachClient) {
    common::Context ctx = logger::NewTableContext(
        logger::NewGroupContext(logger::NewModuleContext(common::Context(), "平台客户端"),
                                options_.Executor.GroupID),
        tableId_);
    ScriptVM& v = *vm.value();
    ScriptVM::Scope scope(v.runtime());
    v8::Local<v8::Object> client = v8::Object::New(v.isolate());
    common::Error err = options_.AttachClient(v, client, ctx);
    if (!err) err = v.runtime().SetGlobal("client", client);
    if (!err) err = v.runtime().SetGlobal("clients", client);
    if (err) logger::Errorf("初始化数据处理脚本内置平台客户端对象失败, %+v", err);
  }
  return vm;
}

common::Error VmPool::Warm() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (live_ >= size_) break;
      live_++;
    }
    auto vm = create();
    if (!vm.ok()) {
      {
        std::lock_guard lock(mu_);
        live_--;
      }
      cv_.notify_one();
      return vm.error();
    }
    Put(std::move(vm.value()));
  }
  return {};
}

common::Result<std::unique_ptr<ScriptVM>> VmPool::Get(const common::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    std::optional<common::Clock::time_point> deadline = ctx.Deadline();
    auto ready = [&] { return !idle_.empty() || live_ < size_; };
    if (!ready()) {
      // Every executor is taken (by scripts that sleep or wait, since a pool
      // runs at most as many as it has executors): a wait like theirs.
      common::BlockingRegion waiting;
      if (deadline) {
        if (!cv_.wait_until(lock, *deadline, ready)) {
          common::Error err = ctx.Err();
          return err ? err : common::Error("context deadline exceeded");
        }
      } else {
        cv_.wait(lock, ready);
      }
    }
    if (!idle_.empty()) {
      std::unique_ptr<ScriptVM> vm = std::move(idle_.back().vm);
      idle_.pop_back();
      return vm;
    }
    live_++;  // a place for the one built below, outside the lock
  }
  auto vm = create();
  if (!vm.ok()) {
    {
      std::lock_guard lock(mu_);
      live_--;
    }
    cv_.notify_one();
  }
  return vm;
}

std::unique_ptr<ScriptVM> VmPool::TryGet() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  std::unique_ptr<ScriptVM> vm = std::move(idle_.back().vm);
  idle_.pop_back();
  return vm;
}

void VmPool::Put(std::unique_ptr<ScriptVM> vm) {
  if (!vm) return;
  if (vm->Broken()) {
    {
      std::lock_guard lock(mu_);
      live_--;
    }
    cv_.notify_one();
    vm.reset();  // released outside the lock; the next Get builds a replacement
    return;
  }
  {
    std::lock_guard lock(mu_);
    idle_.push_back(IdleVM{std::move(vm), std::chrono::steady_clock::now()});
  }
  cv_.notify_one();
}

size_t VmPool::Reap(std::chrono::steady_clock::time_point now) {
  if (options_.IdleWindow.count() <= 0) return 0;
  std::vector<std::unique_ptr<ScriptVM>> drop;
  {
    std::lock_guard lock(mu_);
    // The list is ordered by the time each executor was put back: the ones
    // idle the longest are at the front.
    auto cut = now - options_.IdleWindow;
    size_t n = 0;
    while (n < idle_.size() && idle_[n].since <= cut) n++;
    if (n == 0) return 0;
    for (size_t i = 0; i < n; i++) drop.push_back(std::move(idle_[i].vm));
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
    live_ -= n;
  }
  cv_.notify_all();
  size_t n = drop.size();
  drop.clear();  // environments are released outside the lock
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return n;
}

void VmPool::ReaperLoop(std::stop_token stop) {
  // Checks four times per window, so an executor goes at most a quarter
  // window after it expired.
  auto period =
      std::max<std::chrono::milliseconds>(options_.IdleWindow / 4, std::chrono::milliseconds(1));
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    cv.wait_for(lock, stop, period, [] { return false; });
    if (stop.stop_requested()) break;
    Reap(std::chrono::steady_clock::now());
  }
}

size_t VmPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t VmPool::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

VmPool::Usage VmPool::usage() const {
  std::lock_guard lock(mu_);
  return {idle_.size(), live_};
}

}  // namespace vantor::script
