// A gate for tests: scripts (through `client.hold()`) or jobs enter it and
// wait until the test opens it; the test learns of every entry as an event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <v8.h>

#include "common/blocking.h"
#include "common/error.h"
#include "driver/table/command_runner.h"
#include "script/executor.h"

namespace vantor::driver::testing {

// A gate that scripts enter through `client.hold()` and that the test opens;
// the test learns of every entry as an event. The wait is marked as one, as
// the script library's own waits are, so that the event loop running the
// script goes on serving its other connections.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    entered_++;
    cv_.notify_all();
    common::BlockingRegion waiting;
    cv_.wait(lock, [&] { return open_; });
    lock.unlock();  // before the region ends: taking the loop back may wait
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  // Attaches `hold` to the script's `client` object.
  ClientAttacher Attacher() {
    return [this](script::ScriptVM& vm, v8::Local<v8::Object> obj, const common::Context&) {
      v8::Local<v8::Context> ctx = vm.context();
      auto fn = v8::Function::New(
                    ctx,
                    [](const v8::FunctionCallbackInfo<v8::Value>& info) {
                      static_cast<Gate*>(info.Data().As<v8::External>()->Value())->Enter();
                    },
                    v8::External::New(vm.isolate(), this))
                    .ToLocalChecked();
      obj->Set(ctx, vm.runtime().Name("hold"), fn).Check();
      return common::Error();
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace vantor::driver::testing
