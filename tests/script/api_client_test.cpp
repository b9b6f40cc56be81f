// The scripts' work-table functions over a recording table-data client:
// argument checks with their messages and log lines, host values handed to
// the platform, call results for every outcome, and the bound on a blocking
// platform call.
#include "script/api_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <optional>

#include "logger/logger.h"
#include "script/runtime.h"
#include "script/value.h"
#include "script_test_util.h"

namespace vantor::script {
namespace {

using common::Json;
using testing::Eval;
using testing::LogCapture;

// Records every call and answers with `err` / `result`, or runs `block`.
class RecordingTables : public apiclient::TableDataAPI {
 public:
  // One platform call as it arrived. id is empty for a query or create, and arg is null for a
  // delete. deadline is empty when the call's context has none.
  struct Call {
    std::string op, project, table, id;
    Json arg;
    std::optional<common::Clock::time_point> deadline;
    std::string module;  // log fields of the call context
  };

  common::Error QueryTableData(const common::Context& ctx, const std::string& project,
                               const std::string& table, const Json& query, Json* result,
                               int64_t*) override {
    return Answer(ctx, "query", project, table, "", query, result);
  }
  common::Error CreateTableData(const common::Context& ctx, const std::string& project,
                                const std::string& table, const Json& record,
                                Json* result) override {
    return Answer(ctx, "create", project, table, "", record, result);
  }
  common::Error UpdateTableData(const common::Context& ctx, const std::string& project,
                                const std::string& table, const std::string& id,
                                const Json& changes, Json* result) override {
    return Answer(ctx, "update", project, table, id, changes, result);
  }
  common::Error DeleteTableData(const common::Context& ctx, const std::string& project,
                                const std::string& table, const std::string& id,
                                Json* result) override {
    return Answer(ctx, "delete", project, table, id, nullptr, result);
  }

  // In order of arrival, failed calls included.
  std::vector<Call> calls;
  common::Error err;
  Json result;
  // When set, it decides the outcome alone; err and result are then ignored.
  std::function<common::Error(const common::Context&)> block;

 private:
  common::Error Answer(const common::Context& ctx, std::string op, const std::string& project,
                       const std::string& table, const std::string& id, const Json& arg,
                       Json* out) {
    // Recorded before the outcome is chosen, so a test can also inspect a call that fails or
    // blocks.
    calls.push_back({op, project, table, id, arg, ctx.Deadline(), logger::FromModuleContext(ctx)});
    if (block) return block(ctx);
    // On an error the caller's result is left untouched.
    if (!err.ok()) return err;
    *out = result;
    return common::Error();
  }
};

// Gives each test a script environment whose client object talks to a RecordingTables, with the
// log lines captured. Tests set err, result or block on tables, run script text, then look at the
// value, the recorded calls and the log.
class ApiClientTest : public ::testing::Test {
 protected:
  // A test that needs other options calls Make again, which replaces the capture, the tables and
  // the runtime together.
  void SetUp() override { Make({}); }

  void Make(RuntimeOptions opts) {
    logs = LogCapture::Install();
    tables = std::make_shared<RecordingTables>();
    auto r = GetVm(opts);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    rt = std::move(r.value());
    // Opened before the first v8 handle is created: v8 needs a handle scope and an entered context
    // for the calls below.
    Runtime::Scope scope(*rt);
    // These two fields are expected on the client's log records and, in contrast, absent from the
    // context of its platform calls.
    common::Context ctx = logger::NewTableContext(
        logger::NewModuleContext(common::Context(), "平台客户端"), "m1");
    v8::Local<v8::Object> target = v8::Object::New(rt->isolate());
    ASSERT_TRUE(NewScriptApiClient(ctx, "p1", tables, *rt).Attach(target).ok());
    // The same object is bound under two names, so a property set through one shows through the
    // other.
    ASSERT_TRUE(rt->SetGlobal("client", target).ok());
    ASSERT_TRUE(rt->SetGlobal("clients", target).ok());
  }

  // Runs `call` and returns its call result as JSON, with an error object in
  // "message" shown as {"error": its message}.
  Json Result(const std::string& call) {
    // The function keeps r out of the global scope between runs. JSON.stringify turns an Error
    // into {} because its message is not enumerable, so the message is first copied into a plain
    // object.
    Json text = Eval(*rt, "(function(){ var r = " + call +
                              "; if (r.message instanceof Error) r.message = "
                              "{error: r.message.message}; return JSON.stringify(r); })()");
    // Eval reports a failed script as text starting with "error: ". That is not JSON, so it is
    // returned as it is and shows up in the failed comparison.
    if (!text.is_string() || text.get<std::string>().starts_with("error: ")) return text;
    return Json::parse(text.get<std::string>());
  }

  // The messages of the Error records logged so far.
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (auto& r : logs->Records()) {
      if (r["level"] == "ERROR") out.push_back(r["msg"]);
    }
    return out;
  }

  std::shared_ptr<LogCapture> logs;
  std::shared_ptr<RecordingTables> tables;
  std::unique_ptr<Runtime> rt;
};

// Holds exactly two keys; since whole objects are compared, a result with an additional code or
// data does not match.
Json Failure(const std::string& message) { return {{"success", false}, {"message", message}}; }

// Every argument check, in order, with its result and its one Error line;
// none of them reaches the platform.
TEST_F(ApiClientTest, ArgumentChecks) {
  // The log prefix of each function. Update and delete add the table once it has passed its check,
  // as in "数据表=t. ".
  const std::string q = "查询数据表数据: ", s = "新增数据表记录: ", u = "更新数据表记录: ",
                    d = "删除数据表记录: ";
  // call is script text, message goes to the script and log is the complete Error line. The log
  // says more: for [1, 'a'] the script gets a plain message, while the log adds the value as [1
  // a].
  struct Case {
    std::string call;
    std::string message;
    std::string log;
  };
  // Blank means spaces, tabs, newlines and also U+3000. A missing argument, null, undefined and
  // NaN all count as empty. For a query, 'text' and 5 are no objects at all, while an array, a
  // date and a function are objects but no maps, which gives another message; {} is a map but
  // empty. Arguments are checked from left to right, so updateWorkTableRowById('t') complains
  // about the id before the record. Doubled backslashes leave the escape for the script to decode.
  const Case cases[] = {
      {"client.queryWorkTable()", "数据表标识不能为空", q + "数据表标识不能为空"},
      {"client.queryWorkTable(' \\t ', {a: 1})", "数据表标识不能为空", q + "数据表标识不能为空"},
      {"client.queryWorkTable('\\u3000', {a: 1})", "数据表标识不能为空", q + "数据表标识不能为空"},
      {"client.queryWorkTable('t')", "查询条件不能为空", q + "查询条件不能为空"},
      {"client.queryWorkTable('t', null)", "查询条件不能为空", q + "查询条件不能为空"},
      {"client.queryWorkTable('t', undefined)", "查询条件不能为空", q + "查询条件不能为空"},
      {"client.queryWorkTable('t', NaN)", "查询条件不能为空", q + "查询条件不能为空"},
      {"client.queryWorkTable('t', 'text')", "查询条件格式不正确, 必须为 JSON 对象",
       q + "查询条件格式不正确, 必须为 JSON 对象, text"},
      {"client.queryWorkTable('t', 5)", "查询条件格式不正确, 必须为 JSON 对象",
       q + "查询条件格式不正确, 必须为 JSON 对象, 5"},
      {"client.queryWorkTable('t', [])", "查询条件不是有效对象", q + "查询条件不是有效 map 对象, []"},
      {"client.queryWorkTable('t', [1, 'a'])", "查询条件不是有效对象",
       q + "查询条件不是有效 map 对象, [1 a]"},
      {"client.queryWorkTable('t', new Date(0))", "查询条件不是有效对象",
       q + "查询条件不是有效 map 对象, 1970-01-01T00:00:00.000Z"},
      {"client.queryWorkTable('t', function() {})", "查询条件不是有效对象",
       q + "查询条件不是有效 map 对象, <nil>"},
      {"client.queryWorkTable('t', {})", "查询条件不能为空", q + "查询条件不能为空"},
      {"client.saveWorkTableRow('', {a: 1})", "数据表标识不能为空", s + "数据表标识不能为空"},
      {"client.saveWorkTableRow('t')", "记录信息不能为空", s + "记录信息不能为空"},
      {"client.saveWorkTableRow('t', NaN)", "记录信息不能为空", s + "记录信息不能为空"},
      {"client.saveWorkTableRow('t', 'row')", "记录信息格式不正确, 必须为 JSON 对象",
       s + "记录信息格式不正确, 必须为 JSON 对象, row"},
      {"clients.updateWorkTableRowById(' ', 'r1', {a: 1})", "数据表标识不能为空",
       u + "数据表标识不能为空"},
      {"clients.updateWorkTableRowById('t')", "记录ID不能为空", u + "数据表=t. 记录ID不能为空"},
      {"clients.updateWorkTableRowById('t', null, {a: 1})", "记录ID不能为空",
       u + "数据表=t. 记录ID不能为空"},
      {"clients.updateWorkTableRowById('t', NaN, {a: 1})", "记录ID不能为空",
       u + "数据表=t. 记录ID不能为空"},
      {"clients.updateWorkTableRowById('t', '  ', {a: 1})", "记录ID不能为空",
       u + "数据表=t. 记录ID不能为空"},
      {"clients.updateWorkTableRowById('t', 'r1')", "记录信息不能为空",
       u + "数据表=t. 记录信息不能为空"},
      {"clients.updateWorkTableRowById('t', 'r1', true)",
       "数据表记录数据格式不正确, 必须为 JSON 对象",
       u + "数据表=t. 数据表记录数据格式不正确, 必须为 JSON 对象, true"},
      {"client.deleteWorkTableRowById()", "数据表标识不能为空", d + "数据表标识不能为空"},
      {"client.deleteWorkTableRowById('t')", "记录ID不能为空", d + "数据表=t. 记录ID不能为空"},
      {"client.deleteWorkTableRowById('t', undefined)", "记录ID不能为空",
       d + "数据表=t. 记录ID不能为空"},
      {"client.deleteWorkTableRowById('t', '\\n')", "记录ID不能为空",
       d + "数据表=t. 记录ID不能为空"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that Errors holds this case's line alone. The client, built
    // earlier, writes to the newest capture.
    logs = LogCapture::Install();
    EXPECT_EQ(Result(c.call), Failure(c.message)) << c.call;
    EXPECT_EQ(Errors(), std::vector<std::string>{c.log}) << c.call;
  }
  // Nothing clears calls inside the loop, so one check after it covers all cases.
  EXPECT_TRUE(tables->calls.empty());
  // The log records carry the client's fields.
  auto records = logs->Records();
  // logs is now the capture of the last case.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0]["module"], "平台客户端");
  EXPECT_EQ(records[0]["table"], "m1");
}

// What reaches the platform: trimmed ids in their text form, the project,
// the script's objects as host values; and what comes back.
TEST_F(ApiClientTest, CallsAndTheirResults) {
  tables->result = Json::array({{{"id", "r1"}, {"v", 1.5}}, {{"id", "r2"}, {"tags", {"a"}}}});
  // The spaces around t1 are trimmed before the call, and the platform's rows come back unchanged
  // as data.
  EXPECT_EQ(Result("client.queryWorkTable(' t1 ', {filter: {a: 1, d: [1.5, 'x', null]}})"),
            Json({{"success", true}, {"message", "OK"}, {"data", tables->result}}));
  ASSERT_EQ(tables->calls.size(), 1u);
  EXPECT_EQ(tables->calls[0].op, "query");
  EXPECT_EQ(tables->calls[0].project, "p1");
  EXPECT_EQ(tables->calls[0].table, "t1");
  EXPECT_EQ(tables->calls[0].arg, Json({{"filter", {{"a", 1}, {"d", {1.5, "x", nullptr}}}}}));
  // The rows are plain script objects.
  EXPECT_EQ(Eval(*rt, "client.queryWorkTable('t', {a: 1}).data[1].tags[0]"), "a");
  auto lines = logs->Records();
  // Two queries have run by now; the first two records belong to the t1 query, one written before
  // its call and one after it with the rows.
  EXPECT_EQ(lines[0]["msg"], "查询数据表数据: 数据表=t1,查询条件=map[filter:map[a:1 d:[1.5 x <nil>]]]");
  EXPECT_EQ(lines[1]["msg"],
            "查询数据表数据: 数据表=t1,查询条件=map[filter:map[a:1 d:[1.5 x <nil>]]]. 查询结果为 "
            "[map[id:r1 v:1.5] map[id:r2 tags:[a]]]");

  // Just the InsertedID is handed to the script; the other key is dropped.
  tables->result = {{"InsertedID", "new-1"}, {"other", 1}};
  EXPECT_EQ(Result("client.saveWorkTableRow('t2', {name: 'pump', on: true, at: new Date(0)})"),
            Json({{"success", true}, {"message", "OK"}, {"data", "new-1"}}));
  // A date reaches the platform as ISO text.
  EXPECT_EQ(tables->calls.back().arg,
            Json({{"name", "pump"}, {"on", true}, {"at", "1970-01-01T00:00:00.000Z"}}));
  // An array is an object: it goes to the platform as a list.
  tables->result = Json::object();
  // The platform call itself succeeds here, but an answer without InsertedID still counts as a
  // failure for the script.
  EXPECT_EQ(Result("client.saveWorkTableRow('t2', [1])"),
            Failure("未从返回结果中找到 InsertedID 字段"));
  EXPECT_EQ(tables->calls.back().arg, Json::array({1}));
  EXPECT_EQ(Errors().back(), "新增数据表记录: 数据表=t2. 未从返回结果中找到 InsertedID 字段, map[]");

  // Row id 0 is the text "0"; a table given as undefined is "undefined".
  tables->result = {{"MatchedCount", 1}};
  // An undefined table passed explicitly becomes a usable name, whereas leaving the argument out
  // is refused as empty. Likewise id 0 is valid although null and NaN are not.
  EXPECT_EQ(Result("clients.updateWorkTableRowById(undefined, 0, {on: false})"),
            Json({{"success", true}, {"message", "OK"}}));
  EXPECT_EQ(tables->calls.back().table, "undefined");
  EXPECT_EQ(tables->calls.back().id, "0");
  EXPECT_EQ(tables->calls.back().arg, Json({{"on", false}}));
  EXPECT_EQ(logs->Records().back()["msg"],
            "更新表记录: 设备表=undefined. 记录ID 0, 更新内容 map[on:false], 更新结果为 "
            "map[MatchedCount:1]");

  tables->result = {{"DeletedCount", 1}};
  // The platform's answer appears in the log but not in the result, which has no data key.
  EXPECT_EQ(Result("client.deleteWorkTableRowById('t3', ' r9 ')"),
            Json({{"success", true}, {"message", "OK"}}));
  EXPECT_EQ(tables->calls.back().op, "delete");
  EXPECT_EQ(tables->calls.back().id, "r9");
  EXPECT_EQ(logs->Records().back()["msg"],
            "删除数据表记录: 数据表=t3. 记录ID r9, 删除结果 map[DeletedCount:1]");
}

// An "error" in the answer of an update or a delete is a failure.
TEST_F(ApiClientTest, ErrorsInTheAnswer) {
  // error is what the platform puts under "error"; want is the whole result the script must see.
  struct Case {
    Json error;
    Json want;
  };
  const Case cases[] = {
      {{{"code", 400}, {"message", "m"}}, {{"success", false}, {"code", 400}, {"message", "m"}}},
      {{{"other", 1}}, {{"success", false}, {"code", nullptr}, {"message", nullptr}}},
      {"boom", Failure("\"boom\"")},
      {Json::array({1, "<"}), Failure("[1,\"\\u003c\"]")},
      {nullptr, Failure("null")},
      {"\xff", Failure("\"\\ufffd\"")},
      {std::nan(""), Failure("未知错误, 请查看控制台日志")},
  };
  for (const Case& c : cases) {
    tables->result = {{"error", c.error}, {"MatchedCount", 0}};
    EXPECT_EQ(Result("client.updateWorkTableRowById('t', 'r1', {a: 1})"), c.want) << c.want.dump();
    EXPECT_EQ(Result("client.deleteWorkTableRowById('t', 'r1')"), c.want) << c.want.dump();
  }
  auto errors = Errors();
  // The capture runs through the whole loop: seven cases with one update and one delete each give
  // 14 lines, and the first two belong to the first case.
  ASSERT_EQ(errors.size(), 2 * std::size(cases));
  EXPECT_EQ(errors[0], "更新数据表记录: 数据表=t. 记录ID r1, 更新内容 map[a:1], map[code:400 message:m]");
  EXPECT_EQ(errors[1], "删除数据表记录: 数据表=t. 记录ID r1, map[code:400 message:m]");
}

// A failed platform call: "message" is an error object with the call's
// text; the client stays usable.
TEST_F(ApiClientTest, FailedCallsGiveAnErrorObject) {
  tables->err = common::Error("响应不成功, id r1");
  const std::string calls[] = {
      "client.queryWorkTable('t', {a: 1})",
      "client.saveWorkTableRow('t', {a: 1})",
      "client.updateWorkTableRowById('t', 'r1', {a: 1})",
      "client.deleteWorkTableRowById('t', 'r1')",
  };
  for (const std::string& call : calls) {
    // The nested "error" key is made by Result and shows that message was an Error object, unlike
    // the plain strings of the argument checks.
    EXPECT_EQ(Result(call),
              Json({{"success", false}, {"message", {{"error", "响应不成功, id r1"}}}}))
        << call;
    // Runs the call a second time, so each Error line is expected twice below. The "Error: "
    // prefix comes from converting a real error object to text.
    EXPECT_EQ(Eval(*rt, "String(" + call + ".message)"), "Error: 响应不成功, id r1");
  }
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "查询数据表数据: 数据表=t,查询条件=map[a:1]. 响应不成功, id r1",
                          "查询数据表数据: 数据表=t,查询条件=map[a:1]. 响应不成功, id r1",
                          "新增数据表记录: 数据表=t. 新增数据失败, 记录数据 map[a:1], 响应不成功, id r1",
                          "新增数据表记录: 数据表=t. 新增数据失败, 记录数据 map[a:1], 响应不成功, id r1",
                          "更新数据表记录: 数据表=t. 记录ID r1, 更新内容 map[a:1], 响应不成功, id r1",
                          "更新数据表记录: 数据表=t. 记录ID r1, 更新内容 map[a:1], 响应不成功, id r1",
                          "删除数据表记录: 数据表=t. 记录ID r1, 响应不成功, id r1",
                          "删除数据表记录: 数据表=t. 记录ID r1, 响应不成功, id r1",
                      }));
  tables->err = common::Error();
  tables->result = Json::array();
  // No rows is a success with an empty list, not an error or a missing data key.
  EXPECT_EQ(Result("client.queryWorkTable('t', {a: 1})"),
            Json({{"success", true}, {"message", "OK"}, {"data", Json::array()}}));
}

// A platform call is made without log fields and ends with the script run's
// time limit: a platform that never answers cannot hold the executor.
TEST_F(ApiClientTest, CallsEndWithTheRunsTimeLimit) {
  // The limit is given when the runtime is created, so the fixture is built again with it.
  RuntimeOptions opts;
  opts.Timeout = std::chrono::milliseconds(300);
  Make(opts);
  // Wait comes back when the context ends; a call made without the run's deadline would hang the
  // test here.
  tables->block = [](const common::Context& ctx) {
    ctx.Wait();
    return common::Errorf("请求错误, %s", ctx.Err());
  };
  // Taken before the run starts, so the run's own deadline lies slightly later than this plus 300
  // ms.
  const auto before = common::Clock::now();
  // The blocked call comes back at the run's deadline; the run then ends
  // with the time-out error.
  EXPECT_EQ(Eval(*rt, "client.queryWorkTable('t', {a: 1}); while (true) {}"),
            "error: 脚本执行超时, 超过 300ms");
  ASSERT_EQ(tables->calls.size(), 1u);
  ASSERT_TRUE(tables->calls[0].deadline.has_value());
  // The additional 50 ms cover the time between reading the clock and the start of the run. With
  // them the call must end within 350 ms of before.
  EXPECT_LE(*tables->calls[0].deadline, before + std::chrono::milliseconds(300) +
                                            std::chrono::milliseconds(50));
  // The client's own context has a module, so an empty one shows that the log fields were not
  // passed on.
  EXPECT_EQ(tables->calls[0].module, "");
  // The environment serves the next run.
  tables->block = nullptr;
  tables->result = Json::array();
  EXPECT_EQ(Eval(*rt, "client.queryWorkTable('t', {a: 1}).success"), true);
}

TEST_F(ApiClientTest, ClientAndClientsAreOneObject) {
  EXPECT_EQ(Eval(*rt, "client.extra = 7; clients.extra === 7 && client === clients"), true);
  // Script objects list string keys in the order they were added, so this is the order in which
  // Attach sets the functions. The slice leaves out extra, which the line above added last.
  EXPECT_EQ(Eval(*rt, "Object.keys(client).slice(0, 4).join()"),
            "saveWorkTableRow,updateWorkTableRowById,queryWorkTable,deleteWorkTableRowById");
}

// The proxy's set trap refuses one key and accepts the others, so Attach gets past the first
// functions and fails at queryWorkTable. Returning true tells the engine that the assignment
// worked.
TEST_F(ApiClientTest, AttachReportsTheFunctionItCouldNotSet) {
  // Must stay open until Attach has returned, because target holds a v8 handle.
  Runtime::Scope scope(*rt);
  auto target = rt->RunString("t", "new Proxy({}, {set: function(o, k) {"
                                   " if (k === 'queryWorkTable') throw new Error('sealed');"
                                   " o[k] = 1; return true; }})");
  ASSERT_TRUE(target.ok());
  common::Error err = NewScriptApiClient(common::Context(), "p1", tables, *rt)
                          .Attach(target.value().As<v8::Object>());
  // The text names the function that could not be set and then the thrown error. Just the start is
  // compared, so more text may follow.
  EXPECT_TRUE(err.Text().starts_with("初始化脚本内置客户端对象失败[queryWorkTable], Error: sealed"))
      << err.Text();
}

}  // namespace
}  // namespace vantor::script
