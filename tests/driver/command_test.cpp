// The command path end to end: a model's command script builds a request,
// the request reaches a device stub on loopback (checked as the bytes on the
// wire), the answer goes through `callback` into the command result; device
// faults, the request-description checks, deferred commands through the
// context store and the command lock.
#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <thread>

#include "driver/device_stub.h"
#include "driver/driver.h"
#include "driver/driver_fixture.h"
#include "driver/table/table_routes.h"

namespace vantor::driver {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::DeviceStub;
using testing::Json;
using testing::LogCapture;
using testing::ModelDef;
using testing::StubReply;
using testing::StubRequest;
using testing::TestApp;

// The handler runs `params.code` as its body with `url` = `params.url`; the
// callback runs `params.back`.
const char* kHandler =
    "function handler(context, serialNo, table, id, command) {\n"
    "  return (new Function('context', 'serialNo', 'table', 'id', 'command', 'url',\n"
    "      command.params.code))(context, serialNo, table, id, command, command.params.url);\n"
    "}\n";
// Building the function from the command's own parameters lets each test case carry its callback
// as plain text, so one registered model serves a whole table of cases.
const char* kCallback =
    "function callback(context, serialNo, table, deviceId, command, response) {\n"
    "  return (new Function('context', 'serialNo', 'table', 'deviceId', 'command', 'response',\n"
    "      command.params.back))(context, serialNo, table, deviceId, command, response);\n"
    "}\n";

// The data script of the deferred flow: hands the stored command to the
// device and reports it.
const char* kDeferredData =
    "function handler(context, request) {\n"
    "  var cmd = context.getAndRemove('pending:' + request.query.sn[0]);\n"
    "  if (cmd === undefined) return {message: 'none'};\n"
    "  var err = context.reportCommand(cmd.serialNo, cmd.table, 'success', 'done ' + cmd.name);\n"
    "  return {message: JSON.stringify({cmd: cmd, err: err === undefined ? null : String(err)})};\n"
    "}\n";

// Each test gets its own log capture and app, and the tests count log lines and reports exactly.
// Servers keep a pointer to app_, so they are created as locals of a test and are gone before the
// fixture is destroyed. Helpers cover the usual path: Server registers the model, Cmd builds a
// command, and Run executes it and returns all stages of the outcome.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override { logs_ = LogCapture::Install(logger::Level::Debug); }

  // A server with one model "m1" whose device dev-1 has the custom id cust-1.
  std::unique_ptr<HttpServer> Server(bool with_callback, ServerOptions opts = {},
                                     const std::string& parse = "function handler(){}") {
    ModelDef def;
    def.id = "m1";
    def.path = "/m1";
    def.parse = parse;
    // Handler and callback form one script. Leaving the callback out is what makes the runner use
    // the device's answer as the result.
    def.command = std::string(kHandler) + (with_callback ? kCallback : "");
    def.devices = {{"dev-1", "cust-1"}};
    auto instance = DecodeDriverInstance(testing::InstanceJson({def}));
    // Only EXPECT is possible in this helper: the ASSERT macros return without a value, which a
    // function that returns a pointer does not allow.
    EXPECT_TRUE(instance.ok());
    auto srv = std::make_unique<HttpServer>(&app_, 0, nullptr, std::move(opts));
    EXPECT_TRUE(srv->Register(common::Context(), mergeConfig(instance->Models[0])).ok());
    return srv;
  }

  static Command Cmd(const std::string& code, const std::string& url,
                     const std::string& back = "return {state: 'success', result: 'cb'};") {
    // The command goes through its JSON text and the real decoder, so scripts see it just as it
    // would arrive from outside. With a server that has no callback, the "back" text is carried
    // along unused.
    Json c = {{"name", "open"},
              {"showName", "Open"},
              {"ops", {{{"param", "p"}, {"value", "1"}}}},
              {"params", {{"code", code}, {"url", url}, {"back", back}}}};
    auto cmd = DecodeCommand(c.dump());
    EXPECT_TRUE(cmd.ok());
    return cmd.value();
  }

  CommandRun Run(HttpServer& srv, const Command& cmd, const std::string& device = "dev-1",
                 bool send = true) {
    // The table context puts the model id into the log fields, which a later check reads back as
    // "table".
    common::Context ctx = logger::NewTableContext(common::Context(), "m1");
    // Calls the handler directly rather than through sendCommand, because CommandRun also shows
    // the request, the response and the error next to the result. With send set to false the run
    // ends once the request is built.
    return srv.handlers().at("m1")->runCommand(ctx, "m1", device, "sn-1", cmd, send);
  }

  std::shared_ptr<LogCapture> logs_;
  TestApp app_;
};

// Every check of the script's request description, with its message; none
// of these sends anything.
TEST_F(CommandTest, RequestDescriptionChecks) {
  DeviceStub device([](const StubRequest&) { return Answer(200, "x"); });
  auto srv = Server(false);
  // Errors found while the request is built share this prefix. Errors about the script itself,
  // such as a throw or a return value that is no object, come without it.
  const std::string wrap = "构建指令下发请求失败, ";
  const std::string form_body =
      "无效的 body 字段, 请求类型为 form 时, body 类型必须为 object 或 string. 如果为 object 时, "
      "key 必须为 string 类型, value 为 string 或 Array<string> 类型";
  const std::string json_body = "无效的 body 字段, 类型必须为 string, array 或 object";
  struct Case {
    std::string code;
    std::string error;  // exact, or a prefix when it ends with "…"
  };
  // The cases follow the fields: url, method, headers, form, body and options, then return values
  // that are unusable as a whole. A field set to null or undefined counts as present with a wrong
  // type, so url: null gives another message than a missing url. An empty array passes as an
  // object and fails only for its missing url.
  const Case cases[] = {
      {"return {method: 'post'};", wrap + "未提供 url 字段"},
      {"return {url: null, method: 'GET'};", wrap + "url 字段类型不正确, 必须为字符串"},
      {"return {url: undefined, method: 'GET'};", wrap + "url 字段类型不正确, 必须为字符串"},
      {"return {url: 5, method: 'GET'};", wrap + "url 字段类型不正确, 必须为字符串"},
      {"return {url: url};", wrap + "未提供 method 字段"},
      {"return {url: url, method: 1};", wrap + "method 字段类型不正确, 必须为字符串"},
      {"return {url: url, method: 'delete'};",
       wrap + "不支持的请求请求方式 DELETE, 只支持 GET, POST, PUT, PATCH"},
      {"return {url: url, method: 'get', headers: 5};", wrap + "请求头格式不正确, headers = 5"},
      {"return {url: url, method: 'get', headers: {a: [1]}};",
       wrap + "请求头格式不正确, 不支持的类型, key = a, values[0] = 1, type = …"},
      {"return {url: url, method: 'get', form: 'yes'};",
       wrap + "form 字段类型不正确, 必须为布尔值. 用于表示是否发送 form 请求"},
      {"return {url: url, method: 'post', form: true, body: 5};", wrap + form_body},
      {"return {url: url, method: 'post', form: true, body: ['a']};", wrap + form_body},
      {"return {url: url, method: 'post', form: true, body: null};", wrap + form_body},
      {"return {url: url, method: 'post', form: true, body: undefined};", wrap + form_body},
      {"return {url: url, method: 'post', form: true, body: {a: 1}};",
       wrap +
           "无效的 body 字段值, 请求类型为 form 时, body[a] 的值 1 必须为 string 或 Array<string> "
           "类型"},
      {"return {url: url, method: 'post', headers: {'content-type': 'multipart/form-data'},"
       "        body: {a: ['x', 2]}};",
       wrap + "无效的 body 字段值, 请求类型为 form 时, body[a] 的值 [x 2] 必须为 string 或 "
              "Array<string> 类型"},
      {"return {url: url, method: 'post', body: NaN};", wrap + json_body},
      {"return {url: url, method: 'post', body: {a: [Infinity]}};", wrap + json_body},
      {"return {url: url, method: 'post', body: {f: function() {}}};", wrap + json_body},
      {"return {url: url, method: 'post', body: function() {}};", wrap + json_body},
      {"var o = {}; o.self = o; return {url: url, method: 'post', body: o};", wrap + json_body},
      {"return {url: url, method: 'get', options: 'x'};",
       wrap +
           "解析 options 失败, unable to unmarshal into dst: json: cannot unmarshal string into Go "
           "value of type CommandOptions"},
      {"return {url: url, method: 'get', options: null};",
       wrap + "解析 options 失败, src cannot be nil"},
      {"return {url: url, method: 'get', options: [1]};",
       wrap +
           "解析 options 失败, unable to unmarshal into dst: json: cannot unmarshal array into Go "
           "value of type CommandOptions"},
      {"return {url: url, method: 'get', options: {timeout: '500'}};",
       wrap +
           "解析 options 失败, unable to unmarshal into dst: json: cannot unmarshal string into Go "
           "struct field CommandOptions.timeout of type int64"},
      {"return {url: url, method: 'get', options: {timeout: 1.5}};",
       wrap +
           "解析 options 失败, unable to unmarshal into dst: json: cannot unmarshal number 1.5…"},
      {"return 5;", "执行指令处理脚本返回结果不正确, 请参照驱动配置文档修改, result = 5"},
      {"return 'x';", "执行指令处理脚本返回结果不正确, 请参照驱动配置文档修改, result = x"},
      {"return;", "执行指令处理脚本返回结果不正确, 请参照驱动配置文档修改, result = <nil>"},
      {"return null;", "执行指令处理脚本返回结果不正确, 请参照驱动配置文档修改, result = <nil>"},
      {"return [];", wrap + "未提供 url 字段"},
      {"throw new Error('bad command');", "执行指令处理脚本失败, Error: bad command…"},
  };
  for (const Case& c : cases) {
    CommandRun run = Run(*srv, Cmd(c.code, device.url()));
    const std::string& text = run.err.Text();
    if (c.error.ends_with("…")) {
      // The mark is one character but three bytes in UTF-8, so its length is taken from the string
      // and not assumed to be 1.
      std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(text.starts_with(prefix)) << c.code << "\n  got: " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.code;
    }
    // A refused description leaves neither a request nor a result, so a caller can tell it from a
    // device fault, which does leave a failure result.
    EXPECT_FALSE(run.result) << c.code;
    EXPECT_FALSE(run.request) << c.code;
  }
  // The executor stays usable after all of that.
  auto ok = srv->sendCommand(common::Context(), "m1", "dev-1", "sn-2",
                             Cmd("return {url: url, method: 'get'};", device.url("/ok")));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // The stub has seen exactly this one request, which also proves that none of the table's cases
  // sent anything.
  ASSERT_EQ(device.Requests().size(), 1u);
  EXPECT_EQ(device.Requests()[0].target, "/ok");

  auto errors = logs_->Find("执行指令处理脚本失败, serialNo = sn-1, table = m1, customId = cust-1");
  // Only the case whose script throws logs this line. The good command used serial number sn-2 and
  // is not matched.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["level"], "ERROR");
  EXPECT_EQ(errors[0]["table"], "m1");  // the caller's log fields
  // Of the 32 cases, 27 fail while the request is built. The other five are the four return values
  // that are no object and the throw, which end before that step.
  EXPECT_EQ(logs_->Find("根据指令执行结果构建指令发送请求失败, serialNo = sn-1").size(), 27u);
}

// Timeouts and form detection as the request records them.
TEST_F(CommandTest, RequestOptionsAndFormMode) {
  // No device is needed: the runs below pass send as false, so the host "d" is never contacted.
  auto srv = Server(false);
  struct Case {
    std::string desc;
    int64_t timeout;
    bool form;
  };
  // A missing, zero or negative timeout falls back to 15000 ms, and the option's name is matched
  // without regard to case. Form mode follows the Content-Type header in any case, with parameters
  // or as one entry of a list. An explicit form flag overrules the header both ways, and the same
  // text in another header has no effect.
  const Case cases[] = {
      {"{url: 'http://d/', method: 'get'}", 15000, false},
      {"{url: 'http://d/', method: 'get', options: {timeout: 0}}", 15000, false},
      {"{url: 'http://d/', method: 'get', options: {timeout: -5}}", 15000, false},
      {"{url: 'http://d/', method: 'get', options: {}}", 15000, false},
      {"{url: 'http://d/', method: 'get', options: {Timeout: 500}}", 500, false},
      {"{url: 'http://d/', method: 'get', options: {timeout: 500, other: 'x'}}", 500, false},
      {"{url: 'http://d/', method: 'get', headers: {'Content-Type': "
       "'Application/X-WWW-Form-Urlencoded; charset=utf-8'}}",
       15000, true},
      {"{url: 'http://d/', method: 'get', headers: {'content-type': ['text/plain', "
       "'multipart/form-data']}}",
       15000, true},
      {"{url: 'http://d/', method: 'get', headers: {'content-type': 'multipart/form-data'}, "
       "form: false}",
       15000, false},
      {"{url: 'http://d/', method: 'get', form: true}", 15000, true},
      {"{url: 'http://d/', method: 'get', headers: {'X-Form': 'x-www-form-urlencoded'}}", 15000,
       false},
  };
  for (const Case& c : cases) {
    // The description is a JavaScript object literal, so placing "return" in front of it makes a
    // complete script body.
    CommandRun run = Run(*srv, Cmd("return " + c.desc + ";", ""), "dev-1", false);
    ASSERT_TRUE(run.request) << c.desc << ": " << run.err.Text();
    EXPECT_EQ(run.request->Timeout().count(), c.timeout) << c.desc;
    EXPECT_EQ(run.request->IsForm, c.form) << c.desc;
    EXPECT_FALSE(run.response);
  }
}

// Each method and body form as the device receives it.
TEST_F(CommandTest, MethodsHeadersAndBodiesOnTheWire) {
  // Sends one header name in two spellings, so that the check further down can see both values end
  // up under one key.
  DeviceStub device([](const StubRequest& r) {
    if (r.target == "/fail") return Answer(500, "broken");
    return Answer(200, "ok:" + r.target, {{"X-Reply", "a"}, {"x-reply", "b"}});
  });
  auto srv = Server(false);
  struct Case {
    std::string desc;
    std::string method;
    std::string target;
    std::string body;
    bool has_length;
    std::string content_type;  // empty: none sent
  };
  // Outside form mode a body is sent as JSON, so the string hi travels as four bytes with its
  // quotes, an empty string as two, and undefined as null. Buffers become base64: the bytes 1, 2,
  // 3 are "AQID". In form mode object keys are sorted and values percent-encoded, with a blank as
  // "+", while a string goes out as it is. No Content-Type is added, not even for a form.
  const Case cases[] = {
      {"{url: url + 'a', method: 'post'}", "POST", "/a", "", true, ""},
      {"{url: url + 'b', method: 'Get'}", "GET", "/b", "", false, ""},
      {"{url: url + 'c?x=1', method: 'put', body: 'hi'}", "PUT", "/c?x=1", "\"hi\"", true, ""},
      {"{url: url + 'd', method: 'patch', body: null}", "PATCH", "/d", "null", true, ""},
      {"{url: url + 'e', method: 'post', body: undefined}", "POST", "/e", "null", true, ""},
      {"{url: url + 'f', method: 'post', body: {z: 1, a: [1.5, '<&>'], b: Buffer.from([1, 2, "
       "3])}}",
       "POST", "/f", "{\"a\":[1.5,\"\\u003c\\u0026\\u003e\"],\"b\":\"AQID\",\"z\":1}", true, ""},
      {"{url: url + 'g', method: 'put', headers: {'Content-Type': "
       "'application/x-www-form-urlencoded'}, body: {b: '2', a: ['1', 'x y'], c: 'ä&='}}",
       "PUT", "/g", "a=1&a=x+y&b=2&c=%C3%A4%26%3D", true, "application/x-www-form-urlencoded"},
      {"{url: url + 'h', method: 'put', form: false, headers: {'Content-Type': "
       "'application/x-www-form-urlencoded'}, body: {b: '2', a: ['1', 'x y']}}",
       "PUT", "/h", "{\"a\":[\"1\",\"x y\"],\"b\":\"2\"}", true,
       "application/x-www-form-urlencoded"},
      {"{url: url + 'i', method: 'post', form: true, body: 'raw=1&x'}", "POST", "/i", "raw=1&x",
       true, ""},
      {"{url: url + 'j', method: 'get', body: {q: 1}}", "GET", "/j", "{\"q\":1}", true, ""},
      {"{url: url + 'k', method: 'post', body: ''}", "POST", "/k", "\"\"", true, ""},
      {"{url: url + 'l', method: 'patch', body: Buffer.from([1, 2, 3, 250])}", "PATCH", "/l",
       "\"AQID+g==\"", true, ""},
      {"{url: url + 'fail', method: 'post'}", "POST", "/fail", "", true, ""},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    CommandRun run = Run(*srv, Cmd("return " + c.desc + ";", device.url()));
    ASSERT_TRUE(run.err.ok()) << c.desc << ": " << run.err.Text();
    // The count rises with each case, so the wait ends only when this case's request is recorded,
    // and the last entry below is surely its own.
    ASSERT_TRUE(device.WaitRequests(++n)) << c.desc;
    StubRequest r = device.Requests().back();
    EXPECT_EQ(r.method, c.method) << c.desc;
    EXPECT_EQ(r.target, c.target) << c.desc;
    EXPECT_EQ(r.body, c.body) << c.desc;
    EXPECT_EQ(r.Has("Content-Length"), c.has_length) << c.desc << "\n" << r.head;
    if (c.has_length) {
      // Comparing the whole list also rules out a repeated header. The length counts bytes, not
      // characters.
      EXPECT_EQ(r.Values("Content-Length"),
                std::vector<std::string>{std::to_string(c.body.size())});
    }
    if (c.content_type.empty()) {
      // A script that wants the device to know the body's type must set the header itself.
      EXPECT_FALSE(r.Has("Content-Type")) << c.desc << "\n" << r.head;
    } else {
      EXPECT_EQ(r.Values("Content-Type"), std::vector<std::string>{c.content_type});
    }
    EXPECT_FALSE(r.Has("Accept")) << r.head;
    EXPECT_FALSE(r.Has("Expect")) << r.head;
    // Without a callback the answer's body is the result, whatever the status.
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->State, "success");
    EXPECT_EQ(run.result->Result, c.target == "/fail" ? "broken" : "ok:" + c.target);
    ASSERT_TRUE(run.response);
    // An HTTP error status is not a failed command: the 500 reaches the result as "success" with
    // its body, and only the status code tells them apart.
    EXPECT_EQ(run.response->statusCode, c.target == "/fail" ? 500 : 200);
  }
  // Host, User-Agent, Accept-Encoding and Content-Length: nothing else is added.
  EXPECT_EQ(device.Requests()[0].headers.size(), 4u) << device.Requests()[0].head;

  // Header lists, names as written, and the response headers as lists.
  CommandRun run = Run(*srv, Cmd("return {url: url + 'hdr', method: 'get', headers: {"
                                 "'X-Multi': ['1', '2'], 'x-lower': 'v', 'X-Empty': '',"
                                 "'Accept': 'text/plain', 'User-Agent': 'dev-agent'}};",
                                 device.url()));
  ASSERT_TRUE(run.err.ok()) << run.err.Text();
  StubRequest r = device.Requests().back();
  EXPECT_EQ(r.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  // Looks at the raw head, because the spelling of the name is what matters here and it must go
  // out in lower case as written.
  EXPECT_NE(r.head.find("\r\nx-lower: v"), std::string::npos) << r.head;
  // An empty value is still sent as a header and not dropped.
  EXPECT_EQ(r.Values("X-Empty"), std::vector<std::string>{""});
  EXPECT_EQ(r.Values("Accept"), std::vector<std::string>{"text/plain"});
  // The script's value replaces the client's own; a second User-Agent entry would make this list
  // longer.
  EXPECT_EQ(r.Values("User-Agent"), std::vector<std::string>{"dev-agent"});
  // X-Reply and x-reply are gathered under one key, with the values in the order they arrived.
  EXPECT_EQ(run.response->headers.at("X-Reply"), (std::vector<std::string>{"a", "b"}));

  // One connection carried every command.
  EXPECT_EQ(device.Connections(), 1);
  auto sent = logs_->Find("指令请求结果, serialNo = sn-1, request = {Url:" + device.url());
  // Thirteen cases and the header request make fourteen lines, one for each command sent.
  EXPECT_EQ(sent.size(), std::size(cases) + 1);
  EXPECT_EQ(logs_->Find("指令脚本中未包含 callback").size(), std::size(cases) + 1);
}

// The callback sees the platform device id, the handler the custom id, both
// the same command object; its answer becomes the result.
TEST_F(CommandTest, CallbackResults) {
  DeviceStub device([](const StubRequest& r) {
    return Answer(201, "body:" + r.body, {{"X-Reply", "r1"}});
  });
  auto srv = Server(true);
  // The handler stores the id it was given on the command. The last case reads it back in the
  // callback, which works only if both functions get the same object.
  const std::string handler = "command.seen = id; return {url: url, method: 'post', body: 'x'};";
  const std::string invalid_state =
      "指令脚本中的 callback 函数返回的 state 不正确, 必须为 failure、success 或 pending, state = ";
  // Two kinds of failure differ in the result: a bad state leaves the result text empty, while a
  // callback that throws or returns something unusable has the cause placed there.
  const std::string callback_failed =
      "执行指令脚本中的 callback 函数失败, response = {StatusCode:201";
  struct Case {
    std::string back;
    std::string state;
    std::string result;  // a prefix when it ends with "…"
    std::string error;   // a prefix; empty: none
  };
  // Key names are matched without regard to case, so STATE works, but the state's value is not:
  // 'Success' is refused. A missing or null result reads as empty text, while a number is a type
  // error. The long case returns everything the callback was given, to compare the arguments in
  // one go.
  const Case cases[] = {
      {"return {state: 'pending', result: 'queued'};", "pending", "queued", ""},
      {"return {state: 'failure', result: 'device said no'};", "failure", "device said no", ""},
      {"return {STATE: 'success', Result: 'x', other: 1};", "success", "x", ""},
      {"return {state: 'success', result: null};", "success", "", ""},
      {"return {state: 'success'};", "success", "", ""},
      {"return {state: 'ok', result: 'x'};", "failure", "", invalid_state + "ok"},
      {"return {state: 'Success', result: 'x'};", "failure", "", invalid_state + "Success"},
      {"return {result: 'x'};", "failure", "", invalid_state},
      {"return;", "failure", "src cannot be nil", callback_failed},
      {"return null;", "failure", "src cannot be nil", callback_failed},
      {"return 'success';", "failure",
       "unable to unmarshal into dst: json: cannot unmarshal string into Go value of type "
       "CommandResult",
       callback_failed},
      {"return {state: 'success', result: 5};", "failure",
       "unable to unmarshal into dst: json: cannot unmarshal number 5 into Go struct field "
       "CommandResult.result of type string",
       callback_failed},
      {"throw new Error('callback broke');", "failure", "Error: callback broke…", callback_failed},
      {"return {state: 'success', result: JSON.stringify([deviceId, command.seen, serialNo, table,"
       " response.statusCode, response.headers['X-Reply'], response.body, command.name,"
       " command.ops, Object.keys(command).sort()])};",
       "success",
       Json::array({"dev-1",
                    "cust-1",
                    "sn-1",
                    "m1",
                    201,
                    {"r1"},
                    "body:\"x\"",
                    "open",
                    Json::array({{{"param", "p"}, {"value", "1"}}}),
                    {"name", "ops", "params", "seen", "showName"}})
           .dump(),
       ""},
  };
  for (const Case& c : cases) {
    CommandRun run = Run(*srv, Cmd(handler, device.url(), c.back));
    // Once the device has answered there is a result in each case, even next to an error, so State
    // can be read without a further check.
    ASSERT_TRUE(run.result) << c.back << ": " << run.err.Text();
    EXPECT_EQ(run.result->State, c.state) << c.back;
    if (c.result.ends_with("…")) {
      // Cuts off the three bytes of the closing mark and compares only what stands before it.
      EXPECT_TRUE(run.result->Result.starts_with(c.result.substr(0, c.result.size() - 3)))
          << c.back << ": " << run.result->Result;
    } else {
      EXPECT_EQ(run.result->Result, c.result) << c.back;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(run.err.ok()) << c.back << ": " << run.err.Text();
    } else {
      EXPECT_TRUE(run.err.Text().starts_with(c.error)) << c.back << ": " << run.err.Text();
    }
  }
  EXPECT_EQ(logs_->Find("执行指令脚本中的 callback").size(), std::size(cases));
  // The three are 'ok', 'Success' and the case without a state, which counts as an empty one.
  EXPECT_EQ(logs_->Find("不是个有效的状态").size(), 3u);

  // Through the server's dispatch: a result with an error reduces to the error.
  auto r = srv->sendCommand(common::Context(), "m1", "dev-1", "sn-9",
                            Cmd(handler, device.url(), "return {state: 'bad'};"));
  // sendCommand returns either a result or an error, so the failure result that runCommand also
  // fills in is not visible here.
  EXPECT_EQ(r.error().Text(), invalid_state + "bad");
  r = srv->sendCommand(common::Context(), "m1", "dev-1", "sn-9",
                       Cmd(handler, device.url(), "return {state: 'pending', result: 'q'};"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->State, "pending");
  EXPECT_EQ(r->Result, "q");
}

TEST_F(CommandTest, DeviceWithoutCustomIdFailsBeforeAnyScript) {
  auto srv = Server(true);
  // The script leaves a trace in the context store before anything else, so an absent key later
  // proves that it never started.
  const Command cmd =
      Cmd("context.put('ran', 1); return {url: 'http://127.0.0.1:1/', method: 'get'};", "");
  for (const char* device : {"nobody", ""}) {
    CommandRun run = Run(*srv, cmd, device);
    EXPECT_EQ(run.err.Text(), std::string("未找到设备编号 '") + device + "' 对应的自定义设备标识");
    // Unlike a device fault, an unknown device gives no failure result, because the run ends
    // before there is any request.
    EXPECT_FALSE(run.result);
  }
  EXPECT_FALSE(srv->handlers().at("m1")->modelCtx()->ContainsKey("ran").value());
  EXPECT_TRUE(logs_->Find("指令处理脚本执行结果").empty());
  auto warn = logs_->Find("未找到设备编号 'nobody' 对应的自定义设备标识");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
}

// A device that refuses, never answers, answers too much or cannot be
// addressed ends that one command; the next one goes through.
TEST_F(CommandTest, DeviceFaultsEndOneCommand) {
  // Each target stands for one fault: no answer at all, a body larger than the limit, and an
  // answer that announces 100 bytes but ends after 7.
  DeviceStub device([](const StubRequest& r) {
    if (r.target == "/hang") return StubReply{"", true};
    if (r.target == "/huge") return Answer(200, std::string(5000, 'x'));
    if (r.target == "/cut") {
      return StubReply{"HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\npartial", false, true};
    }
    return Answer(200, "fine");
  });
  ServerOptions opts;
  // Well below the 5000 bytes that the stub sends, so the limit is hit while the body is being
  // read.
  opts.Handler.Device.MaxBodyBytes = 1024;
  auto srv = Server(true, opts);
  const int refused = testsupport::FreeLoopbackPort();
  const std::string back = "return {state: 'success', result: response.body};";
  // The part that the network layer words itself is checked only by a fragment. "onnect" and "imed
  // out" leave off the first letters, so capitals do not matter.
  struct Case {
    std::string desc;
    std::string error;  // prefix of the error and of the failure result
    std::string contains;
  };
  // A body that breaks off is quoted in the error as far as it was read: 1024 bytes for the
  // oversized one and "partial" for the short one. The later cases fail on the URL, the scheme or
  // a header. A header value with a line break is refused as a whole, since it would turn into two
  // header lines.
  const Case cases[] = {
      {"{url: 'http://127.0.0.1:" + std::to_string(refused) + "/', method: 'post'}",
       "请求失败, Post \"http://127.0.0.1:" + std::to_string(refused) + "/\": ", "onnect"},
      {"{url: url + 'hang', method: 'get', options: {timeout: 300}}",
       "请求失败, Get \"" + device.url("/hang") + "\": ", "imed out"},
      {"{url: url + 'huge', method: 'get'}",
       "读取请求响应内容失败, statusCode = 200, body = " + std::string(1024, 'x') + ", ",
       "响应内容超过 1024 字节上限"},
      {"{url: url + 'cut', method: 'get'}",
       "读取请求响应内容失败, statusCode = 200, body = partial, ", ""},
      {"{url: 'not a url', method: 'get'}", "构建指令请求失败, parse \"not a url\": ", ""},
      {"{url: 'ftp://127.0.0.1/x', method: 'get'}",
       "请求失败, Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"", ""},
      {"{url: 'file:///etc/passwd', method: 'get'}",
       "请求失败, Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"", ""},
      {"{url: url, method: 'get', headers: {'X-A': 'a\\r\\nX-Injected: 1'}}",
       "请求失败, Get \"" + device.url("/") + "\": invalid header field value for \"X-A\"", ""},
      {"{url: url, method: 'get', headers: {'Bad Name': 'a'}}",
       "请求失败, Get \"" + device.url("/") + "\": invalid header field name \"Bad Name\"", ""},
  };
  for (const Case& c : cases) {
    CommandRun run = Run(*srv, Cmd("return " + c.desc + ";", device.url("/"), back));
    EXPECT_TRUE(run.err.Text().starts_with(c.error)) << c.desc << "\n  got: " << run.err.Text();
    EXPECT_NE(run.err.Text().find(c.contains), std::string::npos) << run.err.Text();
    ASSERT_TRUE(run.result) << c.desc;
    // The callback would have answered 'success', so this state shows that it had no say after a
    // failed exchange.
    EXPECT_EQ(run.result->State, "failure");
    // The failure result repeats the error's text in full, so a reader of the result alone still
    // learns the cause.
    EXPECT_EQ(run.result->Result, run.err.Text());
    EXPECT_FALSE(run.response);

    // The model's next command is not held up.
    CommandRun next =
        Run(*srv, Cmd("return {url: url + 'ok', method: 'get'};", device.url("/"), back));
    ASSERT_TRUE(next.err.ok()) << c.desc << ": " << next.err.Text();
    EXPECT_EQ(next.result->Result, "fine");
  }
  for (const auto& req : device.Requests()) EXPECT_FALSE(req.Has("X-Injected"));
  // Nine cases, nine lines: the URL that does not parse is logged like a failed exchange, and the
  // good commands in between add nothing.
  EXPECT_EQ(logs_->Find("指令请求发送失败, serialNo = sn-1").size(), std::size(cases));
}

// A command never outlives its caller's cancellation either.
TEST_F(CommandTest, CancelledContextEndsTheExchange) {
  DeviceStub device([](const StubRequest&) { return StubReply{"", true}; });
  auto srv = Server(false);
  auto [ctx, cancel] = common::WithCancel(common::Context());
  // The task takes its own copy of the context. Copies share the cancellation, so cancelling here
  // still reaches the running command.
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return srv->handlers().at("m1")->runCommand(
        ctx, "m1", "dev-1", "sn-1", Cmd("return {url: url, method: 'get'};", device.url("/")));
  });
  // Waits until the request has arrived, so the cancellation hits an exchange in progress and not
  // a command that has yet to start.
  ASSERT_TRUE(device.WaitRequests(1));
  cancel();
  // Ten seconds is less than the default device timeout of 15, so a run that ends in time was
  // ended by the cancellation.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  CommandRun run = done.get();
  EXPECT_EQ(run.err.Text(), "请求失败, Get \"" + device.url("/") + "\": context canceled");
}

TEST_F(CommandTest, RedirectsAndGzip) {
  DeviceStub device([](const StubRequest& r) {
    if (r.target == "/see-other") return Answer(303, "", {{"Location", "/landing"}});
    if (r.target == "/temporary") return Answer(307, "", {{"Location", "/landing"}});
    if (r.target == "/loop") return Answer(302, "", {{"Location", "/loop"}});
    if (r.target == "/gzip") {
      std::string plain = "compressed answer";
      z_stream zs{};
      // The window size 31 is 15 for the largest window plus 16, which makes zlib write a gzip
      // header and trailer instead of its own.
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
      std::string out(256, '\0');
      zs.next_in = reinterpret_cast<Bytef*>(plain.data());
      zs.avail_in = static_cast<uInt>(plain.size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      // One call is enough, because 256 bytes leave ample room for the 17 characters and gzip's
      // own overhead. The size is taken from total_out before the stream is released.
      deflate(&zs, Z_FINISH);
      out.resize(zs.total_out);
      deflateEnd(&zs);
      // The stub compresses only when asked for exactly "gzip", so a compressed answer also shows
      // what the client had requested.
      bool asked = !r.Values("Accept-Encoding").empty() && r.Values("Accept-Encoding")[0] == "gzip";
      return Answer(
          200, asked ? out : plain,
          asked ? std::vector<std::pair<std::string, std::string>>{{"Content-Encoding", "gzip"}}
                : std::vector<std::pair<std::string, std::string>>{});
    }
    return Answer(200, r.method + " " + r.target + " " + r.body);
  });
  auto srv = Server(false);
  auto body = [&](const std::string& desc) {
    CommandRun run = Run(*srv, Cmd("return " + desc + ";", device.url("/")));
    return !run.err.ok() ? "error: " + run.err.Text() : run.result->Result;
  };
  // After a 303 the POST is followed up by a GET without its body, hence the blank at the end of
  // the expected text.
  EXPECT_EQ(body("{url: url + 'see-other', method: 'post', body: 'x'}"), "GET /landing ");
  // A 307 repeats the method and the body, including the JSON quotes around x.
  EXPECT_EQ(body("{url: url + 'temporary', method: 'post', body: 'x'}"), "POST /landing \"x\"");
  EXPECT_EQ(body("{url: url + 'loop', method: 'get'}"),
            "error: 请求失败, Get \"" + device.url("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(body("{url: url + 'gzip', method: 'get'}"), "compressed answer");
  CommandRun run = Run(*srv, Cmd("return {url: url + 'gzip', method: 'get'};", device.url("/")));
  // The header is removed along with the compression. Otherwise a callback would take the plain
  // text for compressed data.
  EXPECT_EQ(run.response->headers.count("Content-Encoding"), 0u);
  // A script that asks for an encoding itself gets the bytes as sent.
  run = Run(*srv, Cmd("return {url: url + 'gzip', method: 'get', headers: {'Accept-Encoding': "
                      "'gzip'}};",
                      device.url("/")));
  ASSERT_TRUE(run.response) << run.err.Text();
  EXPECT_EQ(run.response->headers["Content-Encoding"], std::vector<std::string>{"gzip"});
  // These two bytes open every gzip stream, so the body has been passed on without unpacking.
  EXPECT_TRUE(run.response->body.starts_with("\x1f\x8b")) << run.response->body;
  auto landing = device.Requests();
  // The requests are recorded in order: see-other, its landing, temporary, its landing. The
  // landings are therefore entries 1 and 3.
  EXPECT_EQ(landing[1].method, "GET");
  EXPECT_FALSE(landing[1].Has("Content-Length"));
  EXPECT_EQ(landing[3].method, "POST");
  EXPECT_EQ(landing[3].body, "\"x\"");
}

// The deferred flow: the command script stores the command, the device's next
// data request collects it and the data script reports the outcome.
TEST_F(CommandTest, DeferredCommandThroughTheContextStore) {
  DeviceStub device([](const StubRequest&) { return Answer(200, "accepted"); });
  auto srv = Server(true, {}, kDeferredData);
  // The handler stores the command under the custom id, "pending:cust-1", since the device will
  // later ask with that id and not with the platform's.
  Command cmd =
      Cmd("context.put('pending:' + id, {serialNo: serialNo, table: table, name: command.name});"
          "return {url: url, method: 'post'};",
          device.url("/"), "return {state: 'pending', result: 'waiting for ' + deviceId};");
  auto r = srv->sendCommand(common::Context(), "m1", "dev-1", "sn-42", cmd);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->State, "pending");
  EXPECT_EQ(r->Result, "waiting for dev-1");
  // The key must already exist when the command returns, because the device may ask for its data
  // at any time after that.
  EXPECT_TRUE(srv->handlers().at("m1")->modelCtx()->ContainsKey("pending:cust-1").value());

  // Plays the device's data request by calling Dispatch directly, with no socket involved. The
  // query is given both in the URI and on its own, as the fields are filled by hand here.
  auto poll = [&] {
    HttpRequest req;
    req.Method = "GET";
    req.RequestURI = "/vantor/m1?sn=cust-1";
    req.RawQuery = "sn=cust-1";
    req.Proto = "HTTP/1.1";
    req.ReadBody = [](std::string& out) {
      out.clear();
      return common::Error();
    };
    ResponseWriter w;
    srv->Dispatch(w, req, "/vantor/m1");
    return w.body();
  };
  Json got = Json::parse(poll());
  EXPECT_EQ(got["cmd"], Json({{"serialNo", "sn-42"}, {"table", "m1"}, {"name", "open"}}));
  EXPECT_TRUE(got["err"].is_null());
  EXPECT_EQ(poll(), "none");  // collected once
  auto logs = app_.RunLogs();
  // Only the first poll finds a command to report, so the second one adds no run log.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].SerialNo, "sn-42");
  EXPECT_EQ(logs[0].Status, "success");
  EXPECT_EQ(logs[0].Desc, "done open");
}

// Two commands for one model: the second reaches the device only after the
// first one's exchange has finished.
TEST_F(CommandTest, CommandsOfOneModelRunOneAfterAnother) {
  // The stub's handler uses these by reference, so they are declared before it and outlive it.
  std::mutex mu;
  std::condition_variable cv;
  bool second_arrived_while_first_held = false;
  int arrived = 0;
  DeviceStub device([&](const StubRequest& r) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    if (r.target == "/first") {
      // Held until a second request shows up or a bounded wait passes.
      second_arrived_while_first_held = cv.wait_for(lock, 500ms, [&] { return arrived > 1; });
    }
    return Answer(200, r.target);
  });
  auto srv = Server(false);
  auto first = std::async(std::launch::async, [&] {
    return Run(*srv, Cmd("return {url: url + 'first', method: 'get'};", device.url("/")));
  });
  // The second command starts only once the first is at the device, which fixes who holds the
  // lock.
  ASSERT_TRUE(device.WaitRequests(1));
  auto second = std::async(std::launch::async, [&] {
    return Run(*srv, Cmd("return {url: url + 'second', method: 'get'};", device.url("/")));
  });
  // get blocks until the command is done. Both must have finished before the flag is read below.
  EXPECT_EQ(first.get().result->Result, "/first");
  EXPECT_EQ(second.get().result->Result, "/second");
  EXPECT_FALSE(second_arrived_while_first_held);
}

// Run through the driver: the device's answer becomes the run log and the
// device log line.
TEST_F(CommandTest, DriverRunReportsTheResult) {
  DeviceStub device([](const StubRequest& r) { return Answer(200, "done " + r.body); });
  ModelDef def;
  def.id = "m1";
  def.path = "/m1";
  def.parse = "function handler(){}";
  def.command = std::string(kHandler) + kCallback;
  def.devices = {{"dev-1", "cust-1"}};
  DriverOptions opts;
  // Keeps the test short, as Start is given only 50 ms for this wait.
  opts.Server.StartWait = 50ms;
  HttpServerDriver drv(nullptr, testsupport::FreeLoopbackPort(), opts);
  ASSERT_TRUE(drv.Start(common::Context(), app_, testing::InstanceJson({def})).ok());
  // The value 7 is sent as the JSON body "7", the stub answers "done 7", and the callback hands
  // that on. The same text must then appear in the run log and in the device log.
  Json command = {{"name", "open"},
                  {"params",
                   {{"code", "return {url: url, method: 'post', body: command.params.v};"},
                    {"url", device.url("/")},
                    {"v", 7},
                    {"back", "return {state: 'success', result: response.body};"}}}};
  framework::Command c{"m1", "dev-1", "sn-7", command.dump()};
  auto r = drv.Run(common::Context(), app_, c);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto logs = app_.RunLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Status, "success");
  EXPECT_EQ(logs[0].Desc, "done 7");
  auto device_logs = app_.DeviceLogs();
  ASSERT_EQ(device_logs.size(), 1u);
  EXPECT_EQ(device_logs[0],
            (std::vector<std::string>{"info", "m1", "dev-1",
                                      "指令已发送, 执行结果 {State:success Result:done 7}"}));

  // A failing callback: the run fails with its error and the run log says so.
  command["params"]["back"] = "return {state: 'maybe'};";
  c.Command = command.dump();
  r = drv.Run(common::Context(), app_, c);
  const std::string text =
      "指令脚本中的 callback 函数返回的 state 不正确, 必须为 failure、success 或 pending, state = "
      "maybe";
  EXPECT_EQ(r.error().Text(), text);
  logs = app_.RunLogs();
  ASSERT_EQ(logs.size(), 2u);
  // The run log writes this status with a capital, unlike the "success" above and the script's own
  // 'failure', so comparisons must use the exact spelling.
  EXPECT_EQ(logs[1].Status, "Failure");
  EXPECT_EQ(logs[1].Desc, text);
  // The fourth entry is the message. It holds the full error, so the device log alone explains the
  // failed run.
  EXPECT_EQ(app_.DeviceLogs().back()[3], "指令执行失败, " + text);
  EXPECT_TRUE(drv.Stop(common::Context(), app_).ok());
}

}  // namespace
}  // namespace vantor::driver
