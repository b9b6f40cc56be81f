/*
 * Creates script environments from the engine's startup snapshot, adds host objects such as
 * `_state` and `logger`, and runs scripts under a time and a heap limit. Runs and the host work
 * around them sit in nested spans: the outermost entry resets the stop state and arms the
 * watchdog, and the last exit disarms it. The watchdog, the garbage collection callbacks and the
 * count of host copies end a span through one stop routine, which wakes a sleeping host call and
 * terminates the script. The reason is kept under a mutex, with atomics beside it for checks that
 * take no lock.
 */
#include "script/runtime.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/blocking.h"
#include "common/source_note.h"
#include "logger/logger.h"
#include "platformerrors/response_error.h"
#include "script/crc.h"
#include "script/engine.h"
#include "script/module_loader.h"
#include "script/value.h"

namespace vantor::script {

namespace {

constexpr size_t kMB = 1024 * 1024;
// The heap limit is enforced here, not by V8's own maximum: V8 ends the
// process when one allocation (a large array's backing store, a dictionary
// growing, a long string) does not fit below its maximum while the heap
// holds little, and no callback runs first. V8's maximum therefore sits the
// largest object V8 can make (1 GB) above the limit, and after each garbage
// collection the heap in use is compared with the limit: above it after a
// full collection the run is stopped; above it after a young one a full
// collection is requested at the script's next interrupt check, since the
// old generation may still hold garbage.
constexpr size_t kLargestObject = 1024 * kMB;
// Should V8's maximum itself be reached (a builtin call that never checks for
// a stop, JSON.stringify of a huge value), the run is stopped and the maximum
// is raised just enough for the stop to take effect: by a quarter of the
// limit (at least 8 MB), then by twice the previous step each time, up to
// 256 MB in all. The environment is discarded after the run.
constexpr size_t kHeapStepMin = 8 * kMB;
constexpr size_t kHeapHeadroomMax = 256 * kMB;

void OutOfMemory(const char* location, bool is_heap_oom) {
  logger::Errorf("脚本执行内存超出限制且无法终止, 进程退出: %s %v", location ? location : "",
                 is_heap_oom);
}

v8::Local<v8::String> Str(v8::Isolate* iso, std::string_view s) { return NewString(iso, s); }

// A value that cannot be converted yields a null pointer, which becomes an empty string here. The
// length is passed explicitly, so text with embedded NUL characters is kept whole.
std::string Utf8(v8::Isolate* iso, v8::Local<v8::Value> v) {
  v8::String::Utf8Value u(iso, v);
  return std::string(*u ? *u : "", static_cast<size_t>(u.length()));
}

v8::Local<v8::Function> NewFunction(v8::Local<v8::Context> ctx, v8::FunctionCallback cb,
                                    v8::Local<v8::Value> data, std::string_view name) {
  v8::Isolate* iso = ctx->GetIsolate();
  // kThrow makes `new` on a host function raise a TypeError, so a callback runs only as a plain
  // call.
  auto fn = v8::Function::New(ctx, cb, data, 0, v8::ConstructorBehavior::kThrow).ToLocalChecked();
  fn->SetName(Str(iso, name));
  return fn;
}

// One method of a script logger object.
struct LogMethod {
  // Not owned: the Log is held by the environment's Keep list, which also holds this struct, so
  // the pointer is valid whenever a script can call the method.
  const Log* log;
  logger::Level level;
};

}  // namespace

// ---- Options and Log --------------------------------------------------------

Option SetGroup(std::string group) {
  // The label is copied out of the closure, not moved, so one Option can be applied more than
  // once.
  return [g = std::move(group)](options& o) { o.Group = g; };
}
Option SetModule(std::string module) {
  return [m = std::move(module)](options& o) { o.Module = m; };
}
Option SetKey(std::string key) {
  return [k = std::move(key)](options& o) { o.Key = k; };
}

// Runs as the initializer of ctx_, so options_ must stay declared before ctx_ in the class;
// otherwise the labels would be read before they are constructed. The result is computed once per
// Log and reused for its records.
common::Context Log::getCtx() const {
  common::Context ctx;
  if (!options_.Key.empty()) ctx = logger::NewTableContext(ctx, options_.Key);
  if (!options_.Group.empty()) ctx = logger::NewGroupContext(ctx, options_.Group);
  if (!options_.Module.empty()) ctx = logger::NewModuleContext(ctx, options_.Module);
  if (!options_.Project.empty()) ctx = logger::NewProjectContext(ctx, options_.Project);
  return ctx;
}

namespace {
void Emit(const common::Context& ctx, logger::Level level,
          std::span<const common::Printable> args) {
  logger::Logger l = logger::Default();
  // Checked before JoinArgs so that a disabled level costs no formatting.
  if (!l.Enabled(level)) return;
  l.WithContext(ctx).Emit(level, common::detail::JoinArgs(args));
}
}  // namespace

void Log::Debug(std::span<const common::Printable> args) const {
  Emit(ctx_, logger::Level::Debug, args);
}
void Log::Info(std::span<const common::Printable> args) const {
  Emit(ctx_, logger::Level::Info, args);
}
void Log::Warn(std::span<const common::Printable> args) const {
  Emit(ctx_, logger::Level::Warn, args);
}
void Log::Error(std::span<const common::Printable> args) const {
  Emit(ctx_, logger::Level::Error, args);
}

void Lib::SleepMill(Runtime& rt, int64_t ms) {
  if (ms <= 0) return;
  rt.Sleep(std::chrono::milliseconds(ms));
}

// ---- Runtime ----------------------------------------------------------------

Runtime::Scope::Scope(const Runtime& rt)
    : locker_(rt.isolate_),
      isolate_scope_(rt.isolate_),
      handle_scope_(rt.isolate_),
      context_scope_(rt.context()) {}

// Handles must be released while the isolate still exists and is locked by this thread. Kept host
// objects go first because they may hold handles of their own. The inner block then closes the
// lock and the isolate scope, since an isolate must not be disposed while it is entered.
Runtime::~Runtime() {
  if (isolate_ == nullptr) return;
  {
    v8::Locker locker(isolate_);
    v8::Isolate::Scope is(isolate_);
    kept_.clear();
    context_.Reset();
    helpers_.Reset();
    noop_.Reset();
    buffer_class_.Reset();
    buffer_from_.Reset();
    object_prototype_.Reset();
  }
  isolate_->Dispose();
  // A stopped run may have left a large heap and host copies behind; the
  // allocator keeps freed memory for reuse unless asked to give it back.
  if (broken_.load()) malloc_trim(0);
}

common::Result<std::unique_ptr<Runtime>> GetVm(const RuntimeOptions& opts) {
  Engine& engine = Engine::Get();
  if (!engine.PackageError().ok()) return engine.PackageError();
  // The constructor is private and GetVm is a friend, which std::make_unique is not, hence the
  // plain `new`. If Init fails, the unique_ptr destroys the half-built environment through the
  // normal destructor.
  std::unique_ptr<Runtime> rt(new Runtime());
  if (auto err = rt->Init(opts); !err.ok()) return err;
  return rt;
}

common::Result<std::unique_ptr<Runtime>> GetVmCallback(const VmCallback& cb,
                                                       const RuntimeOptions& opts) {
  auto rt = GetVm(opts);
  // Without a callback this is the same as GetVm, and a creation error is passed on untouched.
  if (!rt.ok() || !cb) return rt;
  {
    // The scope lives in an inner block while rt is declared outside it, so on an error return the
    // lock and handles are released before the environment is destroyed.
    Runtime::Scope scope(*rt.value());
    if (auto err = cb(*rt.value()); !err.ok()) return err;
  }
  return rt;
}

common::Error SetVM(Runtime& vm, std::initializer_list<Option> opts) {
  options o;
  // Options apply in order, so a later one for the same label wins, and empty functions are
  // skipped. The labels start out empty: those of the logger being replaced do not carry over.
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return vm.InstallLogger(std::move(o));
}

common::Error Runtime::Init(const RuntimeOptions& opts) {
  Engine& engine = Engine::Get();
  options_ = opts;
  v8::Isolate::CreateParams params;
  params.snapshot_blob = engine.Snapshot();
  params.array_buffer_allocator = engine.Allocator();
  if (options_.HeapLimitMB > 0) {
    // Generation sizes as V8 would split the limit, with the largest object's
    // room added to the old generation's maximum; the first full collection
    // comes at half the limit's old generation, as it would without the room.
    v8::ResourceConstraints split;
    // Used only as a calculator: V8 splits the limit into young and old generation sizes, and the
    // values are then copied into the real constraints, with the extra room added to the old
    // generation alone.
    split.ConfigureDefaultsFromHeapSize(0, options_.HeapLimitMB * kMB);
    const size_t old_gen = split.max_old_generation_size_in_bytes();
    params.constraints.set_max_young_generation_size_in_bytes(
        split.max_young_generation_size_in_bytes());
    params.constraints.set_initial_old_generation_size_in_bytes(old_gen / 2);
    params.constraints.set_max_old_generation_size_in_bytes(old_gen + kLargestObject);
  }
  isolate_ = v8::Isolate::New(params);
  // Must come before any callback can fire, since From reads this slot to find the Runtime.
  isolate_->SetData(0, this);
  // Installed even when no heap limit is configured, because V8's own maximum still exists then.
  // AfterGc compares against the configured limit, so it is added only when there is one.
  isolate_->AddNearHeapLimitCallback(&NearHeapLimit, this);
  if (options_.HeapLimitMB > 0) isolate_->AddGCEpilogueCallback(&AfterGc, this);
  isolate_->AddBeforeCallEnteredCallback(&BeforeCall);
  isolate_->SetOOMErrorHandler(&OutOfMemory);

  // The order matters: the lock is taken first, then the isolate is entered, and only then may
  // handles be created.
  v8::Locker locker(isolate_);
  v8::Isolate::Scope is(isolate_);
  v8::HandleScope hs(isolate_);
  v8::Local<v8::Context> ctx = v8::Context::New(isolate_);
  context_.Reset(isolate_, ctx);
  v8::Context::Scope cs(ctx);

  v8::Local<v8::Object> helpers =
      ctx->GetDataFromSnapshotOnce<v8::Object>(engine.HelpersIndex()).ToLocalChecked();
  // Snapshot data can be fetched only once per context, so the object is held in a Global for
  // InstallHostObjects to read.
  helpers_.Reset(isolate_, helpers);
  engine.InstallPackageLoader(ctx);
  noop_.Reset(isolate_,
              helpers->Get(ctx, Str(isolate_, "noop")).ToLocalChecked().As<v8::Function>());
  // A fresh object's prototype is taken before any user script runs, so it is the built-in one
  // even if a script later replaces the global `Object`.
  object_prototype_.Reset(isolate_, v8::Object::New(isolate_)->GetPrototype());

  v8::Local<v8::Value> buffer;
  // A missing Buffer or Buffer.from does not fail creation. The handles stay empty and NewBuffer
  // reports the error when it is called.
  if (ctx->Global()->Get(ctx, Str(isolate_, "Buffer")).ToLocal(&buffer) && buffer->IsObject()) {
    buffer_class_.Reset(isolate_, buffer.As<v8::Object>());
    v8::Local<v8::Value> from;
    if (buffer.As<v8::Object>()->Get(ctx, Str(isolate_, "from")).ToLocal(&from) &&
        from->IsFunction()) {
      buffer_from_.Reset(isolate_, from.As<v8::Function>());
    }
  }
  return InstallHostObjects();
}

common::Error Runtime::InstallHostObjects() {
  v8::Isolate* iso = isolate_;
  v8::Local<v8::Context> ctx = context();
  v8::Local<v8::Object> global = ctx->Global();
  v8::Local<v8::Object> helpers = helpers_.Get(iso);
  // Callbacks receive this raw pointer. It stays valid because a Runtime can be neither copied nor
  // moved and disposes its isolate in its own destructor.
  v8::Local<v8::External> self = v8::External::New(iso, this);

  // console and require.
  auto make_console =
      helpers->Get(ctx, Str(iso, "makeConsole")).ToLocalChecked().As<v8::Function>();
  v8::Local<v8::Value> write = NewFunction(ctx, &ConsoleWrite, self, "write");
  v8::Local<v8::Value> console =
      make_console->Call(ctx, v8::Undefined(iso), 1, &write).ToLocalChecked();
  v8::Local<v8::Object> host = NewModuleHost(ctx, &options_.ModulesDir);
  v8::Local<v8::Object> natives = v8::Object::New(iso);
  natives->Set(ctx, Str(iso, "console"), console).Check();
  natives->Set(ctx, Str(iso, "util"), helpers->Get(ctx, Str(iso, "util")).ToLocalChecked()).Check();
  auto make_require =
      helpers->Get(ctx, Str(iso, "makeRequire")).ToLocalChecked().As<v8::Function>();
  v8::Local<v8::Value> require_args[] = {host, natives};
  v8::Local<v8::Value> require =
      make_require->Call(ctx, v8::Undefined(iso), 2, require_args).ToLocalChecked();
  global->Set(ctx, Str(iso, "require"), require).Check();
  global->Set(ctx, Str(iso, "console"), console).Check();

  // _state: a host map behind property interceptors.
  {
    v8::TryCatch tc(iso);
    v8::Local<v8::ObjectTemplate> tmpl = v8::ObjectTemplate::New(iso);
    // With kOnlyInterceptStrings, symbol keys bypass these handlers and act on the object itself,
    // so the handlers can turn a name into a map key without checking its type.
    tmpl->SetHandler(v8::NamedPropertyHandlerConfiguration(
        &StateGet, &StateSet, &StateQuery, &StateDelete, &StateEnum, self,
        v8::PropertyHandlerFlags::kOnlyInterceptStrings));
    v8::Local<v8::Object> state;
    if (!tmpl->NewInstance(ctx).ToLocal(&state) ||
        !global->Set(ctx, Str(iso, "_state"), state).FromMaybe(false)) {
      return platformerrors::New400Response(100040001, "%s", ExceptionText(iso, tc));
    }
  }

  // apilib and the default logger.
  v8::Local<v8::Object> apilib = v8::Object::New(iso);
  apilib->Set(ctx, Str(iso, "SleepMill"), NewFunction(ctx, &SleepMillCallback, self, "SleepMill"))
      .Check();
  global->Set(ctx, Str(iso, "apilib"), apilib).Check();
  if (auto err = InstallLogger(options{}); !err.ok()) return err;

  // crc; a failure leaves the environment without it.
  (void)AttachCrc(*this);
  return {};
}

common::Error Runtime::InstallLogger(script::options opts) {
  // SetVM reaches this from outside any scope and InstallHostObjects from inside one; scopes nest,
  // so both work.
  Scope scope(*this);
  v8::Isolate* iso = isolate_;
  v8::Local<v8::Context> ctx = context();
  // Installing a logger again adds a new Log and new method records to the Keep list and leaves
  // the old ones there, so a function the script saved from an earlier `logger` still points at
  // live data.
  const Log* log = Keep(std::make_shared<Log>(std::move(opts)));
  v8::Local<v8::Object> obj = v8::Object::New(iso);
  const std::pair<const char*, logger::Level> methods[] = {
      {"Debug", logger::Level::Debug},
      {"Info", logger::Level::Info},
      {"Warn", logger::Level::Warn},
      {"Error", logger::Level::Error},
  };
  for (const auto& [name, level] : methods) {
    LogMethod* m = Keep(std::make_shared<LogMethod>(LogMethod{log, level}));
    if (!obj->Set(ctx, Str(iso, name),
                  NewFunction(ctx, &LogCallback, v8::External::New(iso, m), name))
             .FromMaybe(false)) {
      return common::Errorf("设置 logger.%s 失败", name);
    }
  }
  return SetGlobal("logger", obj);
}

// No TryCatch here: a throwing getter gives an empty result and leaves the exception to the
// caller's handler.
v8::MaybeLocal<v8::Value> Runtime::GetGlobal(std::string_view name) {
  v8::Local<v8::Context> ctx = context();
  return ctx->Global()->Get(ctx, Name(name));
}

common::Error Runtime::SetGlobal(std::string_view name, v8::Local<v8::Value> value) {
  v8::TryCatch tc(isolate_);
  v8::Local<v8::Context> ctx = context();
  if (!ctx->Global()->Set(ctx, Name(name), value).FromMaybe(false)) {
    return common::Error(ExceptionText(isolate_, tc));
  }
  return {};
}

v8::Local<v8::String> Runtime::Name(std::string_view s) const {
  // Internalized strings are shared by content, which makes repeated property lookups under the
  // same name cheap.
  return v8::String::NewFromUtf8(isolate_, s.data(), v8::NewStringType::kInternalized,
                                 static_cast<int>(s.size()))
      .ToLocalChecked();
}

v8::Local<v8::String> Runtime::String(std::string_view s) const { return Str(isolate_, s); }

ObjectFactory& Runtime::Factory(std::string_view key,
                                std::initializer_list<std::string_view> names) {
  // Only the key is compared. If it is already registered, `names` is ignored, so one key must
  // stand for the same list of names everywhere.
  auto it = factories_.find(key);
  if (it != factories_.end()) return *it->second;
  ObjectFactory* f = Keep(std::make_shared<ObjectFactory>(
      *this, std::span<const std::string_view>(names.begin(), names.size())));
  factories_.emplace(std::string(key), f);
  return *f;
}

LazyObjectShape& Runtime::Shape(std::string_view key,
                                std::initializer_list<LazyObjectShape::Property> props) {
  // Works as in Factory: the properties given on the first call for a key win, and later ones are
  // ignored.
  auto it = shapes_.find(key);
  if (it != shapes_.end()) return *it->second;
  LazyObjectShape* s = Keep(std::make_shared<LazyObjectShape>(
      *this, std::span<const LazyObjectShape::Property>(props.begin(), props.size())));
  shapes_.emplace(std::string(key), s);
  return *s;
}

v8::Local<v8::Value> Runtime::ObjectPrototype() const { return object_prototype_.Get(isolate_); }

common::Result<v8::Local<v8::Value>> Runtime::NewBuffer(std::span<const uint8_t> bytes) {
  if (buffer_from_.IsEmpty()) return common::Error("未找到 Buffer.from 方法");
  std::unique_ptr<v8::BackingStore> store =
      v8::ArrayBuffer::NewBackingStore(isolate_, bytes.size());
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(store->Data(), bytes.data(), bytes.size());
  v8::Local<v8::Value> ab = v8::ArrayBuffer::New(isolate_, std::move(store));
  v8::Local<v8::Context> ctx = context();
  v8::TryCatch tc(isolate_);
  v8::Local<v8::Value> buf;
  if (!buffer_from_.Get(isolate_)->Call(ctx, buffer_class_.Get(isolate_), 1, &ab).ToLocal(&buf)) {
    return common::Error(ExceptionText(isolate_, tc));
  }
  return buf;
}

// ---- Runs, aborts and limits ------------------------------------------------

void Runtime::BeginSpan() {
  // Only the outermost span resets state and sets a deadline. With a 30 second timeout, a Run that
  // starts 10 seconds into an enclosing Limits has 20 seconds left, not a new 30.
  if (span_depth_++ > 0) return;
  host_bytes_ = 0;
  {
    common::MutexLock lock(mu_);
    abort_.reset();
    interrupted_ = false;
    // An environment that reached its heap limit runs nothing more: its heap
    // is still full and the extra room is used up.
    stop_ = heap_exceeded_.load() ? StopReason::Heap : StopReason::None;
    stopped_.store(stop_ != StopReason::None);
  }
  // Drops a termination left from earlier. A span that begins already stopped skips this, as it
  // must not run script code.
  if (!stopped_.load()) isolate_->CancelTerminateExecution();
  if (options_.Timeout.count() > 0) {
    run_deadline_ = Watchdog::Clock::now() + options_.Timeout;
    armed_ = Engine::Get().watchdog().Arm(*run_deadline_, this);
  }
}

void Runtime::EndSpan() {
  if (--span_depth_ > 0) return;
  if (armed_ != 0) {
    Engine::Get().watchdog().Disarm(armed_);
    armed_ = 0;
  }
  run_deadline_.reset();
  // After Disarm no expiry can come; a termination still pending must not
  // reach the next span.
  isolate_->CancelTerminateExecution();
}

Runtime::StopReason Runtime::StopCause() const {
  // The mutex is held only around plain state, never across a call into V8. Keep it that way: a V8
  // allocation can start a collection whose callback calls Stop, which takes the same mutex.
  common::MutexLock lock(mu_);
  return stop_;
}

common::Error Runtime::Stopped() const {
  switch (StopCause()) {
    case StopReason::Time:
      return common::Errorf("脚本执行超时, 超过 %v", options_.Timeout);
    case StopReason::Heap:
      return common::Errorf("脚本执行内存超出限制 %d MB", options_.HeapLimitMB);
    case StopReason::None:
      break;
  }
  return {};
}

void Runtime::Stop(StopReason reason) {
  {
    common::MutexLock lock(mu_);
    // The first reason wins. If the time limit fires and the heap limit follows while the script
    // unwinds, the error still names the time limit.
    if (stop_ == StopReason::None) stop_ = reason;
    interrupted_ = true;
    stopped_.store(true);
    // Not cleared again, so later spans start out stopped. A time stop leaves it false: the next
    // span may run, although Broken already reports true.
    if (reason == StopReason::Heap) heap_exceeded_.store(true);
    broken_.store(true);
  }
  cv_.notify_all();
  // V8 allows this call from a thread that does not hold the isolate's lock. The watchdog depends
  // on that, since the running thread holds the lock.
  isolate_->TerminateExecution();
}

bool Runtime::ChargeHost(size_t bytes) {
  host_bytes_ += bytes;
  // A limit of zero turns the check off. With 128 MB, a total of exactly 134217728 bytes still
  // passes and one more byte stops the span. The total is kept apart from V8's own heap use, so
  // each is compared with the full limit.
  if (options_.HeapLimitMB == 0 || host_bytes_ <= options_.HeapLimitMB * kMB) return true;
  Stop(StopReason::Heap);
  return false;
}

void Runtime::BeforeCall(v8::Isolate* isolate) {
  // Host code is about to enter script code (a getter, a toString, a proxy
  // trap) in a span that was already stopped: end it at its first step.
  Runtime* rt = From(isolate);
  // The termination set by Stop is used up once the script frames have unwound to the host, so it
  // has to be requested again for each new entry.
  if (rt != nullptr && rt->stopped_.load(std::memory_order_relaxed)) isolate->TerminateExecution();
}

common::Result<v8::Local<v8::Value>> Runtime::Run(
    const std::function<v8::MaybeLocal<v8::Value>()>& fn) {
  Limits limits(*this);
  // Reached when the span began stopped or was stopped by earlier work in it; fn is then not
  // called at all.
  if (stopped_.load()) return Stopped();
  run_depth_++;
  v8::TryCatch tc(isolate_);
  v8::MaybeLocal<v8::Value> result = fn();
  run_depth_--;

  // An abort ends the run it happened in (the outermost one: it unwinds
  // every script frame above it); a stop ends the whole span.
  std::optional<common::Error> aborted;
  // A nested run leaves abort_ in place, so the error reaches the outermost run, whose caller
  // receives it. Clearing interrupted_ lets a later sleep in the same span wait normally, unless a
  // stop is in force.
  if (run_depth_ == 0) {
    common::MutexLock lock(mu_);
    if (abort_) {
      aborted = std::move(abort_);
      abort_.reset();
      if (stop_ == StopReason::None) interrupted_ = false;
    }
  }
  // Checked before the abort and before the result, so a script that finishes just as the limit
  // strikes still reports the stop. It takes mu_ itself, so the lock above must already be
  // released.
  if (auto stop = Stopped(); !stop.ok()) return stop;
  if (aborted || tc.HasTerminated()) {
    // Only the outermost run cancels the termination. Cancelling in a nested run would let the
    // outer script continue after its abort.
    if (run_depth_ == 0) isolate_->CancelTerminateExecution();
    if (aborted) return *aborted;
    return common::Error("脚本执行被终止");
  }
  v8::Local<v8::Value> value;
  if (!result.ToLocal(&value)) {
    // Without a caught exception, fn returned an empty value on its own, and only the general
    // message is left to report.
    if (tc.HasCaught()) return ExceptionError(isolate_, tc);
    return common::Error("脚本执行失败");
  }
  return value;
}

common::Result<v8::Local<v8::Value>> Runtime::RunString(std::string_view name,
                                                        std::string_view source) {
  return Run([&]() -> v8::MaybeLocal<v8::Value> {
    v8::Local<v8::Context> ctx = context();
    v8::ScriptOrigin origin(isolate_, Str(isolate_, name));
    v8::Local<v8::Script> script;
    // A syntax error returns an empty value with the exception pending in Run's TryCatch, so it is
    // reported the same way as a runtime exception.
    if (!v8::Script::Compile(ctx, Str(isolate_, source), &origin).ToLocal(&script)) return {};
    return script->Run(ctx);
  });
}

void Runtime::Abort(common::Error err) {
  {
    common::MutexLock lock(mu_);
    // If the host aborts more than once before the run has unwound, the first error is the one
    // returned.
    if (!abort_) abort_ = std::move(err);
    interrupted_ = true;
  }
  cv_.notify_all();
  isolate_->TerminateExecution();
  // The termination takes effect when control enters script code: entering
  // an empty function here makes it unwind from this host call at once.
  v8::Local<v8::Context> ctx = context();
  // An empty result is the expected outcome, as the call is cut short by the pending termination.
  if (noop_.Get(isolate_)->Call(ctx, v8::Undefined(isolate_), 0, nullptr).IsEmpty()) return;
}

// Called by the watchdog when the deadline armed in BeginSpan passes. Stop needs no isolate lock,
// so it can interrupt a script that is still running.
void Runtime::Expire() { Stop(StopReason::Time); }

size_t Runtime::NearHeapLimit(void* data, size_t current, size_t initial) {
  auto* rt = static_cast<Runtime*>(data);
  rt->Stop(StopReason::Heap);
  (void)initial;
  // With a 128 MB limit the steps are 32, 64 and 128 MB, 224 in all; the fourth would be 256 but
  // is cut to the remaining 32. With no limit they start at 8 MB. Capping the shift at 16 keeps
  // the product within size_t however often this is called.
  size_t step = std::max(rt->options_.HeapLimitMB * kMB / 4, kHeapStepMin)
                << std::min(rt->heap_extensions_.fetch_add(1), 16);
  // heap_granted_ never passes the maximum, so the subtraction cannot wrap. Once the headroom is
  // used up, the step is zero.
  step = std::min(step, kHeapHeadroomMax - rt->heap_granted_);
  rt->heap_granted_ += step;
  // A large object may already have taken the heap past the old limit; the
  // step counts from what the heap holds.
  v8::HeapStatistics stats;
  rt->isolate_->GetHeapStatistics(&stats);
  return std::max(current, stats.total_heap_size()) + step;
}

void Runtime::AfterGc(v8::Isolate* isolate, v8::GCType type, v8::GCCallbackFlags, void* data) {
  auto* rt = static_cast<Runtime*>(data);
  v8::HeapStatistics stats;
  isolate->GetHeapStatistics(&stats);
  // The type is a set of bits, so it is tested with a mask and not compared for equality.
  const bool full = (type & v8::kGCTypeMarkSweepCompact) != 0;
  if (full) rt->full_gc_requested_ = false;
  // Use exactly at the limit is allowed. With 128 MB, finding 130 MB in use after a young
  // collection only asks for a full one; 130 MB after a full collection stops the run.
  if (stats.used_heap_size() <= rt->options_.HeapLimitMB * kMB) return;
  if (full) {
    rt->Stop(StopReason::Heap);
    return;
  }
  // At most one request is outstanding; the flag falls when a full collection ends, whoever
  // started it. Without it, a run of young collections over the limit would queue an interrupt
  // each time.
  if (rt->full_gc_requested_) return;
  rt->full_gc_requested_ = true;
  isolate->RequestInterrupt(&CollectNow, rt);
}

void Runtime::CollectNow(v8::Isolate* isolate, void*) {
  // A full collection tells live data from garbage; its epilogue decides.
  isolate->LowMemoryNotification();
}

void Runtime::Sleep(std::chrono::milliseconds d) {
  common::BlockingRegion waiting;
  common::UniqueMutexLock lock(mu_);
  // The predicate covers spurious wakeups and also a stop or abort that came before the wait
  // began, in which case this returns at once.
  cv_.wait_for(lock, d, [&]() VANTOR_REQUIRES(mu_) { return interrupted_; });
}

std::string ExceptionText(v8::Isolate* isolate, const v8::TryCatch& tc) {
  if (tc.HasTerminated()) return "execution terminated";
  v8::Local<v8::Context> ctx = isolate->GetCurrentContext();
  v8::Local<v8::Value> stack;
  if (!ctx.IsEmpty() && tc.StackTrace(ctx).ToLocal(&stack) && stack->IsString()) {
    std::string s = Utf8(isolate, stack);
    // The stack is used only if it names at least one frame. A syntax error's stack may hold just
    // the message, and the position is then added below from the exception's message object.
    if (s.find("\n    at ") != std::string::npos) return s;
  }
  std::string text =
      ctx.IsEmpty() ? Utf8(isolate, tc.Exception()) : ToText(isolate, ctx, tc.Exception());
  v8::Local<v8::Message> msg = tc.Message();
  if (!msg.IsEmpty() && !ctx.IsEmpty()) {
    std::string name = Utf8(isolate, msg->GetScriptResourceName());
    int line = msg->GetLineNumber(ctx).FromMaybe(0);
    int col = msg->GetStartColumn(ctx).FromMaybe(0) + 1;
    text += common::Sprintf(" at %s:%d:%d", name, line, col);
  }
  return text;
}

common::Error ExceptionError(v8::Isolate* isolate, const v8::TryCatch& tc) {
  std::string text = ExceptionText(isolate, tc);
  if (tc.HasTerminated()) return common::Error(std::move(text));
  v8::Local<v8::Context> ctx = isolate->GetCurrentContext();
  v8::Local<v8::Message> msg = tc.Message();
  if (ctx.IsEmpty() || msg.IsEmpty()) return common::Error(std::move(text));
  common::SourceNote note;
  note.name = Utf8(isolate, msg->GetScriptResourceName());
  note.line = msg->GetLineNumber(ctx).FromMaybe(0);
  note.column = msg->GetStartColumn(ctx).FromMaybe(0) + 1;
  v8::Local<v8::String> line;
  if (note.name.empty() || note.name.starts_with("packages/") || note.line <= 0 ||
      !msg->GetSourceLine(ctx).ToLocal(&line)) {
    return common::Error(std::move(text));
  }
  note.source = Utf8(isolate, line);
  return common::Error::WithDetail(std::move(text), std::move(note));
}

// ---- Host callbacks ---------------------------------------------------------

void Runtime::StateGet(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info) {
  auto* rt = static_cast<Runtime*>(info.Data().As<v8::External>()->Value());
  auto it = rt->state_.find(Utf8(info.GetIsolate(), name));
  // Returning without a value tells V8 to continue with the normal lookup, so `_state.toString`
  // still finds the inherited method unless the script stored a key of that name.
  if (it == rt->state_.end()) return;
  info.GetReturnValue().Set(ToValue(*rt, it->second));
}

void Runtime::StateSet(v8::Local<v8::Name> name, v8::Local<v8::Value> value,
                       const v8::PropertyCallbackInfo<v8::Value>& info) {
  auto* rt = static_cast<Runtime*>(info.Data().As<v8::External>()->Value());
  v8::Isolate* iso = info.GetIsolate();
  // The map holds a host copy, so later changes to the assigned object do not reach it. The right
  // side of an assignment is evaluated first, so script code run by Export finishes before the
  // entry is looked up or created.
  rt->state_[Utf8(iso, name)] = Export(iso->GetCurrentContext(), value);
  // Setting a return value marks the write as handled; otherwise V8 would also store the property
  // on the object itself.
  info.GetReturnValue().Set(value);
}

void Runtime::StateQuery(v8::Local<v8::Name> name,
                         const v8::PropertyCallbackInfo<v8::Integer>& info) {
  auto* rt = static_cast<Runtime*>(info.Data().As<v8::External>()->Value());
  if (rt->state_.count(Utf8(info.GetIsolate(), name)) != 0) {
    // None means no restrictions: the property is present, writable, enumerable and deletable. A
    // key that is not in the map is left to the normal lookup, so `in` still sees inherited names.
    info.GetReturnValue().Set(static_cast<int32_t>(v8::None));
  }
}

void Runtime::StateDelete(v8::Local<v8::Name> name,
                          const v8::PropertyCallbackInfo<v8::Boolean>& info) {
  auto* rt = static_cast<Runtime*>(info.Data().As<v8::External>()->Value());
  // For a key that is not in the map, V8 goes on with its ordinary delete.
  if (rt->state_.erase(Utf8(info.GetIsolate(), name)) != 0) info.GetReturnValue().Set(true);
}

void Runtime::StateEnum(const v8::PropertyCallbackInfo<v8::Array>& info) {
  auto* rt = static_cast<Runtime*>(info.Data().As<v8::External>()->Value());
  v8::Isolate* iso = info.GetIsolate();
  std::vector<v8::Local<v8::Value>> keys;
  keys.reserve(rt->state_.size());
  // Keys come in the map's sorted order, not in the order of insertion: storing "b" and then "a"
  // lists "a" first.
  for (const auto& [k, v] : rt->state_) keys.push_back(Str(iso, k));
  info.GetReturnValue().Set(v8::Array::New(iso, keys.data(), keys.size()));
}

void Runtime::ConsoleWrite(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  // Only 2 selects stderr. Any other number, and a value that cannot be converted, goes to stdout.
  int stream = info[0]->Int32Value(iso->GetCurrentContext()).FromMaybe(1);
  std::string text = Utf8(iso, info[1]);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(stamp, n).append(text).push_back('\n');
  std::FILE* out = stream == 2 ? stderr : stdout;
  // The line goes out in one call, so lines from environments on other threads do not mix within
  // it.
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  // The console's capture of a request shows the script's console lines too.
  if (logger::LogTap* tap = logger::LogTap::Current()) {
    line.pop_back();
    tap->AddLine(std::move(line));
  }
}

void Runtime::SleepMillCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* rt = static_cast<Runtime*>(info.Data().As<v8::External>()->Value());
  // A missing or non-numeric argument becomes 0, which does not wait, and fractions are cut off:
  // 1.9 sleeps for 1 millisecond.
  int64_t ms = info[0]->IntegerValue(info.GetIsolate()->GetCurrentContext()).FromMaybe(0);
  Lib::SleepMill(*rt, ms);
}

void Runtime::LogCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* m = static_cast<LogMethod*>(info.Data().As<v8::External>()->Value());
  // Emit checks the level too, but testing it here avoids exporting the arguments, which copies
  // them and may run script getters.
  if (!logger::Default().Enabled(m->level)) return;
  v8::Local<v8::Context> ctx = info.GetIsolate()->GetCurrentContext();
  std::vector<common::Json> values;
  values.reserve(static_cast<size_t>(info.Length()));
  for (int i = 0; i < info.Length(); i++) values.push_back(Export(ctx, info[i]));
  std::vector<common::Printable> args;
  args.reserve(values.size());
  for (const auto& v : values) args.push_back(PrintableOf(v));
  switch (m->level) {
    case logger::Level::Debug:
      m->log->Debug(args);
      break;
    case logger::Level::Info:
      m->log->Info(args);
      break;
    case logger::Level::Warn:
      m->log->Warn(args);
      break;
    case logger::Level::Error:
      m->log->Error(args);
      break;
  }
}

}  // namespace vantor::script
