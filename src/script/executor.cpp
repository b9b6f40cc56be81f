/*
 * Turns script text into a shareable compiled program and runs that program in separate
 * environments. CompileProgram does the parsing once and keeps the source, a V8 code cache and the
 * package names found in the text. BuildExecutor then takes an environment, loads those packages,
 * runs the program from its cache and keeps the global `handler` as a persistent handle. Call and
 * Callback convert their arguments to V8 values and go through Invoke, which runs the function
 * under the environment's Run. Persistent handles belong to one isolate, so they are released
 * under its lock before the environment goes.
 */
#include "script/executor.h"

#include "logger/logger.h"
#include "script/engine.h"

namespace vantor::script {
namespace {

// Scripts run in strict mode: the directive is put in front of the source on
// its first line, and the column offset keeps reported positions those of
// the user's text.
constexpr std::string_view kStrict = "'use strict';";

// The directive is 13 characters long, so the user's first character, at column 13 of the compiled
// text, is reported at column 0. Later lines keep their columns because the directive adds no line
// break.
v8::ScriptOrigin Origin(v8::Isolate* iso, const std::string& name) {
  return v8::ScriptOrigin(iso, NewString(iso, name), 0, -static_cast<int>(kStrict.size()));
}

}  // namespace

common::Result<std::shared_ptr<const Program>> CompileProgram(std::string name,
                                                              std::string_view source) {
  Engine& engine = Engine::Get();
  auto program = std::make_shared<Program>();
  program->name = std::move(name);
  program->source.reserve(kStrict.size() + source.size());
  program->source.append(kStrict).append(source);
  // Scans the user's text without the directive. BuildExecutor reads these globals before the
  // script runs.
  program->packages = PackageGlobalsNamedIn(source);

  // Holds the engine's compile mutex until this function returns, so programs compile one at a
  // time.
  Engine::Compiler compiler = engine.TakeCompiler();
  v8::Isolate* iso = compiler.isolate;
  // Declared outside the block so that the error outlives the V8 scopes, which close before the
  // return.
  common::Error failure;
  {
    v8::Locker locker(iso);
    v8::Isolate::Scope is(iso);
    v8::HandleScope hs(iso);
    v8::Local<v8::Context> ctx = compiler.context();
    v8::Context::Scope cs(ctx);
    v8::TryCatch tc(iso);
    // Eager compilation puts inner functions into the code cache too, instead of leaving them to
    // be compiled on their first call in each environment.
    v8::ScriptCompiler::Source src(NewString(iso, program->source), Origin(iso, program->name));
    v8::Local<v8::UnboundScript> script;
    if (!v8::ScriptCompiler::CompileUnboundScript(iso, &src, v8::ScriptCompiler::kEagerCompile)
             .ToLocal(&script)) {
      failure = ExceptionError(iso, tc);
    } else {
      std::unique_ptr<v8::ScriptCompiler::CachedData> cache(
          v8::ScriptCompiler::CreateCodeCache(script));
      if (cache) program->cache.assign(cache->data, cache->data + cache->length);
    }
  }
  VANTOR_RETURN_IF_ERROR(failure);
  return std::shared_ptr<const Program>(std::move(program));
}

// The handles are reset here, while `runtime_` still keeps the isolate alive. It is null when no
// environment could be obtained, and then there is nothing to release.
ScriptVM::~ScriptVM() {
  if (runtime_) {
    v8::Locker locker(runtime_->isolate());
    handler_.Reset();
    kept_object_.Reset();
  }
}

// A cache with a single slot, keyed by the owner's address: calls for owners A, A, B, A run `make`
// three times. An empty result is not kept, so the next call makes it again.
v8::Local<v8::Object> ScriptVM::KeptObject(const void* owner,
                                           const std::function<v8::Local<v8::Object>()>& make) {
  v8::Isolate* iso = isolate();
  if (kept_owner_ != owner || kept_object_.IsEmpty()) {
    kept_object_.Reset(iso, make());
    kept_owner_ = owner;
  }
  return kept_object_.Get(iso);
}

// Runs before the base destructor, so the environment still exists; the base then takes the lock
// again for its own handles.
CommandScriptVM::~CommandScriptVM() {
  if (runtime_) {
    v8::Locker locker(runtime_->isolate());
    callback_.Reset();
  }
}

common::Error BuildExecutor(ScriptVM& vm, std::string_view tableId, std::string_view scriptId,
                            const Program& program, const ExecutorOptions& opts) {
  auto rt = GetVmCallback(
      [&](script::Runtime& r) {
        return SetVM(r, {SetGroup(opts.GroupID), SetModule(std::string(scriptId)),
                         SetKey(std::string(tableId))});
      },
      opts.Runtime);
  VANTOR_RETURN_IF_ERROR(rt);
  // Stored before any step that can fail, so that an early return leaves the environment to the
  // destructor of `vm`.
  vm.runtime_ = std::move(rt.value());
  script::Runtime& r = *vm.runtime_;
  Runtime::Scope scope(r);
  v8::Isolate* iso = r.isolate();
  v8::Local<v8::Context> ctx = r.context();

  // Reading a package global runs the package. A read that throws is left
  // for the script's own read; one stopped by a limit ends the build.
  if (!program.packages.empty()) {
    auto read = r.Run([&]() -> v8::MaybeLocal<v8::Value> {
      v8::Local<v8::Object> global = ctx->Global();
      for (const std::string& name : program.packages) {
        // Packages named after the first one that throws are not loaded here; their accessors
        // still load them when the script reads them.
        if (global->Get(ctx, r.Name(name)).IsEmpty()) return {};
      }
      return v8::Undefined(iso);
    });
    if (!read.ok() && r.Broken()) return common::Errorf("解析脚本失败, %+v", read.error());
  }

  auto ran = r.Run([&]() -> v8::MaybeLocal<v8::Value> {
    // Only points into `program.cache`, which must stay unchanged until the compile is done. `src`
    // takes ownership of this descriptor, not of the bytes.
    auto* cached = new v8::ScriptCompiler::CachedData(
        program.cache.data(), static_cast<int>(program.cache.size()),
        v8::ScriptCompiler::CachedData::BufferNotOwned);
    v8::ScriptCompiler::Source src(NewString(iso, program.source), Origin(iso, program.name),
                                   cached);
    auto options = program.cache.empty() ? v8::ScriptCompiler::kNoCompileOptions
                                         : v8::ScriptCompiler::kConsumeCodeCache;
    v8::Local<v8::UnboundScript> unbound;
    if (!v8::ScriptCompiler::CompileUnboundScript(iso, &src, options).ToLocal(&unbound)) return {};
    // A rejected cache still works (V8 parses the source instead), only slower.
    vm.cache_used_ = !program.cache.empty() && !src.GetCachedData()->rejected;
    return unbound->BindToCurrentContext()->Run(ctx);
  });
  if (!ran.ok()) return common::Errorf("解析脚本失败, %+v", ran.error());

  v8::Local<v8::Value> handler;
  if (!r.GetGlobal("handler").ToLocal(&handler) || !handler->IsFunction()) {
    return common::Error("未找到 handler 函数");
  }
  vm.handler_.Reset(iso, handler.As<v8::Function>());

  // Checked after the script has run, so a script that replaces the global is caught too: `Buffer
  // = undefined` fails here, while `Buffer = 5` or `Buffer = {}` fails at the `from` check.
  v8::Local<v8::Value> buffer;
  if (!r.GetGlobal("Buffer").ToLocal(&buffer) || buffer->IsUndefined()) {
    return common::Error("未加载 Buffer 模块");
  }
  v8::Local<v8::Value> from;
  if (!buffer->IsObject() || !buffer.As<v8::Object>()->Get(ctx, r.Name("from")).ToLocal(&from) ||
      from->IsUndefined()) {
    return common::Error("未找到 Buffer.from 方法");
  }
  return {};
}

common::Result<std::unique_ptr<ScriptVM>> NewScriptVM(std::string_view tableId,
                                                      std::string_view scriptId,
                                                      const Program& program,
                                                      const ExecutorOptions& opts) {
  std::unique_ptr<ScriptVM> vm(new ScriptVM());
  if (auto err = BuildExecutor(*vm, tableId, scriptId, program, opts); !err.ok()) return err;
  return vm;
}

// `handler` is required as for a plain executor, but a missing `callback` is only logged; Callback
// then returns an error when it is called.
common::Result<std::unique_ptr<CommandScriptVM>> NewCommandScriptVM(std::string_view tableId,
                                                                    std::string_view scriptId,
                                                                    const Program& program,
                                                                    const ExecutorOptions& opts) {
  std::unique_ptr<CommandScriptVM> vm(new CommandScriptVM());
  if (auto err = BuildExecutor(*vm, tableId, scriptId, program, opts); !err.ok()) return err;
  // The scope opened in BuildExecutor has ended, so the environment is entered again to read the
  // global.
  Runtime::Scope scope(*vm->runtime_);
  v8::Local<v8::Value> callback;
  if (vm->runtime_->GetGlobal("callback").ToLocal(&callback) && callback->IsFunction()) {
    vm->callback_.Reset(vm->isolate(), callback.As<v8::Function>());
  } else {
    logger::Infof("指令脚本中未定义 callback 函数");
  }
  return vm;
}

// The receiver is undefined, so `this` is undefined in a strict-mode handler. The cast only fits
// V8's non-const parameter.
common::Result<v8::Local<v8::Value>> ScriptVM::Invoke(v8::Local<v8::Function> fn,
                                                      std::span<const v8::Local<v8::Value>> args) {
  v8::Local<v8::Context> ctx = context();
  v8::Isolate* iso = isolate();
  return runtime_->Run([&]() -> v8::MaybeLocal<v8::Value> {
    return fn->Call(ctx, v8::Undefined(iso), static_cast<int>(args.size()),
                    const_cast<v8::Local<v8::Value>*>(args.data()));
  });
}

common::Result<v8::Local<v8::Value>> ScriptVM::Call(std::initializer_list<Arg> args) {
  v8::Local<v8::Value> values[16];
  std::vector<v8::Local<v8::Value>> more;
  // Up to 16 arguments stay in the stack array. With 17 this span starts empty and is pointed at
  // the vector instead.
  std::span<v8::Local<v8::Value>> out(values, args.size() <= 16 ? args.size() : 0);
  if (args.size() > 16) {
    more.resize(args.size());
    out = more;
  }
  size_t i = 0;
  for (const Arg& a : args) out[i++] = ToValue(a);
  return Invoke(handler_.Get(isolate()), out);
}

common::Result<v8::Local<v8::Value>> ScriptVM::Call(std::span<const v8::Local<v8::Value>> args) {
  return Invoke(handler_.Get(isolate()), args);
}

common::Result<v8::Local<v8::Value>> CommandScriptVM::Callback(std::initializer_list<Arg> args) {
  if (callback_.IsEmpty()) return common::Error("callback function is not defined");
  std::vector<v8::Local<v8::Value>> values;
  values.reserve(args.size());
  for (const Arg& a : args) values.push_back(ToValue(a));
  return Invoke(callback_.Get(isolate()), values);
}

v8::Local<v8::Value> ScriptVM::ToValue(const common::Json& v) {
  return script::ToValue(*runtime_, v);
}

// An empty handle becomes undefined, because V8 cannot take an empty handle as a call argument.
v8::Local<v8::Value> ScriptVM::ToValue(const Arg& a) {
  if (!a.is_json())
    return a.value().IsEmpty() ? v8::Undefined(isolate()).As<v8::Value>() : a.value();
  return ToValue(a.json());
}

common::Result<v8::Local<v8::Value>> ScriptVM::BytesToBuffer(std::span<const uint8_t> bytes) {
  return runtime_->NewBuffer(bytes);
}

// A missing, null or undefined value gives empty bytes and no error, so callers cannot tell it
// from a zero-length buffer.
common::Result<Bytes> ScriptVM::BufferToBytes(v8::Local<v8::Value> v) {
  if (v.IsEmpty() || v->IsNullOrUndefined()) return Bytes();
  return script::BufferToBytes(context(), v);
}

}  // namespace vantor::script
