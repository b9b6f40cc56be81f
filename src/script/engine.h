// The process-wide script engine: the V8 platform, the array-buffer
// allocator, the watchdog thread of script time limits and the startup
// snapshot every environment is created from.
//
// The snapshot is built once per process, on first use (or by `Init` at
// start): the buffer bundle and the runtime prelude are compiled and run in a
// fresh context, the aliases (`_`, `CryptoJS`, `Buffer`, `formulajs`,
// `iconv`) are set, and the heap is serialised with the compiled function
// code kept. Creating an environment then only deserialises it.
//
// The other bundles are run in an environment when a script first reads their
// global (or an alias of it): every package global starts as an accessor that
// runs the bundle, turns itself into the plain value property the bundle
// would have left, and returns the value. Building an environment then costs
// a fraction of deserialising every package's objects, and each environment
// pays for the packages its scripts use, once. A bundle runs in a function
// of its own in which the names it probes for a module system (`require`,
// `module`, `exports`, `define`, `global`, `window`, `self`, `process`) are
// undefined, as they were before any user script ran, so what a script
// defines under those names does not change how a package sets itself up.
// Each bundle is also run once at start, which checks it and yields a code
// cache that every environment's first use consumes instead of parsing.
//
// V8 itself is process-wide, so this is too; everything here is read-only
// after initialisation and safe to use from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <v8.h>

#include "common/error.h"
#include "script/watchdog.h"

namespace vantor::script {

class Engine {
 public:
  // The engine, initialised on first call. A package that is missing or does
  // not compile stops the process ("read %s err,%s", "compile %s err,%s").
  static Engine& Get();

  v8::StartupData* Snapshot() { return &snapshot_; }
  v8::ArrayBuffer::Allocator* Allocator() { return allocator_.get(); }
  Watchdog& watchdog() { return watchdog_; }
  // Index of the prelude's helper object in the snapshot's context data.
  size_t HelpersIndex() const { return helpers_index_; }
  // Connects the package globals of a new context of the snapshot (entered)
  // to the bundles; call once per context, before any script runs in it.
  void InstallPackageLoader(v8::Local<v8::Context> ctx) const;
  // Set when a package bundle failed while running: every new environment
  // then fails with it (100040002).
  const common::Error& PackageError() const { return package_error_; }
  // How long building the snapshot took at start, in milliseconds.
  double SnapshotMillis() const { return snapshot_ms_; }

  // The isolate that compiles programs (made on first use from the
  // snapshot, never disposed), with a context of its own. One compile at a
  // time: hold `lock` while using it. Compiling in one long-lived isolate
  // costs a fraction of making an isolate per program, which is what a
  // start with many tables would otherwise do twice per table.
  struct Compiler {
    std::unique_lock<std::mutex> lock;
    v8::Isolate* isolate = nullptr;
    v8::Local<v8::Context> context() const { return context_->Get(isolate); }
    const v8::Global<v8::Context>* context_ = nullptr;
  };
  Compiler TakeCompiler();

 private:
  // A bundle run on first use: its source as a function body that returns
  // the bundle's global, and the code cache made when it ran at start.
  struct LazyPackage {
    bool lazy = false;   // false: run into the snapshot
    bool ascii = false;  // the body can be an external one-byte string
    std::string body;
    std::vector<uint8_t> cache;
  };

  Engine();
  void BuildSnapshot();
  // Runs every lazily loaded bundle once in a context of the snapshot and
  // keeps its code cache.
  void BuildPackageCaches();
  // The bundle's function (see LazyPackage), from its code cache when
  // `consume_cache`; empty with the exception pending on a compile error.
  v8::MaybeLocal<v8::Function> CompilePackage(v8::Local<v8::Context> ctx, size_t index,
                                              bool consume_cache) const;
  // What the loader's host function works with: the engine (also while it
  // is being built) and, while the code caches are made, the functions run.
  struct LoaderData {
    const Engine* engine = nullptr;
    std::vector<std::pair<size_t, v8::Global<v8::Function>>>* ran = nullptr;
  };
  // The loader's host function: runs bundle `index` and returns its value.
  static void LoadPackage(const v8::FunctionCallbackInfo<v8::Value>& info);
  void InstallPackageLoader(v8::Local<v8::Context> ctx, const LoaderData* loader) const;

  std::mutex compile_mu_;
  v8::Isolate* compile_isolate_ = nullptr;   // compile_mu_
  v8::Global<v8::Context> compile_context_;  // compile_mu_
  std::unique_ptr<v8::Platform> platform_;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator_;
  v8::StartupData snapshot_{nullptr, 0};
  size_t helpers_index_ = 0;
  size_t package_hooks_index_ = 0;
  std::vector<LazyPackage> packages_;  // by index of Packages()
  LoaderData loader_data_;             // environments' loader (no `ran`)
  common::Error package_error_;
  double snapshot_ms_ = 0;
  Watchdog watchdog_;
};

// Initialises the engine now (at process start) instead of on first use.
void Init();

// The version of the linked V8, as V8 reports it (with the suffix libnode adds).
std::string V8Version();

// The package globals and aliases that appear as names in `source` (a word
// not preceded by a dot; a mention in a string or comment counts too).
std::vector<std::string> PackageGlobalsNamedIn(std::string_view source);

}  // namespace vantor::script
