// The work-table API of scripts: four functions on the built-in `client`
// object (also named `clients`) that read and write the platform's work
// tables through the platform API client's table-data operations.
//
// The functions never throw into the script: every outcome comes back as a
// plain call result object, {"success": true, "message": "OK"[, "data": ...]}
// or {"success": false, "message": ...[, "code": ...]}.
//
// An ApiClient belongs to one executor and is only called on the thread that
// runs it (inside its Scope). Each call blocks the script until the platform
// answers; the wait is bounded by the time limit of the current script run
// and by the platform client's own time limit. The platform client itself is
// shared by every executor and the driver.
#pragma once

#include <memory>
#include <string>

#include <v8.h>

#include "apiclient/table_data.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace vantor::script {

class Runtime;

class ApiClient {
 public:
  ApiClient(common::Context ctx, std::string projectId,
            std::shared_ptr<apiclient::TableDataAPI> apiClient, Runtime& vm)
      : loggerCtx_(std::move(ctx)),
        projectId_(std::move(projectId)),
        apiClient_(std::move(apiClient)),
        vm_(&vm) {}

  // Sets `saveWorkTableRow`, `updateWorkTableRowById`, `queryWorkTable` and
  // `deleteWorkTableRowById` on `target` (inside a Scope of the environment).
  // The caller then sets the globals `client` and `clients` to `target`.
  common::Error Attach(v8::Local<v8::Object> target);

  // Fields of the client's log records.
  const common::Context& loggerCtx() const { return loggerCtx_; }

  // The script functions; each returns its call result object.
  v8::Local<v8::Object> queryWorkTable(const v8::FunctionCallbackInfo<v8::Value>& info);
  v8::Local<v8::Object> saveWorkTableRow(const v8::FunctionCallbackInfo<v8::Value>& info);
  v8::Local<v8::Object> updateWorkTableRowById(const v8::FunctionCallbackInfo<v8::Value>& info);
  v8::Local<v8::Object> deleteWorkTableRowById(const v8::FunctionCallbackInfo<v8::Value>& info);

 private:
  // The context of one platform call: no fields, the run's deadline.
  common::Context callContext() const;
  v8::Local<v8::Object> ok(const common::Json* data);
  v8::Local<v8::Object> fail(std::string_view message);
  // A failed platform call: "message" is an error object with its text.
  v8::Local<v8::Object> failCall(const common::Error& err);
  // The answer of an update or delete whose result holds "error".
  v8::Local<v8::Object> failResult(const common::Json& error);

  common::Context loggerCtx_;
  std::string projectId_;
  std::shared_ptr<apiclient::TableDataAPI> apiClient_;
  Runtime* vm_;
};

// An ApiClient living as long as the environment `vm`.
ApiClient& NewScriptApiClient(common::Context ctx, std::string projectId,
                              std::shared_ptr<apiclient::TableDataAPI> apiClient, Runtime& vm);

}  // namespace vantor::script
