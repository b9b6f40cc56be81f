// The driver end to end: start with a configuration, real HTTP requests on
// loopback through routes, handlers and scripts, points published to a real
// mosquitto, commands dispatched by table.
#include "driver/driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/config/schema.h"
#include "driver/driver_fixture.h"
#include "driver/http/listener.h"
#include "driver/http_client.h"
#include "framework/observability/metrics_registry.h"
#include "support/poll.h"

namespace vantor::driver {
namespace {

using namespace std::chrono_literals;

using testing::Broker;
using testing::Fetch;
using testing::HttpClient;
using testing::InstanceJson;
using testing::Json;
using testing::LogCapture;
using testing::ModelDef;
using testing::TestApp;

// Shared by the tests of this binary. It is null until BrokerEnv::SetUp has run and again after
// its TearDown, so static initializers must not use it.
Broker* broker = nullptr;

// Starts one mosquitto for the whole run instead of one per test. The tests therefore share one
// subscriber queue, and DriverTest::SetUp has to empty it.
class BrokerEnv : public ::testing::Environment {
 public:
  // A broker that does not come up raises nothing here: the constructor returns early with no
  // client, and DriverTest::SetUp turns that into a failure with the reason.
  void SetUp() override { broker = new Broker(); }
  void TearDown() override {
    delete broker;
    broker = nullptr;
  }
};
// The variable exists for its initializer, which registers the environment before RUN_ALL_TESTS
// begins. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* env = ::testing::AddGlobalTestEnvironment(new BrokerEnv);

// Gives each test a fresh log capture, application, port and driver. The driver is built but not
// started, so a test can set up app_ first and then call Start with its own models.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs, with driver_ still null.
    ASSERT_TRUE(broker->ok()) << broker->error();
    // Takes what an earlier test left in the subscriber's queue, up to a new marker, so that
    // Next() and NothingMore() see this test's messages.
    broker->Drain();
    // Installed before the driver is built and started, so that the start messages the tests look
    // for are captured.
    logs_ = LogCapture::Install();
    app_ = std::make_unique<TestApp>(broker->client());
    DriverOptions opts;
    opts.Server.StartWait = std::chrono::milliseconds(100);
    port_ = testsupport::FreeLoopbackPort();
    driver_ = std::make_unique<HttpServerDriver>(nullptr, port_, opts);
  }
  void TearDown() override {
    // Null when SetUp stopped early or when the test destroyed the driver itself. Otherwise Stop
    // has to succeed in whatever state the test left: running, stopped already, or not started
    // because Start failed.
    if (driver_) {
      EXPECT_TRUE(driver_->Stop(common::Context(), *app_).ok());
    }
  }

  // Can be called again while the driver runs; the tests use this to replace the routes without a
  // Stop in between.
  common::Error Start(const std::vector<ModelDef>& models) {
    return driver_->Start(common::Context(), *app_, InstanceJson(models));
  }
  // Sends one request with any method, not just GET, to the driver's port. The target is the full
  // path, including the "/vantor" part.
  testing::Reply Get(const std::string& method, const std::string& target,
                     const std::string& body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Fetch(port_, method, target, body, std::move(headers));
  }
  // The device "dev1" and serial number "sn-1" are fixed, and the tests look for them in run logs
  // and device logs. `command` is passed on as raw text, so malformed JSON can be sent too.
  common::Result<Json> Run(const std::string& table, const std::string& command) {
    framework::Command c{table, "dev1", "sn-1", command};
    return driver_->Run(common::Context(), *app_, c);
  }

  // The order of these members matters: they are destroyed in reverse, so driver_ goes first,
  // while the registry that holds its readiness check, the application and the log capture still
  // exist.
  std::shared_ptr<LogCapture> logs_;
  std::unique_ptr<TestApp> app_;
  framework::metrics::Registry registry_;
  std::unique_ptr<HttpServerDriver> driver_;
  int port_ = 0;
};

// A data processing script that runs the request body as the body of its
// handler, so one model serves a table of script answers.
ModelDef Def(std::string id, std::string path, std::string parse) {
  // The other settings keep their defaults: no devices or tags, no limit on methods, no prefix
  // flags, and a command script that is filled in, so the model passes its check.
  ModelDef m;
  m.id = std::move(id);
  m.path = std::move(path);
  m.parse = std::move(parse);
  return m;
}

// The request body becomes a function body with `context` and `request` in scope: posting "return
// {message: request.method};" answers with the method. An exception thrown by the body leaves the
// handler like one of its own.
const char* kEvalScript =
    "function handler(context, request) {\n"
    "  return (new Function('context', 'request', request.body))(context, request);\n"
    "}\n";

// SetUp does not start the driver, so these calls meet one without a server.
TEST_F(DriverTest, UnsupportedOperationsSchemaAndRunsWithoutServer) {
  framework::Command cmd{"t", "d", "s", "{}"};
  framework::BatchCommand batch{"t", {"d"}, "s", "{}"};
  common::Context ctx;
  EXPECT_EQ(driver_->BatchRun(ctx, *app_, batch).error().Text(), "不支持批量执行指令");
  EXPECT_EQ(driver_->WriteTag(ctx, *app_, cmd).error().Text(), "不支持数据点写入");
  EXPECT_EQ(driver_->Debug(ctx, *app_, "x").error().Text(), "不支持 debug");
  EXPECT_EQ(driver_->HttpProxy(ctx, *app_, "GET", {}, "").error().Text(), "不支持 http proxy 功能");
  auto s1 = driver_->Schema(ctx, *app_), s2 = driver_->Schema(ctx, *app_);
  ASSERT_TRUE(s1.ok());
  EXPECT_EQ(s1.value(), s2.value());
  EXPECT_TRUE(s1->starts_with("({"));

  // The command decodes but there is no interface to run it on, so the failure is also reported as
  // a run log.
  auto r = Run("t", "{\"name\":\"x\"}");
  EXPECT_EQ(r.error().Text(), "当前未注册任何接口, 请确保添加设备后重启驱动");
  ASSERT_EQ(app_->RunLogs().size(), 1u);
  EXPECT_EQ(app_->RunLogs()[0].Status, "Failure");

  r = Run("t", "not json");
  EXPECT_TRUE(r.error().Text().starts_with("解析指令参数失败, ")) << r.error().Text();
  EXPECT_EQ(app_->RunLogs().size(), 1u);  // no run log for undecodable commands
  // A configuration that is not JSON comes back as an error, not as an exception. The Stop in
  // TearDown must still succeed after it.
  EXPECT_FALSE(driver_->Start(common::Context(), *app_, "{bad").ok());
}

// An instance without tables is not an error: Start succeeds, the listener is up, and only routes
// are missing.
TEST_F(DriverTest, EmptyModelListServesOnly404) {
  ASSERT_TRUE(Start({}).ok());
  EXPECT_EQ(logs_->Find("启动驱动: 该驱动实例未绑定到任何设备表, 不会注册任何接口").size(), 1u);
  EXPECT_EQ(logs_->Find("启动驱动: 驱动已启动, listening on :" + std::to_string(port_)).size(), 1u);
  for (const char* p : {"/", "/vantor", "/vantor/demo"}) {
    auto r = Get("GET", p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // The same answer as before a start: a running server without handlers counts as nothing
  // registered.
  EXPECT_EQ(Run("t1", "{}").error().Text(), "当前未注册任何接口, 请确保添加设备后重启驱动");
}

TEST_F(DriverTest, BadModelIsReportedAndOthersServeAndCommandsDispatchByTable) {
  // Blanks count as an unfilled command script. The parse script of this model is valid, so the
  // command script is the one reason for the rejection.
  ModelDef bad = Def("m1", "/a", "function handler(){ return {message:'a'}; }");
  bad.command = "  ";
  ModelDef good = Def("m2", "/b", "function handler(){ return {message:'b'}; }");
  ASSERT_TRUE(Start({bad, good}).ok());
  // The faulty table is named in one error record, with the reason in the same message and the
  // table also as a field of its own.
  auto errors = logs_->Find("启动驱动: 设备表=m1. 设备表配置不正确");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0]["msg"].get<std::string>().find("未填写指令处理脚本"), std::string::npos);
  EXPECT_EQ(errors[0]["focus"], 1);
  EXPECT_EQ(errors[0]["table"], "m1");
  // A table without devices is reported but still served, as the request to /vantor/b shows.
  EXPECT_EQ(logs_->Find("启动驱动: 设备表=m2. 该设备表内没有添加任何设备").size(), 1u);
  EXPECT_EQ(Get("GET", "/vantor/a").status, 404);
  EXPECT_EQ(Get("GET", "/vantor/b").body, "b");

  // A table whose model failed its check is unknown to command dispatch.
  const char* unknown =
      "未找到设备表的相关信息, 可能该设备表内没有添加设备或创建设备表后未重启驱动";
  // The failure is checked in three places: the returned error, the run log for the serial number
  // and the device log. All carry the same text.
  EXPECT_EQ(Run("m1", "{\"name\":\"c\"}").error().Text(), unknown);
  auto runLogs = app_->RunLogs();
  ASSERT_EQ(runLogs.size(), 1u);
  EXPECT_EQ(runLogs[0].SerialNo, "sn-1");
  EXPECT_EQ(runLogs[0].Status, "Failure");
  EXPECT_EQ(runLogs[0].Desc, unknown);
  EXPECT_GT(runLogs[0].UnixTime, 0);
  auto deviceLogs = app_->DeviceLogs();
  ASSERT_EQ(deviceLogs.size(), 1u);
  // TestApp stores a device log as level, table, device and text, in this order.
  EXPECT_EQ(deviceLogs[0], (std::vector<std::string>{"error", "m1", "dev1",
                                                     std::string("指令执行失败, ") + unknown}));
  // A known table reaches its handler's command side.
  EXPECT_EQ(Run("m2", "{}").error().Text(), "未找到设备编号 'dev1' 对应的自定义设备标识");
  // A failing run log does not change the outcome; it is logged.
  app_->runLogError = common::Error("boom");
  // TestApp::RunLog records the entry and then returns this error, so the command's own error has
  // to win over "boom".
  EXPECT_EQ(Run("m1", "{}").error().Text(), unknown);
  EXPECT_EQ(logs_->Find("上报指令下发结果失败,  boom").size(), 1u);
}

TEST_F(DriverTest, ReadinessFollowsTheListenerAndCommandsAreCountedByState) {
  // The fixture's: it outlives the driver, which stops in TearDown.
  framework::metrics::Registry& registry = registry_;
  // Set before Start, because the readiness check is registered during the first start.
  app_->metrics = &registry;
  // Asks the registry again on each call, since readiness changes between the assertions.
  auto reasons = [&] { return registry.Ready().reasons; };
  // Before the first start nothing is registered; after it, the listener
  // check follows the server.
  EXPECT_TRUE(registry.Ready().ready);
  ModelDef m = Def("m1", "/a", "function handler(){ return {message:'a'}; }");
  ASSERT_TRUE(Start({m}).ok());
  EXPECT_TRUE(registry.Ready().ready) << ::testing::PrintToString(reasons());
  ASSERT_TRUE(driver_->Stop(common::Context(), *app_).ok());
  // Stop leaves the check registered and failing. Comparing the whole list also shows that it is
  // there once and that no other check fails.
  EXPECT_EQ(reasons(), (std::vector<std::string>{"listener: device listener not up"}));
  ASSERT_TRUE(Start({m}).ok());
  EXPECT_TRUE(registry.Ready().ready);

  // With no devices in m1, this command fails in the table's handler, while the next one fails
  // already at dispatch. Both must be counted under the table name the command gave.
  EXPECT_FALSE(Run("m1", "{}").ok());    // no such device: a failure
  EXPECT_FALSE(Run("nope", "{}").ok());  // no such table: a failure
  std::string text = registry.Render();
  EXPECT_NE(text.find(R"(vantor_commands_total{state="failure",table="m1"} 1)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(vantor_commands_total{state="failure",table="nope"} 1)"),
            std::string::npos)
      << text;
  ASSERT_TRUE(driver_->Stop(common::Context(), *app_).ok());
  // A stopped driver still reads as not ready, so the registry turns ready again only because the
  // destructor takes the check out. TearDown then finds driver_ null and skips its Stop.
  driver_.reset();  // removes its check
  EXPECT_TRUE(registry.Ready().ready);
}

TEST_F(DriverTest, StartFailsWhenThePortIsTaken) {
  // Holds the driver's port before Start. It is destroyed at the end of the test body, before
  // TearDown stops the driver.
  HttpListener blocker(std::make_shared<Router>(), common::Context());
  ASSERT_TRUE(blocker.Listen(port_).ok());
  // Without models there is no table to complain about, so the error comes from listening.
  common::Error err = Start({});
  EXPECT_TRUE(err.Text().starts_with("HTTP 服务运行出错, 启动 http 服务失败, ")) << err.Text();
  EXPECT_EQ(logs_->Find("启动驱动: HTTP 服务运行出错").size(), 1u);
  EXPECT_TRUE(logs_->Find("驱动已启动").empty());
}

TEST_F(DriverTest, SecondStartReplacesRoutes) {
  ModelDef m = Def("m1", "/old", "function handler(){ return {message:'x'}; }");
  ASSERT_TRUE(Start({m}).ok());
  EXPECT_EQ(Get("GET", "/vantor/old").body, "x");
  // Same table id with another path: the old route has to disappear, not stay next to the new one.
  m.path = "/new";
  ASSERT_TRUE(Start({m}).ok());
  EXPECT_EQ(Get("GET", "/vantor/old").status, 404);
  EXPECT_EQ(Get("GET", "/vantor/new").body, "x");
  // The listener was handed the new routes; it never stopped.
  EXPECT_TRUE(logs_->Find("停止驱动").empty());
  // One line for each Start, although the second did not open a new listener.
  EXPECT_EQ(logs_->Find("驱动已启动").size(), 2u);
}

// Start requests while devices post, on new connections and on a keep-alive
// one: the listening socket stays open, so no request is refused or left
// unanswered, and the listener never reads as not ready.
TEST_F(DriverTest, StartRequestsUnderLoadRefuseNothingAndStayReady) {
  // The fixture's: it outlives the driver, which stops in TearDown.
  framework::metrics::Registry& registry = registry_;
  app_->metrics = &registry;
  ModelDef m = Def("m1", "/a", "function handler(){ return {message:'a'}; }");
  ASSERT_TRUE(Start({m}).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::atomic<int> not_ready{0};
  std::mutex mu;
  // Guarded by mu while the threads run; read without the lock after they are joined.
  std::string first_failure;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&, t] {
      HttpClient keep(port_);
      while (!stop.load()) {
        // Thread 0 opens a connection for each request, which would show a refused connect; thread
        // 1 stays on one connection, which would show a dropped keep-alive.
        auto r = t == 0 ? Get("POST", "/vantor/a", "{}") : keep.Do("POST", "/vantor/a", "{}");
        if (r.ok && r.status == 200 && r.body == "a") {
          answered++;
        } else if (failed++ == 0) {
          // failed++ yields 0 for one thread only, so just the first failure is kept and later
          // ones cannot overwrite it.
          std::lock_guard lock(mu);
          first_failure = r.ok ? std::to_string(r.status) + " " + r.body : r.error;
        }
      }
    });
  }
  // Polls without sleeping, to have a good chance of catching even a short gap in readiness during
  // a start.
  threads.emplace_back([&] {
    while (!stop.load()) {
      if (!registry.Ready().ready) not_ready++;
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 20; i++) {
    // Requests are flowing before each start (bounded wait for the event).
    const int before = answered.load();
    // Five more answers than at the top of this round prove that requests flow between two starts,
    // not just before the first one.
    ASSERT_TRUE(testsupport::Eventually([&] { return answered.load() >= before + 5; }))
        << "requests stopped flowing at start " << i;
    // The trailing script comment changes the configuration each round while the answer stays "a",
    // so the posting threads can check one fixed body.
    m.parse = "function handler(){ return {message:'a'}; } // generation " + std::to_string(i);
    ASSERT_TRUE(Start({m}).ok());
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0) << first_failure << "\n"
                              << ::testing::PrintToString(logs_->Find("http:"))
                              << ::testing::PrintToString(logs_->Find("停止"));
  EXPECT_EQ(not_ready.load(), 0);
  // Follows from the loop: 20 rounds that each waited for 5 new answers make at least 100.
  EXPECT_GE(answered.load(), 100);
}

TEST_F(DriverTest, RoutesFromSettings) {
  // Answers with the path as received and the variables taken from the template, for example
  // "/vantor/dev/42|{"id":"42"}" for the path "/dev/{id}".
  const char* echo =
      "function handler(c, r) { return {message: r.path + '|' + JSON.stringify(r.pathVariables)}; "
      "}";
  // The setting already begins with "/vantor" and must not get it twice. With stripPrefix the
  // route also answers without it, so both /vantor/demo and /demo are expected.
  ModelDef strip = Def("s", "/vantor/demo", echo);
  strip.stripPrefix = true;
  ModelDef padded = Def("p", "  /padded  ", echo);
  padded.stripPrefix = true;
  ModelDef vars = Def("v", "/dev/{id}", echo);
  // A prefix route compares text, not path segments: "/pre" matches /vantor/pre/a/1 and also
  // /vantor/prex.
  ModelDef prefix = Def("x", "/pre", echo);
  prefix.isPrefix = true;
  // Two tables on one path: the one listed first answers, so the order in the Start call below
  // matters.
  ModelDef first = Def("f1", "/same", "function handler(){return {message:'1'}}");
  ModelDef second = Def("f2", "/same", "function handler(){return {message:'2'}}");
  // Without a leading slash the setting is joined as it stands, which gives "/vantorglued".
  ModelDef glued = Def("g", "glued", echo);
  glued.stripPrefix = true;
  ASSERT_TRUE(Start({strip, padded, vars, prefix, first, second, glued}).ok());

  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // A variable covers one path segment, so /vantor/dev/42/x is not found. The doubled slash is
  // answered with a redirect to the cleaned path. A null body means that the body is not compared.
  const Case cases[] = {
      {"/vantor/demo", 200, "/vantor/demo|{}"},
      {"/demo", 200, "/demo|{}"},
      {"/vantor/padded", 200, "/vantor/padded|{}"},
      {"/padded", 200, "/padded|{}"},
      {"/vantor/dev/42", 200, "/vantor/dev/42|{\"id\":\"42\"}"},
      {"/vantor/dev/42/x", 404, nullptr},
      {"/dev/42", 404, nullptr},
      {"/vantor/pre/a/1", 200, "/vantor/pre/a/1|{}"},
      {"/vantor/prex", 200, "/vantor/prex|{}"},
      {"/vantor/same", 200, "1"},
      {"/vantorglued", 200, "/vantorglued|{}"},
      {"/glued", 404, nullptr},  // "glued" alone is no valid template
      {"/vantor//demo", 301, nullptr},
  };
  for (const Case& c : cases) {
    auto r = Get("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    if (c.status == 301) {
      EXPECT_EQ(r.Header("Location"), "/vantor/demo");
    }
  }
  // The first line shows the setting as entered, blanks included; the second shows the route made
  // from it, trimmed and with "/vantor" in front. "[]" stands for no limit on methods.
  EXPECT_EQ(logs_->Find("表接口注册: 设备表=p,请求路径=  /padded  ,请求方式=[]").size(), 1u);
  EXPECT_EQ(logs_->Find("表接口已注册: 设备表=p,请求路径=/vantor/padded,请求方式=[]").size(), 1u);
  // Both models with the same path still get their own commands.
  EXPECT_EQ(Run("f2", "{}").error().Text(), "未找到设备编号 'dev1' 对应的自定义设备标识");
}

TEST_F(DriverTest, MethodsAndScriptOutcomes) {
  ModelDef limited = Def("l", "/l", "function handler(){return {message:'ok'}}");
  // Written in lower case on purpose of the check: the driver has to match GET and POST, and the
  // log line below shows them in upper case.
  limited.methods = {"get", "post"};
  ModelDef open = Def("o", "/o", kEvalScript);
  // The script throws while it is loaded. Start still succeeds, and the error shows when a request
  // needs the script.
  ModelDef broken = Def("b", "/b", "throw new Error('top level');");
  ASSERT_TRUE(Start({limited, open, broken}).ok());

  EXPECT_EQ(Get("GET", "/vantor/l").body, "ok");
  auto r = Get("PUT", "/vantor/l", "x");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(logs_->Find("不支持的请求方式 PUT, 当前设置为仅支持 [GET POST] 请求方式").size(), 1u);

  r = Get("DELETE", "/vantor/o", "return {message: request.method};");
  EXPECT_EQ(r.body, "DELETE");

  // A script that returns nothing usable is no failure for the device: it gets 200 with an empty
  // body, and the log tells the reason.
  r = Get("POST", "/vantor/o", "return undefined;");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(logs_->Find("数据脚本执行结果不是有效的值").size(), 1u);

  r = Get("POST", "/vantor/o", "throw new Error('bad thing');");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("bad thing"), std::string::npos) << r.body;

  // Drops the lines of the earlier requests, so that the counts below belong to the next one.
  logs_->Clear();
  r = Get("POST", "/vantor/o", "return {statusCode: 202, message: 'accepted'};");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "accepted");
  // A missing result is logged but does not change the answer; neither does the status other than
  // 200, which gets a line of its own.
  EXPECT_EQ(logs_->Find("数据处理脚本返回值中的 result 字段值无效, [], <nil>").size(), 1u);
  EXPECT_EQ(logs_->Find("数据处理脚本返回的响应码不是 200, 响应码 202").size(), 1u);

  r = Get("POST", "/vantor/o",
          "return {headers: {'x-multi-value': ['a', 'b'], 'x-empty': []}, message: 'h'};");
  // An array gives one header line per element; an empty array still gives one line, with an empty
  // value.
  EXPECT_EQ(r.Count("X-Multi-Value"), 2u);
  EXPECT_EQ(r.Count("X-Empty"), 1u);
  EXPECT_EQ(r.Header("X-Empty"), "");

  // A status HTTP cannot carry gives 500 with the reason.
  r = Get("POST", "/vantor/o", "return {statusCode: 1000, message: 'x'};");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("1000"), std::string::npos);
  // An explicit null is an error, unlike a missing statusCode, which gives 200.
  r = Get("POST", "/vantor/o", "return {statusCode: null};");
  EXPECT_EQ(r.status, 500);

  // An executor that cannot be built answers 500 with the creation error.
  r = Get("GET", "/vantor/b");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("解析脚本失败"), std::string::npos) << r.body;
  EXPECT_TRUE(app_->Points().empty());
}

TEST_F(DriverTest, ScriptAnswersAreRead) {
  ModelDef m = Def("o", "/o", kEvalScript);
  ASSERT_TRUE(Start({m}).ok());
  struct Case {
    const char* code;
    int status;
    const char* body;  // exact, or the start of an error text for 500
  };
  // A numeric string is accepted as status and a fraction is cut off, so 201.9 gives 201. A
  // message that is not a string is sent as JSON, with sorted keys and with <, > and & escaped.
  // Error texts print values in the map[key:value] form with sorted keys and null as <nil>, and
  // give the index of the faulty element.
  const Case cases[] = {
      {"return {};", 200, ""},
      {"return {statusCode: '404'};", 404, ""},
      {"return {statusCode: 201.9, message: 5};", 201, "5"},
      {"return {message: true};", 200, "true"},
      {"return {message: {b: 1, a: '<&>'}};", 200, "{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":1}"},
      {"return {message: [1, 'x']};", 200, "[1,\"x\"]"},
      {"return 'text';", 500, "数据处理脚本返回结果不正确, text"},
      {"return 12;", 500, "数据处理脚本返回结果不正确, 12"},
      {"return {headers: null};", 500, "请求头格式不正确, headers = <nil>"},
      {"return {headers: {a: ['x', 1]}};", 500,
       "请求头格式不正确, 不支持的类型, key = a, values[1] = 1, type = int64"},
      {"return {headers: {a: 2.5}};", 500,
       "请求头格式不正确, 不支持的类型, key = a, values = 2.5, type = float64"},
      {"return {result: {}};", 500,
       "解析数据处理脚本返回值中的 result 字段失败, result = map[] 不是有效的数组"},
      {"return {result: [1]};", 500,
       "解析数据处理脚本返回值中的 result 字段失败, result = [1] 数组内的元素不是有效的对象"},
      {"return {result: [{values: {}}]};", 500,
       "解析数据处理脚本返回值中的 result 字段失败, result = [map[values:map[]]] 数组内的元素 [0] "
       "缺少 id 字段"},
      {"return {result: [{id: 1, values: {}}, {id: 2}]};", 500,
       "解析数据处理脚本返回值中的 result 字段失败, result = [map[id:1 values:map[]] map[id:2]] "
       "数组内的元素 [1] 缺少 values 字段"},
      {"return {result: [{id: 1, values: {}, time: 'x'}]};", 500,
       "解析数据处理脚本返回值中的 result 字段失败, result = [map[id:1 time:x values:map[]]] "
       "数组内的元素 [0] 的 time 字段不是有效的时间戳(ms)"},
      {"return {result: [{id: 1, values: {}, table: 5}]};", 500,
       "解析数据处理脚本返回值中的 result 字段失败, result = [map[id:1 table:5 values:map[]]] "
       "数组内的元素 [0] 的 table 字段不是有效的字符串"},
      {"return {result: [{id: 1, values: {v: {buffer: 1}}}]};", 500,
       "解析数据处理脚本返回值中的 result 字段失败, result = [map[id:1 "
       "values:map[v:map[buffer:1]]]] "
       "数组内的元素 [0] 的 values 字段的 [v] 字段不是有效的 Buffer"},
  };
  for (const Case& c : cases) {
    auto r = Get("POST", "/vantor/o", c.code);
    ASSERT_TRUE(r.ok) << c.code;
    EXPECT_EQ(r.status, c.status) << c.code;
    // Compared in full, error texts included, so a change of wording or value formatting shows up
    // here.
    EXPECT_EQ(r.body, c.body) << c.code;
  }
}

// Reading the answer runs its getters and proxy traps: one that throws fails
// the request with the exception's text (as a throw of the call does), and
// nothing about it is printed.
TEST_F(DriverTest, ThrowingAnswerGettersFailTheRequest) {
  ASSERT_TRUE(Start({Def("o", "/o", kEvalScript)}).ok());
  // The exceptions come from different depths of reading: top-level properties, a member of a
  // result element, and the `has` trap, which runs when the reader asks whether a property exists.
  const struct {
    const char* code;
    const char* error;  // the start of the 500 answer's body
  } cases[] = {
      {"return {get statusCode() { throw new Error('no status'); }};", "Error: no status"},
      {"return {get message() { throw new RangeError('no body'); }};", "RangeError: no body"},
      {"return {get headers() { throw new TypeError('no headers'); }};", "TypeError: no headers"},
      {"return {result: [{id: 'd', get values() { throw new Error('no values'); }}]};",
       "Error: no values"},
      {"return new Proxy({}, {has() { throw new Error('no has'); }});", "Error: no has"},
  };
  // Replies are collected first and checked after the capture ends; otherwise GoogleTest's own
  // failure output would land in the captured text.
  std::vector<testing::Reply> replies;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) replies.push_back(Get("POST", "/vantor/o", c.code));
  const std::string printed =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].status, 500) << cases[i].code;
    EXPECT_TRUE(replies[i].body.starts_with(cases[i].error))
        << cases[i].code << "\n  got: " << replies[i].body;
  }
  EXPECT_EQ(printed.find("Uncaught"), std::string::npos) << printed;
  // One log line for each case: the exception is reported through the logger, whose sink here is
  // the capture, not the console.
  EXPECT_EQ(logs_->Find("解析脚本返回结果失败").size(), std::size(cases));
  // The executors serve on.
  EXPECT_EQ(Get("POST", "/vantor/o", "return {message: 'fine'};").body, "fine");
}

TEST_F(DriverTest, RequestObject) {
  // The handler returns its request as the message, so the response body is the request object as
  // JSON.
  ModelDef m = Def("o", "/o/{id}", "function handler(c, r) { return {message: r}; }");
  ASSERT_TRUE(Start({m}).ok());
  auto r = Get("POST", "/vantor/o/7?a=1&a=2&b=x%20y", "payload",
               {{"x-token", "t1"}, {"Cookie", "k=1; k=2; j=3"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json o = Json::parse(r.body);
  // The URL and the raw query keep their encoding, while the parsed query is decoded: "x%20y"
  // becomes "x y", and the repeated `a` keeps both values in order.
  EXPECT_EQ(o["url"], "/vantor/o/7?a=1&a=2&b=x%20y");
  EXPECT_EQ(o["method"], "POST");
  EXPECT_EQ(o["path"], "/vantor/o/7");
  EXPECT_EQ(o["rawQuery"], "a=1&a=2&b=x%20y");
  EXPECT_EQ(o["query"], Json::parse(R"({"a":["1","2"],"b":["x y"]})"));
  EXPECT_EQ(o["pathVariables"], Json::parse(R"({"id":"7"})"));
  // Of two cookies with the same name the later one counts: k=1 and then k=2 gives "2".
  EXPECT_EQ(o["cookies"], Json::parse(R"({"j":"3","k":"2"})"));
  // Names are brought to canonical case, so a script finds "x-token" under "X-Token", and values
  // are arrays even when there is one.
  EXPECT_EQ(o["headers"]["X-Token"], Json::parse(R"(["t1"])"));
  EXPECT_FALSE(o["headers"].contains("Host"));
  EXPECT_EQ(o["body"], "payload");
  // The client's port differs from run to run, so just the address is compared.
  EXPECT_TRUE(o["remoteAddr"].get<std::string>().starts_with("127.0.0.1:"));

  // Without body and query the script sees an empty string and an empty object, not null.
  o = Json::parse(Get("GET", "/vantor/o/8").body);
  EXPECT_EQ(o["body"], "");
  EXPECT_EQ(o["query"], Json::object());
  HttpClient c(port_);
  // A chunked body is read whole although its length is not declared.
  auto chunked = c.Do("POST", "/vantor/o/9", "chunked data", {}, /*chunked=*/true);
  EXPECT_EQ(Json::parse(chunked.body)["body"], "chunked data");
}

// What a script answers reaches the wire safely: header values with line
// breaks get blanks, names that are no token are left out, and a status
// that carries no body drops the script's message with the write's Error
// line.
TEST_F(DriverTest, ScriptAnswersAreWrittenSafely) {
  ModelDef m = Def("o", "/o", kEvalScript);
  ASSERT_TRUE(Start({m}).ok());
  // The doubled backslashes reach the script as the escapes \r\n, which it turns into real line
  // break characters.
  auto r = Get("POST", "/vantor/o",
               "return {headers: {'x-a': 'v\\r\\nSet-Cookie: evil=1', 'bad name': 'x'}, "
               "message: 'ok'};");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  // Two blanks, one for the carriage return and one for the line feed, keep the rest of the text
  // inside this header's value.
  EXPECT_EQ(r.Header("X-A"), "v  Set-Cookie: evil=1");
  EXPECT_EQ(r.Count("Set-Cookie"), 0u);
  EXPECT_EQ(r.Count("bad name"), 0u);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(logs_->Find("响应头名称无效").size(), 1u);

  // HTTP allows no body with these two statuses, so the message cannot be sent and must appear in
  // the log instead.
  for (int status : {204, 304}) {
    logs_->Clear();
    r = Get("POST", "/vantor/o",
            "return {statusCode: " + std::to_string(status) + ", message: 'dropped'};");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, "");
    auto lines = logs_->Find("返回请求结果失败,响应码 " + std::to_string(status));
    ASSERT_EQ(lines.size(), 1u) << status;
    EXPECT_EQ(lines[0]["level"], "ERROR");
    EXPECT_NE(lines[0]["msg"].get<std::string>().find("响应体 dropped"), std::string::npos);
  }
}

TEST_F(DriverTest, ResultEntriesBecomePublishedPoints) {
  ModelDef m = Def("m1", "/p", kEvalScript);
  // Pairs of device id and custom id. Scripts name devices by the custom id, while topics and
  // points carry the device id.
  m.devices = {{"dev1", "C-1"}, {"dev2", "C-2"}, {"dev3", "12"}};
  // Values are filtered by these tags, so `other` and `zzz` in the script's answer are left out.
  m.tags = {"t", "h"};
  ASSERT_TRUE(Start({m}).ok());

  // Custom id matching, two of three keys, table override, fractional time,
  // null members dropped, a numeric id.
  auto r = Get("POST", "/vantor/p",
               "return {message: 'done', result: ["
               "  {id: ' C-1 ', time: 1700000000123.9, values: {t: 21.5, h: 40, other: 1}},"
               "  {id: 'dev2', values: {t: 1}},"  // the device id is not its custom id
               "  {id: 'C-2', table: ' other ', values: {t: 2, h: null}},"
               "  {id: 'C-1', values: {zzz: 1}},"
               "  {id: '', values: {t: 1}}"
               "]};");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");

  // Keyed by topic, so the order in which the two points arrive does not matter.
  std::map<std::string, Json> got;
  for (int i = 0; i < 2; ++i) {
    auto msg = broker->Next();
    ASSERT_TRUE(msg) << "point " << i << " not published";
    got[msg->topic] = msg->payload;
  }
  // Checked with count first, because operator[] below would add a null entry for a missing topic.
  ASSERT_EQ(got.count("data/proj/m1/dev1"), 1u);
  ASSERT_EQ(got.count("data/proj/other/dev2"), 1u);
  const Json& p1 = got["data/proj/m1/dev1"];
  EXPECT_EQ(p1["id"], "dev1");
  // The fraction of the milliseconds is cut off, not rounded: 1700000000123.9 becomes
  // 1700000000123.
  EXPECT_EQ(p1["time"], 1700000000123);
  EXPECT_EQ(p1["fields"], Json::parse(R"({"h":40,"t":21.5})"));
  // The table name ' other ' is trimmed before it goes into the topic, and the null `h` is gone
  // from the fields.
  EXPECT_EQ(got["data/proj/other/dev2"]["fields"], Json::parse(R"({"t":2})"));
  // The other three entries must not have published anything; each left its own log line, checked
  // below.
  EXPECT_TRUE(broker->NothingMore());
  EXPECT_EQ(logs_->Find("未找到自定义标识 'dev2' 对应的设备").size(), 1u);
  EXPECT_EQ(logs_->Find("未从 values 字段中解析出有效数据").size(), 1u);
  EXPECT_EQ(logs_->Find("数据处理脚本返回结果中 id 字段为空").size(), 1u);

  // A numeric id finds the device whose custom id is its text.
  app_->Reset();
  r = Get("POST", "/vantor/p", "return {result: [{id: 12, values: {t: 1}}]};");
  EXPECT_EQ(r.status, 200);
  auto msg = broker->Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->topic, "data/proj/m1/dev3");

  // A Buffer value reaches point writing as bytes.
  app_->Reset();
  r = Get("POST", "/vantor/p", "return {result: [{id: 'C-1', values: {t: Buffer.from([1, 2])}}]};");
  EXPECT_EQ(r.status, 200);
  // Read from the application, which records a point before it is written out, so the value still
  // has its byte type here.
  auto points = app_->Points();
  ASSERT_EQ(points.size(), 1u);
  ASSERT_EQ(points[0].Fields.size(), 1u);
  EXPECT_EQ(std::get<framework::entity::Bytes>(points[0].Fields[0].Value),
            (framework::entity::Bytes{1, 2}));
  // Wait for that point on the broker, so it cannot arrive during the next check.
  ASSERT_TRUE(broker->Next()) << "the Buffer point was not published";

  // All entries skipped: logged, and the device still gets the script's answer.
  logs_->Clear();
  // No custom id "nobody" exists, so no point results, yet the status and message of the script
  // are kept.
  r = Get("POST", "/vantor/p",
          "return {statusCode: 203, message: 'kept', result: [{id: 'nobody', values: {t: 1}}]};");
  EXPECT_EQ(r.status, 203);
  EXPECT_EQ(r.body, "kept");
  EXPECT_EQ(logs_->Find("返回结果全部解析失败").size(), 1u);
  EXPECT_TRUE(broker->NothingMore());
}

TEST_F(DriverTest, SleepingScriptsDoNotStallOtherRequests) {
  ModelDef m = Def("o", "/o", kEvalScript);
  ASSERT_TRUE(Start({m}).ok());
  std::vector<std::future<testing::Reply>> slow;
  for (int i = 0; i < 4; ++i) {
    // An explicit async launch puts the request on its own thread at once. A deferred call would
    // be sent at get() only, and the readiness check below would then prove nothing.
    slow.push_back(std::async(std::launch::async, [&] {
      return Get("POST", "/vantor/o", "apilib.SleepMill(2000); return {message: 'slept'};");
    }));
  }
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Get("POST", "/vantor/o", "return {message: 'fast'};").body, "fast");
  // Every fast request was answered while all slow ones were still sleeping.
  for (auto& f : slow) EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The slow requests must still finish with their own answers.
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slept");
}

}  // namespace
}  // namespace vantor::driver
