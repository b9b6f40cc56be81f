// The request handler of one model (device table). It owns what the model
// needs at run time: a pool of data script executors, the command runner,
// the model's context store and the device manager.
//
// `ServeAsync` runs on the event loop of the request's connection. When an
// executor is idle (the pool hands each loop the executors it used last) the
// request is served right there: the script runs, its points are written and
// the answer goes back to the connection, with no hand-over to another
// thread. When none is idle the request goes to the model's lane of the
// request stage (workers shared by all tables, which take the tables' lanes
// in turn; a full lane is answered 503 at once), whose worker takes an
// executor, building one while the pool holds fewer than its size. Many requests run at once:
// each holds its own executor only while the script runs; the context store
// locks itself; the model, the method set and the device manager are
// read-only. Commands run through the table's `CommandRunner`.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <v8.h>

#include "common/context.h"
#include "common/error.h"
#include "common/format.h"
#include "common/result.h"
#include "driver/capture/capture.h"
#include "driver/command/command.h"
#include "driver/command/device_client.h"
#include "driver/config/model.h"
#include "driver/http/message.h"
#include "driver/http/work_pool.h"
#include "driver/table/command_runner.h"
#include "driver/table/device_mgr.h"
#include "driver/table/handler_options.h"
#include "driver/table/model_context.h"
#include "driver/table/request.h"
#include "driver/table/table_metrics.h"
#include "framework/entity/log.h"
#include "framework/entity/point.h"
#include "framework/host/app.h"
#include "framework/observability/metrics_registry.h"
#include "script/executor.h"
#include "script/vm_pool.h"

namespace vantor::driver {

class ModelHandler : public HttpHandler {
 public:
  ~ModelHandler() override;

  // Serves on the calling thread (tools, blocking callers); waits for a
  // free executor when all are taken.
  void ServeHTTP(ResponseWriter& w, HttpRequest& r) override;
  // The listener's entry: the method check on the calling thread, the rest
  // on the model's lane of the request stage (`work` stays unused); 503
  // with Retry-After when the lane's queue is full.
  void ServeAsync(HttpRequest r, WorkPool& work, Reply reply) override;
  // The table's request counts (null without a metrics registry).
  AnswerCounter* Counts() override { return requestCounts_.get(); }
  // Whether the method is accepted; answers 405 itself when not.
  bool check(ResponseWriter& w, const HttpRequest& r) const;
  // The points of the script's result entries.
  common::Result<std::vector<framework::entity::Point>> parsePoints(const common::Context& ctx,
                                                                    const Response& res) const;
  // Runs a platform command on a device of this model (`CommandRunner::Send`).
  common::Result<CommandResult> sendCommand(const common::Context& ctx, const std::string& tableId,
                                            const std::string& deviceId,
                                            const std::string& serialNo, const Command& cmd) {
    return commands_->Send(ctx, tableId, deviceId, serialNo, cmd);
  }
  // The same, keeping every stage of the run (`CommandRunner::Run`).
  CommandRun runCommand(const common::Context& ctx, const std::string& tableId,
                        const std::string& deviceId, const std::string& serialNo,
                        const Command& cmd, bool send = true) {
    return commands_->Run(ctx, tableId, deviceId, serialNo, cmd, send);
  }

  const Model& config() const { return *config_; }
  const std::shared_ptr<ModelContext>& modelCtx() const { return modelCtx_; }
  const std::set<std::string>& methods() const { return methods_; }
  script::VmPool& parseVmPool() { return *parseVmPool_; }
  // The table's lane of the request stage.
  WorkPool::Lane& lane() { return *lane_; }
  // Builds executors until the pool holds `n` (at most its size); the first
  // creation error is logged and ends it.
  void Warm(size_t n);

 private:
  friend common::Result<std::shared_ptr<ModelHandler>> NewHandler(framework::App* app,
                                                                  const Model& model,
                                                                  ClientAttacher client,
                                                                  const HandlerOptions& opts);
  ModelHandler() = default;
  // Logs the request at Debug and checks its method (a refusal logged).
  bool checkLogged(ResponseWriter& w, const HttpRequest& r) const;
  // Serves `r` after its method check (the script run, the points, the
  // answer) and hands the answer (or the fault) to `reply`; captured for
  // the console while its capture is on.
  void serveAndReply(HttpRequest& r, const Reply& reply, std::unique_ptr<script::ScriptVM> vm);
  void serveCaptured(HttpRequest& r, const Reply& reply, std::unique_ptr<script::ScriptVM> vm);
  // `serve` with a thrown fault turned into that request's failure.
  Dispatched serveGuarded(ResponseWriter& w, HttpRequest& r, std::unique_ptr<script::ScriptVM> vm,
                          std::optional<ScriptFailure>* failure);
  bool capturing() const { return capture_ && capture_->on(); }
  // Captures a request answered without a script run (`failure` "busy" for
  // a full queue, "" for a refused method).
  void recordRefused(const HttpRequest& r, ResponseWriter& w, std::string failure);
  // `vm`, when given, is an executor already taken from the pool; a failed
  // script run sets `failure` (when given) to how it failed.
  void serve(ResponseWriter& w, HttpRequest& r, std::unique_ptr<script::ScriptVM> vm = nullptr,
             std::optional<ScriptFailure>* failure = nullptr);
  // Runs the script with `vm` or an executor of the pool and reads its answer
  // into `res`; false when the request has been answered (or left to the
  // server's default answer) already. The executor is back in the pool when
  // it returns.
  bool runScript(ResponseWriter& w, HttpRequest& r, Response& res,
                 std::unique_ptr<script::ScriptVM> vm, std::optional<ScriptFailure>* failure);

  framework::App* app_ = nullptr;
  // Whether a request with a point that was neither sent nor kept is
  // answered 503 instead of the script's answer (mq.buffer.refuseUnstored).
  bool refuseUnstored_ = false;
  std::shared_ptr<const Model> config_;
  DeviceMgr deviceMgr_;
  // Declared before the executors: scripts' context objects point into it.
  std::shared_ptr<ModelContext> modelCtx_;
  common::Context handlerLoggerCtx_;
  std::set<std::string> methods_;
  std::shared_ptr<script::VmPool> parseVmPool_;
  // The console's capture of this table's traffic; null without a console.
  std::shared_ptr<TrafficCapture> capture_;
  // The table's figures; all null without a metrics registry. The source
  // reads the pool and the stage at scrape time and is removed first when
  // the handler goes.
  std::unique_ptr<RequestCounts> requestCounts_;
  std::unique_ptr<ScriptMetrics> scriptMetrics_;
  framework::metrics::Registration executorsSource_;
  // After what it points into (the device manager, the script metrics).
  std::unique_ptr<CommandRunner> commands_;
  // The request stage: the shared one, or one of its own for a handler
  // built without it.
  std::shared_ptr<WorkPool> stage_;
  // Last: destroyed first, so queued requests finish while everything they
  // use is still there.
  std::unique_ptr<WorkPool::Lane> lane_;
};

// Builds the handler of a merged model; `app` must outlive it.
common::Result<std::shared_ptr<ModelHandler>> NewHandler(framework::App* app, const Model& model,
                                                         ClientAttacher client,
                                                         const HandlerOptions& opts = {});

// The %+v form of a command log.
common::Printable LogPrintable(const framework::entity::Log& log);

}  // namespace vantor::driver
