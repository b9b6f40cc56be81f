// The script runtime library: package globals, aliases, Buffer conversion,
// the script logger, _state, require, console and apilib.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platformerrors/response_error.h"
#include "script/runtime.h"
#include "script/value.h"
#include "script_test_util.h"

namespace vantor::script {
namespace {

using common::Json;
using testing::Eval;

// Each TEST_F body gets its own environment, because the test framework builds a new fixture for
// every test. Globals, `_state` entries and loaded packages therefore cannot leak between tests,
// though Eval calls inside one test do share them. A failed ASSERT in SetUp keeps the body from
// running, so tests may dereference `rt` without a check.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = GetVm();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    rt = std::move(r.value());
  }
  std::unique_ptr<Runtime> rt;
};

// Strict equality on objects compares identity, so an alias that loaded a second copy of a package
// would fail here even if it behaved the same.
TEST_F(RuntimeTest, AliasesAreTheSameObjects) {
  EXPECT_EQ(Eval(*rt,
                 "_ === lodash && CryptoJS === cryptoJs && formulajs === formulajsformulajs"
                 " && iconv === iconvLite"),
            true);
  EXPECT_EQ(Eval(*rt, "typeof Buffer === 'function' && Buffer.isBuffer(Buffer.from('abc'))"), true);
}

// One environment serves all rows, so a `var` such as `b` stays defined for the rows after it. In
// the bcd rows two decimal digits fill one byte: 123 with size 4 gives eight digits, 00000123, and
// 42 written into a three-byte buffer gives 000042, with the old 0xff bytes overwritten. Decoding
// 0x1a fails because its low half is no decimal digit. In the last row the bytes 1 and 2 read as
// big endian give 1 * 256 + 2 = 258.
TEST_F(RuntimeTest, EveryPackageGlobalWorks) {
  struct Case {
    const char* name;
    const char* code;
    Json want;
  } cases[] = {
      {"moment", "moment.utc(0).format('YYYY-MM-DD HH:mm')", "1970-01-01 00:00"},
      {"crypto-js", "CryptoJS.MD5('abc').toString()", "900150983cd24fb0d6963f7d28e17f72"},
      {"crypto-js hmac", "cryptoJs.HmacSHA256('a', 'k').toString(CryptoJS.enc.Hex).length", 64},
      {"xml-js", "JSON.stringify(xmlJs.xml2js('<a x=\"1\">t</a>', {compact: true}))",
       R"({"a":{"_attributes":{"x":"1"},"_text":"t"}})"},
      {"formulajs", "formulajs.SUM(1, 2, [3, 4])", 10},
      {"iconv gbk", "iconv.decode(Buffer.from([0xc4, 0xe3, 0xba, 0xc3]), 'gbk')", "你好"},
      {"iconv encode", "iconv.encode('你好', 'gbk').toString('hex')", "c4e3bac3"},
      {"lodash", "JSON.stringify(_.chunk([1, 2, 3, 4, 5], 2))", "[[1,2],[3,4],[5]]"},
      {"bcd encode", "bcd.encode(1234).toString('hex')", "1234"},
      {"bcd padded", "bcd.encode(123, 4).toString('hex')", "00000123"},
      {"bcd round trip", "bcd.decode(bcd.encode(98765432))", 98765432},
      {"bcd into buffer", "var b = Buffer.alloc(3, 0xff); bcd.encode(42, b); b.toString('hex')",
       "000042"},
      {"bcd wrong buffer", "try { bcd.decode(Buffer.from([0x1a])) } catch (e) { e.message }",
       "wrong buffer"},
      {"buffer module replaced", "Buffer.from([1, 2]).readUInt16BE(0)", 258},
  };
  for (const auto& c : cases) {
    // Eval turns a script error into a string starting with "error: ", so a throwing snippet shows
    // up as a mismatch with its message and does not abort the loop.
    EXPECT_EQ(Eval(*rt, c.code), c.want) << c.name;
  }
}

// A package runs in an environment when a script first reads its global or
// an alias; what scripts then see is what the bundle leaves behind, whatever
// they did before the first read.
TEST(ScriptPackages, GlobalsAreWhatTheBundlesLeave) {
  // Each row depends on what happens before a package global is first read. Assigning `lodash = 5`
  // replaces only that name: `_` still loads the package and yields a function. In the retry row
  // `deep` recurses until the stack runs out, then reads `formulajs` with hardly any stack left;
  // if that load throws, the catch of an outer frame tries again with more room, and the global
  // must still work afterwards.
  const struct {
    const char* name;
    const char* code;
    Json want;
  } cases[] = {
      {"every global present before use",
       "['bcd', 'lodash', 'cryptoJs', 'moment', 'xmlJs', 'formulajsformulajs', 'iconvLite', '_', "
       "'CryptoJS', 'formulajs', 'iconv', 'Buffer'].filter(function (n) { "
       "return !Object.prototype.hasOwnProperty.call(globalThis, n); }).join()",
       ""},
      {"a package global is a var once read",
       "moment; var d = Object.getOwnPropertyDescriptor(globalThis, 'moment'); "
       "[typeof d.value, d.writable, d.enumerable, d.configurable].join()",
       "function,true,true,false"},
      {"an alias is a plain property once read",
       "_; var d = Object.getOwnPropertyDescriptor(globalThis, '_'); "
       "[d.value === lodash, d.writable, d.enumerable, d.configurable].join()",
       "true,true,true,true"},
      {"reading an alias first gives the package's own object",
       "var a = iconv; a === iconvLite && typeof a.decode", "function"},
      {"a write before the first read stays",
       "lodash = 5; [lodash, typeof _, _.chunk([1, 2], 1).length].join()", "5,function,2"},
      {"an alias written before the first read stays",
       "CryptoJS = 1; [CryptoJS, cryptoJs.MD5('').toString().length].join()", "1,32"},
      {"a package reads its own globals while it runs (lodash's noConflict)",
       "var l = _; l.noConflict() === l && typeof _", "undefined"},
      {"module-system names a script defines do not change a package",
       "var require = function () { throw new Error('require'); }; "
       "var define = function () { throw new Error('define'); }; define.amd = true; "
       "var global = {Object: Object}, window = {}, self = {}, module = {}, exports = {}; "
       "[typeof iconv.encode, xmlJs.js2xml({a: {_text: 'x'}}, {compact: true}), "
       "moment.utc(0).year(), typeof formulajs.SUM, bcd.encode(12).toString('hex'), "
       "_.chunk([1, 2], 1).length].join()",
       "function,<a>x</a>,1970,function,12,2"},
      {"a thrown package load is retried",
       "function deep() { try { return deep(); } catch (e) { return formulajs; } } "
       "var f = deep(); typeof formulajs.SUM", "function"},
  };
  for (const auto& c : cases) {
    // A new environment for every row, since a package read by an earlier row would already be
    // loaded and the row would no longer see a first read.
    auto r = GetVm();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(Eval(*r.value(), c.code), c.want) << c.name;
  }
}

// Package state belongs to its environment.
TEST(ScriptPackages, EachEnvironmentHasItsOwnPackages) {
  auto a = GetVm();
  auto b = GetVm();
  ASSERT_TRUE(a.ok() && b.ok());
  // `mixin` adds a function to the lodash object itself. Both environments are alive at this
  // point, so a shared object would make `hello` visible in `b` as well.
  EXPECT_EQ(Eval(*a.value(), "_.mixin({hello: function () { return 'hi'; }}); _.hello()"), "hi");
  EXPECT_EQ(Eval(*b.value(), "typeof _.hello + ' ' + (typeof _.chunk)"), "undefined function");
}

// Array.prototype.fill is filled in slices past a size: the results are the
// builtin's for small and large ranges, array-likes and odd arguments.
TEST_F(RuntimeTest, FillKeepsTheBuiltinsResults) {
  // Negative positions count from the end: on length 4, -3 and -1 fill indexes 1 and 2. A start of
  // 'x' is not a number and counts as 0. The large ranges check the borders: 5 to 199990 fills
  // 199985 elements and leaves index 4 a hole, while -70000 on length 150000 starts at 80000, so
  // the sum is 70000 * 2 = 140000 and index 79999 joins as an empty string.
  const struct {
    const char* code;
    Json want;
  } cases[] = {
      {"[1, 2, 3].fill(0, 1).join()", "1,0,0"},
      {"[1, 2, 3, 4].fill(9, -3, -1).join()", "1,9,9,4"},
      {"[1, 2, 3].fill(7, 'x', Infinity).join()", "7,7,7"},
      {"var a = new Array(200000).fill(1, 5, 199990); "
       "[a.length, a.filter(function (x) { return x === 1; }).length, 4 in a, a[5]].join()",
       "200000,199985,false,1"},
      {"var a = new Array(150000).fill(2, -70000); [a.reduce(function (s, x) { return s + x; }, 0), "
       "a[79999], a[80000]].join()",
       "140000,,2"},
      {"JSON.stringify(Array.prototype.fill.call({length: 3}, 'x'))",
       R"({"0":"x","1":"x","2":"x","length":3})"},
      {"var o = Array.prototype.fill.call({length: 70000}, 1, 69998); "
       "[o[69997], o[69998], o[69999]].join()",
       ",1,1"},
      {"try { Array.prototype.fill.call(null, 1) } catch (e) { e instanceof TypeError }", true},
      {"[Array.prototype.fill.length, Array.prototype.fill.name, "
       "Object.keys(Array.prototype).length].join()",
       "1,fill,0"},
      {"new Uint8Array(4).fill(3).join()", "3,3,3,3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(*rt, c.code), c.want) << c.code;
}

TEST_F(RuntimeTest, BufferToBytes) {
  // The scope stays open for the whole test because the V8 local handles returned by `value` are
  // used after RunString has returned. Tests that only call Eval don't need this, as Eval opens a
  // scope itself and hands back a host value.
  Runtime::Scope scope(*rt);
  auto ctx = rt->context();
  auto value = [&](const char* code) { return rt->RunString("t", code).value(); };

  auto whole = BufferToBytes(ctx, value("Buffer.from([1, 2, 3])"));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.value().ToVector(), (std::vector<uint8_t>{1, 2, 3}));

  // A subarray shares the storage of its parent and starts at an offset, so the result must begin
  // at byte 2 and not at the start of the storage.
  auto sub = BufferToBytes(ctx, value("Buffer.from([1, 2, 3]).subarray(1)"));
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub.value().ToVector(), (std::vector<uint8_t>{2, 3}));

  // Zero length is a valid input and gives an empty result, not an error.
  auto empty = BufferToBytes(ctx, value("Buffer.alloc(0)"));
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_TRUE(empty.value().empty());

  // The rows follow the checks from the outside in: not an object, no `buffer` property, a
  // `buffer` that is no ArrayBuffer, and finally a range that does not fit. A missing offset is
  // reported as -1. With offset 3 and length 2 the range would end at 5, past the 4 bytes
  // available.
  struct Case {
    const char* code;
    int64_t code_want;
    const char* text;
  } cases[] = {
      {"5", 100040007, "参数格式非Object"},
      {"({a: 1})", 100040008, "未找到buffer"},
      {"({buffer: 5, offset: 0, length: 1})", 100040009, "参数格式非arrayBuffer"},
      {"({buffer: new ArrayBuffer(4), length: 2})", 100040010,
       "offset -1 或 length 2 超出 buffer 大小"},
      {"({buffer: new ArrayBuffer(4), offset: 3, length: 2})", 100040010,
       "offset 3 或 length 2 超出 buffer 大小"},
  };
  for (const auto& c : cases) {
    auto r = BufferToBytes(ctx, value(c.code));
    ASSERT_FALSE(r.ok()) << c.code;
    const auto* re = platformerrors::AsResponseError(r.error());
    // Fatal, because the next lines dereference `re`; an error of another kind would give a null
    // pointer here.
    ASSERT_NE(re, nullptr) << c.code;
    EXPECT_EQ(re->Code, c.code_want) << c.code;
    EXPECT_EQ(re->StatusCode, 400) << c.code;
    EXPECT_EQ(r.error().Text(), c.text) << c.code;
  }
  auto bad = BufferToBytes(ctx, value("({buffer: new ArrayBuffer(4), length: 2})"));
  // The rejected numbers also travel as structured data, so a caller need not parse them out of
  // the message.
  EXPECT_EQ(platformerrors::AsResponseError(bad.error())->Data,
            (Json{{"offset", -1}, {"length", 2}}));

  // The view keeps the storage alive and shows the same bytes.
  auto view = BufferToBytes(ctx, value("globalThis.shared = Buffer.from('abcd'); shared"));
  ASSERT_TRUE(view.ok());
  // 0x7a is the letter z. The write comes after the conversion, so `view` can only read "zbcd" if
  // it refers to the script's storage and holds no copy of "abcd".
  ASSERT_TRUE(rt->RunString("t", "shared[0] = 0x7a").ok());
  EXPECT_EQ(view.value().ToStringView(), "zbcd");
}

TEST_F(RuntimeTest, IsBuffer) {
  Runtime::Scope scope(*rt);
  auto ctx = rt->context();
  // The test is looser than BufferToBytes: an object with any `buffer` property counts, even
  // `{buffer: 1}`, which has no bytes to convert. A true result therefore does not promise that a
  // conversion will succeed.
  struct Case {
    const char* code;
    bool want;
  } cases[] = {
      {"Buffer.from('a')", true},
      {"({buffer: 1})", true},
      {"new Uint8Array(2)", true},
      {"[1, 2]", false},
      {"undefined", false},
      {"null", false},
      {"NaN", false},
      {"'text'", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBuffer(ctx, rt->RunString("t", c.code).value()), c.want) << c.code;
  }
  // An empty handle, which holds no value at all and differs from `undefined`, must also give
  // false.
  EXPECT_FALSE(IsBuffer(ctx, v8::Local<v8::Value>()));
}

TEST(ScriptLogger, RecordCarriesFieldsAndJoinedMessage) {
  // Installed before the environment is created, so its logger finds this sink as the default
  // whether it looks the default up at creation or at the first record.
  auto capture = testing::LogCapture::Install();
  auto rt = GetVmCallback([](Runtime& r) {
    return SetVM(r, {SetGroup("g1"), SetModule("请求处理脚本"), SetKey("table1")});
  });
  ASSERT_TRUE(rt.ok());
  Eval(*rt.value(), "logger.Info('a', 1); logger.Warn({k: [1, 'x']}, 2.5, null)");
  auto records = capture->Records();
  // Fatal on a wrong count, because the lines below index into the vector.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["level"], "INFO");
  EXPECT_EQ(records[0]["msg"], "a 1");
  EXPECT_EQ(records[0]["table"], "table1");
  EXPECT_EQ(records[0]["group"], "g1");
  EXPECT_EQ(records[0]["module"], "请求处理脚本");
  // A field that was never set is left out of the record altogether and not written as an empty
  // string.
  EXPECT_FALSE(records[0].contains("project"));
  EXPECT_EQ(records[1]["level"], "WARN");
  // Values are joined with spaces and printed in Go's style: an object becomes `map[...]`, an
  // array is bracketed without commas and null becomes `<nil>`.
  EXPECT_EQ(records[1]["msg"], "map[k:[1 x]] 2.5 <nil>");

  // The default logger of a plain environment has no fields.
  auto plain = GetVm();
  ASSERT_TRUE(plain.ok());
  Eval(*plain.value(), "logger.Error('e')");
  // Records returns a parsed snapshot, so it has to be fetched again. The sink keeps the earlier
  // lines, which puts the new record third, at index 2.
  records = capture->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_FALSE(records[2].contains("table"));
  EXPECT_FALSE(records[2].contains("module"));
}

TEST(GetVmCallback, ErrorOfTheCallbackIsReturned) {
  // Shows that the callback was really called; without it, an error raised before the callback
  // would only be caught by its text.
  bool ran = false;
  auto r = GetVmCallback([&](Runtime& rt) {
    ran = true;
    // Runs inside the environment.
    EXPECT_EQ(Export(rt.context(), rt.RunString("t", "typeof crc.checksum16").value()), "function");
    // An error from the callback makes the whole call fail with that same error, so the caller
    // gets no half-configured environment.
    return common::Error("setup failed");
  });
  EXPECT_TRUE(ran);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "setup failed");
  // A null callback is accepted and means no extra setup.
  EXPECT_TRUE(GetVmCallback(nullptr).ok());
}

TEST_F(RuntimeTest, StateKeepsHostCopies) {
  EXPECT_EQ(Eval(*rt, "Object.keys(_state).length"), 0);
  // `o.a` changes after `o` was stored. The stored value keeps a as 1, because the assignment to
  // `_state` copies the object at that moment.
  Eval(*rt,
       "var o = {a: 1, b: [1, 2]}; _state.x = o; o.a = 5; _state.n = 3; _state.s = 'v';"
       "_state.buf = Buffer.from([9, 8])");
  EXPECT_EQ(Eval(*rt, "_state.x.a"), 1);
  EXPECT_EQ(Eval(*rt, "_state.x.a = 7; _state.x.a"), 1);  // reads are copies too
  // A Buffer comes back as a Buffer and not as a plain object or array; index 1 of [9, 8] is 8.
  EXPECT_EQ(Eval(*rt, "Buffer.isBuffer(_state.buf) && _state.buf[1]"), 8);
  EXPECT_EQ(Eval(*rt, "Object.keys(_state).sort().join(',')"), "buf,n,s,x");
  // Membership tests, key listing and deletion have to work on `_state` as on an ordinary object,
  // even though the values live on the host side.
  EXPECT_EQ(Eval(*rt, "'n' in _state && !('zz' in _state)"), true);
  EXPECT_EQ(Eval(*rt, "delete _state.n; _state.n === undefined"), true);
  // The same entries are visible from C++ through State, as host values that need no open scope to
  // read.
  EXPECT_EQ(rt->State().count("x"), 1u);
  EXPECT_EQ(rt->State().at("x"), (Json{{"a", 1}, {"b", {1, 2}}}));

  // Another environment has its own state.
  auto other = GetVm();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(Eval(*other.value(), "_state.x === undefined"), true);
}

TEST_F(RuntimeTest, UtilFormatFollowsNodeRules) {
  // Covers conversions that differ from plain string joining: `%i` cuts '42.9px' to 42, `%%` gives
  // one percent sign, a placeholder without an argument stays as written, and arguments left over
  // are appended with spaces. Without a format string the values are inspected, and objects nested
  // deeper than the default depth print as `[Object]`.
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"util.format('%s=%d', 'a', 42)", "a=42"},
      {"util.format('%i|%f', '42.9px', '1.5')", "42|1.5"},
      {"util.format('%j', {a: [1, 'x']})", R"({"a":[1,"x"]})"},
      {"util.format('%o', {a: 'x'})", "{ a: 'x' }"},
      {"util.format('100%% %s', 'done', 'extra', 3)", "100% done extra 3"},
      {"util.format('%s %s', 'only')", "only %s"},
      {"util.format(1, 'a', [1, 2], {b: null})", "1 a [ 1, 2 ] { b: null }"},
      {"util.format('%s', -0)", "-0"},
      {"util.format(Buffer.from([1, 255]))", "<Buffer 01 ff>"},
      {"util.format(new Map([['k', 1]]))", "Map(1) { 'k' => 1 }"},
      {"util.format({a: {b: {c: {d: 1}}}})", "{ a: { b: { c: [Object] } } }"},
      {"util.format(function foo() {})", "[Function: foo]"},
  };
  // Declared once with `var`, so `util` is a global that the separate Eval calls below can use.
  Eval(*rt, "var util = require('util')");
  for (const auto& c : cases) EXPECT_EQ(Eval(*rt, c.code), c.want) << c.code;
}

TEST_F(RuntimeTest, ConsolePrintsWithLocalTime) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Eval(*rt,
       "console.log('n=%d', 5); console.error('bad', {x: 1}); "
       "require('console').info('via require')");
  // Fetching the text also ends the capture, so later output goes to the real streams again.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // MatchesRegex must match the entire text, so this also proves that stdout holds exactly these
  // two lines in this order and nothing from `console.error`.
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} n=5\n"
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} via require\n"));
  // Only the end is compared, since the line starts with the current time.
  EXPECT_THAT(err, ::testing::EndsWith(" bad { x: 1 }\n"));
}

TEST(ScriptRequire, LoadsModulesUnderTheModulesDirectory) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  fs::path dir = fs::temp_directory_path() / ("vantor-require-" + std::to_string(::getpid()));
  fs::create_directories(dir / "lib");
  fs::create_directories(dir / "node_modules" / "pkg");
  // Each stream is a temporary that is flushed and closed at the end of its statement, so the
  // files are complete before any script requires them. './conf.json' must resolve against `lib`,
  // the directory of the requiring module, and not against the modules directory.
  std::ofstream(dir / "lib" / "math.js") << "exports.add = (a, b) => a + b; "
                                            "exports.conf = require('./conf.json').v;";
  std::ofstream(dir / "lib" / "conf.json") << R"({"v": 7})";
  std::ofstream(dir / "node_modules" / "pkg" / "package.json") << R"({"main": "main.js"})";
  // The name check proves that the `main` entry of package.json chose the file, as the package has
  // no index.js.
  std::ofstream(dir / "node_modules" / "pkg" / "main.js")
      << "module.exports = function () { return __filename.endsWith('main.js'); };";
  std::ofstream(dir / "counter.js") << "var n = 0; module.exports = () => ++n;";
  // Packages that look for Node's stream module never see the modules
  // directory.
  std::ofstream(dir / "stream.js") << "globalThis.streamLoaded = true; module.exports = {};";
  // This file really exists next to the modules directory, so the failing require further down is
  // caused by the boundary and not by a missing file.
  std::ofstream(fs::temp_directory_path() / "vantor-outside.js") << "module.exports = 1;";

  RuntimeOptions opts;
  opts.ModulesDir = dir.string();
  auto r = GetVm(opts);
  ASSERT_TRUE(r.ok());
  Runtime& rt = *r.value();
  EXPECT_EQ(Eval(rt, "require('./lib/math').add(2, 3)"), 5);
  EXPECT_EQ(Eval(rt, "require('./lib/math.js').conf"), 7);
  EXPECT_EQ(Eval(rt, "require('pkg')()"), true);
  // The first call returns 1 and the second 2 only if both spellings reach one cached module; a
  // second load would start again from 0 and return 1.
  EXPECT_EQ(Eval(rt, "require('counter')(); require('./counter')()"), 2);  // cached once
  EXPECT_EQ(Eval(rt, "require('util') === require('node:util')"), true);
  // Reading `iconv` and `xmlJs` loads those packages. The byte length 1 plus two type names gives
  // the joined string, and "undefined" at its end shows that stream.js never ran.
  EXPECT_EQ(Eval(rt, "iconv.encode('a', 'utf8').length + typeof xmlJs + typeof streamLoaded"),
            "1objectundefined");
  EXPECT_EQ(Eval(rt, "try { require('./missing') } catch (e) { e.code + ' ' + e.message }"),
            "MODULE_NOT_FOUND Cannot find module './missing'");
  // Nothing outside the modules directory is reachable.
  EXPECT_EQ(Eval(rt, "try { require('../vantor-outside') } catch (e) { e.message }"),
            "Cannot find module '../vantor-outside'");
  fs::remove_all(dir);
  fs::remove(fs::temp_directory_path() / "vantor-outside.js");
}

TEST_F(RuntimeTest, SleepMill) {
  // Taken before the zero and negative sleeps, which only have to return. The check is a lower
  // bound alone, so a slow machine cannot make it fail.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Eval(*rt, "apilib.SleepMill(0); apilib.SleepMill(-5); 1"), 1);
  EXPECT_EQ(Eval(*rt, "apilib.SleepMill(30); 2"), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST_F(RuntimeTest, ExportAndToValueRoundTrip) {
  Runtime::Scope scope(*rt);
  // One value of every kind the conversion handles here, nested ones included. `{1, "two"}`
  // becomes an array, while `{{"k", "v"}}` becomes an object with one key.
  Json doc = {
      {"s", "text"},  {"i", 12},         {"f", 1.5},          {"b", true},
      {"n", nullptr}, {"l", {1, "two"}}, {"m", {{"k", "v"}}}, {"bin", Json::binary({1, 2})}};
  v8::Local<v8::Value> v = ToValue(*rt, doc);
  // `v` exists only as a C++ handle until it is bound to a global name, which the script in the
  // next line needs.
  ASSERT_TRUE(rt->SetGlobal("doc", v).ok());
  EXPECT_EQ(Eval(*rt, "Buffer.isBuffer(doc.bin) && doc.l[1] === 'two' && doc.i === 12"), true);
  // Comparing with the original document shows that nothing is lost on the way back; the binary
  // value, which scripts see as a Buffer, has to return as binary.
  EXPECT_EQ(Export(rt->context(), v), doc);
  // A Date has no counterpart among the host values and is exported as its ISO text in UTC.
  EXPECT_EQ(Eval(*rt, "new Date(0)"), "1970-01-01T00:00:00.000Z");
  // Ends in `typeof c` so that this step only builds the cycle; the next line is the one that
  // exports it.
  EXPECT_EQ(Eval(*rt, "var c = {}; c.self = c; typeof c"), "object");
  EXPECT_EQ(Eval(*rt, "c").is_object(), true);  // cycles end in null, not a crash
}

}  // namespace
}  // namespace vantor::script
