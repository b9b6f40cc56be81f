// The contracts between the driver and the framework that hosts it, and the
// constructors of the application that runs the process (its
// implementation is in app.cpp; the process's signals in signals.h).
//
// `Driver` is implemented by the driver; `App` is what the framework offers
// the driver in every call. Both may be called from many threads at once:
// requests of all kinds arrive concurrently, each on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/result.h"
#include "framework/entity/log.h"
#include "framework/entity/point.h"
#include "framework/entity/warn.h"
#include "framework/host/config.h"
#include "framework/mq/mq.h"
#include "framework/state/settings.h"
#include "settings/store.h"

namespace vantor::framework {

// What the application hands out by pointer or reference; their own headers
// say what they are (observability/metrics_registry.h,
// observability/diag_server.h, state/store.h, state/device_tables.h).
class DiagRoutes;
namespace metrics {
class Registry;
}  // namespace metrics
namespace state {
class DeviceTables;
class StateStore;
}  // namespace state

using common::Context;
using common::Error;
using common::Json;
using common::Result;

// A platform command for one device (handed to `Run` and `WriteTag`).
struct Command {
  std::string Table;     // "table"
  std::string Id;        // "id"
  std::string SerialNo;  // "serialNo"
  std::string Command;   // "command": the command's JSON text as the platform sent it
};

// A platform command for several devices (handed to `BatchRun`).
struct BatchCommand {
  std::string Table;             // "table"
  std::vector<std::string> Ids;  // "ids"
  std::string SerialNo;          // "serialNo"
  std::string Command;           // "command"
};

class App;
class ManagerConnection;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<Json> BatchRun(const Context& ctx, App& app, const BatchCommand& cmd) = 0;
  virtual Result<Json> Debug(const Context& ctx, App& app, const std::string& data) = 0;
  virtual Result<Json> HttpProxy(const Context& ctx, App& app, const std::string& type,
                                 const std::map<std::string, std::vector<std::string>>& header,
                                 const std::string& body) = 0;
  virtual Result<Json> Run(const Context& ctx, App& app, const Command& cmd) = 0;
  // A platform command as it arrives, before it waits for the earlier
  // commands of its table: the driver may log and check it here; what it
  // returns runs in the command's turn and gives the command's outcome, as
  // `Run` would. Must not block. By default the turn runs `Run`.
  using CommandTurn = std::function<Result<Json>(const Context& ctx)>;
  virtual CommandTurn Accept(const Context& ctx, App& app, const Command& cmd) {
    (void)ctx;
    return [this, &app, cmd](const Context& turn) { return Run(turn, app, cmd); };
  }
  virtual Result<std::string> Schema(const Context& ctx, App& app) = 0;
  virtual Error Start(const Context& ctx, App& app, const std::string& config) = 0;
  virtual Error Stop(const Context& ctx, App& app) = 0;
  virtual Result<Json> WriteTag(const Context& ctx, App& app, const Command& cmd) = 0;
  // Loads again what may change without a restart (certificate files); the
  // application calls it on SIGHUP. Nothing by default.
  virtual Error Reload(const Context&) { return {}; }
};

// The framework's side of the contract: an interface only (no state, no
// bodies). NewApp and NewDetachedApp return the implementation; test
// doubles implement it themselves.
class App {
 public:
  virtual ~App() = default;
  // The configuration the application was built with (read-only).
  virtual const Config& Configuration() const = 0;
  // The group the driver serves: the configuration's until a start request
  // names another. Safe to read and replace from any thread.
  virtual std::string GroupID() const = 0;
  virtual void SetGroupID(std::string id) = 0;
  // Looks a device record up at the driver manager and decodes it into
  // `dest`.
  virtual Error FindDevice(const Context& ctx, const std::string& table, const std::string& device,
                           Json& dest) = 0;
  // The project of the configuration (or the one a detached application
  // was given).
  virtual std::string GetProjectId() const = 0;
  // Publishes a log line under logs/project/<level>/table/device; the outcome
  // is not reported.
  virtual void LogDebug(const std::string& table, const std::string& device,
                        const Json& message) = 0;
  virtual void LogError(const std::string& table, const std::string& device,
                        const Json& message) = 0;
  virtual void LogInfo(const std::string& table, const std::string& device,
                       const Json& message) = 0;
  virtual void LogWarn(const std::string& table, const std::string& device,
                       const Json& message) = 0;
  // Reports a command log to the driver manager.
  virtual Error RunLog(const Context& ctx, const entity::Log& log) = 0;
  // Updates one row of a device table through the driver manager.
  virtual Error UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                                const Json& fields) = 0;
  // Reports a device event to the driver manager.
  virtual Error WriteEvent(const Context& ctx, const entity::Event& event) = 0;
  // Converts and publishes one device's values (see PointWriter).
  virtual Error WritePoints(const Context& ctx, const entity::Point& p) = 0;
  // Publishes a warning under warningStorage/project/table/device.
  virtual Error WriteWarning(const Context& ctx, const entity::Warn& warn) = 0;
  // Publishes a warning recovery under warningUpdate/project/table/device.
  virtual Error WriteWarningRecovery(const Context& ctx, const std::string& table,
                                     const std::string& device, const entity::WarnRecovery& r) = 0;
  // Publishes a log line under logs/<topic>; the outcome is not reported.
  virtual void Log(const std::string& topic, const Json& message) = 0;
  // Which device belongs to which table; rebuilt by start requests.
  virtual state::DeviceTables& deviceTables() = 0;
  // Where the driver counts its work and reports its readiness; nullptr when
  // the application keeps no figures.
  virtual metrics::Registry* Metrics() = 0;
  // Routes served on the metrics listener beside its own endpoints (the
  // driver's console); nullptr when the application has no such listener.
  virtual DiagRoutes* MetricsRoutes() = 0;
  // Where the models' context stores and the value cache live ("state"
  // settings); nullptr when the application keeps none: the driver then
  // keeps its context stores in memory.
  virtual state::StateStore* State() = 0;
  // Creates the driver-manager connection for `driver` (when the application
  // has a connection factory), keeps it for the platform calls and starts
  // it; returns it, or nullptr without a factory. `Start` calls it; a test
  // harness may call it instead of `Start` and stop the connection itself.
  virtual std::shared_ptr<ManagerConnection> Connect(std::shared_ptr<Driver> driver) = 0;
  // Takes over SIGINT and SIGTERM (see EndOnTerminationSignalsUntilStart in
  // signals.h), hands the driver to the driver-manager connection, waits
  // for one of them, stops everything in order and ends the process with
  // exit code 0. Never returns.
  [[noreturn]] virtual void Start(std::shared_ptr<Driver> driver) = 0;
};

// The driver manager's answer to a unary call.
struct ManagerResponse {
  bool status = false;
  int32_t code = 0;
  std::string info;
  std::string detail;
  std::string result;  // JSON bytes
};

// What a device lookup at the driver manager names.
struct TableDataQuery {
  std::string projectId;
  std::string service;
  std::string driverId;
  std::string tableId;
  std::string tableDataId;
};

// The background link to the driver manager that `Start` runs while the
// process serves, and the unary calls made on it. Supplied by the connection
// component (framework/dm) when it is linked in. Safe for concurrent use.
class ManagerConnection {
 public:
  virtual ~ManagerConnection() = default;
  virtual void Start() = 0;  // returns at once; the work runs in background threads
  virtual void Stop() = 0;   // ends the background work and closes the connection

  // Unary calls with the caller's context (its deadline, no metadata). An
  // error when no connection has been made yet or the call fails.
  virtual Result<ManagerResponse> Event(const Context& ctx, const std::string& project,
                                        const std::string& data) = 0;
  virtual Result<ManagerResponse> CommandLog(const Context& ctx, const std::string& project,
                                             const std::string& data) = 0;
  virtual Result<ManagerResponse> UpdateTableData(const Context& ctx, const std::string& project,
                                                  const std::string& data) = 0;
  virtual Result<ManagerResponse> FindTableData(const Context& ctx, const TableDataQuery& q) = 0;
  // How many request streams are open now, and how many a healthy
  // connection keeps open.
  virtual int32_t OpenStreams() const { return 0; }
  virtual int32_t StreamsWanted() const { return 0; }
};
using ManagerConnectionFactory =
    std::function<std::unique_ptr<ManagerConnection>(App& app, std::shared_ptr<Driver> driver)>;

// What `NewApp` builds the application from. By default the broker client
// comes from `mq::NewMQ`.
struct AppDeps {
  std::function<mq::NewMQResult(const mq::Config&)> new_mq = mq::NewMQ;
  ManagerConnectionFactory connection;  // none: the process serves without a manager link
  // The figures of the process; none: the application makes its own.
  std::shared_ptr<metrics::Registry> metrics;
  // The context stores and value cache; none: made from `state_settings`.
  std::shared_ptr<state::StateStore> state;
  // The metrics and health listener ("metrics.host", "metrics.port"; port 0:
  // none) and where the context stores live ("state" settings).
  MetricsSettings metrics_settings;
  state::StateSettings state_settings;
};

// Reads the "metrics" and "state" settings of `store` into `deps`. The error
// names the section that cannot be read ("读取 metrics 配置失败, ...").
common::Error DecodeAppSettings(const settings::ConfigStore& store, AppDeps& deps);

// Validates `config` (the process configuration, read once at start-up),
// installs the configured logger, connects the broker and returns the
// application, which keeps its own copy of `config`, counts into the
// registry and serves it on the metrics listener of `deps.metrics_settings`
// (see metrics_endpoint.h). Its readiness checks: the broker connection is
// up and, with a driver-manager link, all request streams are open. A check
// that fails (no service id, no driver id or name, a broker or state store
// that cannot be made, a metrics listener that cannot bind) is the error;
// the broker client made by then has been released. The entry ends the
// process with exit code 2 on it.
Result<std::shared_ptr<App>> NewApp(Config config, AppDeps deps = {});

// An application for running a table's scripts apart from the serving one
// (the console's playground): the broker client `mq` (one that records),
// `config` (the serving one's, with its project and group), context stores
// and value cache in memory, figures of its own, no listener and no
// driver-manager link. Unlike NewApp it changes nothing of the process
// (logger, configuration).
Result<std::shared_ptr<App>> NewDetachedApp(Config config, std::shared_ptr<mq::MQ> mq);

}  // namespace vantor::framework
