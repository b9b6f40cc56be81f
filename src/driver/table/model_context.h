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
// The entries live in the application's state store (framework/state): in
// this process's memory by default, or in Redis, shared by every driver
// process that names the same server, under the model's project and table.
// A store operation that fails (Redis unreachable or too slow, a full memory
// store) throws an error in the calling script, which the script may catch;
// Redis calls wait inside a blocking region, so the request thread's other
// connections are served meanwhile.
//
// Safe for concurrent use: the state store synchronises itself and
// `getAndRemove` is atomic (also across processes); `ToObject` works on the
// executor's own environment only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <v8.h>

#include "common/context.h"
#include "common/json.h"
#include "framework/host/app.h"
#include "framework/state/store.h"
#include "script/executor.h"

namespace vantor::driver {

class ModelContext {
 public:
  // A stored value: undefined, or a host value (primitive or snapshot).
  using Value = framework::state::ContextValue;

  // The store of model `table`, reporting commands through `app` (which must
  // outlive it); its entries live in the app's state store, or in memory
  // when the app has none.
  explicit ModelContext(framework::App* app, const std::string& table = "");

  // The context object in `vm`'s environment (inside its Scope). The store
  // must outlive every call of the object's functions.
  v8::Local<v8::Object> ToObject(script::ScriptVM& vm);

  // Host-side operations on already converted keys.
  common::Error Put(const std::string& key, const Value& value);
  common::Result<bool> ContainsKey(const std::string& key) const;
  common::Result<std::optional<Value>> Get(const std::string& key) const;
  common::Error Remove(const std::string& key);
  common::Result<std::optional<Value>> GetAndRemove(const std::string& key);
  // A copy of every entry (for tools that show what scripts stored).
  common::Result<std::map<std::string, Value>> Entries() const;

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
  std::unique_ptr<framework::state::ContextStore> store_;
};

std::shared_ptr<ModelContext> NewModelContext(framework::App* app, const std::string& table = "");

}  // namespace vantor::driver
