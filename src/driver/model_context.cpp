/*
 * Gives V8 scripts a key/value map through native functions and offers host code the same
 * operations on C++ types. Each function made by ToObject carries the store's address; its static
 * callback recovers it with Self, turns the key into text with Key and hands over to the member
 * that does the work. Values cross the border as plain data: Snapshot exports them on the way in
 * and Build makes script values on the way out, so data_ holds no V8 handles. Executors share
 * data_, which is read and changed under lock_, while ReportCommand leaves the map alone and goes
 * to the app.
 */
#include "driver/model_context.h"

#include <chrono>

#include "driver/model_handler.h"
#include "driver/text.h"
#include "framework/config.h"
#include "logger/logger.h"
#include "script/runtime.h"
#include "script/value.h"

namespace vantor::driver {

namespace {

// The unchecked cast relies on ToObject, which registers the callbacks with an External that wraps
// a ModelContext pointer.
ModelContext* Self(const v8::FunctionCallbackInfo<v8::Value>& info) {
  return static_cast<ModelContext*>(info.Data().As<v8::External>()->Value());
}

// Returns an empty handle for an argument that was not passed, where info[i] would give undefined,
// so the callee can tell the two apart. Callees must test IsEmpty before using the handle.
v8::Local<v8::Value> Arg(const v8::FunctionCallbackInfo<v8::Value>& info, int i) {
  if (i < info.Length()) return info[i];
  return v8::Local<v8::Value>();
}

}  // namespace

ModelContext::ModelContext(framework::App* app) : app_(app) {
  // Each step derives from the context before it, so the last one carries group, project and
  // module together. A null app leaves the project id empty.
  common::Context ctx =
      logger::NewGroupContext(common::Context::Background(), framework::CfgGroupID());
  ctx = logger::NewProjectContext(ctx, app_ ? app_->GetProjectId() : std::string());
  loggerCtx_ = logger::NewModuleContext(ctx, "数据上下文");
}

std::shared_ptr<ModelContext> NewModelContext(framework::App* app) {
  return std::make_shared<ModelContext>(app);
}

v8::Local<v8::Object> ModelContext::ToObject(script::ScriptVM& vm) {
  // The six functions are made once per executor; each call gets a fresh
  // shallow copy, so what one script run adds to or removes from its context
  // object does not reach the next run.
  v8::Local<v8::Object> kept = vm.KeptObject(this, [&] {
    v8::Isolate* iso = vm.isolate();
    v8::Local<v8::Context> ctx = vm.context();
    script::Runtime& rt = vm.runtime();
    // The External holds a bare address and takes no share in the shared_ptr, so it does not keep
    // the store alive.
    v8::Local<v8::External> self = v8::External::New(iso, this);
    v8::Local<v8::Object> obj = v8::Object::New(iso);
    auto fn = [&](std::string_view name, v8::FunctionCallback cb) {
      // kThrow makes calling the function with `new` throw. ToLocalChecked and Check abort the
      // process if V8 cannot create the function or the property.
      v8::Local<v8::Function> f =
          v8::Function::New(ctx, cb, self, 0, v8::ConstructorBehavior::kThrow).ToLocalChecked();
      obj->CreateDataProperty(ctx, rt.Name(name), f).Check();
    };
    fn("put", PutCallback);
    fn("containsKey", ContainsKeyCallback);
    fn("get", GetCallback);
    fn("remove", RemoveCallback);
    fn("getAndRemove", GetAndRemoveCallback);
    fn("reportCommand", ReportCommandCallback);
    return obj;
  });
  // Clone copies the properties but not the functions behind them, so the function objects
  // themselves are the same in every run of an executor.
  return kept->Clone();
}

// Only a missing, null or undefined key is refused; 0, false and the empty string are usable.
// Since keys are compared as text, 1 and "1" name the same entry.
std::optional<std::string> ModelContext::Key(script::Runtime& rt, v8::Local<v8::Value> key,
                                             const char* what) const {
  if (key.IsEmpty() || key->IsNullOrUndefined()) {
    logger::Default().WarnContext(loggerCtx_, "%s", what);
    return std::nullopt;
  }
  return script::ToText(rt.isolate(), rt.context(), key);
}

// `v` must not be an empty handle. Undefined gets a flag of its own, which keeps it distinct from
// a stored null.
ModelContext::Value ModelContext::Snapshot(script::Runtime& rt, v8::Local<v8::Value> v) {
  Value out;
  if (v->IsUndefined()) {
    out.undefined = true;
  } else {
    out.data = script::Export(rt.context(), v);
  }
  return out;
}

v8::Local<v8::Value> ModelContext::Build(script::Runtime& rt, const Value& v) {
  // The flag has to be tested first, because `data` was never filled for an undefined value.
  if (v.undefined) return v8::Undefined(rt.isolate());
  if (v.data.is_number_float()) return v8::Number::New(rt.isolate(), v.data.get<double>());
  return script::ToValue(rt, v.data);
}

void ModelContext::Put(const std::string& key, Value value) {
  std::unique_lock lock(lock_);
  data_[key] = std::move(value);
}

bool ModelContext::ContainsKey(const std::string& key) const {
  std::shared_lock lock(lock_);
  return data_.count(key) > 0;
}

// Returns a copy, since a reference into data_ would be unprotected once the lock is released.
std::optional<ModelContext::Value> ModelContext::Get(const std::string& key) const {
  std::shared_lock lock(lock_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

void ModelContext::Remove(const std::string& key) {
  std::unique_lock lock(lock_);
  data_.erase(key);
}

std::optional<ModelContext::Value> ModelContext::GetAndRemove(const std::string& key) {
  std::unique_lock lock(lock_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  // Moving out is fine here because the entry is erased under the same exclusive lock, before
  // another thread can see it emptied.
  Value v = std::move(it->second);
  data_.erase(it);
  return v;
}

std::map<std::string, ModelContext::Value> ModelContext::Entries() const {
  std::shared_lock lock(lock_);
  return data_;
}

// Undefined is the answer for an invalid key, an absent key and a stored undefined alike; a script
// needs containsKey to tell the last two apart.
v8::Local<v8::Value> ModelContext::Get(script::Runtime& rt, v8::Local<v8::Value> key) {
  // The key is converted before lock_ is taken. An object key may run its own toString, which
  // could call put on this store, and lock_ is not recursive.
  auto k = Key(rt, key, "获取数据: key 无效");
  if (!k) return v8::Undefined(rt.isolate());
  // Held until Build returns, because the entry is read in place and not copied first.
  std::shared_lock lock(lock_);
  auto it = data_.find(*k);
  if (it == data_.end()) return v8::Undefined(rt.isolate());
  return Build(rt, it->second);
}

v8::Local<v8::Value> ModelContext::GetAndRemove(script::Runtime& rt, v8::Local<v8::Value> key) {
  auto k = Key(rt, key, "获取并删除数据: key 无效");
  if (!k) return v8::Undefined(rt.isolate());
  std::unique_lock lock(lock_);
  auto it = data_.find(*k);
  if (it == data_.end()) return v8::Undefined(rt.isolate());
  // Built before the erase, which invalidates `it` and destroys the value it refers to.
  v8::Local<v8::Value> v = Build(rt, it->second);
  data_.erase(it);
  return v;
}

// Failures come back as an Error object and are not thrown, so the script carries on unless it
// inspects the return value.
v8::Local<v8::Value> ModelContext::ReportCommand(script::Runtime& rt, v8::Local<v8::Value> serialNo,
                                                 v8::Local<v8::Value> table,
                                                 v8::Local<v8::Value> state,
                                                 v8::Local<v8::Value> result) {
  v8::Isolate* iso = rt.isolate();
  v8::Local<v8::Context> ctx = rt.context();
  auto text = [&](v8::Local<v8::Value> v) {
    return v.IsEmpty() ? std::string() : script::ToText(iso, ctx, v);
  };
  std::string desc;
  // A null or undefined result leaves the description empty instead of storing the text of its
  // conversion.
  if (!result.IsEmpty() && !result->IsNullOrUndefined()) desc = text(result);
  // A table of blanks only is refused like a missing one, before the log is built or RunLog is
  // called.
  if (TrimSpace(text(table)).empty()) {
    logger::Default().ErrorContext(loggerCtx_, "上报指令执行结果, 参数 'table' 的值不能空");
    return v8::Exception::Error(
        script::NewString(iso, "上报指令执行结果函数中的 'table' 参数的值不能空"));
  }
  framework::entity::Log log;
  log.SerialNo = text(serialNo);
  log.Status = text(state);
  // The time is read from the host's clock in milliseconds since the epoch, so one second after it
  // would be 1000.
  log.UnixTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  log.Desc = std::move(desc);
  common::Error err = app_->RunLog(common::Context::Background(), log);
  if (err) {
    logger::Default().ErrorContext(loggerCtx_, "上报指令执行结果失败, result = %+v, %+v",
                                   LogGo(log), err);
    return v8::Exception::Error(script::NewString(iso, err.Text()));
  }
  return v8::Undefined(iso);
}

void ModelContext::PutCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ModelContext* self = Self(info);
  script::Runtime& rt = *script::Runtime::From(info.GetIsolate());
  auto k = self->Key(rt, Arg(info, 0), "保存数据: key 无效");
  if (!k) return;
  // The count is tested, not the value: put("a", undefined) stores an undefined entry, while
  // put("a") logs a warning and leaves any older entry as it was.
  if (info.Length() < 2) {
    logger::Default().WarnContext(self->loggerCtx_, "保存数据: value 不能为空");
    return;
  }
  // The export is finished before Put takes the lock, so a large object does not hold up other
  // threads.
  Value v = Snapshot(rt, info[1]);
  self->Put(*k, std::move(v));
}

void ModelContext::ContainsKeyCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ModelContext* self = Self(info);
  script::Runtime& rt = *script::Runtime::From(info.GetIsolate());
  auto k = self->Key(rt, Arg(info, 0), "判断数据是否存在: key 无效");
  // An invalid key is answered with false after the warning, the same as an absent one.
  info.GetReturnValue().Set(k ? self->ContainsKey(*k) : false);
}

void ModelContext::GetCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ModelContext* self = Self(info);
  script::Runtime& rt = *script::Runtime::From(info.GetIsolate());
  info.GetReturnValue().Set(self->Get(rt, Arg(info, 0)));
}

// The script gets undefined whether or not the key existed.
void ModelContext::RemoveCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ModelContext* self = Self(info);
  script::Runtime& rt = *script::Runtime::From(info.GetIsolate());
  auto k = self->Key(rt, Arg(info, 0), "删除数据: key 无效");
  if (k) self->Remove(*k);
}

void ModelContext::GetAndRemoveCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ModelContext* self = Self(info);
  script::Runtime& rt = *script::Runtime::From(info.GetIsolate());
  info.GetReturnValue().Set(self->GetAndRemove(rt, Arg(info, 0)));
}

void ModelContext::ReportCommandCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ModelContext* self = Self(info);
  script::Runtime& rt = *script::Runtime::From(info.GetIsolate());
  info.GetReturnValue().Set(
      self->ReportCommand(rt, Arg(info, 0), Arg(info, 1), Arg(info, 2), Arg(info, 3)));
}

}  // namespace vantor::driver
