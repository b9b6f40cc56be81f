/*
 * Keeps one HTTP listener open for all device tables and runs platform commands on them. Start
 * builds a complete new HttpServer from the configuration and then either hands its router to the
 * listener that is already serving or opens a new listener. Commands take two steps: Accept
 * decodes and returns a turn, and the turn runs the command on the server current at that time.
 * mu_ guards listener_, srv_ and the registrations, and methods ending in Locked expect it held;
 * live_, serving_ and open_ are shared objects that the health check, the gauge and the console
 * read without it.
 */
#include "driver/driver.h"

#include <condition_variable>
#include <utility>

#include <chrono>
#include <exception>

#include "driver/config/schema.h"
#include "framework/host/config.h"
#include "framework/observability/diag_server.h"
#include "framework/observability/metrics_registry.h"
#include "logger/logger.h"
#include "script/api_client.h"

namespace vantor::driver {

using common::Errorf;

namespace {

common::Printable CommandPrintable(const framework::Command& c) {
  return common::PrintRecordBuilder()
      .Field("Table", c.Table)
      .Field("Id", c.Id)
      .Field("SerialNo", c.SerialNo)
      .Field("Command", common::Printable(common::PrintBytes{std::span<const uint8_t>(
                            reinterpret_cast<const uint8_t*>(c.Command.data()), c.Command.size())}))
      .Build();
}

// A fault while taking in or running `cmd`: logged, and the command's error.
common::Error CommandFault(const common::Context& ctx, const framework::Command& cmd,
                           const char* what) {
  logger::Default().ErrorContext(ctx, "指令执行 panic, %+v, %+v", CommandPrintable(cmd), what);
  return Errorf("执行指令 panic, cmd = %+v, %+v", CommandPrintable(cmd), what);
}

common::Printable BatchCommandPrintable(const framework::BatchCommand& c) {
  return common::PrintRecordBuilder()
      .Field("Table", c.Table)
      .Field("Ids", c.Ids)
      .Field("SerialNo", c.SerialNo)
      .Field("Command", common::Printable(common::PrintBytes{std::span<const uint8_t>(
                            reinterpret_cast<const uint8_t*>(c.Command.data()), c.Command.size())}))
      .Build();
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A null client gives a null attacher. Otherwise the attacher shares ownership of the client and
// builds a fresh script client per call, bound to that call's context.
ClientAttacher NewClientAttacher(std::shared_ptr<apiclient::TableDataAPI> client,
                                 std::string project) {
  if (!client) return nullptr;
  return [client = std::move(client), project = std::move(project)](
             script::ScriptVM& vm, v8::Local<v8::Object> obj, const common::Context& ctx) {
    return script::NewScriptApiClient(ctx, project, client, vm.runtime()).Attach(obj);
  };
}

HttpServerDriver::HttpServerDriver(ClientAttacher client, int port, DriverOptions opts)
    : client_(std::move(client)), port_(port), opts_(std::move(opts)) {
  // One request stage and one executor reaper for every table of every
  // start: the driver's threads do not grow with its tables.
  HandlerOptions& handler = opts_.Server.Handler;
  // A stage or reaper passed in by the caller is kept; 0 or fewer StageThreads means the default
  // count.
  if (!handler.Stage) {
    handler.Stage = std::make_shared<WorkPool>(
        handler.StageThreads > 0 ? handler.StageThreads : DefaultStageThreads(), 0);
  }
  if (!handler.Pool.Reaper) handler.Pool.Reaper = std::make_shared<script::PoolReaper>();
  if (opts_.Console.Enable) {
    captures_ = std::make_shared<CaptureHub>(opts_.Console.Capture);
    // Set before any server is built, since NewServer receives these options in Start. With the
    // console off captures_ stays null, which registerConsole takes as nothing to do.
    opts_.Server.Handler.Captures = captures_;
  }
}

std::shared_ptr<HttpServerDriver> NewDriver(ClientAttacher client, int port, DriverOptions opts) {
  return std::make_shared<HttpServerDriver>(std::move(client), port, std::move(opts));
}

HttpServerDriver::~HttpServerDriver() {
  common::MutexLock lock(mu_);
  // The route, check and gauge are withdrawn before the listener stops, while the driver's members
  // still exist.
  console_.Reset();
  ready_.Reset();
  connections_.Reset();
  stopLocked(common::Context::Background());
}

void HttpServerDriver::registerMetrics(framework::App& app) {
  framework::metrics::Registry* registry = app.Metrics();
  // Start calls this every time; after the first registration the check keeps working across
  // restarts because it reads shared state.
  if (registry == nullptr || ready_.Registered()) return;
  // This callback and the gauge's below copy shared pointers and not `this`, so what they read
  // does not depend on the driver object's lifetime.
  ready_ = registry->AddCheck("listener",
                              [live = live_, serving = serving_]() -> std::optional<std::string> {
                                // live_ tells whether a table set is in place, serving_ whether
                                // the listener still serves; either one missing means not ready.
                                if (!live->up() || !serving->up.load())
                                  return "device listener not up";
                                return std::nullopt;
                              });
  connections_ = registry->AddSource([open = open_] {
    // Relaxed is enough: the count is read alone and orders no other data.
    return std::vector<prometheus::MetricFamily>{framework::metrics::GaugeFamily(
        "vantor_connections_open", "Device connections open now.",
        {{{}, static_cast<double>(open->load(std::memory_order_relaxed))}})};
  });
}

void HttpServerDriver::registerConsole(framework::App& app) {
  framework::DiagRoutes* routes = app.MetricsRoutes();
  if (!captures_ || routes == nullptr) return;
  auto tables = [live = live_]() {
    // The local shared pointer keeps the table set alive for this call even if a start replaces it
    // meanwhile.
    std::shared_ptr<HttpServer> srv = live->load();
    return srv ? srv->handlers() : std::map<std::string, std::shared_ptr<ModelHandler>>();
  };
  // The route lives in the application's routes, so the application outlives
  // every call of it; a run takes the group current at that moment.
  auto serving = [&app] {
    framework::Config config = app.Configuration();
    config.Project = app.GetProjectId();
    config.GroupID = app.GroupID();
    return config;
  };
  auto console =
      std::make_shared<Console>(captures_, std::move(tables), app.Metrics(), opts_.Server.Handler,
                                std::move(serving), opts_.Console.Access);
  // A throwaway ConsoleAccess is made just to learn why the console would be hidden, so the log
  // can say it.
  if (std::string why = ConsoleAccess(opts_.Console.Access, nullptr).HiddenReason(); !why.empty()) {
    logger::Default().WarnContext(logger::NewModuleContext(common::Context(), "控制台"), "%s", why);
  }
  console_ = routes->Add("/console",
                         [console](const framework::DiagRequest& r) { return console->Serve(r); });
}

void HttpServerDriver::countCommand(framework::App& app, const std::string& table,
                                    const std::string& state) {
  framework::metrics::Registry* registry = app.Metrics();
  if (registry == nullptr) return;
  registry->Counters("vantor_commands_total", "Platform commands run, by table and outcome.")
      .Add({{"table", table}, {"state", state}})
      .Increment();
}

int HttpServerDriver::BoundPort() const {
  common::MutexLock lock(mu_);
  return listener_ ? listener_->Port() : 0;
}

common::Result<common::Json> HttpServerDriver::BatchRun(const common::Context&, framework::App&,
                                                        const framework::BatchCommand& cmd) {
  logger::Infof("批量执行指令, cmd = %+v", BatchCommandPrintable(cmd));
  return common::Error("不支持批量执行指令");
}

common::Result<common::Json> HttpServerDriver::Debug(const common::Context&, framework::App&,
                                                     const std::string&) {
  return common::Error("不支持 debug");
}

common::Result<common::Json> HttpServerDriver::HttpProxy(
    const common::Context&, framework::App&, const std::string&,
    const std::map<std::string, std::vector<std::string>>&, const std::string&) {
  return common::Error("不支持 http proxy 功能");
}

common::Result<common::Json> HttpServerDriver::WriteTag(const common::Context&, framework::App&,
                                                        const framework::Command&) {
  return common::Error("不支持数据点写入");
}

common::Result<std::string> HttpServerDriver::Schema(const common::Context&, framework::App&) {
  return driver::Schema();
}

// The caller holds mu_. live_ is cleared first, so readiness drops and the console sees no tables
// before the listener shuts down. With no listener open the rest is skipped, so a repeated stop
// does nothing more.
void HttpServerDriver::stopLocked(const common::Context& ctx) {
  live_->store(nullptr);
  if (!listener_) return;
  const logger::Logger log = logger::Default();
  log.InfoContext(ctx, "停止驱动");
  serving_->up.store(false);
  // A failed shutdown is logged and the listener dropped all the same, so a later start can begin
  // anew.
  if (auto err = listener_->Shutdown(opts_.Server.StopLimit); !err.ok()) {
    log.Errorf("停止 http 服务, %+v", err);
  }
  listener_.reset();
  log.InfoContext(ctx, "驱动已停止");
}

// Blocks for up to StartWait with mu_ held, waiting for an early failure. Running out the wait is
// the good case: serving has not ended.
common::Error HttpServerDriver::listenLocked(framework::App& app,
                                             const std::shared_ptr<HttpServer>& srv) {
  ListenerOptions listenerOpts = opts_.Server.Listener;
  // The same counter goes to each new listener, so the gauge carries on over a restart.
  listenerOpts.Open = open_;
  if (framework::metrics::Registry* registry = app.Metrics()) {
    listenerOpts.Unrouted = std::make_shared<RequestCounts>(*registry, "");
  }
  auto listener = std::make_unique<HttpListener>(srv->router(), ctx_, listenerOpts);
  if (auto err = listener->Listen(port_); !err.ok()) {
    return common::Errorf("启动 http 服务失败, %+v", err);
  }
  // The serving result, if serving ends: a channel of capacity 1.
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    bool has = false;
    common::Error err;
  };
  // Shared with the callback, which can run long after this function has returned.
  auto ch = std::make_shared<Channel>();
  // Tells listeners apart: if listener 1 ends late, after listener 2 raised the generation to 2,
  // its callback sees 2 != 1 and leaves `up` alone.
  const uint64_t generation = serving_->generation.fetch_add(1) + 1;
  // Must come before Serve: set afterwards, it could overwrite the false of a listener that failed
  // at once.
  serving_->up.store(true);
  listener->Serve([ch, serving = serving_, generation](common::Error err) {
    if (serving->generation.load() == generation) serving->up.store(false);
    std::lock_guard lock(ch->mu);
    ch->has = true;
    ch->err = std::move(err);
    ch->cv.notify_all();
  });
  listener_ = std::move(listener);
  // Ready as soon as it accepts; taken back if serving fails within the wait.
  live_->store(srv);
  std::unique_lock lock(ch->mu);
  // The predicate also catches a result that arrived before the wait began, and ignores spurious
  // wake-ups.
  if (ch->cv.wait_for(lock, opts_.Server.StartWait, [&] { return ch->has; })) {
    live_->store(nullptr);
    // An end without an error is reported as ErrServerClosed, which Start treats as a normal stop
    // and not as a failure.
    return ch->err.ok() ? common::Error(ErrServerClosed()) : ch->err;
  }
  return {};
}

common::Error HttpServerDriver::Reload(const common::Context&) {
  common::MutexLock lock(mu_);
  if (!listener_) return {};
  return listener_->ReloadTls();
}

common::Error HttpServerDriver::Stop(const common::Context& ctx, framework::App&) {
  common::MutexLock lock(mu_);
  stopLocked(ctx);
  return {};
}

common::Error HttpServerDriver::Start(const common::Context& ctx, framework::App& app,
                                      const std::string& config) {
  common::MutexLock lock(mu_);
  registerMetrics(app);
  if (!console_.Registered()) registerConsole(app);
  const logger::Logger log = logger::Default();
  log.WithContext(ctx).Infoln("启动驱动");
  log.DebugContext(ctx, "启动驱动: 驱动配置, %s", config);

  auto instance = DecodeDriverInstance(config);
  if (!instance.ok()) {
    // An unreadable configuration also stops the listener that was running, so the old tables do
    // not go on taking requests.
    stopLocked(ctx);
    log.ErrorContext(ctx, "启动驱动: 解析驱动配置失败, %+v", instance.error());
    return Errorf("解析驱动配置失败, %+v", instance.error());
  }

  // Filled apart from the live server, which keeps answering while the tables below are
  // registered.
  std::shared_ptr<HttpServer> next = NewServer(&app, port_, client_, opts_.Server);
  // An open listener was built with ctx_, so it is left alone until that listener is gone.
  if (!listener_) ctx_ = common::Context::Background();

  const auto& models = instance->Models;
  if (models.empty()) {
    log.WarnContext(ctx, "启动驱动: 该驱动实例未绑定到任何设备表, 不会注册任何接口");
  }
  for (const Model& model : models) {
    common::Context tctx = logger::NewTableContext(ctx, model.Id);
    if (auto err = checkModelConfig(model.Id, model.Config); !err.ok()) {
      log.ErrorContext(logger::NewFocusContext(tctx, 1),
                       "启动驱动: 设备表=%s. 设备表配置不正确, %+v", model.Id, err);
      // A faulty table is left out and the rest are still served.
      continue;
    }
    Model merged = mergeConfig(model);
    if (merged.Devices.empty()) {
      log.WarnContext(tctx, "启动驱动: 设备表=%s. 该设备表内没有添加任何设备", model.Id);
    }
    if (auto err = next->Register(tctx, merged); !err.ok()) {
      const Settings& s = model.Config.Settings;
      log.ErrorContext(logger::NewFocusContext(tctx, 1),
                       "启动驱动: 设备表=%s. 注册接口失败, 接口路径 '%s', 请求方式 '%s', %+v",
                       model.Id, s.Path, s.Method, err);
      continue;
    }
  }

  // An open listener whose serving has ended is not reused; it falls through to the stop and fresh
  // listen below.
  if (listener_ && serving_->up.load()) {
    // The listener stays open: the new tables take the requests routed from
    // now on, the old ones finish what they took.
    listener_->SetRouter(next->router());
    // The old server is held until the router and live_ both point to the new one, and let go
    // after that.
    std::shared_ptr<HttpServer> previous = std::exchange(srv_, next);
    live_->store(srv_);
    previous.reset();
    srv_->WarmUp(opts_.Server.Handler.WarmExecutors);
    log.InfoContext(ctx, "启动驱动: 驱动已启动, listening on :%d", port_);
    return {};
  }
  stopLocked(ctx);
  srv_ = next;
  if (auto err = listenLocked(app, srv_); !err.ok()) {
    if (err.Is(ErrServerClosed())) return {};
    log.ErrorContext(ctx, "启动驱动: HTTP 服务运行出错, %+v", err);
    return Errorf("HTTP 服务运行出错, %+v", err);
  }
  srv_->WarmUp(opts_.Server.Handler.WarmExecutors);
  log.InfoContext(ctx, "启动驱动: 驱动已启动, listening on :%d", port_);
  return {};
}

common::Result<common::Json> HttpServerDriver::Run(const common::Context& ctx, framework::App& app,
                                                   const framework::Command& cmd) {
  return Accept(ctx, app, cmd)(ctx);
}

framework::Driver::CommandTurn HttpServerDriver::Accept(const common::Context& ctx,
                                                        framework::App& app,
                                                        const framework::Command& cmd) {
  const logger::Logger log = logger::Default();
  // Wraps an error as a turn, so the caller meets a decoding failure where it expects the
  // command's result.
  auto failed = [](common::Error err) {
    return [err = std::move(err)](const common::Context&) -> common::Result<common::Json> {
      return err;
    };
  };
  try {
    auto command = DecodeCommand(cmd.Command);
    if (!command.ok()) {
      log.InfoContext(ctx, "执行指令: 设备表=%s,设备=%s,serialNo=%s. 解析指令参数失败, %+v",
                      cmd.Table, cmd.Id, cmd.SerialNo, command.error());
      return failed(Errorf("解析指令参数失败, %+v", command.error()));
    }
    log.InfoContext(ctx, "执行指令: 设备表=%s,设备=%s,serialNo=%s. %+v", cmd.Table, cmd.Id,
                    cmd.SerialNo, command.value());
    // The command is copied into the turn, while the driver and `app` are held by reference, so
    // both must outlive it.
    return [this, &app, cmd, decoded = std::move(command.value())](const common::Context& turn) {
      return runAccepted(turn, app, cmd, decoded);
    };
  } catch (const std::exception& e) {
    return failed(CommandFault(ctx, cmd, e.what()));
  } catch (...) {
    return failed(CommandFault(ctx, cmd, "unknown fault"));
  }
}

common::Result<common::Json> HttpServerDriver::runAccepted(const common::Context& ctx,
                                                           framework::App& app,
                                                           const framework::Command& cmd,
                                                           const Command& command) {
  const logger::Logger log = logger::Default();
  try {
    std::shared_ptr<HttpServer> srv;
    {
      // The lock covers just the pointer copy: a slow command does not hold up Start or Stop, and
      // the copy keeps its server alive if Start installs another.
      common::MutexLock lock(mu_);
      srv = srv_;
    }
    // srv_ is null until a start has got as far as installing a server.
    common::Result<CommandResult> result =
        srv ? srv->sendCommand(ctx, cmd.Table, cmd.Id, cmd.SerialNo, command)
            : common::Result<CommandResult>(
                  common::Error("当前未注册任何接口, 请确保添加设备后重启驱动"));

    framework::entity::Log runLog;
    runLog.SerialNo = cmd.SerialNo;
    common::Error err;
    if (!result.ok()) {
      err = result.error();
      log.ErrorContext(ctx, "执行指令: 设备表=%s,设备=%s,serialNo=%s. 指令执行失败, %+v", cmd.Table,
                       cmd.Id, cmd.SerialNo, err);
      app.LogError(cmd.Table, cmd.Id, common::Json(common::Sprintf("指令执行失败, %+v", err)));
      runLog.Status = "Failure";
      runLog.Desc = err.Text();
      countCommand(app, cmd.Table, std::string(kCommandFailure));
    } else {
      log.InfoContext(ctx, "指令执行: 设备表=%s,设备=%s,serialNo=%s. 指令已发送, 执行结果 %+v",
                      cmd.Table, cmd.Id, cmd.SerialNo, result.value());
      app.LogInfo(cmd.Table, cmd.Id,
                  common::Json(common::Sprintf("指令已发送, 执行结果 %+v", result.value())));
      runLog.Status = result->State;
      runLog.Desc = result->Result;
      countCommand(app, cmd.Table, result->State);
    }
    runLog.UnixTime = NowMillis();
    // Uses a background context, so the report is not tied to cancellation of the command's own
    // context. A failed report is logged and does not change the command's result.
    if (auto e = app.RunLog(common::Context::Background(), runLog); !e.ok()) {
      log.ErrorContext(ctx, "指令执行: 设备表=%s,设备=%s,serialNo=%s. 上报指令下发结果失败,  %+v",
                       cmd.Table, cmd.Id, cmd.SerialNo, e);
    }
    // Returned last, so a failed command is logged, counted and reported first. On success the
    // outcome went out in the run log and the returned value is empty.
    VANTOR_RETURN_IF_ERROR(err);
    return common::Json();
  } catch (const std::exception& e) {
    return CommandFault(ctx, cmd, e.what());
  } catch (...) {
    return CommandFault(ctx, cmd, "unknown fault");
  }
}

}  // namespace vantor::driver
