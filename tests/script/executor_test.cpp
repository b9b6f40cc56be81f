// Executors and the pool: building from compiled programs, the failure
// messages, calls and conversions, the time and heap limits, and the pool's
// creation counter and idle trimming.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "script/executor.h"
#include "script/vm_pool.h"
#include "script_test_util.h"
#include "support/poll.h"

namespace vantor::script {
namespace {

using common::Json;

// A compile error is recorded as a non-fatal failure and turned into null, because the fatal
// ASSERT macros cannot be used in a function that returns a value. A caller can then stop with its
// own ASSERT_NE before it dereferences the program.
std::shared_ptr<const Program> MustCompile(const char* name, const char* src) {
  auto p = CompileProgram(name, src);
  EXPECT_TRUE(p.ok()) << p.error().Text();
  return p.ok() ? p.value() : nullptr;
}

// Every source here compiles, so each failure comes from NewScriptVM running the program. The
// Buffer checks have to follow the script's top-level code, since it is that code which overwrites
// Buffer. In the throwing case "throw " fills six columns of the second line, so the Error is
// created at 2:7. The assignment to undeclared fails because scripts run in strict mode, where it
// does not create a global.
TEST(Executor, BuildFailures) {
  struct Case {
    const char* source;
    const char* want;  // prefix of the error text
  } cases[] = {
      {"var x = 1;", "未找到 handler 函数"},
      {"var handler = 5;", "未找到 handler 函数"},
      {"function handler() {}\nthrow new Error('boom');",
       "解析脚本失败, Error: boom\n    at script:2:7"},
      {"function handler() {}\nundeclared = 1;",
       "解析脚本失败, ReferenceError: undeclared is not defined"},
      {"function handler() {}; Buffer = undefined;", "未加载 Buffer 模块"},
      {"function handler() {}; Buffer = {};", "未找到 Buffer.from 方法"},
  };
  for (const auto& c : cases) {
    auto program = MustCompile("script", c.source);
    ASSERT_NE(program, nullptr);
    auto vm = NewScriptVM("t1", "请求处理脚本", *program);
    ASSERT_FALSE(vm.ok()) << c.source;
    // Only the start is compared, as the text of a thrown error goes on with further stack lines.
    EXPECT_THAT(vm.error().Text(), ::testing::StartsWith(c.want)) << c.source;
  }
}

// Packages a script names are run while its executor is built, before the
// script: its top-level code finds them as the bundles left them.
TEST(Executor, PackagesTheScriptNamesAreRunFirst) {
  // getter reports whether a global is still an accessor ("function") or already a plain value
  // ("undefined"). The first script writes 'lod' + 'ash' in two pieces so that asking about lodash
  // does not itself name it; lodash therefore stays an accessor while moment, named outright, has
  // become a value. In the second script the property read a_b.moment does not count as naming
  // moment. The third shows that names inside a string literal do count.
  const struct {
    const char* source;
    std::vector<std::string> named;
    Json seen;  // what the top-level code recorded about package globals
  } cases[] = {
      {"function getter(n) { return typeof Object.getOwnPropertyDescriptor(globalThis, n).get; }\n"
       "var seen = [getter('mom' + 'ent'), getter('lod' + 'ash')];\n"
       "function handler() { return seen; } var t = moment.utc(0);",
       {"moment"},
       {"undefined", "function"}},
      {"function getter(n) { return typeof Object.getOwnPropertyDescriptor(globalThis, n).get; }\n"
       "var seen = [getter('mom' + 'ent'), getter('_')];\n"
       "function handler(a_b, x) { return seen.concat([x._, a_b.moment]); } // _.map",
       {"_"},
       {"function", "undefined", nullptr, nullptr}},
      {"var seen = 'lodash iconvLite CryptoJS'; function handler() { return [seen]; }",
       {"lodash", "iconvLite", "CryptoJS"},
       {"lodash iconvLite CryptoJS"}},
  };
  for (const auto& c : cases) {
    auto program = MustCompile("script", c.source);
    ASSERT_NE(program, nullptr);
    // The order matters in this comparison: the third case expects its packages in the order in
    // which the source mentions them.
    EXPECT_EQ(program->packages, c.named) << c.source;
    auto vm = NewScriptVM("t1", "请求处理脚本", *program);
    ASSERT_TRUE(vm.ok()) << vm.error().Text();
    ScriptVM::Scope scope(vm.value()->runtime());
    // The two empty objects are needed by the second script, which reads x._ and a_b.moment. Both
    // reads give undefined, which Export turns into the two nulls at the end of the expected list;
    // without arguments the reads would throw.
    auto r = vm.value()->Call({Json::object(), Json::object()});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(Export(vm.value()->context(), r.value()), c.seen) << c.source;
  }
}

// newVmPool compiles the source itself, so a syntax error surfaces there and not at the first Get.
// The first source is 19 characters long, and the error is placed at column 20, just past its end.
TEST(Executor, CompileErrorsOfThePool) {
  auto pool = newVmPool("t1", "请求处理脚本", "function handler( {");
  ASSERT_FALSE(pool.ok());
  EXPECT_THAT(pool.error().Text(),
              ::testing::StartsWith(
                  "解析数据处理脚本失败, SyntaxError: Unexpected end of input at script:1:20"));
  // Strict mode: a with statement does not compile.
  pool = newVmPool("t1", "请求处理脚本", "function handler(o) { with (o) {} }");
  ASSERT_FALSE(pool.ok());
  EXPECT_THAT(pool.error().Text(), ::testing::HasSubstr("Strict mode"));
}

// One executor is used for the whole test, so the later steps also show that neither a call
// without arguments nor a thrown error spoils it for the next call.
TEST(Executor, CallConvertsArgumentsAndReturnsErrors) {
  auto program = MustCompile("script", R"(
    function handler(a, b, c) {
      if (a === 'throw') throw new Error('bad input');
      return {type: [typeof a, Buffer.isBuffer(b), c === null], len: b ? b.length : -1,
              thisUndefined: this === undefined, n: arguments.length};
    })");
  // Compiling leaves a code cache in the program; without one the CodeCacheUsed check below could
  // not hold.
  ASSERT_FALSE(program->cache.empty());
  auto r = NewScriptVM("t1", "请求处理脚本", *program);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ScriptVM& vm = *r.value();
  EXPECT_TRUE(vm.CodeCacheUsed());  // not parsed again
  ScriptVM::Scope scope(vm.runtime());
  // The three arguments cover the conversions: text becomes a string, bytes become a Buffer and a
  // JSON null becomes null rather than undefined. The handler is called without a receiver, and
  // strict mode leaves this undefined instead of replacing it with the global object.
  auto out = vm.Call({"text", Arg::Bytes(std::vector<uint8_t>{1, 2, 3}), Json(nullptr)});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(
      Export(vm.context(), out.value()),
      (Json{{"type", {"string", true, true}}, {"len", 3}, {"thisUndefined", true}, {"n", 3}}));
  // With no arguments the handler sees undefined for a, b and c, so it takes the branch that gives
  // len -1, and arguments.length is 0: missing arguments are not padded.
  out = vm.Call({});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(Export(vm.context(), out.value())["n"], 0);

  out = vm.Call({"throw"});
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().Text(),
              ::testing::StartsWith("Error: bad input\n    at handler (script:3:"));
  // Still usable.
  EXPECT_TRUE(vm.Call({"x"}).ok());

  // Buffer conversions.
  auto buf = vm.BytesToBuffer(std::vector<uint8_t>{7, 8});
  ASSERT_TRUE(buf.ok());
  auto bytes = vm.BufferToBytes(buf.value());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value().ToVector(), (std::vector<uint8_t>{7, 8}));
  // Undefined and null both read as zero bytes and succeed, so a script may return nothing where
  // bytes are expected. A number is an error, not an empty result.
  EXPECT_TRUE(vm.BufferToBytes(v8::Undefined(vm.isolate())).value().empty());
  EXPECT_TRUE(vm.BufferToBytes(v8::Null(vm.isolate())).value().empty());
  EXPECT_FALSE(vm.BufferToBytes(v8::Number::New(vm.isolate(), 1)).ok());
}

// The labels come from different places: table and module from the first two arguments of
// NewScriptVM, group from the options. The logger also joins its arguments with a space, so 'a'
// and 1 become "a 1".
TEST(Executor, ScriptLoggerIsLabelledForTheModel) {
  auto capture = testing::LogCapture::Install();
  ExecutorOptions opts;
  opts.GroupID = "group-7";
  auto program = MustCompile("script", "function handler() { logger.Info('a', 1); }");
  auto vm = NewScriptVM("table-3", "请求处理脚本", *program, opts);
  ASSERT_TRUE(vm.ok());
  ScriptVM::Scope scope(vm.value()->runtime());
  ASSERT_TRUE(vm.value()->Call({}).ok());
  auto records = capture->Records();
  // The capture is in place before the executor is built, so a single record also means that
  // building it directly logged nothing of its own.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "INFO");
  EXPECT_EQ(records[0]["msg"], "a 1");
  EXPECT_EQ(records[0]["table"], "table-3");
  EXPECT_EQ(records[0]["group"], "group-7");
  EXPECT_EQ(records[0]["module"], "请求处理脚本");
}

// A command script without a callback still builds. The lack shows in HasCallback, as an error
// from Callback and as a log record, so an owner can ask first or handle the error.
TEST(Executor, CommandExecutorCallback) {
  auto capture = testing::LogCapture::Install();
  auto without = MustCompile("command", "function handler() { return 1 }");
  auto r = NewCommandScriptVM("t1", "指令处理脚本", *without);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value()->HasCallback());
  {
    ScriptVM::Scope scope(r.value()->runtime());
    auto cb = r.value()->Callback({1});
    ASSERT_FALSE(cb.ok());
    EXPECT_EQ(cb.error().Text(), "callback function is not defined");
  }
  auto records = capture->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["msg"], "指令脚本中未定义 callback 函数");

  // The callback returns the handler's call count and its own argument count, which tells in one
  // string whether both functions share the script's globals and whether all arguments arrive. One
  // Call followed by a Callback with six values gives "1:6".
  auto with = MustCompile("command", R"(
    var calls = 0;
    function handler(ctx, sn) { calls++; return sn; }
    function callback() { return calls + ':' + arguments.length; })");
  auto c = NewCommandScriptVM("t1", "指令处理脚本", *with);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.value()->HasCallback());
  ScriptVM::Scope scope(c.value()->runtime());
  CommandScriptVM& vm = *c.value();
  ASSERT_TRUE(vm.Call({Json::object(), "sn-1", "t1", "dev", Json{{"op", "on"}}}).ok());
  auto cb = vm.Callback({1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(cb.ok());
  EXPECT_EQ(Export(vm.context(), cb.value()), "1:6");  // top-level state persists
}

// Each mode resists being stopped in its own way: spin loops again in its finally block, catch
// swallows whatever it can and starts over, and sleep sits in a host call where no script code
// runs. The same executor goes through all three, so each run also starts on one that an earlier
// timeout has already marked broken, from the second mode on.
TEST(Executor, TimeLimitAbortsLoopsEvenInsideFinally) {
  ExecutorOptions opts;
  opts.Runtime.Timeout = std::chrono::milliseconds(200);
  auto program = MustCompile("script", R"(
    var finallyRuns = 0;
    function handler(mode) {
      if (mode === 'spin') { try { while (true) {} } finally { finallyRuns++; while (true) {} } }
      if (mode === 'catch') { for (;;) { try { while (true) {} } catch (e) {} } }
      if (mode === 'sleep') { apilib.SleepMill(60000); return 'woke'; }
      return 'ok ' + finallyRuns;
    })");
  auto r = NewScriptVM("t1", "请求处理脚本", *program, opts);
  ASSERT_TRUE(r.ok());
  ScriptVM& vm = *r.value();
  ScriptVM::Scope scope(vm.runtime());
  for (const char* mode : {"spin", "catch", "sleep"}) {
    auto start = std::chrono::steady_clock::now();
    auto out = vm.Call({mode});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out.ok()) << mode;
    EXPECT_EQ(out.error().Text(), "脚本执行超时, 超过 200ms") << mode;
    // Five seconds leaves a busy machine ample room over the 200 ms limit, yet is far below the 60
    // seconds that sleep asks for, so a sleep that ran to its end would fail here.
    EXPECT_LT(took, std::chrono::seconds(5)) << mode;
    EXPECT_TRUE(vm.Broken()) << mode;  // to be replaced by its owner
    // The executor is usable right after, and no late abort hits the next run.
    auto next = vm.Call({"ok"});
    ASSERT_TRUE(next.ok()) << mode << ": " << next.error().Text();
    // The 0 is the value of finallyRuns. The spin run would have raised it to 1 had its finally
    // block been entered, so this shows that the abort skips finally blocks instead of unwinding
    // through them.
    EXPECT_EQ(Export(vm.context(), next.value()), "ok 0") << mode;
  }
}

TEST(Executor, TimeLimitNeverLeaksIntoTheNextRun) {
  // Runs that end just before, at or after their deadline: a late expiry
  // must never abort the quick run that follows.
  ExecutorOptions opts;
  opts.Runtime.Timeout = std::chrono::milliseconds(3);
  auto program = MustCompile("script", R"(
    function handler(ms) {
      var end = Date.now() + ms;
      while (Date.now() < end) {}
      return 'done';
    })");
  // Running the script's top level falls under the same 3 ms: on a busy
  // machine building may need a few tries.
  auto r = NewScriptVM("t1", "请求处理脚本", *program, opts);
  // Each failed build is replaced by a new attempt, at most 50 times, and the check below reports
  // the last error if none succeeded.
  for (int i = 0; i < 50 && !r.ok(); i++) r = NewScriptVM("t1", "请求处理脚本", *program, opts);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ScriptVM& vm = *r.value();
  ScriptVM::Scope scope(vm.runtime());
  int timed_out = 0;
  for (int i = 0; i < 300; i++) {
    // The requested run times cycle through 0 to 5 ms against a limit of 3 ms: the short ones
    // normally finish, 3 lands on the deadline and 4 and 5 run past it. The cycle thus mixes runs
    // whose timer is cancelled with runs whose timer fires.
    auto slow = vm.Call({i % 6});
    if (!slow.ok()) {
      EXPECT_EQ(slow.error().Text(), "脚本执行超时, 超过 3ms");
      timed_out++;
    }
    // The clock starts before the call, so the measured time includes everything the quick run's
    // own deadline can cover. A failure after less than 3 ms cannot stem from that deadline.
    auto start = std::chrono::steady_clock::now();
    auto quick = vm.Call({0});
    // On a busy machine the quick run may itself be descheduled past its
    // deadline; failing sooner than that would be a leaked expiry.
    if (!quick.ok()) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3))
          << "run " << i << ": " << quick.error().Text();
    }
  }
  // Without any timeout the loop would have proved nothing. Of the 300 slow runs 100 ask for 4 or
  // 5 ms, so some are bound to have hit the limit.
  EXPECT_GT(timed_out, 0);
}

// The limit is reached in two ways: by many small allocations in script code, where the run can be
// interrupted between steps, and inside one builtin call. For the latter, each 'abc' takes six
// characters of JSON with its quotes and comma, so 3e7 of them ask for about 180 million
// characters against 32 MB.
TEST(Executor, HeapLimitFailsTheRunAndMarksTheExecutorBroken) {
  PoolOptions opts;
  opts.Executor.Runtime.HeapLimitMB = 32;
  auto pool = newVmPool("t1", "请求处理脚本", R"(
    function handler(mode) {
      if (mode === 'bomb') { var a = []; while (true) { a.push({k: 'x' + a.length, v: [a.length]}); } }
      // One builtin call that allocates far beyond the limit before the
      // script can be stopped.
      if (mode === 'builtin') return JSON.stringify(new Array(3e7).fill('abc')).length;
      return 'fine';
    })",
                        opts);
  ASSERT_TRUE(pool.ok());
  auto vm = pool.value()->Get();
  ASSERT_TRUE(vm.ok());
  {
    // The inner block closes the Scope before the executor is moved into Put, which discards a
    // broken one; the Scope refers to that executor's runtime and must not outlive it.
    ScriptVM::Scope scope(vm.value()->runtime());
    auto out = vm.value()->Call({"bomb"});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), "脚本执行内存超出限制 32 MB");
  }
  EXPECT_TRUE(vm.value()->Broken());
  pool.value()->Put(std::move(vm.value()));
  auto other = pool.value()->Get();
  ASSERT_TRUE(other.ok());
  {
    ScriptVM::Scope scope(other.value()->runtime());
    auto out = other.value()->Call({"builtin"});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), "脚本执行内存超出限制 32 MB");
  }
  EXPECT_TRUE(other.value()->Broken());
  pool.value()->Put(std::move(other.value()));
  EXPECT_EQ(pool.value()->Idle(), 0u);  // discarded, not pooled
  auto fresh = pool.value()->Get();
  ASSERT_TRUE(fresh.ok());
  // The three are the executor broken by bomb, the one broken by builtin and this fresh one. The
  // counter counts builds, so discarding an executor does not lower it.
  EXPECT_EQ(pool.value()->Created(), 3);
  ScriptVM::Scope scope(fresh.value()->runtime());
  auto out = fresh.value()->Call({"x"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(Export(fresh.value()->context(), out.value()), "fine");
}

// Scripts that never end or never stop allocating: each ends its own run
// with the time or heap message, the executor is marked for replacement and
// the pool hands out a fresh one that serves normally.
TEST(Executor, BombsEndTheirRunAndTheExecutorIsReplaced) {
  PoolOptions opts;
  opts.Executor.Runtime.Timeout = std::chrono::milliseconds(300);
  opts.Executor.Runtime.HeapLimitMB = 32;
  // Some cases need a word. In catching recursion every overflow is caught and answered with
  // another call, so the work branches instead of ending. A round of huge string turns length n
  // into (2n - 1) + 1 = 2n, and 40 rounds from 2 would reach 2^41 characters. The regexp
  // backtracks exponentially over its 40 letters, all within one builtin call.
  auto pool = newVmPool("t1", "请求处理脚本", R"(
    function handler(mode) {
      switch (mode) {
        case 'loop': while (true) {}
        case 'finally': try { while (true) {} } finally { while (true) {} }
        case 'catching recursion': { var f = function () { try { f(); } catch (e) { f(); } }; f(); }
        case 'allocate': { var a = []; while (true) a.push(new Array(100000).fill(a.length)); }
        case 'huge fill': return new Array(5e7).fill(0).length;
        case 'huge string': { var s = 'ab'; for (var i = 0; i < 40; i++) s = (s + s).slice(1) + 'c'; return s.length; }
        case 'regexp': return /(a+)+b/.test('a'.repeat(40) + 'c');
        case 'stringify': return JSON.stringify(new Array(3e6).fill('abcdefgh')).length;
        case 'recursion': { var g = function (n) { return g(n + 1) + 1; }; return g(0); }
      }
      return 'fine';
    })",
                        opts);
  ASSERT_TRUE(pool.ok()) << pool.error().Text();
  const std::string kTime = "脚本执行超时, 超过 300ms";
  const std::string kHeap = "脚本执行内存超出限制 32 MB";
  const struct {
    const char* mode;
    // Scripts that allocate list both messages, because it depends on the speed of the machine
    // whether the heap or the 300 ms runs out first.
    std::vector<std::string> want;  // one of these messages
    bool replaced;
  } cases[] = {
      {"loop", {kTime}, true},
      {"finally", {kTime}, true},
      {"catching recursion", {kTime}, true},
      {"allocate", {kHeap, kTime}, true},
      {"huge fill", {kHeap, kTime}, true},
      {"huge string", {kHeap, kTime}, true},
      {"regexp", {kTime}, true},
      {"stringify", {kHeap, kTime}, true},
      // A plain stack overflow is an ordinary exception.
      {"recursion", {"RangeError: Maximum call stack size exceeded"}, false},
  };
  for (const auto& c : cases) {
    // Read before Get, so on the first pass it is 0 and the build made by that Get is still to
    // come. On later passes Get takes the executor that the previous pass put back.
    int32_t created = pool.value()->Created();
    auto vm = pool.value()->Get();
    ASSERT_TRUE(vm.ok()) << c.mode;
    {
      ScriptVM::Scope scope(vm.value()->runtime());
      auto out = vm.value()->Call({c.mode});
      ASSERT_FALSE(out.ok()) << c.mode;
      // Keeps the first line and drops the stack. Without a line break find returns npos, and
      // substr then yields the whole text.
      std::string text = out.error().Text().substr(0, out.error().Text().find('\n'));
      EXPECT_THAT(c.want, ::testing::Contains(text)) << c.mode;
    }
    EXPECT_EQ(vm.value()->Broken(), c.replaced) << c.mode;
    pool.value()->Put(std::move(vm.value()));
    auto next = pool.value()->Get();
    ASSERT_TRUE(next.ok()) << c.mode;
    // In the first case created is 0, Get builds one, and its replacement makes 2 = 0 + 1 + 1.
    // Each of the seven further replaced cases adds one, up to 9. The final recursion case leaves
    // it at 9, since its executor goes back to the pool and is handed out again.
    EXPECT_EQ(pool.value()->Created(), created + (c.replaced ? 1 : 0) + (created == 0 ? 1 : 0))
        << c.mode;
    {
      ScriptVM::Scope scope(next.value()->runtime());
      auto out = next.value()->Call({"x"});
      ASSERT_TRUE(out.ok()) << c.mode << ": " << out.error().Text();
      EXPECT_EQ(Export(next.value()->context(), out.value()), "fine") << c.mode;
    }
    pool.value()->Put(std::move(next.value()));
  }
}

// Reading a script's values runs its getters and copies them into host
// memory: inside a Limits span both count against the run's limits, and a
// stopped span ends every later entry into script code at once.
TEST(Executor, ReadingValuesRunsUnderTheLimits) {
  ExecutorOptions opts;
  opts.Runtime.Timeout = std::chrono::milliseconds(300);
  opts.Runtime.HeapLimitMB = 32;
  // The handler itself returns at once in every mode; the trouble starts when the result is read.
  // The getter object has two endless getters, so a stop that ended just the first would leave
  // Export hanging in the second. The sparse array holds a single element, but its length is 3e7,
  // and a host list has to spell out every position.
  auto program = MustCompile("script", R"(
    function handler(mode) {
      if (mode === 'getter') return {a: 1, get b() { while (true) {} }, get c() { while (true) {} }};
      if (mode === 'sparse') { var a = []; a[3e7 - 1] = 1; return {list: a}; }
      if (mode === 'text') return {toString: function () { while (true) {} }};
      return {plain: [1, 'two']};
    })");
  const std::string kTime = "脚本执行超时, 超过 300ms";
  const struct {
    const char* mode;
    std::vector<std::string> want;  // one of these
  } cases[] = {
      {"getter", {kTime}},
      {"sparse", {"脚本执行内存超出限制 32 MB", kTime}},
      {"text", {kTime}},
  };
  for (const auto& c : cases) {
    // Each mode gets its own executor, because a stopped run leaves it marked broken and the check
    // after the span would otherwise pass on an earlier mode's mark.
    auto r = NewScriptVM("t1", "请求处理脚本", *program, opts);
    ASSERT_TRUE(r.ok());
    ScriptVM& vm = *r.value();
    Runtime& rt = vm.runtime();
    ScriptVM::Scope scope(rt);
    {
      // The span is opened before Call and stays open over the reads, so that they fall under its
      // limits. Call succeeds here, and the limit is hit afterwards, in Export or ToText.
      Runtime::Limits limits(rt);
      auto out = vm.Call({c.mode});
      ASSERT_TRUE(out.ok()) << c.mode << ": " << out.error().Text();
      if (std::string(c.mode) == "text") {
        ToText(vm.isolate(), vm.context(), out.value());
      } else {
        Export(vm.context(), out.value());
      }
      // Export and ToText have no error result to check here, so the reason for the stop is asked
      // of the runtime. A caller that skipped this could take a cut-off value for a complete one.
      EXPECT_THAT(c.want, ::testing::Contains(rt.Stopped().Text())) << c.mode;
      // Further reads in the stopped span return at once.
      EXPECT_TRUE(Export(vm.context(), out.value()).is_null()) << c.mode;
      EXPECT_FALSE(vm.Call({"plain"}).ok()) << c.mode;
    }
    // Checked after the span has closed: the mark outlives it, so the owner can still see that the
    // executor needs replacing.
    EXPECT_TRUE(vm.Broken()) << c.mode;
  }

  // A span that ends in time leaves the executor as it was.
  auto r = NewScriptVM("t1", "请求处理脚本", *program, opts);
  ASSERT_TRUE(r.ok());
  ScriptVM::Scope scope(r.value()->runtime());
  Runtime::Limits limits(r.value()->runtime());
  auto out = r.value()->Call({"plain"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(Export(r.value()->context(), out.value()), (Json{{"plain", {1, "two"}}}));
  EXPECT_TRUE(r.value()->runtime().Stopped().ok());
  EXPECT_FALSE(r.value()->Broken());
}

TEST(VmPool, ConcurrentGetsCreateTwoExecutorsWithSeparateState) {
  auto capture = testing::LogCapture::Install();
  auto pool = newVmPool("t1", "请求处理脚本", R"(
    var seen = 0;
    function handler(v) { if (v !== undefined) seen = v; return seen; })");
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(pool.value()->Created(), 0);  // nothing built before the first Get

  std::unique_ptr<ScriptVM> a;
  std::unique_ptr<ScriptVM> b;
  // Neither thread puts its executor back, so the second Get cannot be served from an idle one and
  // has to build. Both threads are joined before a and b are read.
  std::thread ta([&] { a = std::move(pool.value()->Get().value()); });
  std::thread tb([&] { b = std::move(pool.value()->Get().value()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool.value()->Created(), 2);
  std::vector<std::string> creations;
  for (const auto& rec : capture->Records()) {
    std::string msg = rec["msg"];
    // rfind with position 0 can match at the very start only, which makes it a prefix test; other
    // records are passed over.
    if (msg.rfind("create a new vm: ", 0) == 0) creations.push_back(msg);
  }
  // The two builds are numbered in the order they began; their lines may be
  // logged in either order.
  std::sort(creations.begin(), creations.end());
  EXPECT_EQ(creations, (std::vector<std::string>{"create a new vm: 1", "create a new vm: 2"}));

  // A null argument stands for calling the handler without any, so it leaves seen alone and
  // returns it. Passing the null on would store it, since the script tests for undefined.
  auto call = [](ScriptVM& vm, Json arg) {
    ScriptVM::Scope scope(vm.runtime());
    auto r = arg.is_null() ? vm.Call({}) : vm.Call({arg});
    return Export(vm.context(), r.value());
  };
  // Each executor is used from a thread other than the one that built it.
  std::thread([&] { EXPECT_EQ(call(*a, 11), 11); }).join();
  EXPECT_EQ(call(*b, nullptr), 0);  // top-level state is per executor
  pool.value()->Put(std::move(a));
  pool.value()->Put(std::move(b));
  EXPECT_EQ(pool.value()->Idle(), 2u);
  auto again = pool.value()->Get();
  EXPECT_EQ(pool.value()->Created(), 2);  // reused
  pool.value()->Put(std::move(again.value()));
}

TEST(VmPool, HoldsAtMostItsSizeAndDisposesOfIdleOnes) {
  PoolOptions opts;
  // The size limits executors in use and idle ones together, which is why the third Get below
  // waits although nothing is idle.
  opts.Size = 2;
  opts.IdleWindow = std::chrono::hours(1);  // the reaper thread never fires here
  auto pool = newVmPool("t1", "请求处理脚本", "function handler() { return 1 }", opts);
  ASSERT_TRUE(pool.ok());
  VmPool& p = *pool.value();
  auto a = p.Get();
  auto b = p.Get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(p.Created(), 2);
  // Both taken: a third taker waits, here until its deadline.
  auto [ctx, cancel] = common::WithTimeout(common::Context(), std::chrono::milliseconds(50));
  EXPECT_FALSE(p.Get(ctx).ok());
  EXPECT_EQ(p.Created(), 2);
  // One put back is the next one handed out.
  ScriptVM* first = a.value().get();
  p.Put(std::move(a.value()));
  auto again = p.Get();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().get(), first);
  p.Put(std::move(again.value()));
  p.Put(std::move(b.value()));
  EXPECT_EQ(p.Idle(), 2u);

  // Reap is given the time to judge by, so the window can be tested without waiting. Judged by the
  // present, two executors just put back are too young; two hours ahead they exceed the one-hour
  // window and both go.
  EXPECT_EQ(p.Reap(std::chrono::steady_clock::now()), 0u);
  EXPECT_EQ(p.Reap(std::chrono::steady_clock::now() + std::chrono::hours(2)), 2u);
  EXPECT_EQ(p.Live(), 0u);
  auto fresh = p.Get();
  ASSERT_TRUE(fresh.ok());
  // Third build: the count goes on from the two disposed ones, while Live had dropped to 0.
  EXPECT_EQ(p.Created(), 3);
  p.Put(std::move(fresh.value()));

  // Warm fills the pool up to its size.
  EXPECT_TRUE(p.Warm().ok());
  // One executor was idle before Warm, so it had to build just one more to reach the size of 2,
  // which takes the creation count from 3 to 4.
  EXPECT_EQ(p.Idle(), 2u);
  EXPECT_EQ(p.Created(), 4);
}

// One reaper serves many pools: it disposes of each pool's idle executors
// once their window has passed, and forgets a pool its owner released.
TEST(VmPool, ASharedReaperDisposesOfTheIdleExecutorsOfEveryPool) {
  auto reaper = std::make_shared<PoolReaper>();
  PoolOptions opts;
  opts.Reaper = reaper;
  opts.IdleWindow = std::chrono::milliseconds(20);
  std::vector<std::shared_ptr<VmPool>> pools;
  for (const char* table : {"t1", "t2", "t3"}) {
    auto pool = newVmPool(table, "请求处理脚本", "function handler() { return 1; }", opts);
    ASSERT_TRUE(pool.ok());
    ASSERT_TRUE(pool.value()->Warm(2).ok());
    EXPECT_EQ(pool.value()->Live(), 2u);
    pools.push_back(pool.value());
  }
  EXPECT_EQ(reaper->Pools(), 3u);
  // Live must reach 0 in every pool, and the executors go in the background, so the condition is
  // polled rather than checked once.
  auto all_reaped = [&] {
    for (const auto& p : pools) {
      if (p->Live() != 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(testsupport::Eventually(all_reaped));

  // This drops the test's last reference to the third pool. The reaper must not keep a pool alive
  // itself, or its count would stay at 3.
  pools.pop_back();
  EXPECT_TRUE(testsupport::Eventually([&] { return reaper->Pools() == 2u; }));
  EXPECT_EQ(reaper->Pools(), 2u);
  // A reaped pool builds again when asked.
  auto vm = pools[0]->Get();
  ASSERT_TRUE(vm.ok());
  // Two were built by Warm and disposed of; this Get makes the third.
  EXPECT_EQ(pools[0]->Created(), 3);
  pools[0]->Put(std::move(vm.value()));
}

TEST(VmPool, AttachClientHook) {
  PoolOptions opts;
  opts.Executor.GroupID = "g1";
  common::Context seen;
  // The hook runs while the executor is being built, so its effects are in place when Get returns.
  // It keeps a copy of the context to check the labels, which show a module name different from
  // the pool's.
  opts.AttachClient = [&](ScriptVM& vm, v8::Local<v8::Object> client, const common::Context& ctx) {
    seen = ctx;
    client->Set(vm.context(), vm.runtime().Name("ping"), vm.runtime().String("pong")).Check();
    return common::Error();
  };
  // client and clients are two globals for one object. The ping property set by the hook plus the
  // comparison's true gives "pongtrue".
  auto pool = newVmPool("t9", "请求处理脚本",
                        "function handler() { return client.ping + (client === clients) }", opts);
  ASSERT_TRUE(pool.ok());
  auto vm = pool.value()->Get();
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(logger::FromModuleContext(seen), "平台客户端");
  EXPECT_EQ(logger::FromGroupContext(seen), "g1");
  EXPECT_EQ(logger::FromTableContext(seen), "t9");
  ScriptVM::Scope scope(vm.value()->runtime());
  EXPECT_EQ(Export(vm.value()->context(), vm.value()->Call({}).value()), "pongtrue");
}

// An error from the hook does not fail the build: Get succeeds, the error is logged and both
// globals are left undefined. The script uses typeof because it yields "undefined" even for a name
// that does not exist, where a plain read would throw.
TEST(VmPool, FailedAttachLeavesNoClient) {
  auto capture = testing::LogCapture::Install();
  PoolOptions opts;
  opts.AttachClient = [](ScriptVM&, v8::Local<v8::Object>, const common::Context&) {
    return common::Error("no service");
  };
  auto pool = newVmPool("t9", "请求处理脚本",
                        "function handler() { return typeof client + typeof clients }", opts);
  auto vm = pool.value()->Get();
  ASSERT_TRUE(vm.ok());
  ScriptVM::Scope scope(vm.value()->runtime());
  EXPECT_EQ(Export(vm.value()->context(), vm.value()->Call({}).value()), "undefinedundefined");
  bool logged = false;
  for (const auto& rec : capture->Records()) {
    logged |= rec["msg"] == "初始化数据处理脚本内置平台客户端对象失败, no service";
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vantor::script
