#include "script/engine.h"

#include <libplatform/libplatform.h>

#include <chrono>
#include <mutex>

#include "logger/logger.h"
#include "platformerrors/response_error.h"
#include "script/packages.h"
#include "script/runtime.h"

namespace vantor::script {
namespace {

// Sets the aliases the scripts rely on; `Buffer` (the module object) is
// replaced by its `Buffer` class.
constexpr std::string_view kAliases =
    "_ = lodash; CryptoJS = cryptoJs; Buffer = Buffer.Buffer; "
    "formulajs = formulajsformulajs; iconv = iconvLite;";

v8::Local<v8::String> Source(v8::Isolate* iso, std::string_view s) {
  return v8::String::NewFromUtf8(iso, s.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(s.size()))
      .ToLocalChecked();
}

}  // namespace

Engine& Engine::Get() {
  // Never destroyed: V8 cannot be re-initialised and environments may be
  // released during process exit.
  static Engine* engine = new Engine();
  return *engine;
}

void Init() { Engine::Get(); }

Engine::Engine() {
  platform_ = v8::platform::NewDefaultPlatform(2);
  v8::V8::InitializePlatform(platform_.get());
  v8::V8::Initialize();
  allocator_.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  auto start = std::chrono::steady_clock::now();
  BuildSnapshot();
  // Every environment comes from this one snapshot and shares V8's read-only
  // heap, whose hash seed was chosen at random for this process when the
  // snapshot was built: the snapshot's hash tables already use it, so
  // environments need not rehash them while deserialising.
  v8::V8::SetFlagsFromString("--no-rehash-snapshot");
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

    for (const EmbeddedFile& f : Packages()) {
      run(f.name, compile(f.name, f.data));
    }
    run("aliases", compile("aliases", kAliases));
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

}  // namespace vantor::script
