/*
 * Builds applications from an in-memory configuration and fake collaborators, then checks refused
 * starts, settings decoding, log output, group ids and signal-driven shutdown. Most tests reset
 * the process-wide Cfg(), alter it, and pass it to NewApp with an AppDeps whose factories supply a
 * recording broker and a connection that traces its calls. Results are read back from the returned
 * error, from the messages the broker recorded, or from captured standard error. The order of
 * shutdown is checked through "step:" lines, which the fakes write to the same stream as the log,
 * so both appear in one sequence.
 */
#include "framework/host/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

#include "framework/host/signals.h"
#include "support/silent_listener.h"

using namespace vantor;
using namespace vantor::framework;

namespace {

// Accepts every call and keeps what was published, so a test can compare topic parts and payload
// afterwards. The vector has no lock: publish and inspect from one thread, or synchronise first.
class NullMQ : public mq::MQ {
 public:
  std::vector<std::pair<std::vector<std::string>, std::string>> published;
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context&, const std::vector<std::string>&, int64_t, mq::Handler) override {
    return Error();
  }
  Error Publish(const Context&, const std::vector<std::string>& parts,
                std::string_view p) override {
    published.emplace_back(parts, std::string(p));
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
    // Written before the result is chosen, so the marker appears for a failing stop as well as a
    // good one.
    std::fprintf(stderr, "step:driver-stop\n");
    return fail_ ? Error("http server busy") : Error();
  }
  Result<Json> WriteTag(const Context&, App&, const Command&) override { return Json(); }

 private:
  bool fail_;
};

// Start and Stop leave a trace; the request methods all return an error, so a command log sent
// through this connection cannot succeed.
class PrintConnection : public ManagerConnection {
 public:
  void Start() override { std::fprintf(stderr, "step:conn-start\n"); }
  void Stop() override { std::fprintf(stderr, "step:conn-stop\n"); }
  common::Result<ManagerResponse> Event(const Context&, const std::string&,
                                        const std::string&) override {
    return Error("no call");
  }
  common::Result<ManagerResponse> CommandLog(const Context&, const std::string&,
                                             const std::string&) override {
    return Error("no call");
  }
  common::Result<ManagerResponse> UpdateTableData(const Context&, const std::string&,
                                                  const std::string&) override {
    return Error("no call");
  }
  common::Result<ManagerResponse> FindTableData(const Context&, const TableDataQuery&) override {
    return Error("no call");
  }
};

void SetValidCfg() {
  // Cfg() is shared by the whole process, so it is reset to defaults first; otherwise a password
  // or profiling setting from an earlier test would carry over.
  Cfg() = Config();
  Cfg().ServiceID = "s1";
  Cfg().Project = "p";
  Cfg().Driver = {"d1", "n1"};
  Cfg().Log.Output = "stderr";
  Cfg().Log.Format = "text";
  // FillsSyslogAndLogsTheMaskedConfig looks for a DEBUG line, so this level has to let debug
  // output through.
  Cfg().Log.Level = 5;
  Cfg().MQ.Type = "mqtt";
}

AppDeps FakeDeps() {
  AppDeps d;
  d.new_mq = [](const mq::Config&) {
    // The second member is the cleanup that goes with the broker. Here it prints a marker, which
    // lets the shutdown test see when the broker is released relative to the other steps.
    return mq::NewMQResult{std::make_shared<NullMQ>(),
                           [] { std::fprintf(stderr, "step:mq-clean\n"); }, Error()};
  };
  d.connection = [](App&, std::shared_ptr<Driver>) { return std::make_unique<PrintConnection>(); };
  return d;
}

}  // namespace


// A start that cannot be made is an error, and the broker connection made
// by then is released; the entry turns the error into exit code 2. The
// metrics and health listener is the process's own: a port that is taken
// fails the start as an invalid configuration does.
TEST(NewApp, RefusedStartsAreErrorsAndReleaseTheBroker) {
  testsupport::SilentListener taken;
  // Port 0 would ask the system for any free port, so the bind would succeed and the "metrics port
  // taken" case would prove nothing.
  ASSERT_NE(taken.port(), 0);
  struct Case {
    const char* name;
    std::function<void(Config&, AppDeps&)> adjust;
    bool real_broker;  // mq::NewMQ itself rather than the recording one
    std::string want;  // a regular expression for the whole text
    // Whether the start gets as far as calling the recording factory. It is false for "unknown
    // broker" because that case leaves the factory uninstalled and the counter stays at 0.
    bool broker_made;
  };
  const std::vector<Case> cases = {
      {"no service id", [](Config& c, AppDeps&) { c.ServiceID = ""; }, false, "服务id不能为空",
       false},
      {"no driver name", [](Config& c, AppDeps&) { c.Driver.Name = ""; }, false,
       "驱动id或name不能为空", false},
      {"no driver id", [](Config& c, AppDeps&) { c.Driver.ID = ""; }, false, "驱动id或name不能为空",
       false},
      {"unknown broker", [](Config& c, AppDeps&) { c.MQ.Type = "amqp"; }, true,
       "初始化消息队列错误,未知mq类型", false},
      {"state store", [](Config&, AppDeps& d) { d.state_settings.Store = "bogus"; }, false,
       "初始化状态存储失败, .+", true},
      {"metrics port taken",
       [&taken](Config&, AppDeps& d) {
         d.metrics_settings = {"127.0.0.1", static_cast<uint16_t>(taken.port())};
       },
       false, "metrics启动: 地址=127.0.0.1:[0-9]+. listen tcp 127.0.0.1:[0-9]+: bind: .+", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetValidCfg();
    Cfg().Log.Level = 2;
    int made = 0, released = 0;
    AppDeps d;
    if (!tc.real_broker) {
      d.new_mq = [&](const mq::Config&) {
        ++made;
        return mq::NewMQResult{std::make_shared<NullMQ>(), [&released] { ++released; }, Error()};
      };
    }
    // Each case alters a copy, leaving Cfg() valid.
    Config c = Cfg();
    tc.adjust(c, d);
    testing::internal::CaptureStderr();
    auto app = NewApp(c, std::move(d));
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(app.ok());
    // regex_match has to cover the entire text, so the patterns end in .+ where the tail is not
    // fixed, such as the system's own bind message.
    EXPECT_TRUE(std::regex_match(app.error().Text(), std::regex(tc.want))) << app.error().Text();
    EXPECT_EQ(made, tc.broker_made ? 1 : 0);
    // Holds for both outcomes: 0 and 0 when no broker was made, 1 and 1 when it was. A missing or
    // a second release fails it.
    EXPECT_EQ(released, made);
  }
}

// The entry reads the listener's and the state store's settings from the
// process's store and hands them to NewApp.
TEST(NewApp, SettingsComeFromTheStoreTheCallerNames) {
  // The lookup finds nothing, so the defaults set below are the values that get decoded.
  settings::ConfigStore store([](const std::string&) { return std::nullopt; });
  store.SetDefault("metrics.port", 9100);
  store.SetDefault("metrics.host", "::1");
  store.SetDefault("state.store", "redis://127.0.0.1:6390/2");
  AppDeps d;
  ASSERT_TRUE(DecodeAppSettings(store, d).ok());
  EXPECT_EQ(d.metrics_settings.Host, "::1");
  EXPECT_EQ(d.metrics_settings.Port, 9100);
  EXPECT_EQ(d.state_settings.Store, "redis://127.0.0.1:6390/2");

  const std::vector<std::pair<std::pair<const char*, const char*>, std::string>> bad = {
      {{"metrics.port", "70000"}, "读取 metrics 配置失败, metrics.port 超出范围 0-65535: 70000"},
      {{"state.store", "ftp://x"}, "读取 state 配置失败, "},
      {{"state.timeout", "0s"}, "读取 state 配置失败, state.timeout 必须大于 0"},
  };
  for (const auto& [kv, want] : bad) {
    // A fresh store per case keeps one bad value from causing the error expected of the next.
    settings::ConfigStore s([](const std::string&) { return std::nullopt; });
    s.SetDefault(kv.first, kv.second);
    AppDeps out;
    Error e = DecodeAppSettings(s, out);
    // rfind with position 0 can match only at the start, so this is a prefix test; the state.store
    // case leaves the rest of its message open.
    EXPECT_EQ(e.Text().rfind(want, 0), 0u) << kv.first << ": " << e.Text();
  }
}

// The syslog service name is joined from Project "p", ServiceID "s1" and Driver.ID "d1", giving
// "p-s1-d1".
TEST(NewApp, FillsSyslogAndLogsTheMaskedConfig) {
  SetValidCfg();
  Cfg().MQ.MQTT.Password = "kestro";
  testing::internal::CaptureStderr();
  auto made = NewApp(Cfg(), FakeDeps());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::shared_ptr<App> app = std::move(made.value());
  // The application keeps its own copy of the configuration.
  EXPECT_EQ(app->Configuration().Log.Syslog.ServiceName, "p-s1-d1");
  EXPECT_EQ(app->Configuration().Log.Syslog.ProjectId, "p");
  // Still empty, which shows that the filled-in value was not written back to the process-wide
  // configuration.
  EXPECT_EQ(Cfg().Log.Syslog.ServiceName, "");
  EXPECT_EQ(app->GetProjectId(), "p");
  EXPECT_NE(err.find("level=DEBUG msg=\"配置: {ServiceID:s1"), std::string::npos) << err;
  EXPECT_EQ(err.find("kestro"), std::string::npos) << err;
}

// Each application answers with its own group id, also when one thread
// reads several of them in turn and after one is replaced.
TEST(App, GroupIdIsPerApplicationAndFollowsReplacement) {
  auto make = [](const std::string& group) {
    Config c;
    c.Project = "p";
    c.GroupID = group;
    auto app = NewDetachedApp(c, std::make_shared<NullMQ>());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns a
    // pointer. A failure yields nullptr, which the callers check.
    EXPECT_TRUE(app.ok()) << app.error().Text();
    return app.ok() ? app.value() : nullptr;
  };
  auto a = make("ga");
  auto b = make("gb");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->GroupID(), "ga");
  EXPECT_EQ(b->GroupID(), "gb");
  // Reading a again after b would catch a per-thread remembered value that ignores which
  // application was asked.
  EXPECT_EQ(a->GroupID(), "ga");
  a->SetGroupID("ga2");
  EXPECT_EQ(a->GroupID(), "ga2");
  EXPECT_EQ(b->GroupID(), "gb");
  std::string seen_elsewhere;
  // The join makes the write to seen_elsewhere complete before it is compared.
  std::thread([&] { seen_elsewhere = a->GroupID(); }).join();
  EXPECT_EQ(seen_elsewhere, "ga2");
  // A new application, perhaps where an old one was, starts from its own.
  a.reset();
  // If the new object lands at the old address, a value remembered by address would come back as
  // "ga2".
  auto c = make("gc");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GroupID(), "gc");
  EXPECT_EQ(c->Configuration().Project, "p");
}

TEST(NewApp, LogLinesAndCommandLogs) {
  SetValidCfg();
  auto mq = std::make_shared<NullMQ>();
  AppDeps d = FakeDeps();
  // The test keeps its own pointer to the broker so it can read the recorded messages; no cleanup
  // function is supplied.
  d.new_mq = [mq](const mq::Config&) { return mq::NewMQResult{mq, nullptr, Error()}; };
  testing::internal::CaptureStderr();
  auto made = NewApp(Cfg(), d);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::shared_ptr<App> app = std::move(made.value());
  app->LogInfo("t1", "d1", Json("指令<完成>"));
  app->LogError("t1", "d1", Json::object({{"b", 1}, {"a", 2}}));
  ASSERT_EQ(mq->published.size(), 2u);
  EXPECT_EQ(mq->published[0].first, (std::vector<std::string>{"logs", "p", "info", "t1", "d1"}));
  const std::string& payload = mq->published[0].second;
  EXPECT_EQ(payload.rfind(R"({"message":"指令\u003c完成\u003e","time":")", 0), 0u) << payload;
  // The time varies from run to run, so only the length is compared: the sample timestamp has 19
  // characters, as does any other in that layout.
  EXPECT_EQ(
      payload.size(),
      std::string(R"({"message":"指令\u003c完成\u003e","time":"2006-01-02 15:04:05"})").size());
  EXPECT_EQ(mq->published[1].first[2], "error");
  // The object was given as b then a, but is written with sorted keys, and as nested JSON rather
  // than a quoted string.
  EXPECT_NE(mq->published[1].second.find(R"("message":{"a":2,"b":1})"), std::string::npos);

  EXPECT_EQ(app->RunLog(Context(), entity::Log{}).Text(), "流水号为空");
  EXPECT_FALSE(app->RunLog(Context(), entity::Log{"sn1", "success", 1, "ok"}).ok());
}

TEST(NewApp, StartsTheProfilingListenerWhenEnabled) {
  SetValidCfg();
  // Port "0" lets the system pick a free port, so the test cannot collide with another listener.
  // The log shows the configured address, with brackets around the IPv6 host: "[::1]:0".
  Cfg().Pprof = {true, "::1", "0"};
  testing::internal::CaptureStderr();
  auto app = NewApp(Cfg(), FakeDeps());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app.ok()) << app.error().Text();
  EXPECT_NE(err.find("pprof启动: 地址=[::1]:0"), std::string::npos) << err;
}

TEST(AppStartDeathTest, SignalRunsTheOrderedShutdownAndExits0) {
  // The threadsafe style runs the child by starting the test binary again, instead of continuing
  // from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool fail : {false, true}) {
    SetValidCfg();
    // A failed driver stop must still be followed by the connection stop and the broker cleanup,
    // and still exit with 0. The gaps written (.|\n)* admit other log lines; "step:conn-stop" and
    // "step:mq-clean" must be on adjacent lines.
    EXPECT_EXIT(
        {
          BlockTerminationSignals();
          auto app = NewApp(Cfg(), FakeDeps()).value();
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
