// A table whose data script uses its context store, served over loopback
// HTTP by a real driver with the store in memory and in a real Redis server:
// the same store operations give the same answers with either store, and a
// script that waits for Redis leaves the other connections of its event loop
// served (also other store calls).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "driver/driver_fixture.h"
#include "driver/http_client.h"
#include "framework/state/redis_store.h"
#include "support/servers.h"

namespace vantor::driver {
namespace {

using namespace std::chrono_literals;

using testing::Fetch;
using testing::InstanceJson;
using testing::LogCapture;
using testing::ModelDef;
using testing::Reply;
using testing::TestApp;

// The table's data script runs the request body as the body of a function
// of `context`; `show` names a value's type and value, so that undefined,
// NaN, -0 and objects stay apart in the answer.
const char* kScript = R"(
function show(v) {
  if (v === undefined) return 'undefined';
  if (typeof v === 'number') return 'number:' + (Object.is(v, -0) ? '-0' : String(v));
  if (typeof v === 'object') return (Array.isArray(v) ? 'array:' : 'object:') + JSON.stringify(v);
  return typeof v + ':' + String(v);
}
function handler(context, request) {
  return {message: String((new Function('context', 'show', request.body))(context, show))};
})";

// A driver serving one table at /vantor/p with its store in `state` (null:
// memory), on one event loop.
class TableServer {
 public:
  TableServer(TestApp& app, const std::string& table) : app_(app) {
    DriverOptions opts;
    opts.Server.StartWait = 100ms;
    opts.Server.Handler.Pool.Size = 4;
    opts.Server.Listener.IoThreads = 1;
    port_ = testsupport::FreeLoopbackPort();
    driver_ = std::make_unique<HttpServerDriver>(nullptr, port_, opts);
    ModelDef m;
    m.id = table;
    m.path = "/p";
    m.parse = kScript;
    started_ = driver_->Start(common::Context(), app_, InstanceJson({m}));
  }
  ~TableServer() { EXPECT_TRUE(driver_->Stop(common::Context(), app_).ok()); }
  const common::Error& started() const { return started_; }
  Reply Post(const std::string& body) const { return Fetch(port_, "POST", "/vantor/p", body); }

 private:
  TestApp& app_;
  int port_ = 0;
  std::unique_ptr<HttpServerDriver> driver_;
  common::Error started_;
};

class StoreTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = testsupport::StartRedis().release();
    ASSERT_TRUE(redis_->ok()) << redis_->error();
  }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }
  void SetUp() override { logs_ = LogCapture::Install(); }

  // A client of the suite's Redis whose calls wait up to `timeout`.
  static std::shared_ptr<framework::state::RedisClient> NewClient(
      std::chrono::milliseconds timeout = 2s) {
    framework::state::RedisOptions o;
    o.Endpoint.Host = "127.0.0.1";
    o.Endpoint.Port = redis_->port();
    o.Timeout = timeout;
    return std::make_shared<framework::state::RedisClient>(o, nullptr);
  }

  // A table name no other case of the suite uses, so that entries an
  // earlier case left in Redis are not seen.
  static std::string FreshTable() {
    static int n = 0;
    return "m" + std::to_string(++n);
  }

  static testsupport::ServerProcess* redis_;
  std::shared_ptr<LogCapture> logs_;
};

testsupport::ServerProcess* StoreTableTest::redis_ = nullptr;

// One request of a case: the script body and the answer it must get.
struct Step {
  std::string body;
  std::string answer;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"keys are texts",
       {{"context.put(1, 'one'); return show(context.get('1'));", "string:one"},
        {"context.put({}, 2); return show(context.get('[object Object]'));", "number:2"}}},
      {"primitives survive",
       {{"var vs = [NaN, 0, 1.5, Math.pow(2, 53), '', 'x', true, false, null];"
         "vs.forEach(function (v, i) { context.put('p' + i, v); });"
         "return vs.map(function (v, i) { return show(context.get('p' + i)); }).join('|');",
         "number:NaN|number:0|number:1.5|number:9007199254740992|string:|string:x|"
         "boolean:true|boolean:false|object:null"}}},
      {"objects are snapshots",
       {{"var o = {a: [1, {b: null}], s: 'x'}; context.put('o', o); o.s = 'changed';"
         "var g = context.get('o'); g.a.push(2);"
         "return show(context.get('o')) + '|' + (context.get('o') !== context.get('o'));",
         "object:{\"a\":[1,{\"b\":null}],\"s\":\"x\"}|true"},
        {"return show(context.get('o'));", "object:{\"a\":[1,{\"b\":null}],\"s\":\"x\"}"},
        {"context.put('l', [1, 'two', [3]]); return show(context.get('l'));",
         "array:[1,\"two\",[3]]"}}},
      {"undefined and a missing value",
       {{"context.put('u', undefined);"
         "return context.containsKey('u') + '|' + show(context.get('u'));",
         "true|undefined"},
        {"context.put('m'); return context.containsKey('m') + '|' + show(context.get('m'));",
         "false|undefined"}}},
      {"getAndRemove once",
       {{"context.put('c', {sn: 7});"
         "return show(context.getAndRemove('c')) + '|' + show(context.getAndRemove('c'));",
         "object:{\"sn\":7}|undefined"},
        {"return context.containsKey('c');", "false"}}},
      {"remove and replace",
       {{"context.put('r', 1); context.put('r', 2); var before = show(context.get('r'));"
         "context.remove('r'); context.remove('never');"
         "return before + '|' + context.containsKey('r') + '|' + show(context.get('r'));",
         "number:2|false|undefined"}}},
      {"invalid keys",
       {{"context.put(null, 1); context.put(undefined, 1);"
         "return [context.containsKey(null), show(context.get(undefined)),"
         "        show(context.getAndRemove(null)), show(context.remove())].join('|');",
         "false|undefined|undefined|undefined"}}},
      {"entries outlive the request",
       {{"context.put('n', 1); return 'ok';", "ok"},
        {"context.put('n', context.get('n') + 1); return show(context.get('n'));", "number:2"},
        {"return show(context.get('n'));", "number:2"}}},
  };
  return cases;
}

TEST_F(StoreTableTest, RedisAnswersAsTheMemoryStore) {
  // The answers of every step, with each store in turn.
  std::vector<std::string> got[2];
  for (int redis = 0; redis < 2; ++redis) {
    TestApp app;
    if (redis) app.state = framework::state::NewRedisStore(NewClient(), "proj");
    TableServer server(app, FreshTable());
    ASSERT_TRUE(server.started().ok()) << server.started().Text();
    for (const Case& c : Cases()) {
      for (const Step& s : c.steps) {
        Reply r = server.Post(s.body);
        EXPECT_EQ(r.status, 200) << c.name << ": " << s.body << " -> " << r.body;
        got[redis].push_back(r.body);
      }
    }
  }
  size_t i = 0;
  for (const Case& c : Cases()) {
    for (const Step& s : c.steps) {
      ASSERT_LT(i, got[1].size());
      EXPECT_EQ(got[0][i], s.answer) << "memory, " << c.name << ": " << s.body;
      EXPECT_EQ(got[1][i], got[0][i]) << "redis, " << c.name << ": " << s.body;
      ++i;
    }
  }
  EXPECT_EQ(logs_->Find("保存数据: value 不能为空").size(), 2u);
  EXPECT_EQ(logs_->Find("保存数据: key 无效").size(), 4u);
}

// Waits until `done` holds, looking every millisecond, up to `limit`.
template <class Fn>
bool Eventually(Fn done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Redis holds the writes of every client (CLIENT PAUSE ... WRITE) while a
// script's `put` waits for its answer: the one event loop of the driver
// still serves another connection, also a store read on it, and the put
// completes once Redis lets the writes go.
TEST_F(StoreTableTest, AScriptWaitingForRedisLeavesTheLoopServing) {
  TestApp app;
  // The waits of this case outlast the default time-out of a call.
  app.state = framework::state::NewRedisStore(NewClient(30s), "proj");
  TableServer server(app, FreshTable());
  ASSERT_TRUE(server.started().ok()) << server.started().Text();
  ASSERT_EQ(server.Post("context.put('k', 'before'); return 'ok';").body, "ok");

  auto control = NewClient();
  ASSERT_TRUE(control->Command(common::Context(), framework::state::RedisOp::Put,
                               {"CLIENT", "PAUSE", "30000", "WRITE"})
                  .ok());
  auto waiting = std::async(std::launch::async, [&] {
    return server.Post("logger.Info('put waits'); context.put('k', 'after'); return 'stored';");
  });
  ASSERT_TRUE(Eventually([&] { return !logs_->Find("put waits").empty(); }));

  Reply other = server.Post("return 'served';");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "served");
  Reply read = server.Post("return show(context.get('k'));");
  EXPECT_EQ(read.body, "string:before");
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);

  ASSERT_TRUE(
      control->Command(common::Context(), framework::state::RedisOp::Put, {"CLIENT", "UNPAUSE"})
          .ok());
  Reply stored = waiting.get();
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, "stored");
  EXPECT_EQ(server.Post("return show(context.get('k'));").body, "string:after");
}

}  // namespace
}  // namespace vantor::driver
