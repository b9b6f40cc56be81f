/*
 * Lets scripts query, insert, update and delete rows of platform work tables, and answers them
 * with result objects instead of exceptions. Attach creates the JavaScript functions and stores
 * the raw ApiClient pointer in each one's data slot, so the client has to outlive them. A call
 * enters Dispatch, which runs the matching method; that method checks its arguments in order,
 * exports the JavaScript value to JSON and makes the platform call inside Blocking. The answer is
 * built by ok, fail, failCall or failResult, depending on where the call ended. Log records use
 * loggerCtx_, while platform calls get their own context from callContext.
 */
#include "script/api_client.h"

#include <exception>

#include "common/blocking.h"
#include "common/utf8.h"
#include "logger/logger.h"
#include "script/runtime.h"
#include "script/value.h"

namespace vantor::script {

namespace {

using Callback = v8::Local<v8::Object> (ApiClient::*)(const v8::FunctionCallbackInfo<v8::Value>&);

// V8 would read undefined past the last argument; the empty handle keeps a missing argument apart
// from an explicit undefined. It must not be dereferenced, so callers pass it through IdText or
// IsAbsent first.
v8::Local<v8::Value> ArgAt(const v8::FunctionCallbackInfo<v8::Value>& info, int i) {
  return i < info.Length() ? info[i] : v8::Local<v8::Value>();
}

// The table or row id a script passed: its text form (String(v)), trimmed.
// A missing argument is empty; undefined reads "undefined".
std::string IdText(Runtime& rt, v8::Local<v8::Value> v) {
  if (v.IsEmpty()) return "";
  return std::string(common::TrimSpace(ToText(rt.isolate(), rt.context(), v)));
}

// Whether an object is a plain key/value object (not an array, a date, a
// function, binary data, a boxed primitive, a regular expression or a
// collection).
bool IsPlainObject(v8::Local<v8::Value> v) {
  // Only built-in kinds are ruled out, so an instance of a class written in the script still
  // passes. Typed arrays and DataView are both covered by IsArrayBufferView.
  return v->IsObject() && !v->IsArray() && !v->IsDate() && !v->IsFunction() &&
         !v->IsArrayBufferView() && !v->IsArrayBuffer() && !v->IsSharedArrayBuffer() &&
         !v->IsStringObject() && !v->IsNumberObject() && !v->IsBooleanObject() &&
         !v->IsBigIntObject() && !v->IsSymbolObject() && !v->IsRegExp() && !v->IsMap() &&
         !v->IsSet() && !v->IsWeakMap() && !v->IsWeakSet() && !v->IsPromise() && !v->IsProxy();
}

common::Printable Printed(const common::Json& v) { return PrintableOf(v); }

// Runs one script function: the call result object is the function's value.
// Faults of the host side become a failure result, never a script exception;
// an abort of the run (time limit, heap limit) goes on unwinding the script.
template <Callback fn>
void Dispatch(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* self = static_cast<ApiClient*>(info.Data().As<v8::External>()->Value());
  v8::Isolate* iso = info.GetIsolate();
  // Catches what script code throws while an argument is converted, for example from a getter or a
  // toString method.
  v8::TryCatch tc(iso);
  v8::Local<v8::Object> result;
  std::string fault;
  try {
    // When the method ends with a C++ exception, result stays an empty handle; the test further
    // down relies on that.
    result = (self->*fn)(info);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown error";
  }
  // Tested before Reset, which forgets what was caught. On termination no return value is set and
  // no result object is built; ReThrow passes the termination on to the script's outer frames.
  if (tc.HasTerminated() || iso->IsExecutionTerminating()) {
    if (tc.HasCaught()) tc.ReThrow();
    return;
  }
  // An ordinary JavaScript exception is dropped here, so the script gets the result object rather
  // than a throw.
  tc.Reset();
  if (result.IsEmpty()) {
    logger::Default().ErrorContext(self->loggerCtx(), "平台客户端调用异常, %s", fault);
    v8::Local<v8::Context> ctx = iso->GetCurrentContext();
    // Here "message" is a plain string, as in fail, and not an Error object as in failCall.
    result = v8::Object::New(iso);
    result->CreateDataProperty(ctx, NewString(iso, "success"), v8::False(iso)).Check();
    result->CreateDataProperty(ctx, NewString(iso, "message"), NewString(iso, fault)).Check();
  }
  info.GetReturnValue().Set(result);
}

}  // namespace

ApiClient& NewScriptApiClient(common::Context ctx, std::string projectId,
                              std::shared_ptr<apiclient::TableDataAPI> apiClient, Runtime& vm) {
  // Keep leaves the shared pointer with the environment and gives back the raw one. Attach puts
  // that raw pointer into JavaScript functions, so a client owned by a shorter scope would leave
  // them dangling.
  return *vm.Keep(
      std::make_shared<ApiClient>(std::move(ctx), std::move(projectId), std::move(apiClient), vm));
}

common::Error ApiClient::Attach(v8::Local<v8::Object> target) {
  v8::Isolate* iso = vm_->isolate();
  v8::Local<v8::Context> ctx = vm_->context();
  v8::Local<v8::External> self = v8::External::New(iso, this);
  // `name` becomes the property and function name, while `label` appears only in the error text.
  // They differ for updateWorkTableRowById, which is reported as updateWorkTableRow.
  struct Entry {
    const char* name;
    const char* label;
    v8::FunctionCallback cb;
  };
  const Entry entries[] = {
      {"saveWorkTableRow", "saveWorkTableRow", &Dispatch<&ApiClient::saveWorkTableRow>},
      {"updateWorkTableRowById", "updateWorkTableRow",
       &Dispatch<&ApiClient::updateWorkTableRowById>},
      {"queryWorkTable", "queryWorkTable", &Dispatch<&ApiClient::queryWorkTable>},
      {"deleteWorkTableRowById", "deleteWorkTableRowById",
       &Dispatch<&ApiClient::deleteWorkTableRowById>},
  };
  for (const Entry& e : entries) {
    // One TryCatch per function, so the reported text belongs to the entry that failed. Attach
    // stops at the first failure, and functions set earlier stay on the target.
    v8::TryCatch tc(iso);
    v8::Local<v8::Function> fn;
    bool set = false;
    // With kThrow, calling the function through `new` throws a TypeError instead of creating an
    // object.
    if (v8::Function::New(ctx, e.cb, self, 0, v8::ConstructorBehavior::kThrow).ToLocal(&fn)) {
      fn->SetName(vm_->Name(e.name));
      set = target->Set(ctx, vm_->Name(e.name), fn).FromMaybe(false);
    }
    if (!set) {
      common::Error cause(tc.HasCaught() ? ExceptionText(iso, tc) : "cannot set the property");
      return common::Errorf(std::string("初始化脚本内置客户端对象失败[") + e.label + "], %w",
                            cause);
    }
  }
  return common::Error();
}

common::Context ApiClient::callContext() const {
  // Read anew for each platform call, because the deadline belongs to the current run while the
  // client lives across runs. Without a run deadline, the context sets no limit of its own.
  if (auto deadline = vm_->RunDeadline()) {
    return common::WithDeadline(common::Context::Background(), *deadline).first;
  }
  return common::Context::Background();
}

// A null pointer leaves "data" out, while a pointer to a JSON value always creates the key.
// CreateDataProperty defines the property on the object itself, so a setter a script put on
// Object.prototype is not run.
v8::Local<v8::Object> ApiClient::ok(const common::Json* data) {
  v8::Isolate* iso = vm_->isolate();
  v8::Local<v8::Context> ctx = vm_->context();
  v8::Local<v8::Object> out = v8::Object::New(iso);
  out->CreateDataProperty(ctx, vm_->Name("success"), v8::True(iso)).Check();
  out->CreateDataProperty(ctx, vm_->Name("message"), vm_->String("OK")).Check();
  if (data) out->CreateDataProperty(ctx, vm_->Name("data"), ToValue(*vm_, *data)).Check();
  return out;
}

v8::Local<v8::Object> ApiClient::fail(std::string_view message) {
  v8::Isolate* iso = vm_->isolate();
  v8::Local<v8::Context> ctx = vm_->context();
  v8::Local<v8::Object> out = v8::Object::New(iso);
  out->CreateDataProperty(ctx, vm_->Name("success"), v8::False(iso)).Check();
  out->CreateDataProperty(ctx, vm_->Name("message"), vm_->String(message)).Check();
  return out;
}

// Unlike fail, this wraps the text in a JavaScript Error, so a script reads it as
// result.message.message.
v8::Local<v8::Object> ApiClient::failCall(const common::Error& err) {
  v8::Isolate* iso = vm_->isolate();
  v8::Local<v8::Context> ctx = vm_->context();
  v8::Local<v8::Object> out = v8::Object::New(iso);
  out->CreateDataProperty(ctx, vm_->Name("success"), v8::False(iso)).Check();
  out->CreateDataProperty(ctx, vm_->Name("message"), v8::Exception::Error(vm_->String(err.Text())))
      .Check();
  return out;
}

v8::Local<v8::Object> ApiClient::failResult(const common::Json& error) {
  v8::Isolate* iso = vm_->isolate();
  v8::Local<v8::Context> ctx = vm_->context();
  if (error.is_object()) {
    // A missing key becomes an explicit null, and keys other than these two are not passed on. For
    // example {"code": 5, "detail": "x"} gives success false, code 5 and message null.
    auto field = [&](const char* key) -> v8::Local<v8::Value> {
      auto it = error.find(key);
      if (it == error.end()) return v8::Null(iso);
      return ToValue(*vm_, *it);
    };
    v8::Local<v8::Object> out = v8::Object::New(iso);
    out->CreateDataProperty(ctx, vm_->Name("success"), v8::False(iso)).Check();
    out->CreateDataProperty(ctx, vm_->Name("code"), field("code")).Check();
    out->CreateDataProperty(ctx, vm_->Name("message"), field("message")).Check();
    return out;
  }
  // An error that is not an object is shown as its JSON text, so the number 7 gives the message
  // "7". The fixed text is used only when encoding fails.
  auto text = common::EncodeJSON(error);
  if (!text.ok()) return fail("未知错误, 请查看控制台日志");
  return fail(text.value());
}

v8::Local<v8::Object> ApiClient::queryWorkTable(const v8::FunctionCallbackInfo<v8::Value>& info) {
  const logger::Logger log = logger::Default();
  v8::Local<v8::Context> ctx = vm_->context();
  std::string table = IdText(*vm_, ArgAt(info, 0));
  if (table.empty()) {
    log.ErrorContext(loggerCtx_, "查询数据表数据: 数据表标识不能为空");
    return fail("数据表标识不能为空");
  }
  v8::Local<v8::Value> arg = ArgAt(info, 1);
  if (IsAbsent(arg)) {
    log.ErrorContext(loggerCtx_, "查询数据表数据: 查询条件不能为空");
    return fail("查询条件不能为空");
  }
  // Exported before the type check because the rejection log prints the value.
  common::Json query = Export(ctx, arg);
  if (!arg->IsObject()) {
    log.ErrorContext(loggerCtx_, "查询数据表数据: 查询条件格式不正确, 必须为 JSON 对象, %+v",
                     Printed(query));
    return fail("查询条件格式不正确, 必须为 JSON 对象");
  }
  // Arrays, dates and the like are objects to V8 and get past the previous check, so they are
  // stopped here. The exported JSON is tested as well, since the platform call takes that and not
  // the JavaScript value.
  if (!IsPlainObject(arg) || !query.is_object()) {
    log.ErrorContext(loggerCtx_, "查询数据表数据: 查询条件不是有效 map 对象, %+v", Printed(query));
    return fail("查询条件不是有效对象");
  }
  // An empty object is refused, so a query without conditions never reaches the platform from
  // here.
  if (query.empty()) {
    log.ErrorContext(loggerCtx_, "查询数据表数据: 查询条件不能为空");
    return fail("查询条件不能为空");
  }

  log.InfoContext(loggerCtx_, "查询数据表数据: 数据表=%s,查询条件=%+v", table, Printed(query));
  common::Json rows;
  // The lambda works on host values only: table and query were converted beforehand, and the reply
  // lands in rows, which must stay alive until Blocking returns.
  common::Error err = common::Blocking([&] {
    return apiClient_->QueryTableData(callContext(), projectId_, table, query, &rows, nullptr);
  });
  if (!err.ok()) {
    log.ErrorContext(loggerCtx_, "查询数据表数据: 数据表=%s,查询条件=%+v. %+v", table,
                     Printed(query), err);
    return failCall(err);
  }
  log.InfoContext(loggerCtx_, "查询数据表数据: 数据表=%s,查询条件=%+v. 查询结果为 %+v", table,
                  Printed(query), Printed(rows));
  // A reply without a result leaves no rows: an empty list.
  if (rows.is_null()) rows = common::Json::array();
  return ok(&rows);
}

v8::Local<v8::Object> ApiClient::saveWorkTableRow(const v8::FunctionCallbackInfo<v8::Value>& info) {
  const logger::Logger log = logger::Default();
  v8::Local<v8::Context> ctx = vm_->context();
  std::string table = IdText(*vm_, ArgAt(info, 0));
  if (table.empty()) {
    log.ErrorContext(loggerCtx_, "新增数据表记录: 数据表标识不能为空");
    return fail("数据表标识不能为空");
  }
  v8::Local<v8::Value> arg = ArgAt(info, 1);
  if (IsAbsent(arg)) {
    log.ErrorContext(loggerCtx_, "新增数据表记录: 记录信息不能为空");
    return fail("记录信息不能为空");
  }
  common::Json row = Export(ctx, arg);
  // Looser than the check in queryWorkTable: any JavaScript object passes, including an array.
  if (!arg->IsObject()) {
    log.ErrorContext(loggerCtx_, "新增数据表记录: 记录信息格式不正确, 必须为 JSON 对象, %+v",
                     Printed(row));
    return fail("记录信息格式不正确, 必须为 JSON 对象");
  }

  log.InfoContext(loggerCtx_, "新增数据表记录: 数据表=%s. %+v", table, Printed(row));
  common::Json result;
  common::Error err = common::Blocking(
      [&] { return apiClient_->CreateTableData(callContext(), projectId_, table, row, &result); });
  if (!err.ok()) {
    log.ErrorContext(loggerCtx_, "新增数据表记录: 数据表=%s. 新增数据失败, 记录数据 %+v, %+v",
                     table, Printed(row), err);
    return failCall(err);
  }
  log.InfoContext(loggerCtx_, "新增数据表记录: 数据表=%s. 记录数据 %+v, 响应结果为 %+v", table,
                  Printed(row), Printed(result));
  // The value under "InsertedID" becomes the result's data; the key must match exactly. The
  // platform call has already returned without an error, so a failure for a missing key does not
  // tell the script that no row was stored.
  if (result.is_object()) {
    if (auto it = result.find("InsertedID"); it != result.end()) return ok(&*it);
  }
  log.ErrorContext(loggerCtx_, "新增数据表记录: 数据表=%s. 未从返回结果中找到 InsertedID 字段, %+v",
                   table, Printed(result));
  return fail("未从返回结果中找到 InsertedID 字段");
}

v8::Local<v8::Object> ApiClient::updateWorkTableRowById(
    const v8::FunctionCallbackInfo<v8::Value>& info) {
  const logger::Logger log = logger::Default();
  v8::Local<v8::Context> ctx = vm_->context();
  std::string table = IdText(*vm_, ArgAt(info, 0));
  if (table.empty()) {
    log.ErrorContext(loggerCtx_, "更新数据表记录: 数据表标识不能为空");
    return fail("数据表标识不能为空");
  }
  v8::Local<v8::Value> idArg = ArgAt(info, 1);
  // The absence test comes first because IdText would turn undefined into the non-empty text
  // "undefined". A numeric id such as 42 becomes "42".
  std::string rowId = IsAbsent(idArg) ? "" : IdText(*vm_, idArg);
  if (rowId.empty()) {
    log.ErrorContext(loggerCtx_, "更新数据表记录: 数据表=%s. 记录ID不能为空", table);
    return fail("记录ID不能为空");
  }
  v8::Local<v8::Value> arg = ArgAt(info, 2);
  if (IsAbsent(arg)) {
    log.ErrorContext(loggerCtx_, "更新数据表记录: 数据表=%s. 记录信息不能为空", table);
    return fail("记录信息不能为空");
  }
  common::Json data = Export(ctx, arg);
  if (!arg->IsObject()) {
    log.ErrorContext(loggerCtx_,
                     "更新数据表记录: 数据表=%s. 数据表记录数据格式不正确, 必须为 JSON 对象, %+v",
                     table, Printed(data));
    return fail("数据表记录数据格式不正确, 必须为 JSON 对象");
  }

  log.InfoContext(loggerCtx_, "更新数据表记录: 数据表=%s. 记录ID %+v, 更新内容 %+v", table, rowId,
                  Printed(data));
  common::Json result;
  common::Error err = common::Blocking([&] {
    return apiClient_->UpdateTableData(callContext(), projectId_, table, rowId, data, &result);
  });
  if (!err.ok()) {
    log.ErrorContext(loggerCtx_, "更新数据表记录: 数据表=%s. 记录ID %+v, 更新内容 %+v, %+v", table,
                     rowId, Printed(data), err);
    return failCall(err);
  }
  // A call can return without an error and still carry a refusal in its reply. The presence of the
  // "error" key decides, whatever its value, and failResult passes on its code and message.
  if (result.is_object()) {
    if (auto it = result.find("error"); it != result.end()) {
      log.ErrorContext(loggerCtx_, "更新数据表记录: 数据表=%s. 记录ID %+v, 更新内容 %+v, %+v",
                       table, rowId, Printed(data), Printed(*it));
      return failResult(*it);
    }
  }
  log.InfoContext(loggerCtx_, "更新表记录: 设备表=%s. 记录ID %+v, 更新内容 %+v, 更新结果为 %+v",
                  table, rowId, Printed(data), Printed(result));
  return ok(nullptr);
}

v8::Local<v8::Object> ApiClient::deleteWorkTableRowById(
    const v8::FunctionCallbackInfo<v8::Value>& info) {
  const logger::Logger log = logger::Default();
  std::string table = IdText(*vm_, ArgAt(info, 0));
  if (table.empty()) {
    log.ErrorContext(loggerCtx_, "删除数据表记录: 数据表标识不能为空");
    return fail("数据表标识不能为空");
  }
  // Same order as in updateWorkTableRowById: absence first, then the trimmed text, so an id of
  // blanks alone is refused too.
  v8::Local<v8::Value> idArg = ArgAt(info, 1);
  std::string rowId = IsAbsent(idArg) ? "" : IdText(*vm_, idArg);
  if (rowId.empty()) {
    log.ErrorContext(loggerCtx_, "删除数据表记录: 数据表=%s. 记录ID不能为空", table);
    return fail("记录ID不能为空");
  }

  log.InfoContext(loggerCtx_, "删除数据表记录: 数据表=%s. 记录ID %+v", table, rowId);
  common::Json result;
  common::Error err = common::Blocking([&] {
    return apiClient_->DeleteTableData(callContext(), projectId_, table, rowId, &result);
  });
  if (!err.ok()) {
    log.ErrorContext(loggerCtx_, "删除数据表记录: 数据表=%s. 记录ID %+v, %+v", table, rowId, err);
    return failCall(err);
  }
  // As with an update, an "error" key in the reply turns a completed call into a failure result.
  if (result.is_object()) {
    if (auto it = result.find("error"); it != result.end()) {
      log.ErrorContext(loggerCtx_, "删除数据表记录: 数据表=%s. 记录ID %+v, %+v", table, rowId,
                       Printed(*it));
      return failResult(*it);
    }
  }
  log.InfoContext(loggerCtx_, "删除数据表记录: 数据表=%s. 记录ID %+v, 删除结果 %+v", table, rowId,
                  Printed(result));
  // The platform's reply goes only to the log; the script gets success without "data".
  return ok(nullptr);
}

}  // namespace vantor::script
