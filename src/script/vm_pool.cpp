#include "script/vm_pool.h"

#include <algorithm>
#include <vector>

#include "logger/logger.h"

namespace vantor::script {

common::Result<std::shared_ptr<VmPool>> newVmPool(std::string tableId, std::string scriptId,
                                                  std::string_view script, PoolOptions opts) {
  auto program = CompileProgram("script", script);
  if (!program.ok()) return common::Errorf("解析数据处理脚本失败, %+v", program.error());
  std::shared_ptr<VmPool> pool(new VmPool());
  pool->tableId_ = std::move(tableId);
  pool->scriptId_ = std::move(scriptId);
  pool->program_ = std::move(program.value());
  pool->options_ = std::move(opts);
  return pool;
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

void VmPool::RollWindow(std::chrono::steady_clock::time_point now) {
  auto elapsed = now - window_start_;
  if (elapsed < options_.IdleWindow) return;
  // After a quiet spell longer than a whole window nothing of the old peak
  // is recent any more.
  last_peak_ = elapsed >= 2 * options_.IdleWindow ? in_use_ : peak_;
  peak_ = in_use_;
  window_start_ = now;
}

common::Result<std::unique_ptr<ScriptVM>> VmPool::Get() {
  {
    std::lock_guard lock(mu_);
    RollWindow(std::chrono::steady_clock::now());
    in_use_++;
    peak_ = std::max(peak_, in_use_);
    if (!idle_.empty()) {
      std::unique_ptr<ScriptVM> vm = std::move(idle_.back());
      idle_.pop_back();
      return vm;
    }
  }
  auto vm = create();
  if (!vm.ok()) {
    std::lock_guard lock(mu_);
    in_use_--;
  }
  return vm;
}

void VmPool::Put(std::unique_ptr<ScriptVM> vm) {
  if (!vm) return;
  std::vector<std::unique_ptr<ScriptVM>> drop;
  {
    std::lock_guard lock(mu_);
    if (in_use_ > 0) in_use_--;
    RollWindow(std::chrono::steady_clock::now());
    if (vm->Broken()) {
      drop.push_back(std::move(vm));
    } else {
      idle_.push_back(std::move(vm));
    }
    size_t keep = std::max<size_t>({peak_, last_peak_, 1});
    while (!idle_.empty() && idle_.size() + in_use_ > keep) {
      drop.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }
  // Environments are released outside the lock.
  drop.clear();
}

size_t VmPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace vantor::script
