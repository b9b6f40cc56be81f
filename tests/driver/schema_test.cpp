/*
 * Checks the driver's configuration schema and its two default script templates, first as text and
 * then as running code. ParseSchema turns the schema text into ordered JSON, and Keys lists the
 * member names so that their order can be compared as well as their presence. For the templates,
 * RunNode writes a script to a temporary file, runs node on it and hands back the exit status and
 * the printed text. The tests on NodeTest append a small harness to a template, print the results
 * as JSON and compare the parsed values.
 */
#include "driver/config/schema.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"

namespace vantor::driver {
namespace {

using common::OrderedJson;

// The schema text is a JSON object inside parentheses, so one character is cut from each end
// before parsing: the nine characters of ({"a":1}) become substr(1, 7), which is {"a":1}. The two
// checks do not stop the helper, so a text with another wrapper is reported and still goes to the
// parser.
OrderedJson ParseSchema() {
  const std::string& text = Schema();
  EXPECT_TRUE(text.starts_with("({")) << text.substr(0, 10);
  EXPECT_TRUE(text.ends_with("})"));
  return OrderedJson::parse(text.substr(1, text.size() - 2));
}

// Names come out in iteration order, so comparing the returned vector fails on a missing, an extra
// and a moved member alike.
std::vector<std::string> Keys(const OrderedJson& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

struct RunResult {
  // Stays -1 when the command could not be started or did not exit normally, so it never looks
  // like the success status 0.
  int status = -1;
  std::string output;
};

// Runs node with `args` on a temporary file holding `source`.
RunResult RunNode(const std::string& source, const std::string& args) {
  namespace fs = std::filesystem;
  // std::rand is not seeded here and gives the same sequence in each process, so the process id is
  // what keeps test processes running side by side apart; the random number separates the files of
  // one process.
  fs::path file = fs::temp_directory_path() / ("vantor-schema-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(std::rand()) + ".js");
  {
    // The inner block ends the stream's life, which flushes and closes the file before node opens
    // it.
    std::ofstream out(file);
    out << source;
  }
  // stderr is merged into the captured text so that a failed check can show node's own message.
  // The path is quoted for the shell, while `args` is left for it to split into words.
  std::string cmd = "node " + args + " '" + file.string() + "' 2>&1";
  RunResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p != nullptr) {
    // The loop reads to end of file before pclose; closing the pipe earlier would cut off the
    // output of a script that is still writing.
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    int st = ::pclose(p);
    // pclose returns a wait status, not an exit code: exit code 1 arrives as 256 on Linux and has
    // to be unpacked. A program the shell cannot find shows up as 127.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Removed only after pclose has waited for the command, so node has finished with the file.
  fs::remove(file);
  return r;
}

// Base of the tests that need node. A missing node fails the test instead of skipping it, and
// since the failure in SetUp is fatal the test body does not run.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v node >/dev/null 2>&1") != 0) {
      GTEST_FAIL() << "node is not in PATH";
    }
  }
};

TEST(Schema, BuiltOnceSameText) {
  // Compares addresses, not text: both calls have to return a reference to one and the same
  // object.
  EXPECT_EQ(&Schema(), &Schema());
  EXPECT_EQ(Schema(), Schema());
}

// Walks the whole schema from the top down. Order is compared with Keys wherever it matters, and
// titles and types are compared literally, so a change to the schema has to be repeated here.
TEST(Schema, MembersInOrder) {
  OrderedJson s = ParseSchema();
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"title", "key", "driver", "model", "device"}));
  EXPECT_EQ(s["title"], "Vantor");
  EXPECT_EQ(s["key"], "vantor");
  // A braced list of name and value pairs becomes an object, here {"properties": {}}. The lists of
  // plain strings further down become arrays.
  EXPECT_EQ(s["driver"], OrderedJson({{"properties", OrderedJson::object()}}));

  const OrderedJson& model = s["model"]["properties"];
  EXPECT_EQ(Keys(model), (std::vector<std::string>{"settings", "tags", "commands"}));

  const OrderedJson& settings = model["settings"];
  EXPECT_EQ(settings["title"], "模型配置");
  EXPECT_EQ(settings["type"], "object");
  EXPECT_EQ(settings["required"], OrderedJson({"path", "parseHandler", "commandHandler"}));
  const OrderedJson& props = settings["properties"];
  EXPECT_EQ(Keys(props), (std::vector<std::string>{"path", "isPrefix", "stripPrefix", "method",
                                                   "parseHandler", "commandHandler", "network"}));
  // One row per settings property, in the order just checked, so type and title are compared in a
  // single loop with the key in the failure message.
  struct Prop {
    const char* key;
    const char* type;
    const char* title;
  };
  const Prop want[] = {
      {"path", "string", "请求路径"},
      {"isPrefix", "boolean", "前缀匹配"},
      {"stripPrefix", "boolean", "是否注册不带前缀的请求路径"},
      {"method", "array", "请求方式"},
      {"parseHandler", "string", "数据处理脚本"},
      {"commandHandler", "string", "指令处理脚本"},
      {"network", "object", "通讯监控参数"},
  };
  for (const auto& p : want) {
    EXPECT_EQ(props[p.key]["type"], p.type) << p.key;
    EXPECT_EQ(props[p.key]["title"], p.title) << p.key;
    // The six other properties must carry a description text; none is demanded of network.
    if (std::string(p.key) != "network") {
      EXPECT_TRUE(props[p.key]["description"].is_string()) << p.key;
    }
  }
  // Looks for the slash together with its double quotes, three characters in all, so a slash
  // elsewhere in the description does not satisfy it.
  EXPECT_NE(props["path"]["description"].get<std::string>().find("\"/\""), std::string::npos);
  EXPECT_NE(props["stripPrefix"]["description"].get<std::string>().find("/vantor"),
            std::string::npos);
  const OrderedJson& method = props["method"];
  EXPECT_EQ(method["selectType"], "multiple");
  EXPECT_EQ(method["selectFace"], "flatten");
  EXPECT_EQ(method["enum1"], OrderedJson({"GET", "POST", "PUT"}));
  EXPECT_EQ(method["enum_title1"], OrderedJson({"GET", "POST", "PUT"}));
  EXPECT_EQ(method["items"], OrderedJson::object());
  for (const char* key : {"parseHandler", "commandHandler"}) {
    EXPECT_EQ(props[key]["fieldType"], "deviceScriptEdit");
    // The description has to name the function that a script must define, which is the one both
    // templates declare.
    EXPECT_NE(props[key]["description"].get<std::string>().find("'handler'"), std::string::npos);
  }
  // Compares the decoded value with the raw template, so whatever escaping the schema text applies
  // has to decode back to the exact script.
  EXPECT_EQ(props["parseHandler"]["defaultScript"], DefaultParseScript());
  EXPECT_EQ(props["commandHandler"]["defaultScript"], DefaultCommandScript());
  const OrderedJson& network = props["network"]["properties"];
  EXPECT_EQ(Keys(network), std::vector<std::string>{"timeout"});
  EXPECT_EQ(network["timeout"]["type"], "number");
  EXPECT_EQ(network["timeout"]["title"], "通讯超时时间(s)");

  const OrderedJson& tags = model["tags"];
  EXPECT_EQ(tags["title"], "数据点");
  EXPECT_EQ(tags["type"], "array");
  EXPECT_EQ(Keys(tags["items"]["properties"]), (std::vector<std::string>{"id", "name", "unit"}));
  EXPECT_EQ(tags["items"]["required"], OrderedJson({"id", "name"}));
  const OrderedJson& tagProps = tags["items"]["properties"];
  EXPECT_EQ(tagProps["id"]["title"], "标识");
  EXPECT_EQ(tagProps["name"]["title"], "名称");
  EXPECT_EQ(tagProps["unit"]["title"], "单位");
  for (const char* k : {"id", "name", "unit"}) EXPECT_EQ(tagProps[k]["type"], "string");

  const OrderedJson& commands = model["commands"];
  EXPECT_EQ(commands["title"], "命令");
  EXPECT_EQ(commands["type"], "array");
  const OrderedJson& cmdProps = commands["items"]["properties"];
  EXPECT_EQ(Keys(cmdProps), (std::vector<std::string>{"name", "form", "ops"}));
  EXPECT_EQ(cmdProps["name"]["title"], "name");
  EXPECT_EQ(cmdProps["form"]["title"], "表单项");
  EXPECT_EQ(cmdProps["form"]["items"], OrderedJson::object());
  EXPECT_EQ(cmdProps["ops"]["title"], "指令");
  EXPECT_EQ(cmdProps["ops"]["items"]["properties"], OrderedJson::object());
  EXPECT_EQ(cmdProps["ops"]["items"]["required"], OrderedJson::array());
  // The items of the model's commands have no `required` member at all, whereas those of `ops`
  // above and of the device's commands below must have an empty array.
  EXPECT_FALSE(commands["items"].contains("required"));

  const OrderedJson& device = s["device"]["properties"];
  EXPECT_EQ(Keys(device), (std::vector<std::string>{"settings", "tags", "commands"}));
  EXPECT_EQ(device["settings"]["title"], "设备配置");
  EXPECT_EQ(Keys(device["settings"]["properties"]), std::vector<std::string>{"customID"});
  EXPECT_EQ(device["settings"]["properties"]["customID"]["type"], "string");
  EXPECT_EQ(device["settings"]["properties"]["customID"]["title"], "设备标识");
  // The device lists name before id, unlike the model's id, name, unit. Order counts in this
  // comparison, so the two lists cannot be swapped or shared.
  EXPECT_EQ(Keys(device["tags"]["items"]["properties"]),
            (std::vector<std::string>{"name", "id", "unit"}));
  EXPECT_EQ(device["tags"]["items"]["required"], OrderedJson({"id", "name"}));
  EXPECT_EQ(device["tags"]["title"], "数据点");
  EXPECT_EQ(device["commands"]["items"]["required"], OrderedJson::array());
  // Ties the device's command properties to the model's: changing one side alone fails here.
  EXPECT_EQ(device["commands"]["items"]["properties"], cmdProps);
}

TEST(Schema, TextIsInWireForm) {
  // <, > and & never appear raw: the templates' comparisons are escaped.
  const std::string& text = Schema();
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_EQ(text.find('&'), std::string::npos);
  // Searches for the six characters of the escape sequence itself. Without this, the checks above
  // would also pass on a text that had no comparison to escape.
  EXPECT_NE(text.find("\\u003c"), std::string::npos);
  // Line breaks of the templates have to appear as escapes inside the JSON strings, which keeps
  // the whole text on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(Templates, LeadingChineseCommentBlock) {
  for (const std::string* s : {&DefaultParseScript(), &DefaultCommandScript()}) {
    EXPECT_TRUE(s->starts_with("/**")) << *s;
    size_t end = s->find("*/");
    // Fatal, because the position is used next to cut out the comment.
    ASSERT_NE(end, std::string::npos);
    std::string comment = s->substr(0, end);
    EXPECT_LT(end, s->find("function handler("));
    EXPECT_NE(comment.find("函数名必须为 handler"), std::string::npos);
  }
  std::string parse = DefaultParseScript().substr(0, DefaultParseScript().find("*/"));
  for (const char* field :
       {"url", "remoteAddr", "method", "headers", "query", "rawQuery", "path", "pathVariables",
        "cookies", "body", "statusCode", "message", "result"}) {
    // The spaces on both sides make the match a whole word: " path " is not found in
    // "pathVariables", nor " query " in "rawQuery".
    EXPECT_NE(parse.find(std::string(" ") + field + " "), std::string::npos) << field;
  }
  std::string command = DefaultCommandScript().substr(0, DefaultCommandScript().find("*/"));
  for (const char* key : {"url", "method", "headers", "form", "body", "options", "timeout",
                          "callback", "state", "result", "serialNo", "deviceId"}) {
    // Here a bare substring is enough, so punctuation may touch the key.
    EXPECT_NE(command.find(key), std::string::npos) << key;
  }
}

TEST_F(NodeTest, TemplatesAreValidStrictJavaScript) {
  for (const std::string* s : {&DefaultParseScript(), &DefaultCommandScript()}) {
    // The directive has to come before any other statement to put the whole file in strict mode.
    // With --check node only parses the script and runs nothing.
    RunResult r = RunNode("\"use strict\";\n" + *s, "--check");
    EXPECT_EQ(r.status, 0) << r.output;
  }
  // The check does catch a broken script.
  RunResult bad = RunNode("\"use strict\";\nfunction handler( {", "--check");
  EXPECT_NE(bad.status, 0);
}

// Runs the data template on request objects shaped the way the driver builds
// them and prints what it returns.
TEST_F(NodeTest, DataTemplateAnswersRequests) {
  // The template is followed by a context whose methods do nothing, a request builder and three
  // calls: a complete request, one without device id and one with an empty body. The answers are
  // printed as one JSON array in that order.
  std::string harness = "\"use strict\";\n" + DefaultParseScript() + R"JS(
const context = { put() {}, get() {}, containsKey() { return false; }, remove() {},
                  getAndRemove() {}, reportCommand() {} };
function request(query, rawQuery, body) {
  return {
    url: "/vantor/device/data" + (rawQuery ? "?" + rawQuery : ""),
    remoteAddr: "127.0.0.1:50432",
    method: "POST",
    headers: { "Content-Type": ["application/json"], "Content-Length": [String(body.length)] },
    query: query,
    rawQuery: rawQuery,
    path: "/vantor/device/data",
    pathVariables: {},
    cookies: {},
    body: body
  };
}
const out = [
  handler(context, request({ deviceId: ["d001"] }, "deviceId=d001",
      JSON.stringify({ time: 1700000000000, payload: { temperature: 23.5, humidity: 61 } }))),
  handler(context, request({}, "", JSON.stringify({ payload: {} }))),
  handler(context, request({ deviceId: ["d001"] }, "deviceId=d001", ""))
];
console.log(JSON.stringify(out));
)JS";
  RunResult r = RunNode(harness, "");
  // An exception thrown by the template ends node with a nonzero status, and the message then
  // holds its stack trace.
  ASSERT_EQ(r.status, 0) << r.output;
  // stderr is part of the output, so the parse succeeds only if the script printed nothing besides
  // the array.
  auto out = common::Json::parse(r.output);

  const auto& ok = out[0];
  EXPECT_EQ(ok["statusCode"], 200);
  EXPECT_EQ(ok["message"], "ok");
  ASSERT_TRUE(ok["headers"].is_object());
  // The template is expected to show both forms of a header value, one plain string and one list
  // of strings, so each form is counted.
  int textHeaders = 0, listHeaders = 0;
  for (const auto& [name, value] : ok["headers"].items()) {
    if (value.is_string()) ++textHeaders;
    if (value.is_array()) {
      ++listHeaders;
      for (const auto& v : value) EXPECT_TRUE(v.is_string()) << name;
    }
  }
  EXPECT_EQ(textHeaders, 1);
  EXPECT_EQ(listHeaders, 1);
  ASSERT_TRUE(ok["result"].is_array());
  ASSERT_EQ(ok["result"].size(), 1u);
  // The id comes from the query, while time and values come from the body's time and payload.
  EXPECT_EQ(ok["result"][0]["id"], "d001");
  EXPECT_EQ(ok["result"][0]["time"], 1700000000000);
  EXPECT_EQ(ok["result"][0]["values"], common::Json({{"temperature", 23.5}, {"humidity", 61}}));

  // Without a device id or a body the template answers 400 with a JSON message
  // and no data.
  for (int i : {1, 2}) {
    EXPECT_EQ(out[i]["statusCode"], 400) << i;
    EXPECT_TRUE(out[i]["message"].is_object()) << i;
    // The member must be absent, not merely an empty list.
    EXPECT_FALSE(out[i].contains("result")) << i;
  }
}

// Runs the command template the way the command path calls it and checks that
// it describes a valid request.
TEST_F(NodeTest, CommandTemplateDescribesARequest) {
  // Calls handler with full params and with null params, then callback with a 200 answer, and
  // prints the three results under their own names.
  std::string harness = "\"use strict\";\n" + DefaultCommandScript() + R"JS(
const context = { put() {}, get() {}, containsKey() { return false; }, remove() {},
                  getAndRemove() {}, reportCommand() {} };
const command = {
  name: "setMode", showName: "设置模式", ops: null,
  params: { demo: { productId: "p001", operator: "admin", ttl: 60,
                    payload: [{ name: "switch", value: "on" }, { name: "level", value: 3 }] } }
};
const out = {
  request: handler(context, "sn-1", "table-1", "c-001", command),
  bare: handler(context, "sn-2", "table-1", "c-001",
                { name: "x", showName: "", ops: null, params: null }),
  result: callback(context, "sn-1", "table-1", "dev-1", command,
                   { statusCode: 200, headers: {}, body: "ok" })
};
console.log(JSON.stringify(out));
)JS";
  RunResult r = RunNode(harness, "");
  ASSERT_EQ(r.status, 0) << r.output;
  auto out = common::Json::parse(r.output);

  const auto& req = out["request"];
  // Fatal, because reading a value of another type as a string on the next line would throw.
  ASSERT_TRUE(req["url"].is_string());
  EXPECT_TRUE(req["url"].get<std::string>().starts_with("http://192.168."));
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(req["options"], common::Json({{"timeout", 15000}}));
  EXPECT_FALSE(req.contains("form"));
  const auto& body = req["body"];
  // The device id is the fourth argument of handler, while productId, operator and ttl are taken
  // from the params.
  EXPECT_EQ(body["deviceId"], "c-001");
  EXPECT_EQ(body["productId"], "p001");
  EXPECT_EQ(body["operator"], "admin");
  EXPECT_EQ(body["ttl"], 60);
  // The payload's list of name and value pairs turns into one object keyed by name, with the value
  // types kept: "on" stays a string and 3 a number.
  EXPECT_EQ(body["content"], common::Json({{"switch", "on"}, {"level", 3}}));

  // A command without params still gives a sendable request.
  EXPECT_EQ(out["bare"]["method"], "POST");
  EXPECT_EQ(out["bare"]["body"]["content"], common::Json::object());

  EXPECT_EQ(out["result"], common::Json({{"state", "success"}, {"result", "成功"}}));
}

}  // namespace
}  // namespace vantor::driver
