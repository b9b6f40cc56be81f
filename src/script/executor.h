// Script executors: an environment (Runtime) that has run a user script once
// and holds its global `handler` (and, for command scripts, `callback`)
// ready to be called from the host.
//
// User scripts are compiled once into a `Program` (strict mode, with a V8
// code cache); every executor built from it consumes the cache instead of
// parsing the source again. A Program is immutable and shared freely.
//
// An executor is used by one thread at a time (a data executor between
// VmPool::Get and Put, the command executor under the model's command lock).
// Calls and value conversions happen inside a `ScriptVM::Scope`:
//
//   ScriptVM::Scope scope(vm->runtime());
//   auto result = vm->Call({ctx_object, request});
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/result.h"
#include "script/runtime.h"
#include "script/value.h"

namespace vantor::script {

// A user script compiled once: the source as run (strict) and its code cache.
struct Program {
  std::string name;    // "script" or "command"
  std::string source;  // the text compiled, strict directive included
  std::vector<uint8_t> cache;
  // Package globals the source names: an executor runs these packages while
  // it is built, before the script, instead of on the first request.
  std::vector<std::string> packages;
};

// Compiles `source` in strict mode as a program named `name`. Returns the
// compiler's error text on a syntax error.
common::Result<std::shared_ptr<const Program>> CompileProgram(std::string name,
                                                              std::string_view source);

// Settings of the executors of one model.
struct ExecutorOptions {
  RuntimeOptions Runtime;
  // Group id of the framework configuration, a label of script log records.
  std::string GroupID;
};

// A call argument: a script value passed unchanged, or a host value
// converted with ToValue (binary values become Buffers).
class Arg {
 public:
  Arg(v8::Local<v8::Value> v) : value_(v) {}  // NOLINT: implicit by design
  template <class V>
  requires(std::is_convertible_v<V, v8::Local<v8::Value>> &&
           !std::is_same_v<std::decay_t<V>, v8::Local<v8::Value>>) Arg(V v)
      : value_(v8::Local<v8::Value>(v)) {}                      // NOLINT
  Arg(common::Json j) : json_(std::move(j)), is_json_(true) {}  // NOLINT
  Arg(const char* s) : json_(s), is_json_(true) {}              // NOLINT
  Arg(std::string s) : json_(std::move(s)), is_json_(true) {}   // NOLINT
  template <class N>
  requires std::is_arithmetic_v<N> Arg(N n) : json_(n), is_json_(true) {}  // NOLINT
  // Bytes become a Buffer.
  static Arg Bytes(std::span<const uint8_t> b) {
    return Arg(common::Json::binary(std::vector<uint8_t>(b.begin(), b.end())));
  }

  bool is_json() const { return is_json_; }
  v8::Local<v8::Value> value() const { return value_; }
  const common::Json& json() const { return json_; }

 private:
  v8::Local<v8::Value> value_;
  common::Json json_;
  bool is_json_ = false;
};

class ScriptVM {
 public:
  using Scope = Runtime::Scope;
  virtual ~ScriptVM();
  ScriptVM(const ScriptVM&) = delete;
  ScriptVM& operator=(const ScriptVM&) = delete;

  // The executor's environment: every interpreter operation is reachable
  // through it.
  script::Runtime& runtime() { return *runtime_; }
  v8::Isolate* isolate() const { return runtime_->isolate(); }
  v8::Local<v8::Context> context() const { return runtime_->context(); }
  // Whether the program was taken from its code cache rather than parsed.
  bool CodeCacheUsed() const { return cache_used_; }
  // Whether the environment reached its heap limit (the pool discards it).
  bool Broken() const { return runtime_->Broken(); }

  // Calls `handler` with `this` undefined.
  common::Result<v8::Local<v8::Value>> Call(std::initializer_list<Arg> args);
  common::Result<v8::Local<v8::Value>> Call(std::span<const v8::Local<v8::Value>> args);

  // The object this executor keeps for `owner`, built by `make` on its
  // first use (inside a Scope). Lets a host object such as a model's context
  // object be built once per executor instead of once per call.
  v8::Local<v8::Object> KeptObject(const void* owner,
                                   const std::function<v8::Local<v8::Object>()>& make);

  // Host value to script value (binary values via Buffer.from).
  v8::Local<v8::Value> ToValue(const common::Json& v);
  v8::Local<v8::Value> ToValue(const Arg& a);
  // `Buffer.from` applied to a copy of `bytes`.
  common::Result<v8::Local<v8::Value>> BytesToBuffer(std::span<const uint8_t> bytes);
  // Absent, undefined or null give no bytes and no error; anything else goes
  // to the library's BufferToBytes.
  common::Result<Bytes> BufferToBytes(v8::Local<v8::Value> v);

 protected:
  ScriptVM() = default;
  common::Result<v8::Local<v8::Value>> Invoke(v8::Local<v8::Function> fn,
                                              std::span<const v8::Local<v8::Value>> args);
  friend common::Result<std::unique_ptr<ScriptVM>> NewScriptVM(std::string_view tableId,
                                                               std::string_view scriptId,
                                                               const Program& program,
                                                               const ExecutorOptions& opts);
  friend common::Error BuildExecutor(ScriptVM& vm, std::string_view tableId,
                                     std::string_view scriptId, const Program& program,
                                     const ExecutorOptions& opts);

  std::unique_ptr<script::Runtime> runtime_;
  v8::Global<v8::Function> handler_;
  bool cache_used_ = false;
  const void* kept_owner_ = nullptr;
  v8::Global<v8::Object> kept_object_;
};

class CommandScriptVM : public ScriptVM {
 public:
  ~CommandScriptVM() override;
  // Calls `callback`; "callback function is not defined" without one.
  common::Result<v8::Local<v8::Value>> Callback(std::initializer_list<Arg> args);
  bool HasCallback() const { return !callback_.IsEmpty(); }

 private:
  friend common::Result<std::unique_ptr<CommandScriptVM>> NewCommandScriptVM(
      std::string_view tableId, std::string_view scriptId, const Program& program,
      const ExecutorOptions& opts);
  CommandScriptVM() = default;
  v8::Global<v8::Function> callback_;
};

// Builds an executor: a new environment labelled for logging (group, module =
// scriptId, table = tableId), the program run once, `handler` and
// `Buffer.from` looked up.
common::Result<std::unique_ptr<ScriptVM>> NewScriptVM(std::string_view tableId,
                                                      std::string_view scriptId,
                                                      const Program& program,
                                                      const ExecutorOptions& opts = {});
// NewScriptVM, then `callback` looked up (absent is not an error).
common::Result<std::unique_ptr<CommandScriptVM>> NewCommandScriptVM(
    std::string_view tableId, std::string_view scriptId, const Program& program,
    const ExecutorOptions& opts = {});

}  // namespace vantor::script
