// Runs the built script test tool as a child process on small driver
// instance fixtures and checks the JSON it prints and its exit code.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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
#include "support/poll.h"

namespace fs = std::filesystem;
using vantor::common::Json;

namespace {

using Outcome = vantor::testsupport::ChildOutcome;

// Passes each argument as its own vector element, so the tests hand over JSON bodies and URLs as
// they are. The outcome keeps the exit code, standard output and standard error apart. The tests
// parse `out` as JSON and search `err` for log lines, so the two must not be merged.
Outcome RunTool(const std::vector<std::string>& args) {
  return vantor::testsupport::RunChild(vantor::testsupport::BuiltBinary("vantor-script"), args);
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

// Gives each test a directory of its own files with the shared instance in it. The name carries
// the process id, so test processes running side by side do not meet. Tests within one process get
// the same name one after another, which is why the directory has to be gone before the next one
// starts.
class ScriptTool : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantor-tool-fx-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before a child opens it. The tests write their other fixture files in the same way;
    // a named stream would have to be closed or leave scope before RunTool.
    std::ofstream(dir_ / "instance.json") << kInstance;
  }
  // gtest calls this after a failed ASSERT too, so files of a broken test do not leak into the
  // next one that uses the same directory name.
  void TearDown() override { fs::remove_all(dir_); }
  std::string Instance() const { return (dir_ / "instance.json").string(); }
  fs::path dir_;
};

}  // namespace

TEST_F(ScriptTool, GoodRequestFromAFileGivesTheAnswerAndTwoPoints) {
  // S1 carries both readings. S2 has no `t`, so the script gives it an undefined `temp`, and its
  // `ma` of 24 lies above the tag's maxRaw of 20 to reach the scaling outside its range.
  std::string body = R"([{"sn":"S1","ma":12,"t":20},{"sn":"S2","ma":24}])";
  // The declared length covers `body` alone. If the tool took the trailing text as well,
  // JSON.parse in the table's script would throw and the answer would be 500 instead of 201.
  std::ofstream(dir_ / "req.http")
      << "POST /vantor/t1/gw-7?x=1 HTTP/1.1\r\nHost: dev\r\nContent-Type: application/json\r\n"
      << "Content-Length: " << body.size() << "\r\n\r\n"
      << body << "trailing bytes beyond the declared length";
  Outcome o = RunTool({"data", "--instance", Instance(), "--table", "t1", "--request",
                       (dir_ / "req.http").string()});
  ASSERT_EQ(o.code, 0) << o.err;
  Json doc = Json::parse(o.out);
  EXPECT_EQ(doc["status"], 201);
  EXPECT_EQ(doc["headers"]["X-A"], Json::array({"1", "2"}));
  // The path variable comes from matching `/t1/{gw}` after the `/vantor` prefix. The query `?x=1`
  // is no part of it, so the value is `gw-7` and not `gw-7?x=1`.
  EXPECT_EQ(doc["body"], "gw=gw-7");
  ASSERT_EQ(doc["messages"].size(), 2u) << o.out;
  // Without --project the topic holds `default`, although the fixture gives the table project `p`.
  // The device part is the instance's id `d1`, found through the custom id `S1` that the script
  // returned.
  EXPECT_EQ(doc["messages"][0]["topic"], "data/default/t1/d1");
  EXPECT_EQ(doc["messages"][0]["payload"]["fields"]["level"], 50);  // 12 mA on 4-20 → 50
  EXPECT_EQ(doc["messages"][0]["payload"]["fields"]["temp"], 20);
  EXPECT_EQ(doc["messages"][1]["topic"], "data/default/t1/d2");
  // The scaling is (raw - 4) / (20 - 4) * 100, so 24 gives 20 / 16 * 100 = 125.
  EXPECT_EQ(doc["messages"][1]["payload"]["fields"]["level"], 125);  // extrapolated, not clamped
  // The tool sends nothing and logs on standard error only.
  EXPECT_NE(o.err.find("表接口已注册"), std::string::npos) << o.err;
}

// Header values of the answer with line breaks are shown as the listener
// sends them: each CR and LF as a blank, so no value starts a line of its own.
TEST_F(ScriptTool, AnswerHeaderLineBreaksShowAsSent) {
  // The doubled backslashes leave `\r` and `\n` as escapes in the script file, so the line breaks
  // come into being only when the script runs. Single ones would put real line breaks inside the
  // JavaScript string literals, which is a syntax error.
  std::ofstream(dir_ / "breaks.js")
      << "function handler(ctx, req) { return {statusCode: 200, headers: {"
         "'X-A': 'one\\r\\nX-Evil: 1', 'X-B': ['a\\nb', 'c\\rd'], 'X-C': 'plain'}}; }";
  Outcome o = RunTool({"data", "--script", (dir_ / "breaks.js").string(), "--method", "POST",
                       "--url", "/x", "--body", "{}"});
  ASSERT_EQ(o.code, 0) << o.err;
  Json doc = Json::parse(o.out);
  // CR and LF are replaced one by one, so the pair becomes two blanks. A header given as a plain
  // string is shown as a list of one, the same shape as a header given as an array.
  EXPECT_EQ(doc["headers"]["X-A"], Json::array({"one  X-Evil: 1"})) << o.out;
  EXPECT_EQ(doc["headers"]["X-B"], Json::array({"a b", "c d"})) << o.out;
  EXPECT_EQ(doc["headers"]["X-C"], Json::array({"plain"})) << o.out;
  // Three headers and no fourth: the text after the line break stayed inside the value of X-A and
  // did not turn into a header of its own.
  EXPECT_EQ(doc["headers"].size(), 3u) << o.out;
}

TEST_F(ScriptTool, RepeatShowsTheValueCacheRules) {
  // Both runs happen in one call of the tool, and the value cache lives on from the first to the
  // second. Two separate RunTool calls would not do, as each is a new process. The body leaves out
  // `ma`, so only `temp` and its delta rule matter here.
  Outcome o = RunTool({"data", "--instance", Instance(), "--table", "t1", "--method", "POST",
                       "--url", "/vantor/t1/g", "--body", R"([{"sn":"S1","t":20}])", "--repeat",
                       "2", "--project", "plant"});
  ASSERT_EQ(o.code, 0) << o.err;
  Json docs = Json::parse(o.out);
  // With --repeat 2 the output is an array with one document for each run, where a single run
  // prints the bare document.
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
  // The delta is 20 - 20 = 0, which lies within the rule's -0.5 to 0.5, so the point is marked.
  // The field itself reads 20 in both runs, so the mark is what tells them apart. The search goes
  // over the whole payload and does not fix where the mark stands.
  EXPECT_NE(second.dump().find("不变"), std::string::npos) << second.dump();
}

// An error status is a result of the simulated request and not a failure of the tool, so the exit
// code is 0 in all three cases while the status in the document is 500, 405 or 404.
TEST_F(ScriptTool, FailuresTheDeviceWouldSee) {
  // The method list of t2 is empty, which lets PUT through to the script. The 500 therefore comes
  // from the throw and not from the method check.
  Outcome thrown = RunTool({"data", "--instance", Instance(), "--table", "t2", "--method", "PUT",
                            "--url", "/vantor/t2", "--body", "{}"});
  ASSERT_EQ(thrown.code, 0) << thrown.err;
  Json doc = Json::parse(thrown.out);
  EXPECT_EQ(doc["status"], 500);
  EXPECT_TRUE(doc["messages"].empty());

  // t1 lists only `post`, and the path matches its pattern, so GET fails on the method alone. The
  // POST to a foreign path below has the right method and fails on the path.
  Outcome refused = RunTool({"data", "--instance", Instance(), "--table", "t1", "--method", "GET",
                             "--url", "/vantor/t1/g"});
  ASSERT_EQ(refused.code, 0) << refused.err;
  EXPECT_EQ(Json::parse(refused.out)["status"], 405);

  Outcome wrong_path = RunTool({"data", "--instance", Instance(), "--table", "t1", "--method",
                                "POST", "--url", "/vantor/elsewhere"});
  ASSERT_EQ(wrong_path.code, 0);
  EXPECT_EQ(Json::parse(wrong_path.out)["status"], 404);
}

TEST_F(ScriptTool, ScriptConsoleOutputGoesToStandardError) {
  std::string chatty = kInstance;
  std::string thrower = "throw new Error('坏数据');";
  // The text in `thrower` must occur in kInstance exactly as written, since find() would otherwise
  // return npos and replace() would throw. The new code sits inside a JSON string, so it uses
  // single quotes; a double quote would end that string and break the instance file.
  chatty.replace(
      chatty.find(thrower), thrower.size(),
      "console.log('来自脚本的输出'); console.info('info line'); return {message: 'ok'};");
  std::ofstream(dir_ / "chatty.json") << chatty;
  Outcome o = RunTool({"data", "--instance", (dir_ / "chatty.json").string(), "--table", "t2",
                       "--method", "POST", "--url", "/vantor/t2"});
  ASSERT_EQ(o.code, 0) << o.err;
  // Standard output is exactly one JSON document.
  Json doc = Json::parse(o.out);
  // Both console calls ran before this return, so the parse above would have failed if either had
  // written to standard output.
  EXPECT_EQ(doc["body"], "ok");
  EXPECT_NE(o.err.find("来自脚本的输出"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("info line"), std::string::npos) << o.err;
}

TEST_F(ScriptTool, ServeAnswersOnARealPortAndPublishesToTheBroker) {
  // The broker has to be up first because its address goes into the server's arguments. The port
  // is picked here as well, so that the server, StartProgram and the requests below all use the
  // same number.
  vantor::driver::testing::Broker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  int port = vantor::testsupport::FreeLoopbackPort();
  std::string mqtt = broker.address();
  auto srv = vantor::testsupport::StartProgram(
      "vantor-script-serve",
      {vantor::testsupport::BuiltBinary("vantor-script"), "serve", "--instance", Instance(), "--port",
       std::to_string(port), "--mqtt", mqtt},
      port);
  ASSERT_TRUE(srv->ok()) << srv->error();
  auto r = vantor::driver::testing::Fetch(port, "POST", "/vantor/t1/gw-1",
                                          R"([{"sn":"S1","ma":12,"t":20}])");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "gw=gw-1");
  auto msg = broker.Next();
  // The message is checked before it is dereferenced, and the server's output is printed if there
  // is none, since the reason for a missing point would be in the log of the other process.
  ASSERT_TRUE(msg) << srv->Output();
  // Here the topic takes `p` from the instance, while the `data` command without --project gives
  // `default` for the same table.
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
  // The certificate is self-signed, so the same file serves as the server's certificate and as
  // curl's CA. The subject alternative name must hold the IP address because the URL below uses
  // 127.0.0.1. With -nodes the key has no passphrase, so the server can load it without a prompt.
  auto made = vantor::testsupport::RunChild(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.code, 0) << made.err;
  int port = vantor::testsupport::FreeLoopbackPort();
  auto srv = vantor::testsupport::StartProgram(
      "vantor-script-serve",
      {vantor::testsupport::BuiltBinary("vantor-script"), "serve", "--instance", Instance(), "--port",
       std::to_string(port), "--mqtt", broker.address(), "--tls-cert", cert, "--tls-key", key},
      port);
  ASSERT_TRUE(srv->ok()) << srv->error();
  // Sends one PUT and leaves only the status code on standard output, since the body goes to
  // /dev/null. Certificate checking stays on through --cacert, so the expected "500" also proves
  // the TLS handshake; a failed connection would print "000".
  auto put = [&] {
    return vantor::testsupport::RunChild(
        "/usr/bin/curl",
        {"-sS", "--cacert", cert, "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-d", "{}",
         "https://127.0.0.1:" + std::to_string(port) + "/vantor/t2"});
  };
  EXPECT_EQ(put().out, "500");  // the table's script answers 500, as over plain HTTP
  ASSERT_EQ(::kill(srv->pid(), SIGHUP), 0);
  // The signal is handled in the other process at its own pace, so the log line is awaited and not
  // expected at once. Only after it does the second PUT show the state after the reload. The files
  // have not changed, so curl can verify with the same CA.
  EXPECT_TRUE(vantor::testsupport::Eventually(
      [&] { return srv->Output().find("证书已重新加载") != std::string::npos; }))
      << srv->Output();
  EXPECT_EQ(put().out, "500");
  srv->Stop();
}

// Problems found before a request is run give exit code 1, a message on standard error and an
// empty standard output, so a caller that parses the output never meets half a document. The cases
// here contrast with the error statuses above, which exit with 0.
TEST_F(ScriptTool, ConfigurationAndUsageProblemsExitWith1) {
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
  for (const auto& c : cases) {
    Outcome o = RunTool(c.args);
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << ": " << o.err;
    // The empty output matters as much as the message: a partial document next to exit code 1
    // would look like a result.
    EXPECT_TRUE(o.out.empty()) << c.name;
  }
  std::ofstream(dir_ / "bad.http") << "GARBAGE\r\n\r\n";
  Outcome bad = RunTool({"data", "--instance", Instance(), "--table", "t1", "--request",
                         (dir_ / "bad.http").string()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("请求行格式错误"), std::string::npos) << bad.err;
  // A table that fails its configuration check names the check's message.
  std::string broken = kInstance;
  // 13 is the length of `"path": "/t2"` with its quotes and blank, so exactly that pair is
  // replaced. The path of t1 goes on after `/t1`, so the search finds only the one in t2. Changing
  // the spacing in kInstance breaks both the search and the count.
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
  // Echoes the request body with "got " in front, so the response and the callback's result can
  // both be traced back to what was sent. The stub also keeps the requests it received, which
  // shows whether anything was sent at all.
  vantor::driver::testing::DeviceStub device([](const vantor::driver::testing::StubRequest& r) {
    return vantor::driver::testing::Answer(200, "got " + r.body);
  });
  // Built at run time because the stub's URL is only known once it is running. The script copies
  // `url` and `v` out of `params`.
  Json command = {{"name", "set"}, {"params", {{"url", device.url("/notify")}, {"v", 3}}}};

  Outcome dry = RunTool({"command", "--instance", instance, "--table", "c1", "--device", "G9",
                         "--command", command.dump(), "--serial", "sn-5"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  Json doc = Json::parse(dry.out);
  // The request is shown as it would go out: the script's `put` has become `PUT`, the header value
  // a list, and the body object JSON text. The script sets neither timeout nor form, so 15000 and
  // false are the values filled in. The serial number from --serial arrives as `sn`.
  EXPECT_EQ(doc["request"], Json({{"url", device.url("/notify")},
                                  {"method", "PUT"},
                                  {"headers", {{"X-Id", {"G9"}}}},
                                  {"timeout", 15000},
                                  {"form", false},
                                  {"body", R"({"sn":"sn-5","v":3})"}}));
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_FALSE(doc.contains("result"));
  // What the script stored with ctx.put is part of the document. The key ends in `G9`, so the
  // handler's `id` is the custom id given with --device and not the instance's id `d9`.
  EXPECT_EQ(doc["context"], Json({{"cmd:G9", {{"sn", "sn-5"}, {"name", "set"}}}}));
  EXPECT_TRUE(device.Requests().empty());  // nothing sent without --send
  EXPECT_NE(dry.err.find("指令处理脚本执行结果"), std::string::npos) << dry.err;

  std::ofstream(dir_ / "command.json") << command.dump();
  // A leading `@` makes --command read the file of that name. There is no --serial this time, so
  // the script receives `vantor-script` as the serial number, as the bodies below show.
  Outcome sent = RunTool({"command", "--instance", instance, "--table", "c1", "--device", "G9",
                          "--command", "@" + (dir_ / "command.json").string(), "--send"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  doc = Json::parse(sent.out);
  // The stub has served both runs, so a count of one also confirms that the dry run added nothing.
  ASSERT_EQ(device.Requests().size(), 1u);
  EXPECT_EQ(device.Requests()[0].body, R"({"sn":"vantor-script","v":3})");
  EXPECT_EQ(doc["response"]["statusCode"], 200);
  EXPECT_EQ(doc["response"]["body"], R"(got {"sn":"vantor-script","v":3})");
  // The callback ran on the real response: status 200 gives `pending`. Its deviceId is `d9`, the
  // id from the instance, whereas the handler got the custom id `G9` for the same device.
  EXPECT_EQ(doc["result"],
            Json({{"state", "pending"}, {"result", R"(d9:got {"sn":"vantor-script","v":3})"}}));
  EXPECT_TRUE(doc["error"].is_null());

  // A device that is not there: the failure is the command's outcome.
  command["params"]["url"] =
      "http://127.0.0.1:" + std::to_string(vantor::testsupport::FreeLoopbackPort()) + "/";
  // The URL now names a loopback port picked as free, so the connection is refused. The tool did
  // its work all the same and exits with 0; the failure shows in `error` and in the result's
  // state, with a null response.
  Outcome refused = RunTool({"command", "--instance", instance, "--table", "c1", "--device", "G9",
                             "--command", command.dump(), "--send"});
  ASSERT_EQ(refused.code, 0) << refused.err;
  doc = Json::parse(refused.out);
  EXPECT_TRUE(doc["response"].is_null());
  EXPECT_EQ(doc["result"]["state"], "failure");
  // Only the start of the text is compared, because the rest depends on the port chosen for this
  // run.
  EXPECT_TRUE(doc["error"].get<std::string>().starts_with("请求失败, Put ")) << doc["error"];

  // Each case holds only the flags that differ; the loop puts the common start in front. The other
  // flags of a case are valid, so the named problem is the only one that can be reported.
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

// Each kind of hint about an answer, for table t1 (tags `level` with
// scaling, `temp` with a validity rule; devices S1, S2). The device's
// answer is the one the driver's rules give.
TEST_F(ScriptTool, HintsNameWhatLooksWrongInTheAnswer) {
  // Every string in `hints` is a fragment of the hint at the same position, so the order counts.
  // `status` and `messages` pin down what the driver does with the same answer, since a hint
  // explains a result and does not change it.
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> hints;  // each found in one hint, in order
    int status;
    size_t messages;
  };
  // Where the script sets no statusCode the status is 200, so `status: 201` in the first case has
  // no effect. A misspelt tag costs only its own value: `temp` is still published, hence one
  // message. An unknown device id costs the whole point, hence none. The first case names its keys
  // in another order than its hints, which come as body, points, status.
  const Case cases[] = {
      {"answer keys the driver does not read",
       "function handler(c, r) { return {status: 201, body: 'hi', points: [{id: 'S1', values: "
       "{level: 12}}]}; }",
       {"`body`: not an answer field; the body goes in `message`",
        "`points`: not an answer field; points go in `result`",
        "`status`: not an answer field; the status goes in `statusCode`"},
       200,
       0},
      {"a missing return",
       "function handler(c, r) { var a = {message: 'x'}; }",
       {"a missing `return`?"},
       200,
       0},
      {"a values key that is no tag",
       "function handler(c, r) { return {result: [{id: 'S1', values: {levle: 12, temp: 3}}]}; }",
       {"result[0].values.levle: not a tag of device S1, the value is ignored; nearest tag: "
        "`level`"},
       200,
       1},
      {"text for a number tag",
       "function handler(c, r) { return {result: [{id: 'S2', values: {level: '12', temp: 3}}]}; }",
       {"result[0].values.level: the text \"12\" for a number tag"},
       200,
       1},
      {"an id of no device",
       "function handler(c, r) { return {result: [{id: 'S7', values: {level: 12}}]}; }",
       {"result[0].id \"S7\": no device of table t1 has this custom id"},
       200,
       0},
      {"a clean answer",
       "function handler(c, r) { return {statusCode: 202, message: 'ok', result: [{id: 'S1', "
       "values: {level: 12}}]}; }",
       {},
       202,
       1},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / "s.js") << c.script;
    // --script takes the place of the table's own data script, while path, methods, tags and
    // devices still come from t1. That is why the URL must match `/t1/{gw}` and the method must be
    // POST for the script to run.
    Outcome o = RunTool({"data", "--instance", Instance(), "--table", "t1", "--script",
                         (dir_ / "s.js").string(), "--method", "POST", "--url", "/vantor/t1/g"});
    ASSERT_EQ(o.code, 0) << c.name << ": " << o.err;
    Json doc = Json::parse(o.out);
    EXPECT_EQ(doc["status"], c.status) << c.name;
    EXPECT_EQ(doc["messages"].size(), c.messages) << c.name;
    // The count must match before the loop indexes the list. It also gives the clean answer its
    // meaning, as that case has no fragments and passes only if there are no hints.
    ASSERT_EQ(doc["hints"].size(), c.hints.size()) << c.name << ": " << doc["hints"].dump();
    for (size_t i = 0; i < c.hints.size(); ++i) {
      EXPECT_NE(doc["hints"][i].get<std::string>().find(c.hints[i]), std::string::npos)
          << c.name << ": " << doc["hints"][i];
      // Each hint is expected twice with the same text: in the document, and on standard error
      // behind `hint: `.
      EXPECT_NE(o.err.find("hint: " + doc["hints"][i].get<std::string>()), std::string::npos)
          << c.name;
    }
  }
  // The Warn lines of the run come with it: here the one about no result.
  std::ofstream(dir_ / "s.js") << "function handler(c, r) { return {message: 'x'}; }";
  Outcome o = RunTool({"data", "--instance", Instance(), "--table", "t1", "--script",
                       (dir_ / "s.js").string(), "--method", "POST", "--url", "/vantor/t1/g"});
  Json warnings = Json::parse(o.out)["warnings"];
  // An answer without `result` is still a valid one, so the run succeeds and the warning is the
  // only trace of it in the document.
  ASSERT_EQ(warnings.size(), 1u) << warnings.dump();
  EXPECT_NE(warnings[0].get<std::string>().find("result 字段值无效"), std::string::npos);
}

TEST_F(ScriptTool, AScriptAloneRunsOnATableOfItsOwn) {
  std::ofstream(dir_ / "s.js")
      << "function handler(c, r) {\n"
         "  var b = JSON.parse(r.body);\n"
         "  return {message: 'ok', result: [{id: b.sn, time: 5, values: {t: b.t, on: true}}]};\n"
         "}\n";
  // With neither --instance nor --table there is no path pattern, tag or device to match. Any path
  // is accepted, the id the script returns becomes the device in the topic, and its values are
  // published under their own names without a tag and without a hint about one.
  Outcome o = RunTool({"data", "--script", (dir_ / "s.js").string(), "--method", "POST", "--url",
                       "/any/path", "--body", R"({"sn": "X-1", "t": 21.5})"});
  ASSERT_EQ(o.code, 0) << o.err;
  Json doc = Json::parse(o.out);
  EXPECT_EQ(doc["body"], "ok");
  ASSERT_EQ(doc["messages"].size(), 1u) << o.out;
  EXPECT_EQ(doc["messages"][0]["topic"], "data/default/script/X-1");
  EXPECT_EQ(doc["messages"][0]["payload"]["fields"]["t"], 21.5);
  EXPECT_TRUE(doc["messages"][0]["payload"]["fields"].contains("on"));
  EXPECT_TRUE(doc["hints"].empty()) << doc["hints"];
  // The first, quiet run logs nothing: the table is registered once on
  // standard error.
  size_t registered = 0;
  // The search goes on one byte behind the last hit, so each occurrence is counted once and the
  // loop ends at npos. A plain find() could not tell one registration from two.
  for (size_t at = o.err.find("表接口已注册"); at != std::string::npos;
       at = o.err.find("表接口已注册", at + 1)) {
    registered++;
  }
  EXPECT_EQ(registered, 1u) << o.err;

  std::ofstream(dir_ / "c.js") << "function handler(c, sn, table, id, cmd) { return {url: "
                                  "'http://127.0.0.1:9/' + id, method: 'GET'}; }";
  // There is no --send, so the request is only shown and nothing needs to listen on the port in
  // the script's URL. The `G1` at its end shows that --device is passed through as the id although
  // no instance defines such a device.
  Outcome cmd = RunTool({"command", "--script", (dir_ / "c.js").string(), "--device", "G1",
                         "--command", R"({"name": "go"})"});
  ASSERT_EQ(cmd.code, 0) << cmd.err;
  EXPECT_EQ(Json::parse(cmd.out)["request"]["url"], "http://127.0.0.1:9/G1");
}

// A syntax error and a throw show the line they point at with a caret under
// the column: in the document, on standard error and in the Error line.
TEST_F(ScriptTool, ErrorsShowTheirSourceLineAndACaret) {
  std::ofstream(dir_ / "syntax.js")
      << "function handler(c, r) {\n  var a = 1;\n  return {a: }\n}\n";
  // The script does not compile, so no request can be run and the exit code is 1. The throw
  // further down happens during a request and exits with 0. Columns count from 1: in `  return {a:
  // }` the closing brace is the 14th character, which puts 13 blanks before the caret.
  Outcome syntax = RunTool({"data", "--script", (dir_ / "syntax.js").string()});
  EXPECT_EQ(syntax.code, 1);
  EXPECT_NE(syntax.err.find("SyntaxError: Unexpected token '}' at script:3:14\n"
                            "    3 |   return {a: }\n"
                            "      |              ^"),
            std::string::npos)
      << syntax.err;

  std::ofstream(dir_ / "throw.js")
      << "function handler(c, r) {\n\tif (r.body) throw new Error('no ' + r.body);\n}\n";
  // The script throws only if the body is not empty, so --body is what triggers the error, and its
  // text `way` comes back in the message.
  Outcome thrown = RunTool({"data", "--script", (dir_ / "throw.js").string(), "--body", "way"});
  ASSERT_EQ(thrown.code, 0) << thrown.err;
  Json doc = Json::parse(thrown.out);
  EXPECT_EQ(doc["status"], 500);
  EXPECT_EQ(doc["body"], "Error: no way\n    at handler (script:2:20)");  // the device's answer
  EXPECT_EQ(doc["scriptError"]["line"], 2);
  // The error's position is that of `throw`, column 14 with the tab counted as one character. The
  // stack in the body says column 20, where `new Error` stands. The two numbers differ on purpose
  // of position, not by chance, and must not be made equal.
  EXPECT_EQ(doc["scriptError"]["column"], 14);
  // The caret line repeats the tab of the source line and then has 12 blanks, 13 characters in all
  // before column 14. With blanks alone the caret would drift wherever a tab is shown wider than
  // one column.
  const std::string excerpt =
      "    2 | \tif (r.body) throw new Error('no ' + r.body);\n      | \t            ^";
  EXPECT_EQ(doc["scriptError"]["excerpt"], excerpt);
  EXPECT_NE(thrown.err.find("脚本出错: Error: no way\n" + excerpt), std::string::npos)
      << thrown.err;
  // The driver's Error line carries it too.
  ASSERT_EQ(doc["warnings"].size(), 1u) << doc["warnings"].dump();
  EXPECT_NE(doc["warnings"][0].get<std::string>().find("执行数据处理脚本出错"), std::string::npos);
  EXPECT_NE(doc["warnings"][0].get<std::string>().find(excerpt), std::string::npos)
      << doc["warnings"][0];
}

TEST_F(ScriptTool, HelpOnEveryCommandAndTheVersion) {
  for (const char* cmd : {"data", "command", "replay", "serve"}) {
    // --help is answered before the required flags are checked, so a command without --table or
    // --instance still exits with 0, and the text goes to standard output.
    Outcome o = RunTool({cmd, "--help"});
    EXPECT_EQ(o.code, 0) << cmd << ": " << o.err;
    EXPECT_TRUE(o.out.starts_with(std::string("usage: vantor-script ") + cmd)) << o.out;
  }
  Outcome top = RunTool({"--help"});
  EXPECT_EQ(top.code, 0);
  EXPECT_NE(top.out.find("replay"), std::string::npos);
  // Every binary; those that run scripts name their V8.
  const std::pair<const char*, bool> binaries[] = {{"vantor-driver", true},
                                                   {"vantor-script", true},
                                                   {"vantor-devsim", true},
                                                   {"vantor-dm", false},
                                                   {"vantor-platform", false}};
  for (const auto& [tool, v8] : binaries) {
    Outcome v = vantor::testsupport::RunChild(vantor::testsupport::BuiltBinary(tool), {"--version"});
    EXPECT_EQ(v.code, 0) << tool;
    EXPECT_TRUE(v.out.starts_with(std::string(tool) + " v")) << v.out;
    EXPECT_NE(v.out.find("\ncommit "), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("\nbuild "), std::string::npos) << v.out;
    // The presence of the V8 line is compared with the flag of the table, so the test also fails
    // if a binary marked false starts to report a V8 version.
    EXPECT_EQ(v.out.find("\nV8 10.") != std::string::npos, v8) << v.out;
  }
}

// A file of exchanges as the console saves it: the table's own answers,
// one of them edited by the script below, one too long to replay.
TEST_F(ScriptTool, ReplayFindsExactlyTheChangedExchanges) {
  // Builds one recorded exchange. The status 201 and the X-A header are what the script of t1
  // answers, so a replay with that script can differ only in the parts passed in: the body, the
  // answer text and the points.
  auto exchange = [](int seq, const std::string& body, const std::string& answer, Json points) {
    return Json{{"seq", seq},
                {"method", "POST"},
                {"target", "/vantor/t1/g1"},
                {"client", "127.0.0.1:5000"},
                {"status", 201},
                {"request",
                 {{"headers", {{"Content-Type", {"application/json"}}}},
                  {"body", body},
                  {"bodyTruncated", false}}},
                {"answer", {{"status", 201}, {"headers", {{"X-A", {"1", "2"}}}}, {"body", answer}}},
                {"points", points},
                {"failure", ""}};
  };
  // Builds a point in the form in which it was published, so `level` is the scaled value and not
  // the raw current in the request body.
  auto point = [](const std::string& dev, double level) {
    return Json{{"topic", "data/default/t1/" + dev},
                {"payload",
                 {{"id", dev},
                  {"cid", ""},
                  {"source", "device"},
                  {"fields", {{"level", level}}},
                  {"time", 1700000000000},
                  {"fieldTypes", Json::object()}}}};
  };
  // The recorded levels follow the scaling of t1: 12 mA is 50, 20 mA is 100 and 4 mA is 0.
  Json ring = Json::array({
      exchange(1, R"([{"sn":"S1","ma":12}])", "gw=g1", Json::array({point("d1", 50)})),
      exchange(2, R"([{"sn":"S2","ma":20}])", "gw=g1", Json::array({point("d2", 100)})),
      exchange(3, R"([{"sn":"S1","ma":4}])", "gw=g1", Json::array({point("d1", 0)})),
  });
  // The body breaks off in the middle of the JSON, so running it would make the script throw. The
  // flag set on the next line is what marks the exchange as cut, and it is then skipped and not
  // reported as different.
  Json cut = exchange(4, R"([{"sn":"S1")", "gw=g1", Json::array());
  cut["request"]["bodyTruncated"] = true;
  ring.push_back(cut);
  std::ofstream(dir_ / "ring.json") << Json({{"exchanges", ring}}).dump();

  // The table's own script reproduces every exchange.
  Outcome same = RunTool({"replay", "--instance", Instance(), "--table", "t1", "--exchanges",
                          (dir_ / "ring.json").string()});
  ASSERT_EQ(same.code, 0) << same.err << same.out;
  Json doc = Json::parse(same.out);
  // The counts add up: 3 + 0 + 1 = 4. A skipped exchange does not count as a difference, so the
  // exit code stays 0.
  EXPECT_EQ(doc["counts"], Json({{"total", 4}, {"same", 3}, {"differs", 0}, {"skipped", 1}}));
  EXPECT_EQ(doc["exchanges"][3]["outcome"], "skipped");

  // An edit that changes the answer of S2's requests only.
  std::ofstream(dir_ / "edited.js")
      << "function handler(ctx, req) { var b = JSON.parse(req.body);\n"
         "  var s2 = b[0].sn === 'S2';\n"
         "  return {statusCode: s2 ? 200 : 201, headers: {'X-A': ['1', '2']},\n"
         "    message: 'gw=' + req.pathVariables.gw,\n"
         "    result: b.map(function (x) { return {id: x.sn, time: 1, values: {level: s2 ? 5 : "
         "x.ma}}; })}; }\n";
  // The edited script sets `time: 1` for every point while the recording has 1700000000000.
  // Exchanges 1 and 3 still count as the same, so the time of a point takes no part in the
  // comparison.
  Outcome edited =
      RunTool({"replay", "--instance", Instance(), "--table", "t1", "--script",
               (dir_ / "edited.js").string(), "--exchanges", (dir_ / "ring.json").string()});
  // Exit code 3 stands for differences found, apart from 1 for usage and configuration problems,
  // so a calling script can tell the two.
  EXPECT_EQ(edited.code, 3) << edited.err;
  doc = Json::parse(edited.out);
  EXPECT_EQ(doc["counts"], Json({{"total", 4}, {"same", 2}, {"differs", 1}, {"skipped", 1}}));
  const Json& changed = doc["exchanges"][1];
  EXPECT_EQ(changed["seq"], 2);
  EXPECT_EQ(changed["outcome"], "differs");
  // Headers and body text are the same in both scripts, so they must not be listed. Only status
  // and points remain, in that order.
  ASSERT_EQ(changed["differences"].size(), 2u) << changed.dump();
  EXPECT_EQ(changed["differences"][0], Json({{"what", "status"}, {"was", 201}, {"now", 200}}));
  EXPECT_EQ(changed["differences"][1]["what"], "points");
  // The script returns 5 and the tag scales it: (5 - 4) / 16 * 100 = 6.25. Points are thus
  // compared after scaling.
  EXPECT_EQ(changed["differences"][1]["now"][0]["payload"]["fields"]["level"],
            6.25);  // 5 mA on 4-20 mA
  EXPECT_NE(edited.err.find("#2 POST /vantor/t1/g1 differs: status, points"), std::string::npos)
      << edited.err;
}

// The examples of docs/scripts.md (examples/scripts/), each run through the
// tool on the examples' instance, as the guide shows.
TEST(ScriptExamples, RunAsTheGuideSays) {
  const char* src = std::getenv("VANTOR_SOURCE_DIR");
  // Without the environment variable the examples are looked for below the current directory, so
  // the test then has to be started from the source root.
  const fs::path dir = fs::absolute(src ? src : ".") / "examples/scripts";
  const std::string instance = (dir / "instance.json").string();
  const fs::path config =
      fs::temp_directory_path() / ("vantor-examples-" + std::to_string(::getpid()));
  fs::create_directories(config);
  // The limit of 300 ms decides two of the cases below: a sleep of 20 ms fits in, and the endless
  // loop is stopped after it. The expected error text names this value, so both have to be changed
  // together.
  std::ofstream(config / "config.yaml") << "script:\n  timeout: 300ms\n";
  struct Case {
    const char* script;
    std::vector<std::string> args;  // after the instance, table and script flags
    // An ASSERT inside a check leaves only that lambda; the loop then goes on with the next
    // example.
    std::function<void(const Json&)> check;
  };
  const Case cases[] = {
      {"data-answer.js",
       {"--method", "POST", "--url", "/vantor/env/gw-01?mode=fast", "--header", "User-Agent: gw/1",
        "--body", R"({"ts": 1700000000000, "items": [{"sn": "TH-1", "t": 235, "h": 615}]})"},
       [](const Json& d) {
         EXPECT_EQ(d["status"], 200);
         EXPECT_EQ(d["headers"]["X-Gateway"], Json::array({"gw-01"}));
         // The body is text that holds JSON. Parsing it first makes the comparison independent of
         // key order and spacing. The query parameter arrives as a list, as a name can occur more
         // than once in a URL.
         EXPECT_EQ(Json::parse(d["body"].get<std::string>()),
                   Json({{"code", 0}, {"gateway", "gw-01"}, {"query", {"fast"}}}));
         ASSERT_EQ(d["messages"].size(), 1u);
         EXPECT_EQ(d["messages"][0]["topic"], "data/default/env/dev-th-1");
         EXPECT_EQ(d["messages"][0]["payload"]["time"], 1700000000000);
       }},
      {"data-answer.js",
       {"--method", "POST", "--url", "/vantor/env/gw-01", "--body", "not json"},
       [](const Json& d) {
         // A script that throws is answered with 500, so 400 shows that the example deals with the
         // unreadable body itself.
         EXPECT_EQ(d["status"], 400);
         EXPECT_TRUE(d["messages"].empty());
       }},
      {"data-points.js",
       {"--method", "POST", "--url", "/vantor/env/gw-01", "--body",
        R"([{"sn": "TH-1", "t": 235, "h": 615, "time": 1700000000000, "door": "open"}, {"sn": "TH-2", "t": 10},
            {"sn": "TH-1", "t": 1000, "time": 1700000001000}])"},
       [](const Json& d) {
         ASSERT_EQ(d["messages"].size(), 3u);
         // The raw readings are in tenths: 235 becomes 23.5, and 615 becomes 61.5, which is
         // published as 62. This point also supplies the latest valid temperature that the third
         // point falls back on, so the order of the items in the body matters.
         EXPECT_EQ(d["messages"][0]["payload"]["fields"],
                   Json({{"temperature", 23.5}, {"humidity", 62}, {"door", "open"}}));
         EXPECT_EQ(d["messages"][1]["topic"], "data/default/env/dev-th-2");
         EXPECT_EQ(d["messages"][1]["payload"]["fields"], Json({{"temperature", 1}}));
         // 100.0 is out of the range: the latest valid value stands in.
         EXPECT_EQ(d["messages"][2]["payload"]["fields"], Json({{"temperature", 23.5}}));
       }},
      {"deferred-data.js",
       {"--method", "POST", "--url", "/vantor/env/gw-01", "--body",
        R"({"sn": "TH-1", "t": 235, "acks": [{"serialNo": "s-0", "state": "success"}]})"},
       [](const Json& d) {
         // Each run starts with an empty context, so there is no command to hand out and the
         // acknowledged serial number `s-0` is unknown. The answer stays well formed, and the
         // stray acknowledgement shows only as a warning.
         EXPECT_EQ(Json::parse(d["body"].get<std::string>()),
                   Json({{"command", nullptr}, {"reported", Json::array()}}));
         ASSERT_EQ(d["warnings"].size(), 1u) << d["warnings"];
         EXPECT_NE(d["warnings"][0].get<std::string>().find("did not hand out: s-0"),
                   std::string::npos);
       }},
      {"globals.js",
       {"--method", "POST", "--url", "/vantor/env/gw-01", "--body", "010300000001"},
       [](const Json& d) {
         Json m = Json::parse(d["body"].get<std::string>());
         EXPECT_EQ(m["frame"], "010300000001840a");  // Modbus CRC 0x0A84, low byte first
         EXPECT_EQ(m["crc32"], "cbf43926");
         EXPECT_EQ(m["bcd"], "001234");
         EXPECT_EQ(m["md5"], "96bd10d39e6a70ed7affdb1dcfc6df3f");
         EXPECT_EQ(m["sum"], 6);
         EXPECT_EQ(m["day"], "1970-01-01");
         EXPECT_EQ(m["xml"], "<a>b</a>");
         EXPECT_EQ(m["gbk"], "cec2b6c8");
       }},
      {"limits.js",
       {"--method", "POST", "--url", "/vantor/env/g", "--body", "sleep 20"},
       [](const Json& d) { EXPECT_EQ(d["body"], "slept 20 ms"); }},
      {"limits.js",
       {"--method", "POST", "--url", "/vantor/env/g", "--body", "loop"},
       [](const Json& d) {
         EXPECT_EQ(d["status"], 500);
         EXPECT_EQ(d["body"], "脚本执行超时, 超过 300ms");
       }},
      {"command-form.js",
       {"--device", "EM-1", "--command", R"({"name": "relay", "params": {"action": "open"}})"},
       [](const Json& d) {
         EXPECT_EQ(d["request"]["method"], "POST");
         // The form body has the repeated `tag` once for each value, and the blank in `b c` is
         // written as a plus sign. The meter is the custom id given with --device.
         EXPECT_EQ(d["request"]["body"], "action=open&meter=EM-1&tag=a&tag=b+c");
         EXPECT_TRUE(d["error"].is_null());
       }},
      {"deferred-command.js",
       {"--device", "TH-1", "--serial", "s-1", "--command",
        R"({"name": "setInterval", "params": {"interval": 10}})"},
       [](const Json& d) {
         EXPECT_EQ(d["request"]["body"], R"({"device":"TH-1","serialNo":"s-1"})");
         // The request carries only device and serial number, while the full command is kept in
         // the context under the custom id. It can be fetched from there later.
         EXPECT_EQ(d["context"]["cmd:TH-1"], Json({{"serialNo", "s-1"},
                                                   {"table", "env"},
                                                   {"name", "setInterval"},
                                                   {"params", {{"interval", 10}}}}));
       }},
  };
  for (const auto& c : cases) {
    // The subcommand follows from the file name: `command-form.js` and `deferred-command.js` run
    // as `command`, all others as `data`. A new example has to keep to this naming or it is
    // started with the wrong flags.
    const bool command = std::string(c.script).find("command") != std::string::npos;
    std::vector<std::string> args = {
        command ? "command" : "data", "--instance", instance,       "--table", "env", "--script",
        (dir / c.script).string(),    "--config",   config.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunTool(args);
    ASSERT_EQ(o.code, 0) << c.script << ": " << o.err;
    // With false as the last argument a bad document gives a discarded value and no exception, so
    // the next line can fail with the script's name and the raw output.
    Json doc = Json::parse(o.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << c.script << ": " << o.out;
    // The checks do not know which example they belong to; the trace adds the script's name to
    // each failure inside them.
    SCOPED_TRACE(c.script);
    c.check(doc);
  }
  fs::remove_all(config);
}

TEST(RawRequest, ParsesFilesTheWayDevicesSendThem) {
  using vantor::tools::ParseRawRequest;
  // Lines may end in a bare LF, and blanks around a header value are dropped. Without a
  // Content-Length everything after the empty line is the body, line breaks included.
  auto r = ParseRawRequest("POST /a?b=1 HTTP/1.1\nHost: h\nX-Y:  v \n\nbody\nmore");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Method, "POST");
  EXPECT_EQ(r->Target, "/a?b=1");
  ASSERT_EQ(r->Headers.size(), 2u);
  EXPECT_EQ(r->Headers[1], (std::pair<std::string, std::string>{"X-Y", "v"}));
  EXPECT_EQ(r->Body, "body\nmore");
  // The chunks of 4 and 5 bytes are joined to the 9 characters of the body; sizes and line ends
  // between them do not stay in it.
  auto chunked = ParseRawRequest(
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked.ok());
  EXPECT_EQ(chunked->Body, "Wikipedia");
  EXPECT_FALSE(ParseRawRequest("GET / HTTP/2\r\n\r\n").ok());
  // A body shorter than declared, here 5 of 9 bytes, is refused, while surplus bytes are cut off,
  // as in the first test of this file.
  EXPECT_FALSE(ParseRawRequest("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nshort").ok());
  EXPECT_FALSE(ParseRawRequest("").ok());
}
