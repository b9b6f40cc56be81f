// Script environments: one V8 isolate with one context each, created from
// the process-wide startup snapshot that already holds the evaluated package
// bundles (see engine.h), then completed with the host objects `_state`,
// `require`, `console`, `apilib`, `logger` and `crc`.
//
// A `Runtime` is used by one thread at a time; different threads may use it
// in turn. Every use happens inside a `Runtime::Scope` (it takes the
// isolate's lock, enters the isolate and the context and opens a handle
// scope); scopes nest. Values returned as `v8::Local` live until the
// innermost enclosing handle scope closes.
//
// Script runs go through `Run`: it enforces the time limit, turns script
// exceptions into errors and ends uncatchable aborts (`Abort`, the time limit,
// the heap limit). A `Limits` span widens the limits of a run to the host
// work around it: reading a script's answer calls its getters, `toString`
// methods and proxy traps and copies its values into host memory, and all of
// that counts against the same time and heap limit as the call itself.
// An environment stopped by its time or heap limit is `Broken`: its script
// state may be half updated and its heap near the limit, so it must be
// replaced; an `Abort` ends only the current run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <v8.h>

#include "common/context.h"
#include "common/error.h"
#include "common/format.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/result.h"
#include "script/value.h"
#include "script/watchdog.h"

namespace vantor::script {

struct CrcState;

// Settings of an environment (configuration keys in brackets).
struct RuntimeOptions {
  // Longest a single script run may take [script.timeout]; zero means no limit.
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
  // Heap limit of one environment in megabytes [script.heapLimitMB].
  size_t HeapLimitMB = 128;
  // Directory `require` loads modules from [script.modulesDir]; empty means
  // the working directory of the process.
  std::string ModulesDir;
};

// Labels of a script logger.
struct options {
  std::string Project;
  std::string Module;
  std::string Group;
  std::string Key;
};
using Option = std::function<void(options&)>;
Option SetGroup(std::string group);
Option SetModule(std::string module);
Option SetKey(std::string key);

// The script-facing logger: one record per call, its operands joined as a
// print-line does, with the context fields of `getCtx`.
class Log {
 public:
  explicit Log(script::options o) : options_(std::move(o)) {}
  // table = Key, group = Group, module = Module, project = Project, each only
  // when not empty.
  common::Context getCtx() const;
  void Debug(std::span<const common::Printable> args) const;
  void Info(std::span<const common::Printable> args) const;
  void Warn(std::span<const common::Printable> args) const;
  void Error(std::span<const common::Printable> args) const;
  const script::options& Options() const { return options_; }

 private:
  script::options options_;
  common::Context ctx_ = getCtx();
};

// The `apilib` host object.
class Lib {
 public:
  // Blocks for `ms` milliseconds (returns at once for zero or less); an
  // abort of the current run ends the wait early.
  static void SleepMill(class Runtime& rt, int64_t ms);
};

class Runtime : private WatchdogTarget {
 public:
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Takes the isolate's lock and enters the isolate, a handle scope and the
  // context. Nests freely on the same thread.
  class Scope {
   public:
    explicit Scope(const Runtime& rt);

   private:
    v8::Locker locker_;
    v8::Isolate::Scope isolate_scope_;
    v8::HandleScope handle_scope_;
    v8::Context::Scope context_scope_;
  };

  v8::Isolate* isolate() const { return isolate_; }
  // The environment's context (inside a Scope).
  v8::Local<v8::Context> context() const { return context_.Get(isolate_); }
  const RuntimeOptions& Options() const { return options_; }

  // The Runtime an isolate belongs to.
  static Runtime* From(v8::Isolate* isolate) { return static_cast<Runtime*>(isolate->GetData(0)); }

  // A span of script runs and host work on the environment's values under
  // one time limit and one heap limit, armed when the outermost span (a
  // Limits or a Run) begins and disarmed when it ends. Host copies of script
  // values (Export) count against the heap limit too. Once the span is
  // stopped, every further entry into script code within it ends at once and
  // `Stopped` gives the reason. Spans nest; use inside a Scope.
  class Limits {
   public:
    explicit Limits(Runtime& rt) : rt_(rt) { rt_.BeginSpan(); }
    ~Limits() { rt_.EndSpan(); }
    Limits(const Limits&) = delete;
    Limits& operator=(const Limits&) = delete;

   private:
    Runtime& rt_;
  };

  // Why the current span was stopped ("脚本执行超时, 超过 %v", "脚本执行内存超出
  // 限制 %d MB"); no error while it runs on.
  common::Error Stopped() const;
  // Which limit stopped the last span (kept until the next span begins).
  enum class StopReason { None, Time, Heap };
  StopReason StopCause() const;
  bool IsStopped() const { return stopped_.load(std::memory_order_relaxed); }
  // Counts `bytes` of host copies of script values against the heap limit of
  // the span; false once over it (the span is then stopped by the heap limit).
  bool ChargeHost(size_t bytes);

  // Runs `fn` (which enters script code and returns its value, empty on an
  // exception) in a span. A script exception becomes an error with its
  // message and script stack; an abort or a stop becomes its error. Inside a
  // Scope.
  common::Result<v8::Local<v8::Value>> Run(const std::function<v8::MaybeLocal<v8::Value>()>& fn);
  // Compiles and runs `source` as a non-strict script named `name`.
  common::Result<v8::Local<v8::Value>> RunString(std::string_view name, std::string_view source);

  // When the current run reaches its time limit (none outside a run or
  // without a limit). Host functions that block bound their wait by it.
  std::optional<common::Clock::time_point> RunDeadline() const { return run_deadline_; }

  // Ends the current run at once with `err`; the script cannot catch it.
  // Called from host functions; the host function should return right after.
  void Abort(common::Error err);

  // Whether a run was stopped by the time or heap limit: the environment
  // must be replaced (its pool discards it, the command path rebuilds it).
  bool Broken() const { return broken_.load(); }

  // Globals (inside a Scope).
  v8::MaybeLocal<v8::Value> GetGlobal(std::string_view name);
  common::Error SetGlobal(std::string_view name, v8::Local<v8::Value> value);

  // An internalized script string for a property name (inside a Scope).
  v8::Local<v8::String> Name(std::string_view s) const;
  v8::Local<v8::String> String(std::string_view s) const;
  // The environment's Object.prototype (inside a Scope).
  v8::Local<v8::Value> ObjectPrototype() const;

  // `Buffer.from(bytes)` of this environment: a new Buffer holding a copy.
  common::Result<v8::Local<v8::Value>> NewBuffer(std::span<const uint8_t> bytes);

  // Keeps `p` alive as long as the environment and returns it; host objects
  // keep their native state this way.
  template <class T>
  T* Keep(std::shared_ptr<T> p) {
    T* raw = p.get();
    kept_.push_back(std::move(p));
    return raw;
  }

  // The object factory registered under `key`, made with `names` on first
  // use (inside a Scope). Lives as long as the environment.
  ObjectFactory& Factory(std::string_view key, std::initializer_list<std::string_view> names);

  // The lazy object shape registered under `key`, made with `props` on first
  // use (inside a Scope). Lives as long as the environment.
  LazyObjectShape& Shape(std::string_view key,
                         std::initializer_list<LazyObjectShape::Property> props);

  // The script's `_state` values (host copies).
  const std::map<std::string, common::Json>& State() const { return state_; }

  // The CRC state behind `crc` (set by AttachCrc).
  CrcState* crc_state() const { return crc_state_; }
  void set_crc_state(CrcState* s) { crc_state_ = s; }

  // Installs `logger` labelled with `opts` (SetVM).
  common::Error InstallLogger(script::options opts);

  // Blocks like `apilib.SleepMill` (used by Lib).
  void Sleep(std::chrono::milliseconds d);

 private:
  friend common::Result<std::unique_ptr<Runtime>> GetVm(const RuntimeOptions& opts);
  Runtime() = default;
  common::Error Init(const RuntimeOptions& opts);
  common::Error InstallHostObjects();
  void Expire() override;
  static size_t NearHeapLimit(void* data, size_t current, size_t initial);
  static void AfterGc(v8::Isolate* isolate, v8::GCType type, v8::GCCallbackFlags flags, void* data);
  static void CollectNow(v8::Isolate* isolate, void* data);
  static void BeforeCall(v8::Isolate* isolate);
  // Stops the span: records the first reason, ends a sleep, terminates the
  // script code running now. Any thread.
  void Stop(StopReason reason);
  void BeginSpan();
  void EndSpan();

  // Host callbacks.
  static void StateGet(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info);
  static void StateSet(v8::Local<v8::Name> name, v8::Local<v8::Value> value,
                       const v8::PropertyCallbackInfo<v8::Value>& info);
  static void StateQuery(v8::Local<v8::Name> name,
                         const v8::PropertyCallbackInfo<v8::Integer>& info);
  static void StateDelete(v8::Local<v8::Name> name,
                          const v8::PropertyCallbackInfo<v8::Boolean>& info);
  static void StateEnum(const v8::PropertyCallbackInfo<v8::Array>& info);
  static void ConsoleWrite(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void SleepMillCallback(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void LogCallback(const v8::FunctionCallbackInfo<v8::Value>& info);

  RuntimeOptions options_;
  v8::Isolate* isolate_ = nullptr;
  v8::Global<v8::Context> context_;
  v8::Global<v8::Object> helpers_;  // the prelude's helper object
  v8::Global<v8::Function> noop_;   // entered to make a termination take effect
  v8::Global<v8::Object> buffer_class_;
  v8::Global<v8::Function> buffer_from_;
  v8::Global<v8::Value> object_prototype_;
  std::map<std::string, common::Json> state_;  // `_state`
  std::vector<std::shared_ptr<void>> kept_;
  CrcState* crc_state_ = nullptr;
  std::map<std::string, ObjectFactory*, std::less<>> factories_;
  std::map<std::string, LazyObjectShape*, std::less<>> shapes_;

  // Span and run bookkeeping (the owning thread), and the reasons a span or
  // run was stopped (set from other threads under mu_).
  int span_depth_ = 0;
  int run_depth_ = 0;
  uint64_t armed_ = 0;                                     // watchdog id of the span's deadline
  std::optional<common::Clock::time_point> run_deadline_;  // the span's deadline
  size_t host_bytes_ = 0;                                  // host copies made in the span
  mutable common::Mutex mu_;
  common::CondVar cv_;
  std::optional<common::Error> abort_ VANTOR_GUARDED_BY(mu_);
  StopReason stop_ VANTOR_GUARDED_BY(mu_) = StopReason::None;
  bool interrupted_ VANTOR_GUARDED_BY(mu_) = false;  // ends SleepMill
  std::atomic<bool> stopped_{false};    // stop_ != None
  std::atomic<bool> broken_{false};
  std::atomic<bool> heap_exceeded_{false};
  std::atomic<int> heap_extensions_{0};
  size_t heap_granted_ = 0;         // heap added past the limit (GC callback only)
  bool full_gc_requested_ = false;  // GC callbacks and interrupts only
};

// A new environment with the packages, `_state`, `require`, `console`,
// `apilib`, the default `logger` and `crc`.
common::Result<std::unique_ptr<Runtime>> GetVm(const RuntimeOptions& opts = {});
// `GetVm`, then `cb` (inside a Scope) when given; an error from `cb` discards
// the environment and is returned.
using VmCallback = std::function<common::Error(Runtime&)>;
common::Result<std::unique_ptr<Runtime>> GetVmCallback(const VmCallback& cb,
                                                       const RuntimeOptions& opts = {});
// Sets the environment's `logger` to a Log labelled by `opts`.
common::Error SetVM(Runtime& vm, std::initializer_list<Option> opts);

// The text of a caught script exception: its stack when it has one, else its
// text form with the script position.
std::string ExceptionText(v8::Isolate* isolate, const v8::TryCatch& tc);
// The same text as an error that carries, when the exception points into a
// script's own source (not a package bundle), that line as its
// `common::SourceNote`.
common::Error ExceptionError(v8::Isolate* isolate, const v8::TryCatch& tc);

}  // namespace vantor::script
