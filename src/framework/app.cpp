/*
 * Builds the application object and carries the process from start-up to exit. NewApp checks the
 * configuration, sets up logging and the message queue, and gives the queue client and its
 * clean-up function to an app object. Start then opens the driver-manager connection if there is a
 * factory for it, holds the calling thread until a termination signal arrives, and shuts down in
 * order. Device logs and points leave through the same queue client.
 */
#include "framework/app.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/local_time.h"
#include "framework/diag_server.h"
#include "logger/logger.h"

namespace vantor::framework {

namespace {

// Ends start-up: the text on standard error, exit code 2.
[[noreturn]] void Fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  // _Exit does not flush stdio, so buffered output has to be written out here.
  std::fflush(nullptr);
  std::_Exit(2);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

class app final : public App {
 public:
  // points_ is built from mq_ and tables_, so both must stay declared before it. The group id is
  // passed as a function, to be looked up when called.
  app(std::shared_ptr<mq::MQ> mq, mq::CleanFunc clean, ManagerConnectionFactory connection)
      : mq_(std::move(mq)),
        clean_(std::move(clean)),
        connection_(std::move(connection)),
        tables_(std::make_shared<DeviceTables>()),
        points_(mq_, Cfg().Project, Cfg().MQ.Timeout, tables_, [] { return CfgGroupID(); }) {}

  void LogDebug(const std::string& t, const std::string& d, const Json& m) override {
    PublishLog("debug", t, d, m);
  }
  void LogError(const std::string& t, const std::string& d, const Json& m) override {
    PublishLog("error", t, d, m);
  }
  void LogInfo(const std::string& t, const std::string& d, const Json& m) override {
    PublishLog("info", t, d, m);
  }
  void LogWarn(const std::string& t, const std::string& d, const Json& m) override {
    PublishLog("warn", t, d, m);
  }

  Error RunLog(const Context&, const entity::Log& log) override {
    if (log.SerialNo.empty()) return Error("流水号为空");
    // Command logs travel on the driver-manager connection.
    return Error("未建立驱动管理连接, 无法上报指令日志");
  }

  Error WritePoints(const Context& ctx, const entity::Point& p) override {
    return points_.WritePoints(ctx, p);
  }

  DeviceTables& deviceTables() override { return *tables_; }

  // Starts the profiling listener; it lives as long as the application.
  void StartProfiling(const PprofConfig& p) {
    std::string addr = JoinHostPort(p.Host, p.Port);
    logger::Logger log = logger::Default();
    log.Infof("pprof启动: 地址=%s", addr);
    // The callback holds its own copies of log and addr, since it runs on the listener's thread
    // and may outlast this call.
    pprof_ = StartDiagServer(
        addr, [log, addr](const Error& e) { log.Errorf("pprof启动: 地址=%s. %v", addr, e); });
  }

  std::string GetProjectId() const override { return Cfg().Project; }

  [[noreturn]] void Start(std::shared_ptr<Driver> driver) override {
    std::unique_ptr<ManagerConnection> cli;
    if (connection_) {
      cli = connection_(*this, driver);
      cli->Start();
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    // A non-zero result means sigwait failed, so the wait starts again. A blocked signal sent
    // during start-up stays pending and ends the wait at once.
    while (sigwait(&set, &sig) != 0) {
    }

    // The driver stops first, while the manager connection and the queue are still there for it to
    // use; clean_ runs after both. A failed stop is logged and the shutdown goes on.
    if (Error e = driver->Stop(Context::Background(), *this); !e.ok()) {
      logger::Default().Warnf("驱动停止: %v", e);
    }
    if (cli) cli->Stop();
    if (clean_) clean_();
    logger::Default().Debugf("关闭服务: 信号=%v", SignalName(sig));
    std::fflush(nullptr);
    std::_Exit(0);
  }

 private:
  // {"message": <value>, "time": "2006-01-02 15:04:05"} under
  // logs/project/level/table/device, with no deadline; failures are dropped.
  void PublishLog(const char* level, const std::string& table, const std::string& device,
                  const Json& message) {
    auto msg = common::EncodeJSON(message);
    if (!msg.ok()) return;
    std::string when = common::LocalDateTime(std::chrono::system_clock::now(), '-');
    std::string payload = "{\"message\":" + msg.value() + ",\"time\":\"" + when + "\"}";
    (void)mq_->Publish(Context::Background(), {"logs", Cfg().Project, level, table, device},
                       payload);
  }

  std::shared_ptr<mq::MQ> mq_;
  mq::CleanFunc clean_;
  ManagerConnectionFactory connection_;
  std::shared_ptr<DeviceTables> tables_;
  PointWriter points_;
  std::unique_ptr<DiagServer> pprof_;
};

}  // namespace

// Must run before the first thread starts, because threads inherit their creator's signal mask. A
// thread with these signals unblocked could take one, and the default action would end the process
// without the shutdown in Start.
void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::shared_ptr<App> NewApp(AppDeps deps) {
  Config& c = Cfg();
  if (c.ServiceID.empty()) Fatal("服务id不能为空");
  if (c.Driver.ID.empty() || c.Driver.Name.empty()) Fatal("驱动id或name不能为空");

  // Set before InitLogger, which receives c.Log. Project p1, service s1 and driver d1 give the
  // service name p1-s1-d1.
  c.Log.Syslog.ProjectId = c.Project;
  c.Log.Syslog.ServiceName = common::Sprintf("%s-%s-%s", c.Project, c.ServiceID, c.Driver.ID);
  if (Error e = logger::InitLogger(c.Log); !e.ok()) {
    // The log file cannot be opened: keep the records rather than lose them.
    std::fprintf(stderr, "%s日志文件不可用, 改为输出到标准输出: %s\n", PlainLogPrefix().c_str(),
                 e.Text().c_str());
    logger::Config fallback = c.Log;
    fallback.Output = "stdout";
    (void)logger::InitLogger(fallback);
  }
  logger::Logger log = logger::Default();
  if (log.Enabled(logger::Level::Debug)) log.Debugf("配置: %+v", c);

  mq::NewMQResult m = deps.new_mq(c.MQ);
  if (!m.err.ok()) Fatal(common::Sprintf("初始化消息队列错误,%s", m.err.Text()));

  auto a =
      std::make_shared<app>(std::move(m.client), std::move(m.clean), std::move(deps.connection));
  if (c.Pprof.Enable) a->StartProfiling(c.Pprof);
  return a;
}

}  // namespace vantor::framework
