/*
 * Runs NewApp and App::Start against stub dependencies and judges them by exit code and by the
 * text written to standard error. The stub queue, driver and connection do no real work but print
 * a step line at points of interest, so the shutdown order can be read from a child process.
 * Configuration goes in through the shared Cfg(), so each scenario calls SetValidCfg first and
 * then spoils or adds a single field.
 */
#include "framework/app.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

using namespace vantor;
using namespace vantor::framework;

namespace {

class NullMQ : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context&, const std::vector<std::string>&, int64_t, mq::Handler) override {
    return Error();
  }
  Error Publish(const Context&, const std::vector<std::string>&, std::string_view) override {
    return Error();
  }
  Error UnSubscription(const Context&, const std::vector<std::string>&) override { return Error(); }
};

// Prints each lifecycle call on standard error, so the order can be checked.
class StopDriver : public Driver {
 public:
  explicit StopDriver(bool fail) : fail_(fail) {}
  Result<Json> BatchRun(const Context&, App&, const BatchCommand&) override { return Json(); }
  Result<Json> Debug(const Context&, App&, const std::string&) override { return Json(); }
  Result<Json> HttpProxy(const Context&, App&, const std::string&,
                         const std::map<std::string, std::vector<std::string>>&,
                         const std::string&) override {
    return Json();
  }
  Result<Json> Run(const Context&, App&, const Command&) override { return Json(); }
  Result<std::string> Schema(const Context&, App&) override { return std::string(); }
  Error Start(const Context&, App&, const std::string&) override { return Error(); }
  Error Stop(const Context&, App&) override {
    std::fprintf(stderr, "step:driver-stop\n");
    // The step line is printed before the failure is returned, so a failing stop still shows its
    // place in the order.
    return fail_ ? Error("http server busy") : Error();
  }
  Result<Json> WriteTag(const Context&, App&, const Command&) override { return Json(); }

 private:
  bool fail_;
};

class PrintConnection : public ManagerConnection {
 public:
  void Start() override { std::fprintf(stderr, "step:conn-start\n"); }
  void Stop() override { std::fprintf(stderr, "step:conn-stop\n"); }
};

// Assigning a fresh Config first drops whatever an earlier scenario left in the shared object.
void SetValidCfg() {
  Cfg() = Config();
  Cfg().ServiceID = "s1";
  Cfg().Project = "p";
  Cfg().Driver = {"d1", "n1"};
  Cfg().Log.Output = "stderr";
  Cfg().Log.Format = "text";
  // Level 5 lets Debug records through; the test that looks for the configuration line at
  // level=DEBUG depends on it.
  Cfg().Log.Level = 5;
  Cfg().MQ.Type = "mqtt";
}

AppDeps FakeDeps() {
  AppDeps d;
  // The second member is the queue's cleanup function, which the shutdown test expects to run
  // last, after the connection has stopped.
  d.new_mq = [](const mq::Config&) {
    return mq::NewMQResult{std::make_shared<NullMQ>(),
                           [] { std::fprintf(stderr, "step:mq-clean\n"); }, Error()};
  };
  d.connection = [](App&, std::shared_ptr<Driver>) { return std::make_unique<PrintConnection>(); };
  return d;
}

}  // namespace

TEST(NewAppDeathTest, ChecksEndWithExitCode2) {
  // In this style the child process runs the test again from its beginning, so the Cfg() edits
  // before each EXPECT_EXIT are repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SetValidCfg();
  Cfg().ServiceID = "";
  EXPECT_EXIT(NewApp(FakeDeps()), testing::ExitedWithCode(2), "服务id不能为空");
  SetValidCfg();
  Cfg().Driver.Name = "";
  EXPECT_EXIT(NewApp(FakeDeps()), testing::ExitedWithCode(2), "驱动id或name不能为空");
  SetValidCfg();
  Cfg().MQ.Type = "amqp";
  // Default dependencies are used here because the fake new_mq ignores its configuration and would
  // accept "amqp".
  EXPECT_EXIT(NewApp(AppDeps{}), testing::ExitedWithCode(2), "初始化消息队列错误,未知mq类型");
}

TEST(NewApp, FillsSyslogAndLogsTheMaskedConfig) {
  SetValidCfg();
  Cfg().MQ.MQTT.Password = "kestro";
  testing::internal::CaptureStderr();
  auto app = NewApp(FakeDeps());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(app, nullptr);
  // Built from project "p", service "s1" and driver id "d1", joined with hyphens.
  EXPECT_EQ(Cfg().Log.Syslog.ServiceName, "p-s1-d1");
  EXPECT_EQ(Cfg().Log.Syslog.ProjectId, "p");
  EXPECT_EQ(app->GetProjectId(), "p");
  EXPECT_NE(err.find("level=DEBUG msg=\"配置: {ServiceID:s1"), std::string::npos) << err;
  EXPECT_EQ(err.find("kestro"), std::string::npos) << err;
}

TEST(NewApp, StartsTheProfilingListenerWhenEnabled) {
  SetValidCfg();
  // Port "0" leaves the choice to the system, which avoids clashes; the expected log line shows
  // the configured 0, with the IPv6 host in brackets.
  Cfg().Pprof = {true, "::1", "0"};
  testing::internal::CaptureStderr();
  auto app = NewApp(FakeDeps());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("pprof启动: 地址=[::1]:0"), std::string::npos) << err;
}

TEST(AppStartDeathTest, SignalRunsTheOrderedShutdownAndExits0) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool fail : {false, true}) {
    SetValidCfg();
    // Signals are blocked before NewApp so that threads started later inherit the mask and SIGTERM
    // stays pending instead of killing the process. With fail set, the driver's error must be
    // logged and the connection and queue must still be shut down, with exit code 0.
    EXPECT_EXIT(
        {
          BlockTerminationSignals();
          auto app = NewApp(FakeDeps());
          ::kill(::getpid(), SIGTERM);  // pending until Start waits for it
          app->Start(std::make_shared<StopDriver>(fail));
        },
        testing::ExitedWithCode(0),
        fail ? "step:conn-start\n(.|\n)*step:driver-stop\n(.|\n)*驱动停止: http server busy(.|\n)*"
               "step:conn-stop\nstep:mq-clean\n(.|\n)*关闭服务: 信号=terminated"
             : "step:conn-start\nstep:driver-stop\nstep:conn-stop\nstep:mq-clean\n(.|\n)*"
               "关闭服务: 信号=terminated");
  }
}
