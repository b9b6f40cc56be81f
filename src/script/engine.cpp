#include "script/engine.h"

#include <libplatform/libplatform.h>

#include <cctype>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

#include "logger/logger.h"
#include "platformerrors/response_error.h"
#include "script/packages.h"
#include "script/runtime.h"

namespace vantor::script {
namespace {

// The bundle kept in the snapshot: the host reads `Buffer.from` in every
// environment.
constexpr std::string_view kEagerPackage = "Buffer";

// Aliases of package globals, in the order they are set; `Buffer` (the module
// object) is replaced by its `Buffer` class between them.
constexpr std::pair<std::string_view, std::string_view> kAliasesBefore[] = {
    {"_", "lodash"}, {"CryptoJS", "cryptoJs"}};
constexpr std::string_view kBufferAlias = "Buffer = Buffer.Buffer;";
constexpr std::pair<std::string_view, std::string_view> kAliasesAfter[] = {
    {"formulajs", "formulajsformulajs"}, {"iconv", "iconvLite"}};

// Names a bundle's module-system probes read; a bundle runs in a function
// with these as parameters left undefined.
constexpr const char* kHiddenNames[] = {"require", "module", "exports", "define",
                                        "global",  "window", "self",    "process"};

// The package globals as accessors. `define(name, index, configurable)` makes
// `name` an accessor whose first read runs bundle `index` (through
// `hooks.load`, set per environment) and then replaces the accessor with a
// value property holding the bundle's value: writable and enumerable, and
// configurable only for aliases (the bundles declare theirs with var). A
// write replaces it with the value written. While a bundle runs, reading its
// own globals gives undefined, as it did before the bundle defined them;
// a bundle that throws is run again on the next read. Evaluates to
// {hooks, define}.
constexpr std::string_view kPackageLoader = R"((function () {
  'use strict';
  var global = globalThis;
  var defineProperty = Object.defineProperty;
  var hooks = Object.create(null);
  var values = Object.create(null);
  var loaded = Object.create(null);
  var loading = Object.create(null);
  function load(index) {
    if (!loaded[index] && !loading[index]) {
      loading[index] = true;
      try {
        values[index] = hooks.load(index);
        loaded[index] = true;
      } finally {
        loading[index] = false;
      }
    }
    return values[index];
  }
  function define(name, index, configurable) {
    function set(value) {
      defineProperty(global, name,
                     {value: value, writable: true, enumerable: true, configurable: configurable});
    }
    defineProperty(global, name, {
      get: function () {
        var value = load(index);
        if (loaded[index]) set(value);
        return value;
      },
      set: set,
      enumerable: true,
      configurable: true
    });
  }
  return {hooks: hooks, define: define};
})())";

// ToLocalChecked ends the process if V8 cannot create the string, so this is meant for the short
// names and embedded code used here, not for script input.
v8::Local<v8::String> Source(v8::Isolate* iso, std::string_view s) {
  return v8::String::NewFromUtf8(iso, s.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(s.size()))
      .ToLocalChecked();
}

// A bundle's text in the engine's memory, which lives as long as the process.
class StaticSource : public v8::String::ExternalOneByteStringResource {
 public:
  // Holds a view, not a copy. V8 deletes this object when the string is collected, but the bytes
  // stay with the engine.
  explicit StaticSource(std::string_view s) : s_(s) {}
  const char* data() const override { return s_.data(); }
  size_t length() const override { return s_.size(); }

 private:
  std::string_view s_;
};

// Decides whether a bundle can be handed over as a one-byte string. V8 reads those as Latin-1, so
// the two UTF-8 bytes of "é" would turn into two characters.
bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

Engine& Engine::Get() {
  // Never destroyed: V8 cannot be re-initialised and environments may be
  // released during process exit.
  static Engine* engine = new Engine();
  return *engine;
}

// Builds the engine now, so the start-up cost and any fatal package error come here if nothing has
// used Get before.
void Init() { Engine::Get(); }

Engine::Compiler Engine::TakeCompiler() {
  Compiler c;
  c.lock = std::unique_lock(compile_mu_);
  if (compile_isolate_ == nullptr) {
    // Every isolate of the process comes from the one startup snapshot: they
    // share V8's read-only heap, which must not mix snapshots.
    v8::Isolate::CreateParams params;
    params.snapshot_blob = Snapshot();
    params.array_buffer_allocator = Allocator();
    compile_isolate_ = v8::Isolate::New(params);
    v8::Locker locker(compile_isolate_);
    v8::Isolate::Scope is(compile_isolate_);
    v8::HandleScope hs(compile_isolate_);
    compile_context_.Reset(compile_isolate_, v8::Context::New(compile_isolate_));
  }
  c.isolate = compile_isolate_;
  c.context_ = &compile_context_;
  return c;
}

Engine::Engine() {
  // The platform, here with two worker threads, has to be in place before V8 is initialised, and
  // both before the first isolate is created.
  platform_ = v8::platform::NewDefaultPlatform(2);
  v8::V8::InitializePlatform(platform_.get());
  v8::V8::Initialize();
  allocator_.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  loader_data_.engine = this;
  auto start = std::chrono::steady_clock::now();
  BuildSnapshot();
  // Every environment comes from this one snapshot and shares V8's read-only
  // heap, whose hash seed was chosen at random for this process when the
  // snapshot was built: the snapshot's hash tables already use it, so
  // environments need not rehash them while deserialising.
  v8::V8::SetFlagsFromString("--no-rehash-snapshot");
  // Code caches carry the flags they were made under: made after the last
  // flag is set.
  BuildPackageCaches();
  // The time covers the code caches as well as the snapshot.
  snapshot_ms_ =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void Engine::BuildSnapshot() {
  v8::SnapshotCreator creator;
  v8::Isolate* iso = creator.GetIsolate();
  {
    v8::HandleScope hs(iso);
    v8::Local<v8::Context> ctx = v8::Context::New(iso);
    v8::Context::Scope cs(ctx);

    auto compile = [&](std::string_view name, std::string_view code) -> v8::Local<v8::Script> {
      if (code.empty()) {
        logger::Fatalf("read %s err,%s", name, "empty embedded file");
      }
      v8::TryCatch tc(iso);
      v8::ScriptOrigin origin(iso, Source(iso, name));
      v8::Local<v8::Script> script;
      if (!v8::Script::Compile(ctx, Source(iso, code), &origin).ToLocal(&script)) {
        logger::Fatalf("compile %s err,%s", name, ExceptionText(iso, tc));
      }
      return script;
    };
    auto run = [&](std::string_view name, v8::Local<v8::Script> script) -> v8::Local<v8::Value> {
      v8::TryCatch tc(iso);
      v8::Local<v8::Value> result;
      if (!script->Run(ctx).ToLocal(&result)) {
        if (package_error_.ok()) {
          package_error_ = platformerrors::New400Response(100040002, "%s", ExceptionText(iso, tc));
        }
        logger::Errorf("run %s err,%s", name, ExceptionText(iso, tc));
        return {};
      }
      return result;
    };

    v8::Local<v8::Value> loader_value = run("packages", compile("packages", kPackageLoader));
    if (loader_value.IsEmpty() || !loader_value->IsObject()) {
      logger::Fatalf("compile %s err,%s", "packages", "no package loader");
    }
    auto loader = loader_value.As<v8::Object>();
    v8::Local<v8::Object> hooks =
        loader->Get(ctx, Source(iso, "hooks")).ToLocalChecked().As<v8::Object>();
    v8::Local<v8::Function> define =
        loader->Get(ctx, Source(iso, "define")).ToLocalChecked().As<v8::Function>();
    auto lazy = [&](std::string_view name, size_t index, bool alias) {
      v8::Local<v8::Value> args[] = {
          Source(iso, name), v8::Integer::NewFromUnsigned(iso, static_cast<uint32_t>(index)),
          v8::Boolean::New(iso, alias)};
      define->Call(ctx, v8::Undefined(iso), 3, args).ToLocalChecked();
    };
    auto index_of = [&](std::string_view global) {
      for (size_t i = 0; i < Packages().size(); i++) {
        if (Packages()[i].global == global) return i;
      }
      logger::Fatalf("compile %s err,%s", global, "no such package");
      return size_t{0};
    };

    packages_.resize(Packages().size());
    for (size_t i = 0; i < Packages().size(); i++) {
      const EmbeddedFile& f = Packages()[i];
      if (f.global == kEagerPackage) {
        run(f.name, compile(f.name, f.data));
        continue;
      }
      if (f.data.empty()) logger::Fatalf("read %s err,%s", f.name, "empty embedded file");
      LazyPackage& p = packages_[i];
      p.lazy = true;
      p.body.reserve(f.data.size() + f.global.size() + 16);
      p.body.append(f.data).append("\n;return ").append(f.global).append(";");
      p.ascii = IsAscii(p.body);
      lazy(f.global, i, false);
    }
    for (const auto& [alias, global] : kAliasesBefore) lazy(alias, index_of(global), true);
    run("aliases", compile("aliases", kBufferAlias));
    for (const auto& [alias, global] : kAliasesAfter) lazy(alias, index_of(global), true);
    package_hooks_index_ = creator.AddData(ctx, hooks);
    EmbeddedFile prelude = Prelude();
    v8::Local<v8::Value> helpers = run(prelude.name, compile(prelude.name, prelude.data));
    if (helpers.IsEmpty() || !helpers->IsObject()) {
      logger::Fatalf("compile %s err,%s", prelude.name, "no helper object");
    }
    helpers_index_ = creator.AddData(ctx, helpers.As<v8::Object>());
    creator.SetDefaultContext(ctx);
  }
  snapshot_ = creator.CreateBlob(v8::SnapshotCreator::FunctionCodeHandling::kKeep);
  if (snapshot_.data == nullptr) {
    logger::Fatalf("compile %s err,%s", "snapshot", "serialisation failed");
  }
}

// Searches the text without parsing it, so a name inside a comment or string counts too, while a
// name assembled at run time is not found. Packages come first in their own order, then aliases;
// an alias and its target are reported separately.
std::vector<std::string> PackageGlobalsNamedIn(std::string_view source) {
  // Bytes from 0x80 up count as name characters, because they may belong to a non-ASCII
  // identifier.
  auto is_name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  auto named = [&](std::string_view name) {
    // In "x.lodash + lodash2 + lodash" the match at 2 follows a dot, the one at 11 is followed by
    // a digit, and the one at 21 counts.
    for (size_t at = source.find(name); at != std::string_view::npos;
         at = source.find(name, at + 1)) {
      size_t end = at + name.size();
      if (at > 0 && (is_name_char(source[at - 1]) || source[at - 1] == '.')) continue;
      if (end < source.size() && is_name_char(source[end])) continue;
      return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (const EmbeddedFile& f : Packages()) {
    if (f.global != kEagerPackage && named(f.global)) out.emplace_back(f.global);
  }
  for (const auto* aliases : {&kAliasesBefore, &kAliasesAfter}) {
    for (const auto& [alias, global] : *aliases) {
      if (named(alias)) out.emplace_back(alias);
    }
  }
  return out;
}

v8::MaybeLocal<v8::Function> Engine::CompilePackage(v8::Local<v8::Context> ctx, size_t index,
                                                    bool consume_cache) const {
  v8::Isolate* iso = ctx->GetIsolate();
  const LazyPackage& p = packages_[index];
  v8::Local<v8::String> body;
  if (p.ascii) {
    // The external string uses p.body in place, so that text must not change or move once bundles
    // are being loaded.
    if (!v8::String::NewExternalOneByte(iso, new StaticSource(p.body)).ToLocal(&body)) return {};
  } else if (!v8::String::NewFromUtf8(iso, p.body.data(), v8::NewStringType::kNormal,
                                      static_cast<int>(p.body.size()))
                  .ToLocal(&body)) {
    return {};
  }
  v8::ScriptOrigin origin(iso, Source(iso, Packages()[index].name));
  v8::ScriptCompiler::CachedData* cached = nullptr;
  if (consume_cache && !p.cache.empty()) {
    // The cache bytes stay in packages_, and V8 only reads them. If V8 rejects the cache, it
    // compiles from the text instead, so a stale cache costs time but not correctness.
    cached = new v8::ScriptCompiler::CachedData(p.cache.data(), static_cast<int>(p.cache.size()),
                                                v8::ScriptCompiler::CachedData::BufferNotOwned);
  }
  v8::ScriptCompiler::Source src(body, origin, cached);  // owns `cached`
  v8::Local<v8::String> params[std::size(kHiddenNames)];
  for (size_t i = 0; i < std::size(kHiddenNames); i++) params[i] = Source(iso, kHiddenNames[i]);
  return v8::ScriptCompiler::CompileFunction(
      ctx, &src, std::size(params), params, 0, nullptr,
      cached ? v8::ScriptCompiler::kConsumeCodeCache : v8::ScriptCompiler::kNoCompileOptions);
}

void Engine::LoadPackage(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = iso->GetCurrentContext();
  const auto* data = static_cast<const LoaderData*>(info.Data().As<v8::External>()->Value());
  const Engine& engine = *data->engine;
  auto* ran = data->ran;
  // A value that cannot be converted becomes UINT32_MAX, which the range check below turns away.
  uint32_t index = info[0]->Uint32Value(ctx).FromMaybe(UINT32_MAX);
  if (index >= engine.packages_.size() || !engine.packages_[index].lazy) {
    iso->ThrowException(v8::Exception::Error(Source(iso, "no such package")));
    return;
  }
  v8::Local<v8::Function> fn;
  // A set `ran` marks the cache-building pass, which compiles from the text because the caches do
  // not exist yet. If compilation fails, the exception stays pending and reaches the code that
  // read the global.
  if (!engine.CompilePackage(ctx, index, ran == nullptr).ToLocal(&fn)) return;
  // Recorded before the call, so a bundle that compiles but then throws can be told apart from one
  // that does not compile.
  if (ran != nullptr) ran->emplace_back(index, v8::Global<v8::Function>(iso, fn));
  v8::Local<v8::Value> value;
  // Passing no arguments leaves the hidden names undefined. If the bundle throws, no value is set
  // and the exception passes through the loader, whose finally block clears the loading mark.
  if (fn->Call(ctx, ctx->Global(), 0, nullptr).ToLocal(&value)) info.GetReturnValue().Set(value);
}

void Engine::InstallPackageLoader(v8::Local<v8::Context> ctx) const {
  InstallPackageLoader(ctx, &loader_data_);
}

void Engine::InstallPackageLoader(v8::Local<v8::Context> ctx, const LoaderData* loader) const {
  v8::Isolate* iso = ctx->GetIsolate();
  v8::Local<v8::Value> data = v8::External::New(iso, const_cast<LoaderData*>(loader));
  // V8 hands out this entry once per context, so a second call on the same context would end the
  // process in ToLocalChecked.
  v8::Local<v8::Object> hooks =
      ctx->GetDataFromSnapshotOnce<v8::Object>(package_hooks_index_).ToLocalChecked();
  v8::Local<v8::Function> load =
      v8::Function::New(ctx, &LoadPackage, data, 1, v8::ConstructorBehavior::kThrow)
          .ToLocalChecked();
  hooks->Set(ctx, Source(iso, "load"), load).Check();
}

void Engine::BuildPackageCaches() {
  v8::Isolate::CreateParams params;
  // Uses the same snapshot as the environments, so the caches are made from the state in which
  // they will be used.
  params.snapshot_blob = &snapshot_;
  params.array_buffer_allocator = allocator_.get();
  v8::Isolate* iso = v8::Isolate::New(params);
  {
    v8::Locker locker(iso);
    v8::Isolate::Scope is(iso);
    v8::HandleScope hs(iso);
    v8::Local<v8::Context> ctx = v8::Context::New(iso);
    v8::Context::Scope cs(ctx);
    std::vector<std::pair<size_t, v8::Global<v8::Function>>> ran;
    // Lives on the stack, which is enough because this context is used only inside this block.
    LoaderData loader{this, &ran};
    InstallPackageLoader(ctx, &loader);
    // Each bundle through its global, as a script would load it.
    for (size_t i = 0; i < packages_.size(); i++) {
      if (!packages_[i].lazy) continue;
      const EmbeddedFile& f = Packages()[i];
      v8::TryCatch tc(iso);
      // Reading the global fires its accessor and thereby LoadPackage. A bundle already pulled in
      // by an earlier one is a plain value by now and is not run again.
      if (!ctx->Global()->Get(ctx, Source(iso, f.global)).IsEmpty()) continue;
      std::string text = ExceptionText(iso, tc);
      bool compiled = false;
      // A bundle missing from `ran` never compiled, which is fatal. One that compiled and threw is
      // logged, and its error is kept if it is the first.
      for (const auto& r : ran) compiled = compiled || r.first == i;
      if (!compiled) logger::Fatalf("compile %s err,%s", f.name, text);
      if (package_error_.ok()) {
        package_error_ = platformerrors::New400Response(100040002, "%s", text);
      }
      logger::Errorf("run %s err,%s", f.name, text);
    }
    // Caches are taken after the bundles have run, so they also hold inner functions that V8
    // compiled only when they were called.
    for (auto& [index, fn] : ran) {
      std::unique_ptr<v8::ScriptCompiler::CachedData> cache(
          v8::ScriptCompiler::CreateCodeCacheForFunction(fn.Get(iso)));
      if (cache) packages_[index].cache.assign(cache->data, cache->data + cache->length);
      // Global handles must be released before the isolate is disposed of below.
      fn.Reset();
    }
  }
  iso->Dispose();
}

std::string V8Version() { return v8::V8::GetVersion(); }

}  // namespace vantor::script
