// The model context store through real script executors: keys, snapshots,
// the invalid-argument rules, reportCommand and concurrent getAndRemove; every
// case runs with the entries in memory and in a real Redis server.
#include "driver/table/model_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "driver/driver_fixture.h"
#include "framework/state/redis_store.h"
#include "script/value.h"
#include "support/servers.h"

namespace vantor::driver {
namespace {

using testing::Json;
using testing::LogCapture;
using testing::TestApp;

// An executor whose handler runs its second argument as the body of a
// function of `context`.
std::unique_ptr<script::ScriptVM> NewVM() {
  // The handler builds a function from the text it is given, so a test passes plain statements and
  // has to use `return` to get a result out.
  auto program = script::CompileProgram(
      "script",
      "function handler(context, code) { return (new Function('context', code))(context); }");
  EXPECT_TRUE(program.ok()) << program.error().Text();
  auto vm = script::NewScriptVM("t1", "请求处理脚本", *program.value());
  EXPECT_TRUE(vm.ok()) << vm.error().Text();
  // The result object owns the executor, so it is moved out; the caller becomes its owner.
  return std::move(vm.value());
}

// Runs `code` with the store's context object; the result as a host value,
// or "error: ..." when the script throws.
Json RunIn(script::ScriptVM& vm, ModelContext& store, const std::string& code) {
  // Declared before `r` and therefore destroyed after it: the script value in `r` is created,
  // exported and released while the scope is still held.
  script::ScriptVM::Scope scope(vm.runtime());
  // The context object is made anew for the given executor on each call, which lets several
  // executors work on one store.
  auto r = vm.Call({store.ToObject(vm), code});
  // Errors come back as text, so tests that expect a list check is_array() first and print the
  // text when it is something else.
  if (!r.ok()) return "error: " + r.error().Text();
  return script::Export(vm.context(), r.value());
}

// Each case runs once with the parameter "memory" and once with "redis". The Redis server is
// shared by the suite, while client, app, store and executor are new for each case. `store_` is
// built with the address of `app_`, so `app_` is declared before it and destroyed after it.
class ModelContextTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    // The server is started once for the suite, so the "memory" runs need it to start too.
    // release() hands ownership to the static pointer, and TearDownTestSuite deletes it.
    redis_ = testsupport::StartRedis().release();
    ASSERT_TRUE(redis_->ok()) << redis_->error();
  }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }
  void SetUp() override {
    logs_ = LogCapture::Install();
    // For "memory" nothing is set, and the store works on the state that TestApp starts with.
    if (GetParam() == "redis") {
      framework::state::RedisOptions o;
      o.Endpoint.Host = "127.0.0.1";
      o.Endpoint.Port = redis_->port();
      o.RetryInterval = std::chrono::milliseconds(20);
      client_ = std::make_shared<framework::state::RedisClient>(o, nullptr);
      app_.state = framework::state::NewRedisStore(client_, "proj");
    }
    // Each case its own table, so that entries left in Redis by another
    // case are not seen.
    static int n = 0;
    // The counter is static and goes on over both parameters, so table names do not repeat within
    // a run of the program.
    store_ = NewModelContext(&app_, "t" + std::to_string(++n));
    vm_ = NewVM();
  }
  Json Run(const std::string& code) { return RunIn(*vm_, *store_, code); }

  static testsupport::ServerProcess* redis_;
  std::shared_ptr<LogCapture> logs_;
  std::shared_ptr<framework::state::RedisClient> client_;
  TestApp app_;
  std::shared_ptr<ModelContext> store_;
  std::unique_ptr<script::ScriptVM> vm_;
};

TEST_P(ModelContextTest, KeysAreTextAndValuesSurvive) {
  // Keys are turned into text as JavaScript does it: 1 and '1' name the same entry, and a plain
  // object becomes '[object Object]', so two different plain objects would share one entry.
  EXPECT_EQ(Run("context.put(1, 'one'); return context.get('1');"), "one");
  EXPECT_EQ(Run("context.put({}, 'obj'); return context.get('[object Object]');"), "obj");
  // Plain data comes back equal (key order aside: objects are stored as maps).
  Json v =
      Run("var v = {s: 'x', n: 1.5, big: 9007199254740993, i: -3, b: true, z: null,"
          "         a: [1, 'two', [3], {k: false}], o: {p: {q: 'deep'}}};"
          "context.put('v', v); var g = context.get('v');"
          "return [g, v, typeof g.n, Array.isArray(g.a), g !== v];");
  ASSERT_TRUE(v.is_array()) << v.dump();
  // v[0] is what the store gave back and v[1] the original, both exported the same way.
  EXPECT_EQ(v[0], v[1]);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. The script rounds the literal to
  // 9007199254740992 before the store sees it, so this is no loss in the store.
  EXPECT_EQ(v[0]["big"], 9007199254740992);
  EXPECT_EQ(v[2], "number");
  EXPECT_EQ(v[3], true);
  EXPECT_EQ(v[4], true);
  // `undefined` has no JSON form, so the script compares it itself and returns the boolean.
  EXPECT_EQ(Run("context.put('p', 2.25); context.put('s', 'x'); context.put('f', false);"
                "return [context.get('p'), context.get('s'), context.get('f'), "
                "        context.get('missing') === undefined];"),
            Json::parse(R"([2.25, "x", false, true])"));
  // Buffers inside stored objects come back as Buffers.
  EXPECT_EQ(Run("context.put('buf', {b: Buffer.from([1, 2, 3])});"
                "var b = context.get('buf').b; return [Buffer.isBuffer(b), b[2]];"),
            Json::parse("[true, 3]"));
}

TEST_P(ModelContextTest, UndefinedAndMissingValues) {
  // Leaving the value out and passing `undefined` are different things: put('k') stores nothing
  // and logs a message, while put('k', undefined) below makes an entry. For such an entry get()
  // looks the same as for a missing key; containsKey() tells them apart.
  EXPECT_EQ(Run("context.put('k'); return context.containsKey('k');"), false);
  EXPECT_EQ(logs_->Find("保存数据: value 不能为空").size(), 1u);
  EXPECT_EQ(Run("context.put('k', undefined);"
                "return [context.containsKey('k'), context.get('k') === undefined];"),
            Json::parse("[true, true]"));
  EXPECT_EQ(Run("context.put('n', null); return [context.containsKey('n'), context.get('n')];"),
            Json::parse("[true, null]"));
}

TEST_P(ModelContextTest, InvalidKeysAreLoggedAndIgnored) {
  struct Case {
    const char* code;
    Json want;
    const char* log;
  };
  // null and undefined are refused and not turned into text, unlike the number 1: after put(null,
  // 1) there is no entry 'null'. A call without arguments counts as an undefined key, so remove()
  // leaves 'x' at 1.
  const Case cases[] = {
      {"context.put(null, 1); return context.containsKey('null');", false, "保存数据: key 无效"},
      {"return context.containsKey(null);", false, "判断数据是否存在: key 无效"},
      {"return context.get(undefined) === undefined;", true, "获取数据: key 无效"},
      {"context.put('x', 1); context.remove(); return context.get('x');", 1, "删除数据: key 无效"},
      {"return context.getAndRemove() === undefined;", true, "获取并删除数据: key 无效"},
  };
  for (const Case& c : cases) {
    // Clearing first makes the count of exactly one message hold for this case alone.
    logs_->Clear();
    EXPECT_EQ(Run(c.code), c.want) << c.code;
    auto found = logs_->Find(c.log);
    ASSERT_EQ(found.size(), 1u) << c.log;
    EXPECT_EQ(found[0]["level"], "WARN");
    EXPECT_EQ(found[0]["module"], "数据上下文");
  }
}

TEST_P(ModelContextTest, GetReturnsFreshCopies) {
  // `x` and `y` come from two reads. After the push x.a has two elements, while y.a and a third
  // read still have one, and the new field `b` shows up in `x` alone.
  EXPECT_EQ(Run("context.put('o', {a: [1]});"
                "var x = context.get('o'), y = context.get('o');"
                "x.a.push(2); x.b = 1;"
                "return [x !== y, y.a.length, context.get('o').a.length, 'b' in y];"),
            Json::parse("[true, 1, 1, false]"));
  // Changing the object after put does not change the entry.
  EXPECT_EQ(Run("var o = {n: 1}; context.put('s', o); o.n = 2; return context.get('s').n;"), 1);
}

TEST_P(ModelContextTest, GetAndRemoveAndRemove) {
  EXPECT_EQ(Run("context.put('k', {v: 1});"
                "var a = context.getAndRemove('k'), b = context.getAndRemove('k');"
                "return [a.v, b === undefined, context.containsKey('k')];"),
            Json::parse("[1, true, false]"));
  // The second remove finds no entry and must pass without an error.
  EXPECT_EQ(Run("context.put('r', 1); context.remove('r'); context.remove('r');"
                "return context.containsKey('r');"),
            false);
}

TEST_P(ModelContextTest, SharedBetweenExecutors) {
  // A second executor with its own runtime uses the same store, so a value put by one has to be
  // rebuilt as an object of the other.
  auto other = NewVM();
  RunIn(*vm_, *store_, "context.put('from-data', {x: 'd'});");
  EXPECT_EQ(RunIn(*other, *store_, "return context.get('from-data').x;"), "d");
  RunIn(*other, *store_, "context.put('from-command', 7);");
  EXPECT_EQ(Run("return context.get('from-command');"), 7);
}

TEST_P(ModelContextTest, ReportCommand) {
  // A blank table name is treated like a missing one. The function returns an Error object and
  // does not throw, and nothing reaches the app.
  Json r =
      Run("var e = context.reportCommand('sn1', '   ', 'success', 'x');"
          "return [e instanceof Error, e.message];");
  EXPECT_EQ(r, Json::parse(R"([true, "上报指令执行结果函数中的 'table' 参数的值不能空"])"));
  EXPECT_TRUE(app_.RunLogs().empty());
  EXPECT_EQ(logs_->Find("上报指令执行结果, 参数 'table' 的值不能空").size(), 1u);
  EXPECT_EQ(Run("return context.reportCommand('sn1') instanceof Error;"), true);
  EXPECT_TRUE(app_.RunLogs().empty());

  EXPECT_EQ(Run("return context.reportCommand('sn2', 't1', 'pending', {a: 1}) === undefined;"),
            true);
  EXPECT_EQ(Run("return context.reportCommand(3, 't1', 'success') === undefined;"), true);
  auto logs = app_.RunLogs();
  // The two refused calls above left no record, so the list starts with 'sn2'. Arguments become
  // text: the object turns into "[object Object]", the number 3 into "3", and a missing
  // description into an empty string.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].SerialNo, "sn2");
  EXPECT_EQ(logs[0].Status, "pending");
  EXPECT_EQ(logs[0].Desc, "[object Object]");
  // The bound has 13 digits, so a time in seconds instead of milliseconds would fail here.
  EXPECT_GT(logs[0].UnixTime, 1600000000000);
  EXPECT_EQ(logs[1].SerialNo, "3");
  EXPECT_EQ(logs[1].Desc, "");

  // An error from the app takes the same way back as a bad argument: the script receives an Error
  // with the app's message, and the failure is logged with the record.
  app_.runLogError = common::Error("manager down");
  EXPECT_EQ(Run("var e = context.reportCommand('sn3', 't1', 'failure', 'r');"
                "return e instanceof Error ? e.message : 'no error';"),
            "manager down");
  EXPECT_EQ(logs_->Find("上报指令执行结果失败, result = {SerialNo:sn3 Status:failure").size(), 1u);
}

TEST_P(ModelContextTest, GetAndRemoveIsAtomicAcrossExecutors) {
  constexpr int kKeys = 300;
  constexpr int kThreads = 4;
  Run("for (var i = 0; i < " + std::to_string(kKeys) + "; i++) context.put('k' + i, {i: i});");
  std::vector<std::unique_ptr<script::ScriptVM>> vms;
  for (int t = 0; t < kThreads; ++t) vms.push_back(NewVM());
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<Json> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads are running. The rest is
    // captured by reference, which holds because the threads are joined before those objects go
    // away.
    threads.emplace_back([&, t] {
      got[t] = RunIn(*vms[t], *store_,
                     "var out = []; for (var i = 0; i < " + std::to_string(kKeys) +
                         "; i++) { var v = context.getAndRemove('k' + i);"
                         " if (v !== undefined) out.push(v.i); } return out;");
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> seen(kKeys, 0);
  for (const Json& list : got) {
    ASSERT_TRUE(list.is_array()) << list.dump();
    for (const Json& i : list) seen[i.get<int>()]++;
  }
  // A count of 0 would mean that an entry was lost, a count of 2 that two executors took the same
  // one. How the 300 keys are spread over the threads does not matter.
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(seen[i], 1) << "key " << i;
}

TEST_P(ModelContextTest, ValuesComeBackAsFromTheMemoryStore) {
  // JSON cannot carry NaN, -0 or undefined, so the script describes what it reads back with seven
  // facts per value, such as its type, its text and whether it is -0.
  const std::string code =
      "var vals = [NaN, -0, 0, Infinity, -Infinity, 1e-7, Math.pow(2, 53), 1.5, 'x\\u2028', '',"
      "  true, null, undefined, [1, [2, {a: undefined, b: NaN}]], {n: {m: [null, -0, 1e21]}},"
      "  new Date(0), Buffer.from([1, 2]), function () {}];"
      "return vals.map(function (v, i) { context.put('v' + i, v); var g = context.get('v' + i);"
      "  return [typeof g, String(g), JSON.stringify(g), Object.is(g, -0),"
      "          typeof g === 'number' && isNaN(g), Array.isArray(g), Buffer.isBuffer(g)]; });";
  Json got = Run(code);
  ASSERT_TRUE(got.is_array()) << got.dump();
  // The expected list is not written out: the same script runs on a context made without an app,
  // and both lists must be equal.
  ModelContext memory(nullptr);
  EXPECT_EQ(got, RunIn(*vm_, memory, code));
}

// A store that cannot take a call (a full memory store, Redis away) throws
// an error the script can catch.
TEST_P(ModelContextTest, ScriptCatchesTheStoreError) {
  if (GetParam() == "memory") {
    // SetUp has already built a store on the old state, so the store is made again after the state
    // is replaced.
    app_.state = framework::state::NewMemoryStore({.MaxEntries = 1});
    store_ = NewModelContext(&app_, "bounded");
    // With room for one entry, the second put of 'a' replaces the value and is accepted, while 'b'
    // would be a second entry and is refused. The refused put leaves 'a' at 2.
    EXPECT_EQ(
        Run("context.put('a', 1); context.put('a', 2);"
            "try { context.put('b', 1); return 'no error'; }"
            "catch (e) { return [e.message, context.get('a'), context.containsKey('b')]; }"),
        Json::array({"保存数据失败: 数据上下文已满, 最多 1 条数据 (state.maxEntries)", 2, false}));
    // Removing 'a' frees the one place, so 'b' now fits.
    EXPECT_EQ(Run("context.remove('a'); context.put('b', 3); return context.get('b');"), 3);
    return;
  }
  Run("context.put('cmd', {sn: 1});");
  // This is the server shared by the suite, so it has to be running again at the end of the case
  // for the Redis cases that follow.
  redis_->Stop();
  // The try block is inside the loop, so one failing call does not keep the other operations from
  // being tried.
  Json caught =
      Run("var out = [];"
          "['put', 'get', 'containsKey', 'remove', 'getAndRemove'].forEach(function (op) {"
          "  try { context[op]('cmd', 1); out.push(op + ': no error'); }"
          "  catch (e) { out.push(e instanceof Error ? e.message : 'not an Error'); } });"
          "return out;");
  ASSERT_TRUE(caught.is_array()) << caught.dump();
  const char* prefixes[] = {"保存数据失败: ", "判断数据是否存在失败: ", "获取数据失败: ",
                            "删除数据失败: ", "获取并删除数据失败: "};
  std::vector<std::string> texts;
  for (const Json& m : caught) texts.push_back(m.get<std::string>());
  std::sort(texts.begin(), texts.end());
  // Each operation has its own prefix, followed by a shared cause. The search goes through the
  // whole list for each prefix, so the order of the texts does not matter; rfind(p, 0) == 0 means
  // "starts with p".
  for (const char* p : prefixes) {
    bool found = false;
    for (const auto& t : texts) {
      if (t.rfind(p, 0) == 0 && t.find("状态存储不可用: Redis") != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << p << " in " << caught.dump();
  }
  // Not caught, the error ends the run like any script error.
  Json uncaught = Run("context.get('cmd'); return 'went on';");
  EXPECT_EQ(uncaught.get<std::string>().rfind("error: ", 0), 0u) << uncaught.dump();

  ASSERT_TRUE(redis_->Restart()) << redis_->error();
  // The client reconnects by itself, and a put sent before that could still fail. The last check
  // uses the same store and executor as before the outage.
  ASSERT_TRUE(client_->WaitUp(std::chrono::seconds(20)));
  EXPECT_EQ(Run("context.put('after', 2); return context.get('after');"), 2);
}

// The static member needs one definition outside the class; SetUpTestSuite fills it.
testsupport::ServerProcess* ModelContextTest::redis_ = nullptr;

// The parameter doubles as the suffix of the test name, so a new value may hold only characters
// that googletest allows in names.
INSTANTIATE_TEST_SUITE_P(Stores, ModelContextTest, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vantor::driver
