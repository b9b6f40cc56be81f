// The context store of one model: a key/value map shared by all executors of
// the model (its data executors and its command executor), reached by
// scripts through the context object that `ToObject` builds for each call.
//
// Keys are texts (a script key goes through the script's string conversion).
// Primitive values are stored as they are; objects and arrays are stored as
// plain-data snapshots taken at `put`, and every `get` builds a fresh copy in
// the caller's environment, so no script object of one executor is ever
// touched by another executor's thread.
//
// Safe for concurrent use: `put`, `remove` and `getAndRemove` take the write
// lock; `containsKey` and `get` the read lock; `ToObject` takes none (it
// works on the executor's own environment only). Copies are
// built while the lock is held, and `getAndRemove` is atomic.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include <v8.h>

#include "common/context.h"
#include "common/json.h"
#include "framework/app.h"
#include "script/executor.h"

namespace vantor::driver {

class ModelContext {
 public:
  // A stored value: undefined, or a host value (primitive or snapshot).
  struct Value {
    bool undefined = false;
    common::Json data;
  };

  // An empty store reporting commands through `app` (which must outlive it).
  explicit ModelContext(framework::App* app);

  // The context object in `vm`'s environment (inside its Scope). The store
  // must outlive every call of the object's functions.
  v8::Local<v8::Object> ToObject(script::ScriptVM& vm);

  // Host-side operations on already converted keys.
  void Put(const std::string& key, Value value);
  bool ContainsKey(const std::string& key) const;
  std::optional<Value> Get(const std::string& key) const;
  void Remove(const std::string& key);
  std::optional<Value> GetAndRemove(const std::string& key);
  // A copy of every entry (for tools that show what scripts stored).
  std::map<std::string, Value> Entries() const;

  // Script-side operations (inside the Scope of `rt`); `key` empty when the
  // argument is missing.
  v8::Local<v8::Value> Get(script::Runtime& rt, v8::Local<v8::Value> key);
  v8::Local<v8::Value> GetAndRemove(script::Runtime& rt, v8::Local<v8::Value> key);
  // Reports a command's outcome with the app's RunLog; undefined on success,
  // an error object otherwise.
  v8::Local<v8::Value> ReportCommand(script::Runtime& rt, v8::Local<v8::Value> serialNo,
                                     v8::Local<v8::Value> table, v8::Local<v8::Value> state,
                                     v8::Local<v8::Value> result);

  const common::Context& loggerCtx() const { return loggerCtx_; }

 private:
  static void PutCallback(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void ContainsKeyCallback(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void GetCallback(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void RemoveCallback(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void GetAndRemoveCallback(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void ReportCommandCallback(const v8::FunctionCallbackInfo<v8::Value>& info);

  // The key text, or nullopt (logged at Warn with `what`) when invalid.
  std::optional<std::string> Key(script::Runtime& rt, v8::Local<v8::Value> key,
                                 const char* what) const;
  static Value Snapshot(script::Runtime& rt, v8::Local<v8::Value> v);
  static v8::Local<v8::Value> Build(script::Runtime& rt, const Value& v);

  common::Context loggerCtx_;
  framework::App* app_;
  mutable std::shared_mutex lock_;
  std::map<std::string, Value> data_;  // guarded by lock_
};

std::shared_ptr<ModelContext> NewModelContext(framework::App* app);

}  // namespace vantor::driver
