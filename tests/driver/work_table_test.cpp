// The scripts' work-table functions against a real vantor-platform peer
// (registered in a real etcd, reached through the platform API client with
// discovery and tokens): a data script and a command script of one model
// read and write rows through `client` / `clients`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "apiclient/client.h"
#include "driver/driver.h"
#include "driver/driver_fixture.h"
#include "driver/table/table_routes.h"
#include "framework/host/config.h"
#include "support/child_process.h"
#include "support/poll.h"
#include "support/servers.h"

namespace vantor::driver {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::LogCapture;
using testing::ModelDef;
using testing::TestApp;
using testsupport::Eventually;
using testsupport::ServerProcess;

// Runs the operations named in the request's "op" query parameter and
// answers with their call results as JSON (error objects as {"error": text}).
const char* kDataScript = R"(
function plain(r) {
  if (r.message instanceof Error) r.message = {error: r.message.message};
  return r;
}
function handler(context, request) {
  var body = JSON.parse(request.body);
  var out = {};
  if (body.op === 'round-trip') {
    var a = client.saveWorkTableRow('wt', {name: 'pump', on: true, size: 3});
    var b = clients.saveWorkTableRow(' wt ', {name: 'fan', on: true});
    out.saved = [a, b];
    out.pump = client.queryWorkTable('wt', {filter: {name: 'pump'}});
    out.update = client.updateWorkTableRowById('wt', a.data, {on: false});
    out.off = client.queryWorkTable('wt', {filter: {on: false}});
    out.del = client.deleteWorkTableRowById('wt', a.data);
    out.again = plain(client.deleteWorkTableRowById('wt', a.data));
    out.rest = client.queryWorkTable('wt', {limit: 10});
  } else {
    out = plain((new Function('client', 'return ' + body.op))(client));
  }
  return {message: JSON.stringify(out)};
}
)";

// Builds the device request from the rows of the table.
const char* kCommandScript = R"(
function handler(context, serialNo, table, id, command) {
  var r = client.queryWorkTable('wt', {filter: {name: command.name}});
  if (!r.success) return {url: 'http://127.0.0.1:1/failed', method: 'get'};
  return {url: 'http://127.0.0.1:1/' + r.data[0].name + '/' + r.data.length, method: 'post',
          body: r.data[0]};
}
)";

// One etcd serves the whole suite, while each test gets its own platform process, row database,
// API client and HttpServer with model "m1" registered. Rows and call counts therefore start from
// nothing in each test.
class WorkTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands the process to a raw static pointer, so nothing frees it until
    // TearDownTestSuite deletes it.
    etcd_ = testsupport::StartEtcd().release();
    ASSERT_TRUE(etcd_->ok()) << etcd_->error();
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }

  // The order matters: the peer must be serving before the client is made, and the client must
  // exist before the server that attaches it to scripts. A failed ASSERT returns early from here,
  // but gtest still runs TearDown, which has to cope with a half-built fixture.
  void SetUp() override {
    logs_ = LogCapture::Install(logger::Level::Info);
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share this path in turn, so each relies on the previous TearDown having removed rows.db.
    dir_ = std::filesystem::temp_directory_path() /
           ("vantor-work-table-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string endpoint = "127.0.0.1:" + std::to_string(etcd_->port());

    int port = testsupport::FreeLoopbackPort();
    // The --ak and --sk values must match cfg.AK and cfg.SK below, and --etcd must name the
    // endpoint the client's etcd connection uses, since discovery goes through it.
    peer_ = testsupport::StartProgram(
        "platform",
        {vantor::testsupport::BuiltBinary("vantor-platform"), "--etcd", endpoint, "--listen",
         "127.0.0.1:" + std::to_string(port), "--id", "wt-" + std::to_string(::getpid()), "--ak",
         "ak1", "--sk", "sk1", "--db", (dir_ / "rows.db").string()},
        port);
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    ASSERT_TRUE(Eventually([&] {
      return peer_->Output().find("vantor-platform: serving") != std::string::npos;
    })) << peer_->Output();

    apiclient::EtcdConfig ecfg;
    ecfg.Endpoints = {endpoint};
    ecfg.DialTimeout = 5s;
    auto etcd = apiclient::etcd::Client::New(ecfg);
    ASSERT_TRUE(etcd.ok()) << etcd.error().Text();
    apiclient::Config cfg;
    cfg.EtcdConfig = "/wt-none/pro.json";
    cfg.Type = "tenant";
    cfg.AK = "ak1";
    cfg.SK = "sk1";
    cfg.Timeout = 10;
    // The lookup answers nullopt for any key, so this store supplies no values of its own.
    settings::ConfigStore store([](const std::string&) { return std::nullopt; });
    apiclient::NewClientOptions opts;
    opts.environ = std::vector<std::string>{};
    auto client = apiclient::NewClient(*etcd, cfg, store, opts);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    // Kept before the remaining steps so that TearDown can still release the client if decoding or
    // registering the model fails.
    release_ = client->release;

    ModelDef model;
    model.id = "m1";
    model.path = "/m1";
    model.parse = kDataScript;
    model.command = kCommandScript;
    model.devices = {{"dev-1", "cust-1"}};
    // The model goes through the instance JSON and its decoder instead of being handed over
    // directly, so the scripts arrive as they would in a real configuration.
    auto instance = DecodeDriverInstance(testing::InstanceJson({model}));
    ASSERT_TRUE(instance.ok());
    // "p-wt" is the project the tests look for in the peer's call lines. Data() passes requests
    // straight to Dispatch, so no test needs to know the server's port.
    srv_ = std::make_unique<HttpServer>(&app_, 0, NewClientAttacher(client->client, "p-wt"));
    ASSERT_TRUE(srv_->Register(common::Context(), mergeConfig(instance->Models[0])).ok());
  }

  void TearDown() override {
    // The server goes first because its scripts use the client, then the client is released while
    // the peer is still up. The peer must end before the directory holding its database is
    // removed. release_ is empty if SetUp stopped before the client was made.
    srv_.reset();
    if (release_) release_();
    peer_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A data request whose body names the operation; the script's answer.
  Json Data(const std::string& op) {
    HttpRequest req;
    req.Method = "POST";
    req.RequestURI = "/vantor/m1";
    req.Proto = "HTTP/1.1";
    std::string body = Json{{"op", op}}.dump();
    req.ContentLength = static_cast<int64_t>(body.size());
    // The lambda holds its own copy of the body, so the request does not depend on the local
    // string.
    req.ReadBody = [body](std::string& out) {
      out = body;
      return common::Error();
    };
    ResponseWriter w;
    srv_->Dispatch(w, req, "/vantor/m1");
    // With exceptions off, a reply that is not JSON becomes a discarded value. The EXPECT then
    // reports the raw body and the caller still gets a value to compare.
    auto parsed = Json::parse(w.body(), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << w.body();
    return parsed;
  }

  // Counts occurrences of the text in what the peer has printed so far, without waiting. The tests
  // rely on a call's line being in the output by the time its reply has returned. The short text
  // "call " matches a call of any kind.
  size_t PeerCalls(const std::string& what) {
    std::string out = peer_->Output();
    size_t n = 0;
    for (size_t p = out.find(what); p != std::string::npos; p = out.find(what, p + 1)) ++n;
    return n;
  }

  static ServerProcess* etcd_;
  std::shared_ptr<LogCapture> logs_;
  std::filesystem::path dir_;
  std::unique_ptr<ServerProcess> peer_;
  std::function<void()> release_;
  TestApp app_;
  // Holds a pointer to app_, so it is declared after it: members are destroyed in reverse order
  // and the server goes first.
  std::unique_ptr<HttpServer> srv_;
};
ServerProcess* WorkTableTest::etcd_ = nullptr;

// Compared as a whole object, so a reply with an extra key such as "data" would not be equal.
const Json kOk = {{"success", true}, {"message", "OK"}};

TEST_F(WorkTableTest, DataScriptWritesReadsAndDeletesRows) {
  Json out = Data("round-trip");
  ASSERT_TRUE(out.is_object());
  // A missing "saved" key would be inserted as null, whose size is 0, so the next check fails
  // cleanly.
  const Json& saved = out["saved"];
  ASSERT_EQ(saved.size(), 2u);
  ASSERT_EQ(saved[0]["success"], true) << out.dump();
  ASSERT_TRUE(saved[0]["data"].is_string()) << out.dump();
  const std::string id = saved[0]["data"];
  EXPECT_EQ(saved[0]["message"], "OK");
  // The second row was saved through `clients` under ' wt ' with spaces. The final query of 'wt'
  // finds it, which shows that the name is trimmed.
  EXPECT_NE(saved[1]["data"], id);

  ASSERT_EQ(out["pump"]["data"].size(), 1u) << out.dump();
  EXPECT_EQ(out["pump"]["data"][0]["id"], id);
  EXPECT_EQ(out["pump"]["data"][0]["size"], 3);
  EXPECT_EQ(out["update"], kOk);
  ASSERT_EQ(out["off"]["data"].size(), 1u);
  // The update sent only {on: false}; the name is still there, so an update merges fields and does
  // not replace the row.
  EXPECT_EQ(out["off"]["data"][0]["name"], "pump");
  EXPECT_EQ(out["del"], kOk);
  // The platform answers "no such row" as an unsuccessful reply.
  EXPECT_EQ(out["again"],
            Json({{"success", false}, {"message", {{"error", "响应不成功, id " + id}}}}));
  ASSERT_EQ(out["rest"]["data"].size(), 1u);
  EXPECT_EQ(out["rest"]["data"][0]["name"], "fan");

  // Every call went to the project of the configuration.
  EXPECT_EQ(PeerCalls("call Create project=p-wt"), 2u) << peer_->Output();
  // The three queries are pump, off and rest.
  EXPECT_EQ(PeerCalls("call Query project=p-wt"), 3u);
  EXPECT_EQ(PeerCalls("call Update project=p-wt"), 1u);
  // Both deletes reached the platform, so the second one's failure is the platform's answer and
  // not a check made on the driver's side.
  EXPECT_EQ(PeerCalls("call Delete project=p-wt"), 2u);
  auto failed = logs_->Find("删除数据表记录: 数据表=wt. 记录ID " + id + ", 响应不成功, id " + id);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["module"], "平台客户端");
  // This "table" is the id of the model whose script made the call; the work table's name appears
  // only in the message text.
  EXPECT_EQ(failed[0]["table"], "m1");
}

// The edge cases of the arguments and a table the platform does not know.
TEST_F(WorkTableTest, EdgeCasesAndMissingTables) {
  struct Case {
    std::string op;
    Json want;
  };
  const Json fail_query = {{"success", false}, {"message", "查询条件不能为空"}};
  // In these cases the message is a plain string, not {"error": text}: the script's plain() wraps
  // only Error objects, and refused arguments are reported as text.
  const Case cases[] = {
      {"client.queryWorkTable('wt', {})", fail_query},
      {"client.queryWorkTable('wt', [])",
       {{"success", false}, {"message", "查询条件不是有效对象"}}},
      {"client.queryWorkTable('wt', 'name=pump')",
       {{"success", false}, {"message", "查询条件格式不正确, 必须为 JSON 对象"}}},
      {"client.queryWorkTable('  ', {filter: {}})",
       {{"success", false}, {"message", "数据表标识不能为空"}}},
      {"client.updateWorkTableRowById('wt', ' ', {a: 1})",
       {{"success", false}, {"message", "记录ID不能为空"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Data(c.op), c.want) << c.op;
  // None of the refused arguments led to a call to the peer.
  EXPECT_EQ(PeerCalls("call "), 0u) << peer_->Output();

  // A table without rows: no rows; a row that is not there: the platform's
  // failure as an error object.
  EXPECT_EQ(Data("client.queryWorkTable('no-such-table', {filter: {a: 1}})"),
            Json({{"success", true}, {"message", "OK"}, {"data", Json::array()}}));
  // The number 0 is a valid record id and is sent as "0", unlike the blank string refused above.
  EXPECT_EQ(Data("client.updateWorkTableRowById('no-such-table', 0, {a: 1})"),
            Json({{"success", false}, {"message", {{"error", "响应不成功, id 0"}}}}));
  EXPECT_EQ(Data("client.deleteWorkTableRowById('no-such-table', 'x')"),
            Json({{"success", false}, {"message", {{"error", "响应不成功, id x"}}}}));
  EXPECT_EQ(Data("client.saveWorkTableRow('no-such-table', [1])"),
            Json({{"success", false}, {"message", {{"error", "响应不成功, 数据不是对象"}}}}));
  // One query, update, delete and save each; even the array row is sent and refused by the
  // platform.
  EXPECT_EQ(PeerCalls("call "), 4u);

  // client and clients are one object.
  EXPECT_EQ(Data("(client.seen = 1, clients.seen === 1 && client === clients)"), true);
}

// The command executor has the same client: its script builds the device
// request from a row.
TEST_F(WorkTableTest, CommandScriptReadsRows) {
  // The row is written by the data script and read below by the command script, so both must reach
  // the same table.
  ASSERT_EQ(Data("client.saveWorkTableRow('wt', {name: 'valve', port: 7})")["success"], true);
  Json c = {{"name", "valve"}};
  auto cmd = DecodeCommand(c.dump());
  ASSERT_TRUE(cmd.ok());
  CommandRun run =
      srv_->handlers().at("m1")->runCommand(common::Context(), "m1", "dev-1", "sn-1", *cmd, false);
  ASSERT_TRUE(run.request) << run.err.Text();
  // The path is the row's name and the number of rows found, so one match gives /valve/1. A failed
  // query would give /failed.
  EXPECT_EQ(run.request->Url, "http://127.0.0.1:1/valve/1");
  auto body = run.request->WireBody();
  ASSERT_TRUE(body);
  Json row = Json::parse(*body);
  // The command carries only a name, so the port can only have come from the stored row.
  EXPECT_EQ(row["port"], 7);
  EXPECT_EQ(PeerCalls("call Query project=p-wt"), 1u);
}

// The guide's work-table example (examples/scripts/work-table.js) as a
// table's data script: a reading is stored as a row and answered with the
// device's limit from another work table.
TEST_F(WorkTableTest, TheGuidesExampleStoresReadingsAndReadsLimits) {
  const char* src = std::getenv("VANTOR_SOURCE_DIR");
  std::ifstream in(std::filesystem::absolute(src ? src : ".") / "examples/scripts/work-table.js");
  std::stringstream script;
  script << in.rdbuf();
  // A file that could not be opened leaves the stream empty, so a wrong source directory stops the
  // test here.
  ASSERT_FALSE(script.str().empty());
  ModelDef model;
  model.id = "m2";
  model.path = "/m2";
  model.parse = script.str();
  model.devices = {{"dev-th-1", "TH-1"}};
  model.tags = {"temperature"};
  auto instance = DecodeDriverInstance(testing::InstanceJson({model}));
  ASSERT_TRUE(instance.ok());
  // Added next to "m1" on the same server. The reading goes to /vantor/m2, while Data() keeps
  // using m1's script to prepare and inspect rows.
  ASSERT_TRUE(srv_->Register(common::Context(), mergeConfig(instance->Models[0])).ok());

  ASSERT_EQ(Data("client.saveWorkTableRow('limits', {sn: 'TH-1', max: 30})")["success"], true);
  HttpRequest req;
  req.Method = "POST";
  req.RequestURI = "/vantor/m2";
  req.Proto = "HTTP/1.1";
  // The reading's t of 35 is above the stored max of 30 for the same sn, hence limit 30 and alarm
  // true below.
  std::string body = R"({"sn": "TH-1", "t": 35, "ts": 1700000000000})";
  req.ContentLength = static_cast<int64_t>(body.size());
  req.ReadBody = [body](std::string& out) {
    out = body;
    return common::Error();
  };
  ResponseWriter w;
  srv_->Dispatch(w, req, "/vantor/m2");
  ASSERT_EQ(w.status(), 200) << w.body();
  Json answer = Json::parse(w.body(), nullptr, false);
  ASSERT_TRUE(answer.is_object()) << w.body();
  EXPECT_EQ(answer["limit"], 30);
  EXPECT_EQ(answer["alarm"], true);
  ASSERT_TRUE(answer["row"].is_string()) << w.body();
  Json rows = Data("client.queryWorkTable('readings', {filter: {sn: 'TH-1'}})");
  ASSERT_EQ(rows["data"].size(), 1u) << rows.dump();
  EXPECT_EQ(rows["data"][0]["t"], 35);
  // The answer's "row" is the id of the stored reading, which ties the reply to the row found by
  // the query.
  EXPECT_EQ(rows["data"][0]["id"], answer["row"]);
}

}  // namespace
}  // namespace vantor::driver
