// The request handler of one model (device table). It owns what the model
// needs at run time: a pool of data script executors, the command script
// executor with its lock, the model's context store and the device manager.
//
// `ServeHTTP` runs the data processing script on each device request routed
// to the model, writes the data points the script returned and answers the
// device as the script asked. It runs concurrently for many requests: each
// request holds its own executor from the pool; the context store locks
// itself; the model, the method set and the device manager are read-only.
// The command executor is only used under `commandVMLock`.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <v8.h>

#include "common/context.h"
#include "common/error.h"
#include "common/format.h"
#include "common/result.h"
#include "driver/device_mgr.h"
#include "driver/handling/command.h"
#include "driver/handling/device_client.h"
#include "driver/http.h"
#include "driver/model.h"
#include "driver/model_context.h"
#include "driver/request.h"
#include "framework/app.h"
#include "framework/entity/log.h"
#include "framework/entity/point.h"
#include "script/executor.h"
#include "script/vm_pool.h"

namespace vantor::driver {

// Attaches the platform client's work-table functions to a script object of
// an executor (inside its Scope); `ctx` carries module "平台客户端", the group
// and the table. Empty when the driver has no platform client.
using ClientAttacher = std::function<common::Error(script::ScriptVM& vm, v8::Local<v8::Object> obj,
                                                   const common::Context& ctx)>;

// Settings of the handlers' executors and answers.
struct HandlerOptions {
  // Executor and pool settings; the group id is filled in from the framework
  // configuration.
  script::PoolOptions Pool;
  // The client that carries commands to devices, shared by the handlers of a
  // server; a handler built without one makes its own from `Device`.
  std::shared_ptr<DeviceClient> Commands;
  DeviceClientOptions Device;
};

class ModelHandler : public HttpHandler {
 public:
  ~ModelHandler() override;

  void ServeHTTP(ResponseWriter& w, HttpRequest& r) override;
  // Whether the method is accepted; answers 405 itself when not.
  bool check(ResponseWriter& w, const HttpRequest& r) const;
  // The points of the script's result entries.
  common::Result<std::vector<framework::entity::Point>> parsePoints(const common::Context& ctx,
                                                                    const Response& res) const;
  // Runs a platform command on a device of this model: the command script
  // builds the request, it is sent, `callback` reads the answer. Commands of
  // one model run one after another (the command lock is held throughout).
  // When the run yields both a result and an error, the error is returned.
  common::Result<CommandResult> sendCommand(const common::Context& ctx, const std::string& deviceId,
                                            const std::string& serialNo, const std::string& tableId,
                                            const Command& cmd);
  // The same, keeping every stage of the run; with `send` false it stops once
  // the request is built (nothing is sent, no result).
  CommandRun runCommand(const common::Context& ctx, const std::string& deviceId,
                        const std::string& serialNo, const std::string& tableId, const Command& cmd,
                        bool send = true);

  const Model& config() const { return *config_; }
  const std::shared_ptr<ModelContext>& modelCtx() const { return modelCtx_; }
  const std::set<std::string>& methods() const { return methods_; }
  script::VmPool& parseVmPool() { return *parseVmPool_; }

 private:
  friend common::Result<std::shared_ptr<ModelHandler>> NewHandler(framework::App* app,
                                                                  const Model& model,
                                                                  ClientAttacher client,
                                                                  const HandlerOptions& opts);
  ModelHandler() = default;

  framework::App* app_ = nullptr;
  std::shared_ptr<const Model> config_;
  DeviceMgr deviceMgr_;
  // Declared before the executors: scripts' context objects point into it.
  std::shared_ptr<ModelContext> modelCtx_;
  common::Context handlerLoggerCtx_;
  ClientAttacher client_;
  std::set<std::string> methods_;
  std::shared_ptr<script::VmPool> parseVmPool_;
  std::unique_ptr<script::CommandScriptVM> commandVM_;  // guarded by commandVMLock_
  std::shared_mutex commandVMLock_;
  std::shared_ptr<DeviceClient> commandClient_;
};

// Builds the handler of a merged model; `app` must outlive it.
common::Result<std::shared_ptr<ModelHandler>> NewHandler(framework::App* app, const Model& model,
                                                         ClientAttacher client,
                                                         const HandlerOptions& opts = {});

// The %+v form of a command log.
common::GoValue LogGo(const framework::entity::Log& log);

}  // namespace vantor::driver
