#include "driver/table/model_context.h"

#include <chrono>

#include "common/format.h"
#include "driver/config/text.h"
#include "driver/table/model_handler.h"
#include "framework/host/config.h"
#include "framework/state/store.h"
#include "logger/logger.h"
#include "script/runtime.h"
#include "script/value.h"

namespace vantor::driver {

namespace {

// The static cast has no check of its own: it holds because ToObject passes a ModelContext pointer
// as the data of each function.
ModelContext* Self(const v8::FunctionCallbackInfo<v8::Value>& info) {
  return static_cast<ModelContext*>(info.Data().As<v8::External>()->Value());
}

// A missing argument becomes an empty handle, not undefined. In reportCommand("7", "t") the state
// and result arrive empty, and the empty state is logged as empty text.
v8::Local<v8::Value> Arg(const v8::FunctionCallbackInfo<v8::Value>& info, int i) {
  if (i < info.Length()) return info[i];
  return v8::Local<v8::Value>();
}

// Throws the failure of a store operation in the calling script.
void Throw(script::Runtime& rt, const char* what, const common::Error& err) {
  v8::Isolate* iso = rt.isolate();
  // ThrowException only schedules the exception; C++ execution continues. Callers therefore return
  // right after Throw, without setting a return value. The message joins both parts, as in "what:
  // cause".
  iso->ThrowException(
      v8::Exception::Error(script::NewString(iso, common::Sprintf("%s: %s", what, err.Text()))));
}

}  // namespace

// A null app is accepted: group and project become empty texts and the entries go to a memory
// store. loggerCtx_ serves for logging and is also the context given to each store operation.
ModelContext::ModelContext(framework::App* app, const std::string& table) : app_(app) {
  std::string project = app_ ? app_->GetProjectId() : std::string();
  common::Context ctx = logger::NewGroupContext(common::Context::Background(),
                                                app_ ? app_->GroupID() : std::string());
  ctx = logger::NewProjectContext(ctx, project);
  loggerCtx_ = logger::NewModuleContext(ctx, "数据上下文");
  framework::state::StateStore* state = app_ ? app_->State() : nullptr;
  // The project and table select the entries in a shared state store, so two models with different
  // tables do not mix their keys. The memory fallback takes neither.
  store_ =
      state ? state->NewContextStore(project, table) : framework::state::NewMemoryContextStore();
}

std::shared_ptr<ModelContext> NewModelContext(framework::App* app, const std::string& table) {
  return std::make_shared<ModelContext>(app, table);
}

v8::Local<v8::Object> ModelContext::ToObject(script::ScriptVM& vm) {
  // The six functions are made once per executor; each call gets a fresh
  // shallow copy, so what one script run adds to or removes from its context
  // object does not reach the next run.
  v8::Local<v8::Object> kept = vm.KeptObject(this, [&] {
    v8::Isolate* iso = vm.isolate();
    v8::Local<v8::Context> ctx = vm.context();
    script::Runtime& rt = vm.runtime();
    // Only the address is wrapped. Neither V8 nor the kept object owns the ModelContext or extends
    // its life.
    v8::Local<v8::External> self = v8::External::New(iso, this);
    v8::Local<v8::Object> obj = v8::Object::New(iso);
    auto fn = [&](std::string_view name, v8::FunctionCallback cb) {
      // With kThrow, `new` on one of these functions throws instead of constructing. A failure to
      // create the function or set the property aborts the process through the checked calls.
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
  // The copy is shallow: replacing `get` on it affects this run only, but a property set on the
  // function itself stays visible to later runs.
  return kept->Clone();
}

// The conversion can run script code when the key is an object with its own toString. Falsy keys
// such as 0 or the empty string pass; only missing, null and undefined are refused.
std::optional<std::string> ModelContext::Key(script::Runtime& rt, v8::Local<v8::Value> key,
                                             const char* what) const {
  if (key.IsEmpty() || key->IsNullOrUndefined()) {
    logger::Default().WarnContext(loggerCtx_, "%s", what);
    return std::nullopt;
  }
  return script::ToText(rt.isolate(), rt.context(), key);
}

ModelContext::Value ModelContext::Snapshot(script::Runtime& rt, v8::Local<v8::Value> v) {
  Value out;
  // Calling IsUndefined needs a non-empty handle, so callers must make sure the argument exists.
  // The flag separates undefined from null, which goes through Export.
  if (v->IsUndefined()) {
    out.undefined = true;
  } else {
    out.data = script::Export(rt.context(), v);
  }
  return out;
}

v8::Local<v8::Value> ModelContext::Build(script::Runtime& rt, const Value& v) {
  // Must come before `data` is looked at, since Snapshot leaves it unset for undefined.
  if (v.undefined) return v8::Undefined(rt.isolate());
  if (v.data.is_number_float()) return v8::Number::New(rt.isolate(), v.data.get<double>());
  return script::ToValue(rt, v.data);
}

// The host-side members report failure in their return value and never touch V8, so they can be
// called without an isolate or a Scope.
common::Error ModelContext::Put(const std::string& key, const Value& value) {
  return store_->Put(loggerCtx_, key, value);
}

common::Result<bool> ModelContext::ContainsKey(const std::string& key) const {
  return store_->ContainsKey(loggerCtx_, key);
}

common::Result<std::optional<ModelContext::Value>> ModelContext::Get(const std::string& key) const {
  return store_->Get(loggerCtx_, key);
}

common::Error ModelContext::Remove(const std::string& key) {
  return store_->Remove(loggerCtx_, key);
}

common::Result<std::optional<ModelContext::Value>> ModelContext::GetAndRemove(
    const std::string& key) {
  return store_->GetAndRemove(loggerCtx_, key);
}

common::Result<std::map<std::string, ModelContext::Value>> ModelContext::Entries() const {
  return store_->Entries(loggerCtx_);
}

// Has three outcomes: a built value, undefined for an invalid or absent key, or an empty handle
// with an exception pending when the store failed. Callers must check for the empty handle.
v8::Local<v8::Value> ModelContext::Get(script::Runtime& rt, v8::Local<v8::Value> key) {
  auto k = Key(rt, key, "获取数据: key 无效");
  if (!k) return v8::Undefined(rt.isolate());
  // The std::string argument selects the host-side overload, so this is not recursion.
  auto v = Get(*k);
  if (!v.ok()) {
    Throw(rt, "获取数据失败", v.error());
    return v8::Local<v8::Value>();
  }
  // The result has two layers: `*v` is the optional, empty when the key is absent, and `**v` is
  // the stored value.
  if (!*v) return v8::Undefined(rt.isolate());
  return Build(rt, **v);
}

v8::Local<v8::Value> ModelContext::GetAndRemove(script::Runtime& rt, v8::Local<v8::Value> key) {
  auto k = Key(rt, key, "获取并删除数据: key 无效");
  if (!k) return v8::Undefined(rt.isolate());
  // The entry has already left the store when Build runs, so the value in `v` is then the copy
  // this call works from.
  auto v = GetAndRemove(*k);
  if (!v.ok()) {
    Throw(rt, "获取并删除数据失败", v.error());
    return v8::Local<v8::Value>();
  }
  if (!*v) return v8::Undefined(rt.isolate());
  return Build(rt, **v);
}

// Unlike the store operations, this returns an Error object without throwing, so a try/catch in
// the script does not notice a failed report.
v8::Local<v8::Value> ModelContext::ReportCommand(script::Runtime& rt, v8::Local<v8::Value> serialNo,
                                                 v8::Local<v8::Value> table,
                                                 v8::Local<v8::Value> state,
                                                 v8::Local<v8::Value> result) {
  v8::Isolate* iso = rt.isolate();
  v8::Local<v8::Context> ctx = rt.context();
  // Only a missing argument becomes empty text here; an explicit null or undefined still goes
  // through ToText, which is why `result` is tested separately below.
  auto text = [&](v8::Local<v8::Value> v) {
    return v.IsEmpty() ? std::string() : script::ToText(iso, ctx, v);
  };
  std::string desc;
  if (!result.IsEmpty() && !result->IsNullOrUndefined()) desc = text(result);
  // The check comes before RunLog, so a blank table reports nothing to the app.
  if (TrimSpace(text(table)).empty()) {
    logger::Default().ErrorContext(loggerCtx_, "上报指令执行结果, 参数 'table' 的值不能空");
    return v8::Exception::Error(
        script::NewString(iso, "上报指令执行结果函数中的 'table' 参数的值不能空"));
  }
  framework::entity::Log log;
  log.SerialNo = text(serialNo);
  log.Status = text(state);
  log.UnixTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  log.Desc = std::move(desc);
  // Runs under a fresh background context, so the values in loggerCtx_ are not passed on to
  // RunLog.
  common::Error err = app_->RunLog(common::Context::Background(), log);
  if (!err.ok()) {
    logger::Default().ErrorContext(loggerCtx_, "上报指令执行结果失败, result = %+v, %+v",
                                   LogPrintable(log), err);
    return v8::Exception::Error(script::NewString(iso, err.Text()));
  }
  return v8::Undefined(iso);
}

void ModelContext::PutCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ModelContext* self = Self(info);
  script::Runtime& rt = *script::Runtime::From(info.GetIsolate());
  auto k = self->Key(rt, Arg(info, 0), "保存数据: key 无效");
  if (!k) return;
  // Separates put("a"), which is refused with a warning, from put("a", undefined), which stores
  // undefined.
  if (info.Length() < 2) {
    logger::Default().WarnContext(self->loggerCtx_, "保存数据: value 不能为空");
    return;
  }
  Value v = Snapshot(rt, info[1]);
  // An invalid argument only logs a warning, but a failed store write throws, so a script cannot
  // mistake it for a saved value.
  if (common::Error e = self->Put(*k, v); !e.ok()) Throw(rt, "保存数据失败", e);
}

void ModelContext::ContainsKeyCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ModelContext* self = Self(info);
  script::Runtime& rt = *script::Runtime::From(info.GetIsolate());
  auto k = self->Key(rt, Arg(info, 0), "判断数据是否存在: key 无效");
  // An invalid key gives false without asking the store; a store failure throws, so false is not
  // used to hide it.
  if (!k) {
    info.GetReturnValue().Set(false);
    return;
  }
  auto found = self->ContainsKey(*k);
  if (!found.ok()) {
    Throw(rt, "判断数据是否存在失败", found.error());
    return;
  }
  info.GetReturnValue().Set(*found);
}

void ModelContext::GetCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ModelContext* self = Self(info);
  script::Runtime& rt = *script::Runtime::From(info.GetIsolate());
  v8::Local<v8::Value> v = self->Get(rt, Arg(info, 0));
  // An empty handle means Throw has run; the return value is left alone and the pending exception
  // reaches the script.
  if (!v.IsEmpty()) info.GetReturnValue().Set(v);
}

void ModelContext::RemoveCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ModelContext* self = Self(info);
  script::Runtime& rt = *script::Runtime::From(info.GetIsolate());
  auto k = self->Key(rt, Arg(info, 0), "删除数据: key 无效");
  if (!k) return;
  if (common::Error e = self->Remove(*k); !e.ok()) Throw(rt, "删除数据失败", e);
}

void ModelContext::GetAndRemoveCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ModelContext* self = Self(info);
  script::Runtime& rt = *script::Runtime::From(info.GetIsolate());
  v8::Local<v8::Value> v = self->GetAndRemove(rt, Arg(info, 0));
  // The same test as in GetCallback: undefined is a real answer and is set, an empty handle is
  // not.
  if (!v.IsEmpty()) info.GetReturnValue().Set(v);
}

void ModelContext::ReportCommandCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ModelContext* self = Self(info);
  script::Runtime& rt = *script::Runtime::From(info.GetIsolate());
  // No emptiness test is needed, because ReportCommand returns undefined or an Error object on
  // each of its paths.
  info.GetReturnValue().Set(
      self->ReportCommand(rt, Arg(info, 0), Arg(info, 1), Arg(info, 2), Arg(info, 3)));
}

}  // namespace vantor::driver
