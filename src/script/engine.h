// The process-wide script engine: the V8 platform, the array-buffer
// allocator, the watchdog thread of script time limits and the startup
// snapshot every environment is created from.
//
// The snapshot is built once per process, on first use (or by `Init` at
// start): the package bundles and the runtime prelude are compiled and run in
// a fresh context, the aliases (`_`, `CryptoJS`, `Buffer`, `formulajs`,
// `iconv`) are set, and the heap is serialised with the compiled function
// code kept. Creating an environment then only deserialises it.
//
// V8 itself is process-wide, so this is too; everything here is read-only
// after initialisation and safe to use from any thread.
#pragma once

#include <cstddef>
#include <string>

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
  // Set when a package bundle failed while running: every new environment
  // then fails with it (100040002).
  const common::Error& PackageError() const { return package_error_; }
  // How long building the snapshot took at start, in milliseconds.
  double SnapshotMillis() const { return snapshot_ms_; }

 private:
  Engine();
  void BuildSnapshot();

  std::unique_ptr<v8::Platform> platform_;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator_;
  v8::StartupData snapshot_{nullptr, 0};
  size_t helpers_index_ = 0;
  common::Error package_error_;
  double snapshot_ms_ = 0;
  Watchdog watchdog_;
};

// Initialises the engine now (at process start) instead of on first use.
void Init();

}  // namespace vantor::script
