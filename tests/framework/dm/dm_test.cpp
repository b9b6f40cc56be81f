// The driver-manager link end to end: the application and its Client in this
// process, hosting the HTTP driver (wrapped so that tests can make an
// operation fail abnormally), connected over real gRPC on loopback to
// vantor-dm running as a child process, with short wait settings.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "driver/device_stub.h"
#include "driver/driver.h"
#include "driver/driver_fixture.h"
#include "driver/http_client.h"
#include "framework/dm/client.h"
#include "framework/dm/metadata.h"
#include "framework/dm/streams.h"
#include "framework/host/app.h"
#include "framework/host/config.h"
#include "framework/state/device_tables.h"
#include "logger/logger.h"
#include "support/child_process.h"
#include "support/servers.h"

namespace vantor::framework::dm {
namespace {

using namespace std::chrono_literals;
using common::Json;

// Log records written through the default logger, with waits for lines.
class LogWaiter : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // Whether `n` records whose message contains `part` arrived in time.
  bool WaitFor(const std::string& part, size_t n = 1, std::chrono::milliseconds t = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, t, [&] { return CountLocked(part) >= n; });
  }
  size_t Count(const std::string& part) {
    std::lock_guard lock(mu_);
    return CountLocked(part);
  }
  std::vector<Json> Find(const std::string& part) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& l : lines_) {
      Json j = Json::parse(l);
      if (j.value("msg", "").find(part) != std::string::npos) out.push_back(j);
    }
    return out;
  }

 private:
  size_t CountLocked(const std::string& part) {
    size_t n = 0;
    for (const auto& l : lines_) {
      Json j = Json::parse(l, nullptr, false);
      if (j.is_object() && j.value("msg", "").find(part) != std::string::npos) ++n;
    }
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// The HTTP driver with two test hooks: Debug with data "throw" throws, and
// Run for table "ok-table" answers {"ok":true}. Counts HttpProxy calls.
class TestDriver : public Driver {
 public:
  explicit TestDriver(int port) {
    driver::DriverOptions o;
    o.Server.StartWait = 50ms;
    real_ = std::make_unique<driver::HttpServerDriver>(nullptr, port, o);
  }
  Result<Json> BatchRun(const Context& c, App& a, const BatchCommand& b) override {
    return real_->BatchRun(c, a, b);
  }
  Result<Json> Debug(const Context& c, App& a, const std::string& d) override {
    if (d == "throw") throw std::runtime_error("boom");
    return real_->Debug(c, a, d);
  }
  Result<Json> HttpProxy(const Context& c, App& a, const std::string& t,
                         const std::map<std::string, std::vector<std::string>>& h,
                         const std::string& b) override {
    {
      std::lock_guard lock(mu_);
      ++proxyCalls;
      lastHeader = h;
    }
    return real_->HttpProxy(c, a, t, h, b);
  }
  Result<Json> Run(const Context& c, App& a, const Command& cmd) override {
    if (cmd.Table == "ok-table") return Json{{"ok", true}};
    return real_->Run(c, a, cmd);
  }
  CommandTurn Accept(const Context& c, App& a, const Command& cmd) override {
    if (cmd.Table == "ok-table") return Driver::Accept(c, a, cmd);
    return real_->Accept(c, a, cmd);
  }
  Result<std::string> Schema(const Context& c, App& a) override { return real_->Schema(c, a); }
  Error Start(const Context& c, App& a, const std::string& cfg) override {
    return real_->Start(c, a, cfg);
  }
  Error Stop(const Context& c, App& a) override { return real_->Stop(c, a); }
  Result<Json> WriteTag(const Context& c, App& a, const Command& cmd) override {
    return real_->WriteTag(c, a, cmd);
  }

  std::mutex mu_;
  int proxyCalls = 0;                                          // guarded by mu_
  std::map<std::string, std::vector<std::string>> lastHeader;  // guarded by mu_

 private:
  std::unique_ptr<driver::HttpServerDriver> real_;
};

const char* kInstance = R"({"id":"inst-1","groupId":"g-7","tables":[
  {"id":"ta","devices":[{"id":"d1","name":"一号"},{"id":"d2"}]},
  {"id":"tb","devices":[{"id":"d1"}]}]})";

class DmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = testsupport::StartMosquitto().release();
    ASSERT_TRUE(broker_->ok()) << broker_->error();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void TearDown() override {
    if (conn_) conn_->Stop();
    conn_.reset();
    if (driver_) (void)driver_->Stop(Context(), *app_);
    peer_.reset();
  }

  // Starts vantor-dm with the instance file and `extra` flags.
  void StartPeer(std::vector<std::string> extra = {}) {
    if (dmPort_ == 0) {
      dmPort_ = testsupport::FreeLoopbackPort();
      controlPort_ = testsupport::FreeLoopbackPort();
      instanceFile_ = ::testing::TempDir() + "/dm-instance-" + std::to_string(dmPort_) + ".json";
      std::ofstream(instanceFile_) << kInstance;
    }
    std::vector<std::string> argv = {testsupport::BuiltBinary("vantor-dm"),
                                     "--port",
                                     std::to_string(dmPort_),
                                     "--control-port",
                                     std::to_string(controlPort_),
                                     "--instance",
                                     instanceFile_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer_ = testsupport::StartProgram("vantor-dm", argv, controlPort_);
    ASSERT_TRUE(peer_->ok()) << peer_->error();
  }

  // The application, the driver and the Client, with short waits.
  void StartDriver(std::chrono::nanoseconds wait = 200ms) {
    Config& c = Cfg();
    c = Config();
    c.ServiceID = "svc-1";
    c.Project = "proj";
    c.Driver = {"drv-1", "温度"};
    c.DriverGrpc.Host = "127.0.0.1";
    c.DriverGrpc.Port = dmPort_ ? dmPort_ : testsupport::FreeLoopbackPort();
    c.DriverGrpc.Health.RequestTime = 1s;
    c.DriverGrpc.Health.Retry = 2;
    c.DriverGrpc.WaitTime = wait;
    c.DriverGrpc.Timeout = 10s;
    c.DriverGrpc.Limit = 4;
    c.Log.Output = "stderr";
    c.Log.Format = "json";
    c.Log.Level = 4;
    c.MQ.Type = "mqtt";
    c.MQ.Timeout = 5s;
    c.MQ.MQTT.Host = broker_->host();
    c.MQ.MQTT.Port = broker_->port();
    c.GroupID = "";
    if (adjust_) adjust_(c);
    AppDeps deps;
    deps.connection = NewClientFactory();
    auto made = NewApp(Cfg(), deps);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    app_ = std::move(made.value());
    logs_ = std::make_shared<LogWaiter>();
    logger::SetDefault(
        logger::Logger(logs_, logger::Form::Json,
                       std::make_shared<std::atomic<int>>(static_cast<int>(logger::Level::Info))));
    driver_ = std::make_shared<TestDriver>(testsupport::FreeLoopbackPort());
    conn_ = app_->Connect(driver_);
  }

  Json Control(const std::string& method, const std::string& path, const Json& body = nullptr,
               int want = 200) {
    auto r = driver::testing::Fetch(controlPort_, method, path, body.is_null() ? "" : body.dump());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, want) << path << " " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  // The GrpcResult of one request sent through vantor-dm.
  Json Send(const std::string& kind, const Json& body = Json::object()) {
    Json r = Control("POST", "/" + kind, body);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.value("result", Json());
  }
  void WaitStreams(int n) {
    Control("GET", "/wait?streams=" + std::to_string(n) + "&timeoutMs=20000");
  }
  Json Records(const std::string& kind, size_t n) {
    Control("GET", "/wait?records=" + kind + "&count=" + std::to_string(n) + "&timeoutMs=20000");
    return Control("GET", "/records")[kind];
  }

  static testsupport::ServerProcess* broker_;
  int dmPort_ = 0;
  int controlPort_ = 0;
  std::string instanceFile_;
  std::unique_ptr<testsupport::ServerProcess> peer_;
  std::shared_ptr<App> app_;
  // Changes a test makes to the configuration before the application is
  // built from it.
  std::function<void(Config&)> adjust_;
  std::shared_ptr<LogWaiter> logs_;
  std::shared_ptr<TestDriver> driver_;
  std::shared_ptr<ManagerConnection> conn_;
};

testsupport::ServerProcess* DmTest::broker_ = nullptr;

TEST(Metadata, HexOfUtf8Bytes) {
  EXPECT_EQ(HexText("温度"), "e6b8a9e5baa6");
  EXPECT_EQ(HexText(""), "");
  Context ctx = GetGrpcContext(Context(), "", "p", "Ab", "温度");
  Metadata want = {
      {"serviceid", ""}, {"projectid", "70"}, {"driverid", "4162"}, {"drivername", "e6b8a9e5baa6"}};
  EXPECT_EQ(OutgoingMetadata(ctx), want);
}

TEST(GrpcResultTest, Shapes) {
  EXPECT_EQ(GrpcResult(Json{{"ok", true}}), R"({"code":200,"error":"","result":{"ok":true}})");
  EXPECT_EQ(GrpcResult(Json("({<a>})")),
            R"x({"code":200,"error":"","result":"({\u003ca\u003e})"})x");
  EXPECT_EQ(GrpcResult(Json()), R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(GrpcResult(Error("坏 \"x\"")), R"({"code":400,"error":"坏 \"x\"","result":null})");
}

TEST(InstanceTest, DecodesWithKeysInAnyCase) {
  auto i = DecodeInstance(
      R"({"ID":"i","Debug":true,"GROUPID":"g","Tables":[{"Id":"t","DEVICES":[{"id":"d"}]}],"x":1})");
  ASSERT_TRUE(i.ok()) << i.error().Text();
  EXPECT_EQ(i->ID, "i");
  EXPECT_EQ(i->Debug, std::optional<bool>(true));
  EXPECT_EQ(i->GroupId, "g");
  ASSERT_EQ(i->Tables.size(), 1u);
  EXPECT_EQ(i->Tables[0].Devices[0].Id, "d");
  EXPECT_FALSE(DecodeInstance("not json").ok());
  EXPECT_FALSE(DecodeInstance(R"({"debug":"yes"})").ok());
  EXPECT_FALSE(DecodeInstance(R"({"debug":1})").ok());
}

// The seven streams open with the metadata, the instance arrives as a start
// request, and every request kind is answered.
TEST_F(DmTest, StreamsCarryMetadataAndServeEveryRequestKind) {
  StartPeer();
  StartDriver();
  WaitStreams(7);
  Json status = Control("GET", "/status");
  for (const char* m : {"SchemaStream", "StartStream", "RunStream", "WriteTagStream",
                        "BatchRunStream", "DebugStream", "HttpProxyStream"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(status["streams"][m], 1);
    Json md = status["metadata"][m];
    EXPECT_EQ(md["serviceid"], HexText("svc-1"));
    EXPECT_EQ(md["projectid"], HexText("proj"));
    EXPECT_EQ(md["driverid"], HexText("drv-1"));
    EXPECT_EQ(md["drivername"], "e6b8a9e5baa6");
  }

  // The instance sent on opening: device tables, group id.
  Json results = Records("results", 1);
  EXPECT_EQ(results[0]["method"], "StartStream");
  EXPECT_EQ(results[0]["result"], Json::parse(R"({"code":200,"error":"","result":null})"));
  auto d1 = app_->deviceTables().Find("d1");
  ASSERT_TRUE(d1.has_value());
  EXPECT_EQ(d1->table, "tb");
  EXPECT_EQ(d1->tables, 2u);
  EXPECT_EQ(app_->deviceTables().Find("d2")->tables, 1u);
  EXPECT_EQ(app_->GroupID(), "g-7");

  Json schema = Send("schema");
  EXPECT_EQ(schema["code"], 200);
  EXPECT_EQ(schema["error"], "");
  ASSERT_TRUE(schema["result"].is_string());
  EXPECT_EQ(schema["result"].get<std::string>().rfind("({", 0), 0u);

  struct Case {
    std::string kind;
    Json body;
    int code;
    std::string error;  // prefix
    Json result;
  };
  std::vector<Case> cases = {
      {"run",
       {{"tableId", "ok-table"}, {"id", "d1"}, {"serialNo", "s0"}, {"command", {{"name", "x"}}}},
       200,
       "",
       Json{{"ok", true}}},
      {"run",
       {{"tableId", "nope"}, {"id", "d9"}, {"serialNo", "s1"}, {"command", {{"name", "x"}}}},
       // No table of this instance has a configuration, so none has a handler.
       400,
       "当前未注册任何接口",
       nullptr},
      {"run",
       {{"tableId", "ta"}, {"id", "d1"}, {"serialNo", "s2"}, {"command", "{"}},
       400,
       "解析指令参数失败",
       nullptr},
      {"write-tag", {{"tableId", "ta"}, {"id", "d1"}}, 400, "不支持数据点写入", nullptr},
      {"batch-run", {{"tableId", "ta"}, {"ids", {"d1", "d2"}}}, 400, "不支持批量执行指令", nullptr},
      {"debug", {{"data", "x"}}, 400, "不支持 debug", nullptr},
      {"debug", {{"data", "throw"}}, 400, "boom", nullptr},
      {"proxy",
       {{"type", "t"}, {"headers", R"({"Content-Type":["text/plain"]})"}},
       400,
       "不支持 http proxy 功能",
       nullptr},
      {"proxy", {{"type", "t"}, {"headers", "["}}, 400, "httpProxy流错误:", nullptr},
      {"start", {{"config", "not json"}}, 400, "invalid", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.body.dump());
    Json r = Send(c.kind, c.body);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["error"].get<std::string>().rfind(c.error, 0), 0u) << r.dump();
    EXPECT_EQ(r["result"], c.result);
    EXPECT_EQ(r.size(), 3u);
  }
  // The fault did not end anything, the undecodable header map never reached
  // the driver, and the decodable one arrived whole.
  EXPECT_EQ(Send("schema")["code"], 200);
  {
    std::lock_guard lock(driver_->mu_);
    EXPECT_EQ(driver_->proxyCalls, 1);
    EXPECT_EQ(driver_->lastHeader,
              (std::map<std::string, std::vector<std::string>>{{"Content-Type", {"text/plain"}}}));
  }
  // The failed run was reported as a command log with its fields.
  Json logs = Records("CommandLog", 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["project"], "proj");
  Json data = logs[0]["data"];
  EXPECT_EQ(data["serialNo"], "s1");
  EXPECT_EQ(data["status"], "Failure");
  EXPECT_EQ(data["desc"], "当前未注册任何接口, 请确保添加设备后重启驱动");
  EXPECT_TRUE(data["time"].is_number_integer());
  EXPECT_EQ(logger::Default().Enabled(logger::Level::Debug), false);
}

// A bad config changes nothing; "debug" switches the level both ways and an
// empty group id keeps the current one.
TEST_F(DmTest, StartRequestsSetLevelAndTables) {
  StartPeer();
  StartDriver();
  WaitStreams(7);
  Records("results", 1);
  EXPECT_EQ(Send("start", {{"config", "{"}})["code"], 400);
  EXPECT_EQ(app_->deviceTables().Find("d2")->table, "ta");

  Json on = Send(
      "start",
      {{"config", {{"debug", true}, {"tables", {{{"id", "tc"}, {"devices", {{{"id", "d2"}}}}}}}}}});
  EXPECT_EQ(on["code"], 200) << on.dump();
  EXPECT_TRUE(logger::Default().Enabled(logger::Level::Debug));
  EXPECT_EQ(app_->deviceTables().Find("d2")->table, "tc");
  EXPECT_FALSE(app_->deviceTables().Find("d1").has_value());
  EXPECT_EQ(app_->GroupID(), "g-7");

  EXPECT_EQ(Send("start", {{"config", {{"id", "x"}}}})["code"], 200);
  EXPECT_TRUE(logger::Default().Enabled(logger::Level::Debug));
  EXPECT_EQ(Send("start", {{"config", {{"debug", false}, {"groupId", "g-8"}}}})["code"], 200);
  EXPECT_FALSE(logger::Default().Enabled(logger::Level::Debug));
  EXPECT_EQ(app_->GroupID(), "g-8");
}

// Events, command logs, row updates and device lookups reach the driver
// manager with their documented fields; its answers are handled.
TEST_F(DmTest, PlatformCalls) {
  StartPeer();
  StartDriver();
  // Before the first dial no call can be made.
  WaitStreams(7);

  entity::Event ev{"ta", "d1", "door-open", 1700000000123, Json{{"open", true}}};
  ASSERT_TRUE(app_->WriteEvent(Context(), ev).ok());
  Json events = Records("Event", 1);
  EXPECT_EQ(events[0]["project"], "proj");
  EXPECT_EQ(events[0]["data"], Json::parse(R"({"table":"ta","id":"d1","eventId":"door-open",
      "time":1700000000123,"data":{"open":true}})"));
  entity::Event noDevice = ev;
  noDevice.ID = "";
  EXPECT_EQ(app_->WriteEvent(Context(), noDevice).Text(), "表、设备或事件ID为空");

  ASSERT_TRUE(app_->RunLog(Context(), entity::Log{"sn-9", "Success", 42, "好"}).ok());
  Json logs = Records("CommandLog", 1);
  EXPECT_EQ(logs[0]["data"],
            Json::parse(R"({"serialNo":"sn-9","status":"Success","time":42,"desc":"好"})"));

  ASSERT_TRUE(app_->UpdateTableData(Context(), "ta", "d1", Json{{"name", "二号"}}).ok());
  EXPECT_EQ(Records("UpdateTableData", 1)[0]["data"],
            Json::parse(R"({"table":"ta","id":"d1","data":{"name":"二号"}})"));
  EXPECT_EQ(app_->UpdateTableData(Context(), "", "d1", Json::object()).Text(), "表或记录id为空");

  Json dev;
  ASSERT_TRUE(app_->FindDevice(Context(), "ta", "d1", dev).ok());
  EXPECT_EQ(dev, Json::parse(R"({"id":"d1","name":"一号"})"));
  Json found = Records("FindTableData", 1)[0];
  EXPECT_EQ(found, Json::parse(R"({"projectId":"proj","service":"svc-1","driverId":"drv-1",
      "tableId":"ta","tableDataId":"d1"})"));
  // status false: the info text is the error.
  EXPECT_EQ(app_->FindDevice(Context(), "ta", "zz", dev).Text(), "device not found: zz");
  EXPECT_EQ(app_->FindDevice(Context(), "ta", "", dev).Text(), "设备ID为空");
}

// Warnings and recoveries as MQTT wire bytes on a subscriber.
TEST_F(DmTest, WarningPayloadsOnTheBroker) {
  StartPeer();
  StartDriver();
  WaitStreams(7);
  Records("results", 1);  // the device tables are filled

  mqtt::async_client sub("tcp://" + broker_->host() + ":" + std::to_string(broker_->port()),
                         "dm-test-sub");
  sub.start_consuming();
  ASSERT_NO_THROW(sub.connect()->wait());
  ASSERT_NO_THROW(sub.subscribe("warningStorage/#", 1)->wait());
  ASSERT_NO_THROW(sub.subscribe("warningUpdate/#", 1)->wait());

  entity::Warn w;
  w.ID = "w1";
  w.TableDataId = "d2";  // listed by table ta only
  w.Level = "high";
  entity::Tag tag;
  tag.ID = "t1";
  tag.Name = "温度";
  w.Fields = {entity::WarnTag{tag, Json(3.5)}};
  w.WarningType = {"超限"};
  w.Alert = true;
  w.Desc = "<hot>";
  ASSERT_TRUE(app_->WriteWarning(Context(), w).ok());
  auto m = sub.try_consume_message_for(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_topic(), "warningStorage/proj/ta/d2");
  std::string p = m->to_string();
  std::smatch tm;
  ASSERT_TRUE(std::regex_search(
      p, tm, std::regex(R"x("time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")x")))
      << p;
  std::string want =
      R"({"id":"w1","table":{"id":"ta"},"tableData":{"table":"","id":"d2","data":null},"level":"high",)"
      R"("ruleid":"","fields":[{"id":"t1","name":"温度","tagValue":null,"fixed":null,"mod":null,"range":null,"value":3.5}],)"
      R"("type":["超限"],"processed":"","time":")" +
      tm[1].str() + R"(","alert":true,"status":"","handle":false,"desc":"\u003chot\u003e"})";
  EXPECT_EQ(p, want);

  entity::WarnRecovery r;
  r.ID = {"w1", "w2"};
  r.Data.Time =
      entity::ZonedTime{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
                        std::chrono::hours(8)};
  ASSERT_TRUE(app_->WriteWarningRecovery(Context(), "ta", "d2", r).ok());
  m = sub.try_consume_message_for(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_topic(), "warningUpdate/proj/ta/d2");
  EXPECT_EQ(
      m->to_string(),
      R"({"id":["w1","w2"],"data":{"recoveryTime":"2023-11-15T06:13:20+08:00","recoveryFields":[]}})");

  struct Bad {
    std::string table, device;
    std::vector<std::string> ids;
    std::string error;
  };
  for (const auto& b : std::vector<Bad>{{"", "d", {"w"}, "表id为空"},
                                        {"t", "", {"w"}, "设备id为空"},
                                        {"t", "d", {}, "报警id为空"}}) {
    EXPECT_EQ(app_->WriteWarningRecovery(Context(), b.table, b.device, {b.ids, {}}).Text(),
              b.error);
  }
  entity::Warn two;
  two.TableDataId = "d1";  // listed by ta and tb
  EXPECT_EQ(app_->WriteWarning(Context(), two).Text(), "传入表id为空且在配置中找到多个表id");
  two.TableDataId = "unknown";
  EXPECT_EQ(app_->WriteWarning(Context(), two).Text(), "传入表id为空且未在配置中找到");
  sub.disconnect()->wait();
}

// A run request reaches the device as an HTTP request; the device's answer
// comes back through `callback` as the command result: on the run stream, as
// the command log and as the device's log line on the broker. A device that
// cannot be reached fails the run the same three ways.
TEST_F(DmTest, RunReachesTheDeviceAndReportsTheResult) {
  driver::testing::DeviceStub device([](const driver::testing::StubRequest& r) {
    return driver::testing::Answer(200, "done " + r.body);
  });
  StartPeer();
  StartDriver();
  WaitStreams(7);
  Records("results", 1);

  driver::testing::ModelDef model;
  model.id = "ta";
  model.path = "/ta";
  model.parse = "function handler() {}";
  model.command =
      "function handler(context, serialNo, table, id, command) {\n"
      "  return {url: command.params.url, method: 'post', body: {id: id, v: command.params.v}};\n"
      "}\n"
      "function callback(context, serialNo, table, deviceId, command, response) {\n"
      "  return {state: 'success', result: deviceId + ' ' + response.body};\n"
      "}\n";
  model.devices = {{"d1", "cust-1"}};
  Json started = Send("start", {{"config", Json::parse(driver::testing::InstanceJson({model}))}});
  ASSERT_EQ(started["code"], 200) << started.dump();

  mqtt::async_client sub("tcp://" + broker_->host() + ":" + std::to_string(broker_->port()),
                         "dm-test-run-sub");
  sub.start_consuming();
  ASSERT_NO_THROW(sub.connect()->wait());
  ASSERT_NO_THROW(sub.subscribe("logs/#", 1)->wait());

  Json ok = Send("run", {{"tableId", "ta"},
                         {"id", "d1"},
                         {"serialNo", "s-ok"},
                         {"command", {{"name", "open"}, {"params", {{"url", device.url("/open")},
                                                                   {"v", 7}}}}}});
  EXPECT_EQ(ok, Json::parse(R"({"code":200,"error":"","result":null})"));
  ASSERT_EQ(device.Requests().size(), 1u);
  EXPECT_EQ(device.Requests()[0].method, "POST");
  EXPECT_EQ(device.Requests()[0].target, "/open");
  EXPECT_EQ(device.Requests()[0].body, R"({"id":"cust-1","v":7})");
  Json logs = Records("CommandLog", 1);
  EXPECT_EQ(logs[0]["data"]["serialNo"], "s-ok");
  EXPECT_EQ(logs[0]["data"]["status"], "success");
  EXPECT_EQ(logs[0]["data"]["desc"], R"(d1 done {"id":"cust-1","v":7})");
  auto m = sub.try_consume_message_for(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_topic(), "logs/proj/info/ta/d1");
  EXPECT_NE(m->to_string().find(
                R"(指令已发送, 执行结果 {State:success Result:d1 done {\"id\":\"cust-1\",\"v\":7}})"),
            std::string::npos)
      << m->to_string();

  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  Json failed = Send("run", {{"tableId", "ta"},
                             {"id", "d1"},
                             {"serialNo", "s-bad"},
                             {"command", {{"name", "open"}, {"params", {{"url", refused}}}}}});
  EXPECT_EQ(failed["code"], 400);
  const std::string error = failed["error"];
  EXPECT_TRUE(error.starts_with("请求失败, Post \"" + refused + "\": ")) << error;
  logs = Records("CommandLog", 2);
  EXPECT_EQ(logs[1]["data"]["serialNo"], "s-bad");
  EXPECT_EQ(logs[1]["data"]["status"], "Failure");
  EXPECT_EQ(logs[1]["data"]["desc"], error);
  m = sub.try_consume_message_for(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_topic(), "logs/proj/error/ta/d1");
  EXPECT_NE(m->to_string().find("指令执行失败, 请求失败, Post"), std::string::npos)
      << m->to_string();
  sub.disconnect()->wait();
}

// 80 commands for a table whose device never answers: the first holds the
// table's command lock, the other 79 wait in the table's lane, each logged
// as received when it arrived. A schema
// request and a command for another table are answered while all 80 are
// still stuck, and a command beyond the table's queue limit is refused at
// once with a clear result.
TEST_F(DmTest, StuckCommandsOfOneTableHoldUpNothingElse) {
  auto silent = std::make_unique<driver::testing::DeviceStub>(
      [](const driver::testing::StubRequest&) { return driver::testing::StubReply{"", true}; });
  const std::string silentUrl = silent->url("/x");
  driver::testing::DeviceStub quick([](const driver::testing::StubRequest& r) {
    return driver::testing::Answer(200, "done " + r.body);
  });
  StartPeer();
  adjust_ = [](Config& c) { c.DriverGrpc.CommandQueue = 79; };
  StartDriver();
  WaitStreams(7);
  Records("results", 1);

  const std::string command =
      "function handler(context, serialNo, table, id, command) {\n"
      "  return {url: command.params.url, method: 'post', timeout: 60000, body: {n: "
      "command.params.n}};\n"
      "}\n"
      "function callback(context, serialNo, table, deviceId, command, response) {\n"
      "  return {state: 'success', result: response.body};\n"
      "}\n";
  driver::testing::ModelDef stuck, other;
  for (auto [m, id, device] : {std::tuple{&stuck, "ta", "d1"}, std::tuple{&other, "tb", "d2"}}) {
    m->id = id;
    m->path = std::string("/") + id;
    m->parse = "function handler() {}";
    m->command = command;
    m->devices = {{device, std::string("cust-") + device}};
  }
  Json started =
      Send("start", {{"config", Json::parse(driver::testing::InstanceJson({stuck, other}))}});
  ASSERT_EQ(started["code"], 200) << started.dump();

  // The receiving loop logs each run request at Debug as it takes it.
  logger::SetLevel(5);
  auto run = [&](const std::string& table, const std::string& device, const std::string& url,
                 int n) {
    Json body = {{"tableId", table},
                 {"id", device},
                 {"serialNo", "s-" + std::to_string(n)},
                 {"command", {{"name", "go"}, {"params", {{"url", url}, {"n", n}}}}},
                 {"timeoutMs", 120000}};
    return driver::testing::Fetch(controlPort_, "POST", "/run", body.dump());
  };
  constexpr int kStuck = 80;
  std::vector<std::future<driver::testing::Reply>> stuckRuns;
  // The first one reaches the device and stays there; the others queue.
  stuckRuns.push_back(std::async(std::launch::async, run, "ta", "d1", silentUrl, 0));
  ASSERT_TRUE(silent->WaitRequests(1));
  for (int n = 1; n < kStuck; ++n) {
    stuckRuns.push_back(std::async(std::launch::async, run, "ta", "d1", silentUrl, n));
  }
  ASSERT_TRUE(logs_->WaitFor("执行指令: 设备表=ta,设备=d1,指令=", kStuck));
  // The driver logged each command at Info as it arrived, the 79 waiting in
  // the lane as well as the one at the device.
  for (int n = 0; n < kStuck; ++n) {
    const std::string received = "执行指令: 设备表=ta,设备=d1,serialNo=s-" + std::to_string(n) + ". ";
    ASSERT_TRUE(logs_->WaitFor(received)) << received;
  }

  // One more for the stuck table finds its queue full.
  driver::testing::Reply full = run("ta", "d1", silentUrl, kStuck);
  ASSERT_TRUE(full.ok) << full.error;
  Json fullResult = Json::parse(full.body)["result"];
  EXPECT_EQ(fullResult["code"], 400);
  EXPECT_EQ(fullResult["error"], "指令排队已满: 设备表=ta 已有 79 条指令在等待执行, 请稍后重试");

  EXPECT_EQ(Send("schema")["code"], 200);
  driver::testing::Reply answered = run("tb", "d2", quick.url("/y"), 1000);
  ASSERT_TRUE(answered.ok) << answered.error;
  EXPECT_EQ(Json::parse(answered.body)["result"],
            Json::parse(R"({"code":200,"error":"","result":null})"));
  ASSERT_EQ(quick.Requests().size(), 1u);
  EXPECT_EQ(quick.Requests()[0].body, R"({"n":1000})");

  // All of that happened while the stuck table's commands were still stuck.
  EXPECT_EQ(silent->Requests().size(), 1u);
  for (auto& f : stuckRuns) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  logger::SetLevel(4);
  // The silent device goes away: the stuck commands fail one after another.
  silent.reset();
  for (auto& f : stuckRuns) {
    driver::testing::Reply r = f.get();
    EXPECT_TRUE(r.ok) << r.error;
  }
}

// The peer goes away and comes back on the same port: all seven streams
// return and a later start request is served.
TEST_F(DmTest, PeerRestartBringsTheStreamsBack) {
  StartPeer();
  StartDriver();
  WaitStreams(7);
  Records("results", 1);
  peer_->Stop();
  ASSERT_TRUE(logs_->WaitFor("stream创建错误", 7));
  ASSERT_TRUE(peer_->Restart()) << peer_->error();
  WaitStreams(7);
  Json results = Records("results", 1);  // the new peer's own start request
  EXPECT_EQ(results[0]["result"]["code"], 200);
  EXPECT_EQ(Send("start")["code"], 200);
  EXPECT_EQ(Send("schema")["code"], 200);
}

// An orderly stop ends the seven streams: each says so at Info, and nothing
// is logged at Error for the cancellation the stop caused.
TEST_F(DmTest, OrderlyStopLogsNoErrors) {
  StartPeer();
  StartDriver();
  WaitStreams(7);
  Records("results", 1);  // the start request (the test instance has errors of its own)
  const size_t before = logs_->Find("").size();
  conn_->Stop();  // joins the stream tasks: every line they write is in
  conn_.reset();
  std::vector<Json> ended = logs_->Find("stream随连接关闭而结束");
  EXPECT_EQ(ended.size(), 7u);
  for (const Json& j : ended) EXPECT_EQ(j.value("level", ""), "INFO") << j.dump();
  std::vector<Json> all = logs_->Find("");
  ASSERT_GT(all.size(), before);
  for (size_t i = before; i < all.size(); ++i) {
    EXPECT_NE(all[i].value("level", ""), "ERROR") << all[i].dump();
  }
}

// Reasons for a new connection cycle: the driver manager does not know the
// driver, or it refuses one stream method.
TEST_F(DmTest, RedialsWhenTheCycleEnds) {
  struct Case {
    std::vector<std::string> flags;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {{"--health", "SERVICE_UNKNOWN"}, "健康检查: 服务端未找到本驱动服务"},
           {{"--without", "RunStream"}, "健康检查: 找到流数量不匹配,应为=7,实际为=6"},
       }) {
    SCOPED_TRACE(c.line);
    StartPeer(c.flags);
    StartDriver();
    EXPECT_TRUE(logs_->WaitFor(c.line, 2));
    EXPECT_TRUE(logs_->WaitFor("连接driver: 配置=", 3));
    EXPECT_GE(logs_->Count("健康检查: 启动"), 2u);
    TearDown();
  }
}

// Errors the driver manager reports are logged; NOT_SERVING keeps the cycle.
TEST_F(DmTest, HealthStatusesAndErrors) {
  StartPeer({"--health", "NOT_SERVING"});
  StartDriver();
  WaitStreams(7);
  Control("POST", "/health",
          Json::parse(R"({"status":"SERVING","errors":[{"code":"Start","message":"坏配置"}]})"));
  EXPECT_TRUE(logs_->WaitFor("健康检查: code=Start,错误=坏配置"));
  EXPECT_EQ(logs_->Count("连接driver: 配置="), 1u);
  EXPECT_EQ(logs_->Count("健康检查第"), 0u);
}

// Stop while the task sleeps between failed attempts ends it at once.
TEST_F(DmTest, StopDuringTheWaitBetweenAttempts) {
  StartDriver(60s);  // nobody listens on the port
  ASSERT_TRUE(logs_->WaitFor("健康检查: 健康检查第 1 次错误"));
  auto stopped = std::async(std::launch::async, [this] { conn_->Stop(); });
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(logs_->WaitFor("停止驱动管理连接"));
  conn_.reset();
  // No connection was ever usable: the calls fail without hanging.
  EXPECT_FALSE(app_->RunLog(Context(), entity::Log{"s", "x", 1, ""}).ok());
}

}  // namespace
}  // namespace vantor::framework::dm
