// Runs the built script test tool as a child process on small driver
// instance fixtures and checks the JSON it prints and its exit code.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "driver/device_stub.h"
#include "driver/driver_fixture.h"
#include "driver/http_client.h"
#include "support/child_process.h"
#include "support/servers.h"
#include "vantor_script/raw_request.h"

namespace fs = std::filesystem;
using vantor::common::Json;

namespace {

using Outcome = vantor::test::ChildOutcome;

// Runs the tool to its end and hands back its exit code with standard output and standard error
// kept apart, so a test can parse `out` as JSON and look for log text in `err`. The `serve` tests
// start the tool another way, because there it has to keep running while requests are sent.
Outcome RunTool(const std::vector<std::string>& args) {
  return vantor::test::RunChild(vantor::test::BuiltBinary("vantor-script"), args);
}

// Two tables: "t1" answers 201 with a header list and publishes two devices
// found by custom id, with scaling (4-20 mA to 0-100) and a validity rule;
// "t2" throws.
const char* kInstance = R"JSON({
  "id": "inst", "name": "test", "driverType": "http",
  "tables": [
    {"id": "t1", "project": "p",
     "device": {
       "tags": [
         {"id": "level", "name": "液位", "tagValue": {"minRaw": 4, "maxRaw": 20, "minValue": 0, "maxValue": 100}},
         {"id": "temp", "name": "温度",
          "range": {"method": "invalid", "active": "latest", "invalidAction": "save",
                    "conditions": [{"mode": "delta", "condition": "range", "minValue": -0.5, "maxValue": 0.5, "invalidType": "不变"}]}}
       ],
       "settings": {"path": "/t1/{gw}", "method": ["post"], "commandHandler": "function handler(ctx, cmd) { return {}; }", "parseHandler":
         "function handler(ctx, req) { var b = JSON.parse(req.body); return {statusCode: 201, headers: {'X-A': ['1', '2']}, message: 'gw=' + req.pathVariables.gw, result: b.map(function (x) { return {id: x.sn, time: 1700000000000, values: {level: x.ma, temp: x.t}}; })}; }"}
     },
     "devices": [
       {"id": "d1", "project": "p", "modelId": "t1", "device": {"settings": {"customID": "S1"}}},
       {"id": "d2", "project": "p", "modelId": "t1", "device": {"settings": {"customID": "S2"}}}
     ]},
    {"id": "t2", "project": "p",
     "device": {"tags": [], "settings": {"path": "/t2", "method": [], "commandHandler": "function handler(ctx, cmd) { return {}; }", "parseHandler": "function handler(ctx, req) { throw new Error('坏数据'); }"}},
     "devices": [{"id": "d3", "project": "p", "modelId": "t2", "device": {"settings": {"customID": "S3"}}}]}
  ]})JSON";

// Gives each test a directory of its own holding kInstance as instance.json. Tests add request
// files, altered instances and certificates beside it and pass their paths to the tool.
class ScriptTool : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    // Tests within one process share the name, which works because they run in turn and TearDown
    // removes the directory between them.
    dir_ = fs::temp_directory_path() / ("vantor-tool-fx-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child process opens it. The tests write their own files the same way.
    std::ofstream(dir_ / "instance.json") << kInstance;
  }
  // Removes whatever the test added as well, so tests don't delete their files themselves.
  void TearDown() override { fs::remove_all(dir_); }
  std::string Instance() const { return (dir_ / "instance.json").string(); }
  fs::path dir_;
};

}  // namespace

TEST_F(ScriptTool, GoodRequestFromAFileGivesTheAnswerAndTwoPoints) {
  // S1 and S2 are the custom ids of d1 and d2. The second row has no `t`, so the script returns an
  // undefined `temp` for that device.
  std::string body = R"([{"sn":"S1","ma":12,"t":20},{"sn":"S2","ma":24}])";
  // Content-Length counts `body` alone, so the text after it must not reach the script: with it
  // attached, JSON.parse in the parse handler would throw and the answer would not be the 201
  // expected below.
  std::ofstream(dir_ / "req.http")
      << "POST /vantor/t1/gw-7?x=1 HTTP/1.1\r\nHost: dev\r\nContent-Type: application/json\r\n"
      << "Content-Length: " << body.size() << "\r\n\r\n"
      << body << "trailing bytes beyond the declared length";
  Outcome o = RunTool({"data", "--instance", Instance(), "--table", "t1", "--request",
                       (dir_ / "req.http").string()});
  ASSERT_EQ(o.code, 0) << o.err;
  Json doc = Json::parse(o.out);
  EXPECT_EQ(doc["status"], 201);
  // A header given as a list stays a list of two values instead of being joined into one string.
  EXPECT_EQ(doc["headers"]["X-A"], Json::array({"1", "2"}));
  // The gateway name comes from the request path: /vantor stands before the table's own path
  // /t1/{gw}, so gw-7 fills `gw`.
  EXPECT_EQ(doc["body"], "gw=gw-7");
  ASSERT_EQ(doc["messages"].size(), 2u) << o.out;
  // The topic carries the device's id d1, found through the custom id S1. Without --project its
  // second part is "default", although the fixture's tables say "p".
  EXPECT_EQ(doc["messages"][0]["topic"], "data/default/t1/d1");
  EXPECT_EQ(doc["messages"][0]["payload"]["fields"]["level"], 50);  // 12 mA on 4-20 → 50
  EXPECT_EQ(doc["messages"][0]["payload"]["fields"]["temp"], 20);
  EXPECT_EQ(doc["messages"][1]["topic"], "data/default/t1/d2");
  // (24 - 4) / (20 - 4) * 100 = 125: the raw range sets the slope and does not limit the result.
  EXPECT_EQ(doc["messages"][1]["payload"]["fields"]["level"], 125);  // extrapolated, not clamped
  // The tool sends nothing and logs on standard error only.
  EXPECT_NE(o.err.find("表接口已注册"), std::string::npos) << o.err;
}

TEST_F(ScriptTool, RepeatShowsTheValueCacheRules) {
  // Both runs happen inside one call of the tool, so the second finds the value the first one
  // left. A separate call for each would not show the rule at work.
  Outcome o = RunTool({"data", "--instance", Instance(), "--table", "t1", "--method", "POST",
                       "--url", "/vantor/t1/g", "--body", R"([{"sn":"S1","t":20}])", "--repeat",
                       "2", "--project", "plant"});
  ASSERT_EQ(o.code, 0) << o.err;
  Json docs = Json::parse(o.out);
  // With --repeat 2 the output is an array with one document per run, where a single run prints a
  // bare object.
  ASSERT_TRUE(docs.is_array());
  ASSERT_EQ(docs.size(), 2u);
  Json first = docs[0]["messages"][0]["payload"];
  Json second = docs[1]["messages"][0]["payload"];
  EXPECT_EQ(docs[0]["messages"][0]["topic"], "data/plant/t1/d1");
  // First run: no previous value, the delta rule is skipped and the value is
  // valid. Second run: the same value again is "不变" (unchanged) and the
  // latest value stands in for it.
  EXPECT_EQ(first["fields"]["temp"], 20);
  EXPECT_EQ(first.dump().find("不变"), std::string::npos) << first.dump();
  EXPECT_EQ(second["fields"]["temp"], 20);
  // The change is 20 - 20 = 0, inside the rule's -0.5 to 0.5. The whole payload is searched for
  // the mark, so the test does not depend on which field holds it.
  EXPECT_NE(second.dump().find("不变"), std::string::npos) << second.dump();
}

// In all three cases the exit code is 0, since the tool did its work; what went wrong is told by
// the status in the printed document.
TEST_F(ScriptTool, FailuresTheDeviceWouldSee) {
  // The method list of t2 is empty, which lets PUT through to the script. The 500 therefore comes
  // from the script's exception and not from a refused method.
  Outcome thrown = RunTool({"data", "--instance", Instance(), "--table", "t2", "--method", "PUT",
                            "--url", "/vantor/t2", "--body", "{}"});
  ASSERT_EQ(thrown.code, 0) << thrown.err;
  Json doc = Json::parse(thrown.out);
  EXPECT_EQ(doc["status"], 500);
  EXPECT_TRUE(doc["messages"].empty());

  // t1 lists only "post", so GET is turned away with 405 before a body matters.
  Outcome refused = RunTool({"data", "--instance", Instance(), "--table", "t1", "--method", "GET",
                             "--url", "/vantor/t1/g"});
  ASSERT_EQ(refused.code, 0) << refused.err;
  EXPECT_EQ(Json::parse(refused.out)["status"], 405);

  // POST is a method t1 accepts, so the 404 is due to the path alone.
  Outcome wrong_path = RunTool({"data", "--instance", Instance(), "--table", "t1", "--method",
                                "POST", "--url", "/vantor/elsewhere"});
  ASSERT_EQ(wrong_path.code, 0);
  EXPECT_EQ(Json::parse(wrong_path.out)["status"], 404);
}

TEST_F(ScriptTool, ScriptConsoleOutputGoesToStandardError) {
  std::string chatty = kInstance;
  std::string thrower = "throw new Error('坏数据');";
  // The new script text sits inside a JSON string, so it may use single quotes only. If `thrower`
  // no longer matched kInstance, find would return npos and replace would throw std::out_of_range,
  // so the two texts must change together.
  chatty.replace(
      chatty.find(thrower), thrower.size(),
      "console.log('来自脚本的输出'); console.info('info line'); return {message: 'ok'};");
  std::ofstream(dir_ / "chatty.json") << chatty;
  Outcome o = RunTool({"data", "--instance", (dir_ / "chatty.json").string(), "--table", "t2",
                       "--method", "POST", "--url", "/vantor/t2"});
  ASSERT_EQ(o.code, 0) << o.err;
  // Standard output is exactly one JSON document.
  Json doc = Json::parse(o.out);
  EXPECT_EQ(doc["body"], "ok");
  EXPECT_NE(o.err.find("来自脚本的输出"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("info line"), std::string::npos) << o.err;
}

TEST_F(ScriptTool, ServeAnswersOnARealPortAndPublishesToTheBroker) {
  vantor::driver::testing::Broker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  // The port is picked before the start because both the tool's arguments and StartProgram need
  // it.
  int port = vantor::testsupport::FreeLoopbackPort();
  std::string mqtt = broker.address();
  auto srv = vantor::testsupport::StartProgram(
      "vantor-script-serve",
      {vantor::test::BuiltBinary("vantor-script"), "serve", "--instance", Instance(), "--port",
       std::to_string(port), "--mqtt", mqtt},
      port);
  ASSERT_TRUE(srv->ok()) << srv->error();
  auto r = vantor::driver::testing::Fetch(port, "POST", "/vantor/t1/gw-1",
                                          R"([{"sn":"S1","ma":12,"t":20}])");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "gw=gw-1");
  // One post has two effects, the HTTP answer checked above and this message at the broker. The
  // ASSERT that follows guards the dereferences of `msg`.
  auto msg = broker.Next();
  ASSERT_TRUE(msg) << srv->Output();
  EXPECT_EQ(msg->topic, "data/p/t1/d1");  // the tables' project
  EXPECT_EQ(msg->payload["fields"]["level"], 50);
  // Another table on the same port.
  EXPECT_EQ(vantor::driver::testing::Fetch(port, "PUT", "/vantor/t2", "{}").status, 500);
  srv->Stop();
  EXPECT_NE(srv->Output().find("vantor-script serve"), std::string::npos) << srv->Output();
}

// HTTPS with --tls-cert/--tls-key; SIGHUP loads the certificate again and
// serving goes on.
TEST_F(ScriptTool, ServeOverHttpsReloadsItsCertificateOnSighup) {
  vantor::driver::testing::Broker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  const std::string cert = (dir_ / "tls.pem").string(), key = (dir_ / "tls.key").string();
  // The certificate is self-signed, so the same file can serve as curl's --cacert. curl connects
  // by address and needs the subjectAltName entry to match it; -nodes leaves the key without a
  // passphrase, so the server can load it unattended.
  auto made = vantor::test::RunChild(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.code, 0) << made.err;
  int port = vantor::testsupport::FreeLoopbackPort();
  auto srv = vantor::testsupport::StartProgram(
      "vantor-script-serve",
      {vantor::test::BuiltBinary("vantor-script"), "serve", "--instance", Instance(), "--port",
       std::to_string(port), "--mqtt", broker.address(), "--tls-cert", cert, "--tls-key", key},
      port);
  ASSERT_TRUE(srv->ok()) << srv->error();
  // The body goes to /dev/null and -w prints the status, so `out` holds just the three digits as
  // text. Without a completed exchange, such as after a failed handshake, curl prints 000, which
  // the comparisons reject.
  auto put = [&] {
    return vantor::test::RunChild(
        "/usr/bin/curl",
        {"-sS", "--cacert", cert, "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-d", "{}",
         "https://127.0.0.1:" + std::to_string(port) + "/vantor/t2"});
  };
  EXPECT_EQ(put().out, "500");  // the table's script answers 500, as over plain HTTP
  // A result of 0 says only that the signal was sent. The reload happens later in the server's
  // process, hence the polling of its output.
  ASSERT_EQ(::kill(srv->pid(), SIGHUP), 0);
  bool reloaded = false;
  // Waits at most 200 * 50 ms = 10 s and stops at the first sight of the message.
  for (int i = 0; i < 200 && !reloaded; ++i) {
    reloaded = srv->Output().find("证书已重新加载") != std::string::npos;
    if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(reloaded) << srv->Output();
  // The files on disk have not changed, so the certificate curl trusts still matches after the
  // reload.
  EXPECT_EQ(put().out, "500");
  srv->Stop();
}

TEST_F(ScriptTool, ConfigurationAndUsageProblemsExitWith1) {
  // `name` labels a failed check, `args` is the full command line and `message` is a piece of text
  // that standard error must contain.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"unknown table",
       {"data", "--instance", Instance(), "--table", "nope"},
       "未找到设备表: nope"},
      {"missing instance file",
       {"data", "--instance", (dir_ / "none.json").string(), "--table", "t1"},
       "无法读取文件"},
      {"no table flag", {"data", "--instance", Instance()}, "缺少 --table"},
      {"unknown flag",
       {"data", "--instance", Instance(), "--table", "t1", "--bogus", "1"},
       "未知参数"},
      {"bad header",
       {"data", "--instance", Instance(), "--table", "t1", "--header", "NoColon"},
       "请求头格式错误"},
  };
  // Standard output must stay empty on these errors, so a caller never receives a document along
  // with exit code 1. EXPECT lets the remaining cases run after one fails.
  for (const auto& c : cases) {
    Outcome o = RunTool(c.args);
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << ": " << o.err;
    EXPECT_TRUE(o.out.empty()) << c.name;
  }
  std::ofstream(dir_ / "bad.http") << "GARBAGE\r\n\r\n";
  Outcome bad = RunTool({"data", "--instance", Instance(), "--table", "t1", "--request",
                         (dir_ / "bad.http").string()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("请求行格式错误"), std::string::npos) << bad.err;
  // A table that fails its configuration check names the check's message.
  std::string broken = kInstance;
  // 13 is the length of the text searched for, `"path": "/t2"` with its quotes and space. The path
  // of t1 differs, so only t2 is broken.
  broken.replace(broken.find("\"path\": \"/t2\""), 13, "\"path\": \"\"");
  std::ofstream(dir_ / "broken.json") << broken;
  Outcome check = RunTool({"data", "--instance", (dir_ / "broken.json").string(), "--table", "t2"});
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.err.find("配置检查未通过"), std::string::npos) << check.err;
}

// A table whose command script stores the command for the gateway and
// posts a notice to the URL the command names; its callback reads the answer.
const char* kCommandInstance = R"JSON({
  "id": "inst", "name": "test", "driverType": "http",
  "tables": [
    {"id": "c1", "project": "p",
     "device": {"tags": [], "settings": {"path": "/c1", "method": [], "parseHandler": "function handler() {}",
       "commandHandler": "function handler(ctx, sn, table, id, cmd) { ctx.put('cmd:' + id, {sn: sn, name: cmd.name}); return {url: cmd.params.url, method: 'put', headers: {'X-Id': id}, body: {sn: sn, v: cmd.params.v}}; } function callback(ctx, sn, table, deviceId, cmd, res) { return {state: res.statusCode === 200 ? 'pending' : 'failure', result: deviceId + ':' + res.body}; }"}},
     "devices": [{"id": "d9", "project": "p", "modelId": "c1", "device": {"settings": {"customID": "G9"}}}]}
  ]})JSON";

TEST_F(ScriptTool, CommandShowsTheRequestAndWithSendTheResult) {
  std::ofstream(dir_ / "cmd.json") << kCommandInstance;
  const std::string instance = (dir_ / "cmd.json").string();
  // The stub echoes the body it received, so one string in the callback's result shows both what
  // was sent and that the answer came back.
  vantor::driver::testing::DeviceStub device([](const vantor::driver::testing::StubRequest& r) {
    return vantor::driver::testing::Answer(200, "got " + r.body);
  });
  Json command = {{"name", "set"}, {"params", {{"url", device.url("/notify")}, {"v", 3}}}};

  // Without --send the command handler still runs and its request is printed, but no answer exists
  // for the callback to read, hence no `result`.
  Outcome dry = RunTool({"command", "--instance", instance, "--table", "c1", "--device", "G9",
                         "--command", command.dump(), "--serial", "sn-5"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  Json doc = Json::parse(dry.out);
  // The tool normalizes what the handler returned: 'put' becomes PUT, the single header value
  // becomes a list and the body object becomes JSON text. The handler set neither `timeout` nor
  // `form`, so those are defaults. Its `id` is the custom id G9.
  EXPECT_EQ(doc["request"], Json({{"url", device.url("/notify")},
                                  {"method", "PUT"},
                                  {"headers", {{"X-Id", {"G9"}}}},
                                  {"timeout", 15000},
                                  {"form", false},
                                  {"body", R"({"sn":"sn-5","v":3})"}}));
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_FALSE(doc.contains("result"));
  // What the handler stored with ctx.put is shown under its key, even on a run that sends nothing.
  EXPECT_EQ(doc["context"], Json({{"cmd:G9", {{"sn", "sn-5"}, {"name", "set"}}}}));
  EXPECT_TRUE(device.Requests().empty());  // nothing sent without --send
  EXPECT_NE(dry.err.find("指令处理脚本执行结果"), std::string::npos) << dry.err;

  std::ofstream(dir_ / "command.json") << command.dump();
  // A leading @ makes the tool read the command from a file. Leaving out --serial gives the serial
  // number "vantor-script" seen in the body below.
  Outcome sent = RunTool({"command", "--instance", instance, "--table", "c1", "--device", "G9",
                          "--command", "@" + (dir_ / "command.json").string(), "--send"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  doc = Json::parse(sent.out);
  // Exactly one request in total, counting the earlier run without --send.
  ASSERT_EQ(device.Requests().size(), 1u);
  EXPECT_EQ(device.Requests()[0].body, R"({"sn":"vantor-script","v":3})");
  EXPECT_EQ(doc["response"]["statusCode"], 200);
  EXPECT_EQ(doc["response"]["body"], R"(got {"sn":"vantor-script","v":3})");
  // The callback receives the device's id d9, whereas the handler was given G9. It turns status
  // 200 into "pending", and that state is passed on as it is.
  EXPECT_EQ(doc["result"],
            Json({{"state", "pending"}, {"result", R"(d9:got {"sn":"vantor-script","v":3})"}}));
  EXPECT_TRUE(doc["error"].is_null());

  // A device that is not there: the failure is the command's outcome.
  command["params"]["url"] =
      "http://127.0.0.1:" + std::to_string(vantor::testsupport::FreeLoopbackPort()) + "/";
  Outcome refused = RunTool({"command", "--instance", instance, "--table", "c1", "--device", "G9",
                             "--command", command.dump(), "--send"});
  ASSERT_EQ(refused.code, 0) << refused.err;
  doc = Json::parse(refused.out);
  EXPECT_TRUE(doc["response"].is_null());
  EXPECT_EQ(doc["result"]["state"], "failure");
  // Only the start is compared, as the rest of the message depends on the port and the system's
  // error text.
  EXPECT_TRUE(doc["error"].get<std::string>().starts_with("请求失败, Put ")) << doc["error"];

  // These cases hold only the arguments that differ; the loop puts the command, instance and table
  // in front of them.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--device", "nobody", "--command", "{}"}, "未找到自定义标识为 'nobody' 的设备"},
      {{"--device", "G9", "--command", "not json"}, "解析指令参数失败"},
      {{"--device", "G9"}, "缺少 --command"},
      {{"--command", "{}"}, "缺少 --device"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"command", "--instance", instance, "--table", "c1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunTool(args);
    EXPECT_EQ(o.code, 1) << c.message;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.empty());
  }
}

TEST(RawRequest, ParsesFilesTheWayDevicesSendThem) {
  using vantor::tools::ParseRawRequest;
  // Bare line feeds are accepted as well as CRLF, and blanks around a header value are trimmed.
  // With no Content-Length, everything after the first empty line is the body, later line breaks
  // included.
  auto r = ParseRawRequest("POST /a?b=1 HTTP/1.1\nHost: h\nX-Y:  v \n\nbody\nmore");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Method, "POST");
  EXPECT_EQ(r->Target, "/a?b=1");
  ASSERT_EQ(r->Headers.size(), 2u);
  EXPECT_EQ(r->Headers[1], (std::pair<std::string, std::string>{"X-Y", "v"}));
  EXPECT_EQ(r->Body, "body\nmore");
  // The chunk sizes and separators are taken out: 4 bytes "Wiki" and 5 bytes "pedia" join to 9,
  // and the chunk of size 0 ends the body.
  auto chunked = ParseRawRequest(
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked.ok());
  EXPECT_EQ(chunked->Body, "Wikipedia");
  EXPECT_FALSE(ParseRawRequest("GET / HTTP/2\r\n\r\n").ok());
  // "short" has 5 of the 9 bytes declared. Too few bytes is an error, while surplus bytes are cut
  // off, as the request file in the first test shows.
  EXPECT_FALSE(ParseRawRequest("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nshort").ok());
  EXPECT_FALSE(ParseRawRequest("").ok());
}
