// Runs the platform commands of one table's devices: the command processing
// script turns a command into a request, the device client sends it, and the
// script's optional `callback` turns the device's answer into the command's
// result. Commands of one table run one after another: the executor is
// single-threaded and the script's top-level state is shared between
// commands. `Send` and `Run` are safe to call from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <v8.h>

#include "common/context.h"
#include "common/error.h"
#include "common/result.h"
#include "driver/command/command.h"
#include "driver/command/device_client.h"
#include "driver/config/model.h"
#include "driver/table/device_mgr.h"
#include "driver/table/model_context.h"
#include "driver/table/table_metrics.h"
#include "script/executor.h"

namespace vantor::driver {

// Attaches the platform client's work-table functions to a script object of
// an executor (inside its Scope); `ctx` carries module "平台客户端", the group
// and the table. Empty when the driver has no platform client.
using ClientAttacher = std::function<common::Error(script::ScriptVM& vm, v8::Local<v8::Object> obj,
                                                   const common::Context& ctx)>;

// The command executor of table `table`, with `client` attached as its
// `client` and `clients` objects.
common::Result<std::unique_ptr<script::CommandScriptVM>> NewCommandVM(
    const std::string& table, const script::Program& program, const script::ExecutorOptions& opts,
    const ClientAttacher& client);

class CommandRunner {
 public:
  // What a runner works with. `devices` and `metrics` (null: no figures)
  // must outlive it.
  struct Parts {
    std::string table;
    // The executor; null until the first command builds it from `program`.
    std::unique_ptr<script::CommandScriptVM> vm;
    std::shared_ptr<const script::Program> program;
    script::ExecutorOptions options;
    ClientAttacher client;
    std::shared_ptr<DeviceClient> sender;
    const DeviceMgr* devices = nullptr;
    std::shared_ptr<ModelContext> modelCtx;
    ScriptMetrics* metrics = nullptr;
  };
  explicit CommandRunner(Parts parts) : p_(std::move(parts)) {}
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Runs `cmd` on device `deviceId`. When the run yields both a result and
  // an error, the error is returned.
  common::Result<CommandResult> Send(const common::Context& ctx, const std::string& tableId,
                                     const std::string& deviceId, const std::string& serialNo,
                                     const Command& cmd);
  // The same, keeping every stage of the run; with `send` false it stops once
  // the request is built (nothing is sent, no result).
  CommandRun Run(const common::Context& ctx, const std::string& tableId,
                 const std::string& deviceId, const std::string& serialNo, const Command& cmd,
                 bool send = true);

 private:
  // Each stage of a run, under `mu_`; a stage that fails ends the run.
  CommandRun runLocked(const common::Context& ctx, const std::string& tableId,
                       const std::string& deviceId, const std::string& serialNo, const Command& cmd,
                       bool send);
  // The device's answer through the script's `callback`.
  void readAnswer(const common::Context& ctx, CommandRun& run, const std::string& tableId,
                  const std::string& deviceId, const std::string& serialNo,
                  const std::string& customId, v8::Local<v8::Value> command,
                  const common::Printable& params);
  // Builds the executor from the program (`mu_` held, with no executor).
  common::Error renew();

  std::mutex mu_;
  Parts p_;  // p_.vm guarded by mu_
};

}  // namespace vantor::driver
