// The request object and the answer readers against the forms they replace:
// a request object whose "headers", "query", "pathVariables" and "cookies"
// are made on first read behaves as one built whole (`EagerRequest` below),
// for scripts that read, list, stringify, change and keep it; and the answer
// reader that walks a plain result array by index gives what walking V8's
// key listing gives (`KeyListingEntries` below) for arrays with holes, extra
// keys, getters, proxies and prototypes that hold values.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/format.h"
#include "driver/http/message.h"
#include "driver/table/request.h"
#include "script/executor.h"
#include "script/runtime.h"
#include "script/value.h"

namespace vantor::driver {
namespace {

using common::Errorf;
using common::Json;

// ---- the forms the request path used before -----------------------------

v8::Local<v8::Object> StringListObject(const script::Runtime& rt, v8::Local<v8::Context> ctx,
                                       const std::map<std::string, std::vector<std::string>>& m) {
  // std::map hands out its keys in sorted order, so the properties are created in that order. This
  // matters because the tests compare key listings and JSON.stringify texts, both of which show
  // creation order.
  v8::Isolate* iso = rt.isolate();
  v8::Local<v8::Object> obj = v8::Object::New(iso);
  for (const auto& [k, values] : m) {
    // CreateDataProperty defines an own property without running setters, so a header or query key
    // named like an accessor on the prototype is stored as plain data. Check() ends the process if
    // V8 reports a failure.
    obj->CreateDataProperty(ctx, rt.Name(k), script::NewStringArray(iso, values)).Check();
  }
  return obj;
}

v8::Local<v8::Object> StringObject(const script::Runtime& rt, v8::Local<v8::Context> ctx,
                                   const std::map<std::string, std::string>& m) {
  // Differs from StringListObject in that a name maps to one text and not to an array of texts.
  v8::Isolate* iso = rt.isolate();
  v8::Local<v8::Object> obj = v8::Object::New(iso);
  for (const auto& [k, v] : m) {
    obj->CreateDataProperty(ctx, rt.Name(k), script::NewString(iso, v)).Check();
  }
  return obj;
}

// The request object with every property built at once.
v8::Local<v8::Object> EagerRequest(script::ScriptVM& vm, HttpRequest& r) {
  script::Runtime& rt = vm.runtime();
  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Context> ctx = vm.context();
  // Without a ReadBody function the body stays an empty string, so scripts see "" and not
  // undefined.
  std::string body;
  if (r.ReadBody) {
    EXPECT_TRUE(r.ReadBody(body).ok());
  }
  // Two key lists are needed because a plain request must not have a `tls` key at all: Object.keys
  // and the `in` operator would reveal one even if its value were undefined.
  script::ObjectFactory& shape =
      r.Tls
          ? rt.Factory("eagerTls", {"url", "remoteAddr", "method", "headers", "query", "rawQuery",
                                    "path", "pathVariables", "cookies", "body", "tls"})
          : rt.Factory("eager", {"url", "remoteAddr", "method", "headers", "query", "rawQuery",
                                 "path", "pathVariables", "cookies", "body"});
  // Values match the key lists above by position, so a key added or moved there has to be added or
  // moved here too. The last slot belongs to `tls` and stays undefined for a plain request.
  v8::Local<v8::Value> values[] = {
      script::NewString(iso, r.RequestURI),
      script::NewString(iso, r.RemoteAddr),
      script::NewString(iso, r.Method),
      StringListObject(rt, ctx, r.Header),
      StringListObject(rt, ctx, ParseQuery(r.RawQuery)),
      script::NewString(iso, r.RawQuery),
      script::NewString(iso, r.Path),
      StringObject(rt, ctx, r.PathVariables),
      StringObject(rt, ctx, ParseCookies(r.Header)),
      script::NewString(iso, body),
      v8::Undefined(iso),
  };
  if (r.Tls) {
    std::map<std::string, std::string> tls{{"version", r.Tls->Version},
                                           {"cipher", r.Tls->Cipher}};
    // Index 10 is the eleventh slot, the one held for `tls` above.
    values[10] = StringObject(rt, ctx, tls);
  }
  return shape.New(values);
}

v8::Local<v8::Value> Prop(v8::Local<v8::Context> ctx, v8::Local<v8::Object> obj,
                          v8::Local<v8::String> name) {
  // A getter that throws reads as undefined here, while its exception stays with the surrounding
  // TryCatch. The caller may go on with the entry; OldReader looks at the TryCatch afterwards and
  // reports the exception in place of the result.
  v8::Local<v8::Value> v;
  if (!obj->Get(ctx, name).ToLocal(&v)) return v8::Undefined(ctx->GetIsolate());
  return v;
}

// The result reader that walks V8's key listing of the array and of each
// entry's "values".
common::Result<std::vector<ParseResult>> KeyListingEntries(script::ScriptVM& vm,
                                                           v8::Local<v8::Value> value) {
  // An absent answer is an empty list and not an error, which lets a script return nothing.
  std::vector<ParseResult> out;
  if (script::IsAbsent(value)) return out;
  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Context> ctx = vm.context();
  script::Runtime& rt = vm.runtime();
  v8::Local<v8::Object> arr;
  // ToObject turns 'text' into a String object, which then fails the array test. So does a Proxy
  // around an array, since IsArray looks at the object itself; its ownKeys trap isn't reached, and
  // the log stays empty.
  if (!value->ToObject(ctx).ToLocal(&arr) || !arr->IsArray()) {
    return common::Error("不是有效的数组");
  }
  v8::Local<v8::Array> keys;
  // Lists own enumerable keys: indexes in ascending order, then names in the order they were
  // added. Holes aren't listed even if the prototype has a value at that index. SKIP_SYMBOLS isn't
  // set, so symbol keys aren't filtered out. Conversion to strings makes index 0 arrive as "0".
  if (!arr->GetOwnPropertyNames(ctx, v8::ONLY_ENUMERABLE, v8::KeyConversionMode::kConvertToString)
           .ToLocal(&keys)) {
    return common::Error("不是有效的数组");
  }
  v8::Local<v8::String> kId = rt.Name("id"), kTable = rt.Name("table"), kTime = rt.Name("time"),
                        kCid = rt.Name("cid"), kValues = rt.Name("values");
  // The key list is fixed before the first entry is read, though a getter may change the array
  // during the walk. An entry deleted meanwhile is still visited and reads as undefined, which is
  // an error; one added meanwhile isn't visited; one replaced meanwhile is read in its new form. A
  // stopped runtime ends the walk.
  for (uint32_t i = 0; i < keys->Length() && !rt.IsStopped(); ++i) {
    v8::Local<v8::Value> key = keys->Get(ctx, i).ToLocalChecked();
    std::string index = script::ToText(iso, ctx, key);
    v8::Local<v8::Value> elem;
    if (!arr->Get(ctx, key).ToLocal(&elem) || !elem->IsObject()) {
      return common::Error("数组内的元素不是有效的对象");
    }
    v8::Local<v8::Object> obj = elem.As<v8::Object>();
    // The five reads happen in exactly this order, once per entry. Scripts can observe it through
    // getters and traps, and the tests compare what those log, so the order is part of the
    // behaviour.
    v8::Local<v8::Value> id = Prop(ctx, obj, kId), table = Prop(ctx, obj, kTable),
                         time = Prop(ctx, obj, kTime), cid = Prop(ctx, obj, kCid),
                         values = Prop(ctx, obj, kValues);
    // A missing id is reported before missing values. The number in the message is the array index
    // with holes counted: in [, , {id}, {values}] the faulty entry is [3], not [1].
    if (script::IsAbsent(id)) return Errorf("数组内的元素 [%s] 缺少 id 字段", index);
    if (script::IsAbsent(values)) return Errorf("数组内的元素 [%s] 缺少 values 字段", index);
    ParseResult entry;
    v8::Local<v8::Object> vobj;
    // Primitive values get wrapped: 'ab' has the own keys 0 and 1, giving two members, while 5 has
    // none and gives an entry without values.
    if (!values->ToObject(ctx).ToLocal(&vobj)) {
      return Errorf("数组内的元素 [%s] 缺少 values 字段", index);
    }
    if (script::IsValid(cid)) entry.CID = script::ToText(iso, ctx, cid);
    if (script::IsValid(time)) {
      Json t = script::Export(ctx, time);
      // Whole numbers are taken as they are and fractions are cut toward zero, so 5.9 becomes 5.
      // The bound of 9.2e18 lies just below the largest int64_t, about 9.223e18, which keeps the
      // cast defined; the finite test rules out infinity. Any other type, such as the text '5', is
      // refused.
      if (t.is_number_integer()) {
        entry.Time = t.get<int64_t>();
      } else if (t.is_number_float() && std::isfinite(t.get<double>()) &&
                 std::fabs(t.get<double>()) < 9.2e18) {
        entry.Time = static_cast<int64_t>(std::trunc(t.get<double>()));
      } else {
        return Errorf("数组内的元素 [%s] 的 time 字段不是有效的时间戳(ms)", index);
      }
    }
    v8::Local<v8::Array> vkeys;
    // Members are listed by the same rules as entries: inherited ones don't count, and number-like
    // keys come first. If the listing itself throws, the entry keeps no values and the exception
    // is left for the caller's guard.
    if (vobj->GetOwnPropertyNames(ctx, v8::ONLY_ENUMERABLE, v8::KeyConversionMode::kConvertToString)
            .ToLocal(&vkeys)) {
      for (uint32_t k = 0; k < vkeys->Length() && !rt.IsStopped(); ++k) {
        v8::Local<v8::Value> vk = vkeys->Get(ctx, k).ToLocalChecked();
        std::string name = script::ToText(iso, ctx, vk);
        v8::Local<v8::Value> member;
        // Null, undefined and NaN members are left out instead of being stored as null. A member
        // whose getter throws is passed over here as well, with its exception still held by the
        // guard.
        if (!vobj->Get(ctx, vk).ToLocal(&member) || script::IsAbsent(member)) continue;
        if (script::IsBuffer(ctx, member)) {
          auto bytes = script::BufferToBytes(ctx, member);
          // An object can look like a Buffer without holding bytes, as {buffer: 5} does. The first
          // such member fails the whole answer, so `later` in {bad: ..., later: ...} isn't read.
          if (!bytes.ok()) {
            return Errorf("数组内的元素 [%s] 的 values 字段的 [%s] 字段不是有效的 Buffer", index,
                          name);
          }
          // Stored as binary and not as text, so bytes that aren't valid UTF-8 survive.
          entry.Values[name] = Json::binary(bytes->ToVector());
        } else {
          entry.Values[name] = script::Export(ctx, member);
          // The exported value is stored without a mark of its origin, so the set remembers which
          // members were Date objects.
          if (member->IsDate()) entry.Dates.insert(name);
        }
      }
    }
    // The type of `table` is checked after the members have been read. An entry with both a bad
    // Buffer and a bad table reports the Buffer.
    if (script::IsValid(table)) {
      Json t = script::Export(ctx, table);
      if (!t.is_string()) {
        return Errorf("数组内的元素 [%s] 的 table 字段不是有效的字符串", index);
      }
      entry.Table = t.get<std::string>();
    }
    // Converted to text last, after the other checks have passed; an id of 12 becomes "12".
    entry.ID = script::ToText(iso, ctx, id);
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- helpers ------------------------------------------------------------

// The handler runs the code it is given as a function body of `r`; `log`
// collects what getters and traps saw.
constexpr const char* kRunScript = R"(
var log = [];
function handler(code, r) { return (new Function('r', 'log', code))(r, log); }
function takeLog() { var l = log; log = []; return l; }
)";

// Each test calls this for a VM of its own, so the log starts empty and globals set by another
// test's scripts aren't there.
std::unique_ptr<script::ScriptVM> NewVM() {
  auto program = script::CompileProgram("script", kRunScript);
  EXPECT_TRUE(program.ok()) << program.error().Text();
  auto vm = script::NewScriptVM("t", "请求处理脚本", *program.value());
  EXPECT_TRUE(vm.ok()) << vm.error().Text();
  return std::move(vm.value());
}

// A device request with every field set, text that is not ASCII and bytes
// that are not UTF-8 among them.
std::unique_ptr<HttpRequest> DeviceRequest(std::string token = "t1") {
  // Held by a unique_ptr so that a test can destroy the request while script objects made from it
  // live on.
  auto r = std::make_unique<HttpRequest>();
  r->Method = "POST";
  r->RequestURI = "/vantor/o/7?a=1&a=2&b=x%20y&c=%E4%BD%A0&d=\xc3\xa9&e=%FF";
  r->Path = "/vantor/o/7";
  // Repeats the part of RequestURI after the question mark, so the two have to be changed
  // together. It holds a repeated key, a percent-encoded blank, a percent-encoded character, the
  // same kind of character as raw bytes, and a byte that isn't valid UTF-8.
  r->RawQuery = "a=1&a=2&b=x%20y&c=%E4%BD%A0&d=\xc3\xa9&e=%FF";
  r->Proto = "HTTP/1.1";
  r->RemoteAddr = "127.0.0.1:50312";
  r->Host = "127.0.0.1:8080";
  // The token is the caller's, so objects built from different requests can be told apart later.
  r->Header = {{"X-Token", {token}},
               {"Accept", {"a/b", "c/d"}},
               {"X-Name", {"caf\xc3\xa9", "\xff"}},
               {"Cookie", {"k=1; k=2; j=3", "q=\"quoted\""}},
               {"Content-Type", {"application/json"}}};
  r->ContentLength = 7;
  r->PathVariables = {{"id", "7"}, {"name", "n\xc3\xa9"}};
  // Delivers seven bytes, in line with the content length set above.
  r->ReadBody = [](std::string& out) {
    out = "payload";
    return common::Error();
  };
  return r;
}

// Runs `code` on the request object of `r` built by `build`; the returned
// value exported, or the error text.
template <typename Build>
Json RunOn(script::ScriptVM& vm, const std::string& code, HttpRequest& r, Build build) {
  // The scope must be open before the arguments are built, and it closes on return. The result is
  // therefore exported to Json inside it, and no V8 handle leaves this function.
  script::ScriptVM::Scope scope(vm.runtime());
  v8::Local<v8::Value> args[] = {script::NewString(vm.isolate(), code), build(vm, r)};
  auto out = vm.Call(args);
  // An error becomes a text with a fixed prefix, so that a failure can be compared between the two
  // forms like any other outcome.
  if (!out.ok()) return "error: " + out.error().Text();
  return script::Export(vm.context(), out.value());
}

// Has the same signature as EagerRequest, so RunOn accepts either one as its builder.
v8::Local<v8::Object> Lazy(script::ScriptVM& vm, HttpRequest& r) {
  auto obj = newRequest(vm, r);
  EXPECT_TRUE(obj.ok()) << obj.error().Text();
  return obj.value();
}

// The order counts, because scripts can see it. There is no `tls`, since DeviceRequest sets none.
const char* const kKeys =
    R"(["url","remoteAddr","method","headers","query","rawQuery","path","pathVariables","cookies","body"])";

// ---- the request object -------------------------------------------------

TEST(RequestObject, BehavesAsTheEagerForm) {
  // Every script runs against both forms, and the outcomes must be equal. A null `want` asks for
  // nothing beyond that equality. The hard cases are those that touch a property before its first
  // read: deleting it, assigning to it, freezing the object or redefining the property. After
  // `delete r.query` the value must not come back, giving [null,false,9]: undefined exports as
  // null, and nine of the ten keys remain.
  const struct {
    const char* code;
    const char* want;  // the expected outcome, when the case pins it down
  } cases[] = {
      {"return Object.keys(r);", kKeys},
      {"var k = []; for (var x in r) k.push(x); return k;", kKeys},
      {"return Object.getOwnPropertyNames(r);", kKeys},
      {"return Reflect.ownKeys(r);", kKeys},
      {"return JSON.stringify(r);", nullptr},
      {"return JSON.parse(JSON.stringify(r));", nullptr},
      {"return r;", nullptr},
      {"return {...r};", nullptr},
      {"return Object.assign({}, r);", nullptr},
      {"return Object.entries(r);", nullptr},
      {"return Object.values(r);", nullptr},
      {"return Object.getOwnPropertyDescriptors(r);", nullptr},
      {"return [r.headers, r.query, r.pathVariables, r.cookies, r.body, r.url, r.method, r.path, "
       "r.rawQuery, r.remoteAddr];",
       nullptr},
      {"return [r.query.a, r.query.c, r.query.d, r.query.e, r.cookies.k, r.cookies.q, "
       "r.headers['X-Name'], r.pathVariables.name];",
       nullptr},
      {"return [r.headers === r.headers, r.query === r.query, r.hasOwnProperty('cookies'), "
       "'query' in r, Object.getPrototypeOf(r) === Object.prototype, "
       "Object.prototype.toString.call(r), typeof r.tls, r.constructor === Object];",
       R"([true,true,true,true,true,"[object Object]","undefined",true])"},
      {"return [r.propertyIsEnumerable('headers'), "
       "JSON.stringify(Object.getOwnPropertyDescriptor(r, 'headers'))];",
       nullptr},
      {"r.headers = 1; r.query.extra = ['x']; delete r.cookies; "
       "return [JSON.stringify(r), Object.keys(r)];",
       nullptr},
      {"delete r.headers; r.headers = 'again'; return [Object.keys(r), r.headers];", nullptr},
      {"delete r.query; return [r.query, 'query' in r, Object.keys(r).length];",
       R"([null,false,9])"},
      {"r.pathVariables.id = 'changed'; return [r.pathVariables, r];", nullptr},
      {"r.rawQuery = 'z=9'; return r.query;", nullptr},
      {"r.headers.Cookie = ['other=1']; return r.cookies;", nullptr},
      {"Object.freeze(r); r.headers = 1; return [Object.isFrozen(r), JSON.stringify(r)];",
       nullptr},
      {"'use strict'; Object.freeze(r); try { r.query = 1; return 'assigned'; } "
       "catch (e) { return String(e); }",
       nullptr},
      {"Object.seal(r); delete r.cookies; r.extra = 1; return [Object.isSealed(r), r];", nullptr},
      {"Object.defineProperty(r, 'query', {value: 5, enumerable: false}); "
       "return [Object.keys(r), r.query, JSON.stringify(r)];",
       nullptr},
      {"Object.defineProperty(r, 'headers', {get() { return 'g'; }}); "
       "return [r.headers, typeof Object.getOwnPropertyDescriptor(r, 'headers').get];",
       R"(["g","function"])"},
      {"var o = Object.create(r); return [o.headers, Object.keys(o), JSON.stringify(o), "
       "o.cookies === r.cookies];",
       nullptr},
      {"var p = new Proxy(r, {}); return [p.query, JSON.stringify(p)];", nullptr},
      {"return Reflect.get(r, 'cookies', {});", nullptr},
      {"r.body = r.body + '!'; r.extra = true; return r;", nullptr},
      {"return JSON.stringify(r, null, 1);", nullptr},
  };
  // One VM serves all the cases, so a script that set a global or changed a built-in prototype
  // would affect the ones after it.
  auto vm = NewVM();
  for (const auto& c : cases) {
    // Both builders take the request by non-const reference, so each run gets a fresh one and
    // can't be influenced by the run before.
    auto req = DeviceRequest();
    Json eager = RunOn(*vm, c.code, *req, EagerRequest);
    req = DeviceRequest();
    Json lazy = RunOn(*vm, c.code, *req, Lazy);
    EXPECT_EQ(lazy, eager) << c.code;
    // Two equal error texts would satisfy the comparison above without showing anything about the
    // object.
    EXPECT_FALSE(lazy.is_string() && lazy.get<std::string>().starts_with("error: ")) << c.code;
    if (c.want != nullptr) EXPECT_EQ(lazy, Json::parse(c.want)) << c.code;
  }
  // The values themselves, fixed.
  auto req = DeviceRequest();
  Json o = RunOn(*vm, "return r;", *req, Lazy);
  // Repeated keys keep all their values in order. Percent-encoded and raw UTF-8 give ordinary
  // characters, while the lone byte FF turns into the replacement character.
  EXPECT_EQ(o["query"], Json::parse(R"({"a":["1","2"],"b":["x y"],"c":["你"],"d":["é"],"e":["�"]})"));
  // The cookies of both Cookie header values are gathered. k occurs twice and the later one wins,
  // giving "2"; the quotes around q's value are removed.
  EXPECT_EQ(o["cookies"], Json::parse(R"({"j":"3","k":"2","q":"quoted"})"));
  EXPECT_EQ(o["pathVariables"], Json::parse(R"({"id":"7","name":"né"})"));
  EXPECT_EQ(o["headers"]["X-Name"], Json::parse(R"(["café","�"])"));
  EXPECT_EQ(o["headers"]["Accept"], Json::parse(R"(["a/b","c/d"])"));
  // Host is a field of the request and doesn't appear among the headers.
  EXPECT_FALSE(o["headers"].contains("Host"));
  EXPECT_EQ(o["body"], "payload");
}

TEST(RequestObject, EmptyPartsAndTls) {
  auto vm = NewVM();
  // Sets neither headers, query, path variables nor a body reader, to reach the empty form of each
  // part.
  auto bare = [] {
    auto r = std::make_unique<HttpRequest>();
    r->Method = "GET";
    r->RequestURI = "/vantor/o";
    r->Path = "/vantor/o";
    return r;
  };
  auto tls = [] {
    auto r = std::make_unique<HttpRequest>();
    r->Method = "GET";
    r->RequestURI = "/vantor/o?x=1";
    r->RawQuery = "x=1";
    auto info = std::make_shared<TlsInfo>();
    info->Version = "TLSv1.3";
    info->Cipher = "TLS_AES_128_GCM_SHA256";
    r->Tls = info;
    return r;
  };
  for (const char* code : {"return [r, Object.keys(r)];", "return JSON.stringify(r);"}) {
    // One request for each form, so that neither builder sees what the other may have changed.
    auto a = bare(), b = bare();
    Json eager = RunOn(*vm, code, *a, EagerRequest);
    Json lazy = RunOn(*vm, code, *b, Lazy);
    EXPECT_EQ(lazy, eager) << code;
    a = tls();
    b = tls();
    eager = RunOn(*vm, code, *a, EagerRequest);
    lazy = RunOn(*vm, code, *b, Lazy);
    EXPECT_EQ(lazy, eager) << code;
  }
  auto r = bare();
  // Parts without content are empty objects, so scripts can read r.query.x without first testing
  // r.query.
  EXPECT_EQ(RunOn(*vm, "return [r.headers, r.query, r.pathVariables, r.cookies, r.body];", *r, Lazy),
            Json::parse(R"([{},{},{},{},""])"));
  r = tls();
  // pop() takes the last key, which shows that `tls` comes after the ten common ones.
  EXPECT_EQ(RunOn(*vm, "return [Object.keys(r).pop(), r.tls.version, r.query.x];", *r, Lazy),
            Json::parse(R"(["tls","TLSv1.3",["1"]])"));
}

// A script may keep the request object (in a global or a closure) and read
// it on a later request, after the host's request is gone and the executor
// has built other request objects: it reads its own request's values.
TEST(RequestObject, KeptObjectsOutliveTheirRequest) {
  // Stores the object without reading any of its parts. On the lazy form, headers, query, path
  // variables and cookies are thus made for the first time by the `read` script, when the request
  // is gone. The closure covers a second way of holding on to the object.
  const char* keep =
      "globalThis.kept = globalThis.kept || []; kept.push(r); "
      "var saved = r; globalThis.later = globalThis.later || []; "
      "later.push(function () { return saved.cookies; }); return kept.length;";
  const char* read =
      "return [kept.map(function (k) { return [k.headers['X-Token'], k.query.a, k.cookies, "
      "k.pathVariables]; }), later.map(function (f) { return f(); }), "
      "JSON.stringify(kept[0])];";
  // Each form gets a VM of its own, because the kept objects live in globals and would otherwise
  // pile up across the two runs.
  auto serve = [&](auto build) {
    auto vm = NewVM();
    for (int i = 0; i < 3; ++i) {
      // The request is destroyed at the end of each pass, while the script's object stays in
      // `kept`.
      auto req = DeviceRequest("token" + std::to_string(i));
      req->PathVariables["n"] = std::to_string(i);
      req->Header["Cookie"] = {"c=" + std::to_string(i)};
      EXPECT_EQ(RunOn(*vm, keep, *req, build), i + 1);
    }
    {
      script::ScriptVM::Scope scope(vm->runtime());
      // Asks V8 to free what it can, so data that a kept object fails to hold alive would be gone
      // before the reading script runs.
      vm->isolate()->LowMemoryNotification();
    }
    // Carries a different token. A kept object that read from the current request instead of its
    // own would show "other" here.
    auto other = DeviceRequest("other");
    return RunOn(*vm, read, *other, build);
  };
  Json lazy = serve(Lazy);
  EXPECT_EQ(lazy, serve(EagerRequest));
  ASSERT_TRUE(lazy.is_array()) << lazy.dump();
  // The third kept object must show the values of the third request, token2 and c=2, and not those
  // of the last one built.
  EXPECT_EQ(lazy[0][2], Json::parse(R"([["token2"],["1","2"],{"c":"2"},{"id":"7","n":"2","name":"né"}])"));
  EXPECT_EQ(lazy[1], Json::parse(R"([{"c":"0"},{"c":"1"},{"c":"2"}])"));
}

// ---- the answer reader --------------------------------------------------

std::string Describe(const common::Result<std::vector<ParseResult>>& r) {
  // Writes one line per entry in the order id, table, cid, time, values, number of dates:
  // "b|t|7|5|..." is entry b of table t. The values go through a Json object, which sorts its
  // keys, so member order doesn't show here; the proxy case lists q before p, yet p is printed
  // first.
  if (!r.ok()) return "error: " + r.error().Text();
  std::string out;
  for (const ParseResult& e : r.value()) {
    Json values = Json::object();
    for (const auto& [k, v] : e.Values) values[k] = v;
    out += e.ID + "|" + e.Table + "|" + e.CID + "|" + std::to_string(e.Time) + "|" +
           values.dump() + "|" + std::to_string(e.Dates.size()) + "\n";
  }
  return out;
}

// The old reader in the guard the answer reading runs in.
common::Result<std::vector<ParseResult>> OldReader(script::ScriptVM& vm,
                                                   v8::Local<v8::Value> value) {
  script::Runtime::Limits limits(vm.runtime());
  // Must be in place before the walk starts, because the walk leaves exceptions from getters
  // pending.
  v8::TryCatch tc(vm.isolate());
  auto out = KeyListingEntries(vm, value);
  // A caught exception takes precedence over whatever the walk returned, even a complete list.
  // With a throwing `time` getter the entry reads as one without a time, yet the outcome is
  // "error: Error: no time".
  if (tc.HasCaught()) return script::ExceptionError(vm.isolate(), tc);
  return out;
}

TEST(AnswerReader, IndexWalkAgreesWithTheKeyListing) {
  // The groups are holes, prototypes with values at the holes, extra and hidden keys, getters that
  // change the array during the walk, proxies, members of many kinds, and each error message. For
  // a[5000] and a[3], assigned in that order, the walk goes by index, so `near` comes first.
  // `want` is a prefix, which lets a case pin the first entry and leave the rest to the comparison
  // with the old reader.
  const struct {
    const char* result;  // an expression; `log` collects what getters and traps saw
    const char* want;    // the start of the outcome, when the case pins it down
  } cases[] = {
      {"[{id: 'a', values: {x: 1}}, {id: 'b', table: 't', cid: 7, time: 5.9, values: {y: 's'}}]",
       "a|||0|{\"x\":1}|0\nb|t|7|5|"},
      {"[, {id: 'a', values: {x: 1}}, , {id: 'b', values: {}}]", "a|"},
      {"(function () { var a = [, {id: 'a', values: {x: 1}}]; Object.setPrototypeOf(a, "
       "Object.assign(Object.create(Array.prototype), {0: {id: 'p', values: {z: 1}}, "
       "2: {id: 'q', values: {}}})); return a; })()",
       "a|"},
      {"Object.assign([{id: 'a', values: {x: 1}}], {extra: {id: 'e', values: {q: 2}}})",
       "a|||0|{\"x\":1}|0\ne|"},
      {"Object.assign([{id: 'a', values: {x: 1}}], {extra: 5})",
       "error: 数组内的元素不是有效的对象"},
      {"Object.assign([{id: 'a', values: {x: 1}}], {[Symbol('s')]: {id: 's', values: {}}})",
       nullptr},
      {"(function () { var a = [{id: 'a', values: {x: 1}}, {id: 'b', values: {y: 2}}]; "
       "Object.defineProperty(a, 0, {enumerable: false}); return a; })()",
       "b|"},
      {"(function () { var a = []; Object.defineProperty(a, 0, {enumerable: true, get() { "
       "log.push('get 0'); return {id: 'g', values: {v: 1}}; }}); return a; })()",
       "g|"},
      {"(function () { var a = [{id: 'a', get values() { log.push('values 0'); delete a[1]; "
       "a.push({id: 'late', values: {}}); a.more = {id: 'm', values: {}}; return {x: 1}; }}, "
       "{id: 'b', values: {y: 2}}]; return a; })()",
       "error: 数组内的元素不是有效的对象"},
      {"(function () { var a = [{id: 'a', get values() { a[1] = {id: 'swapped', values: {}}; "
       "return {x: 1}; }}, {id: 'b', values: {y: 2}}]; return a; })()",
       "a|||0|{\"x\":1}|0\nswapped|"},
      {"new Proxy([{id: 'a', values: {x: 1}}], {ownKeys(t) { log.push('ownKeys'); "
       "return Reflect.ownKeys(t); }})",
       "error: 不是有效的数组"},
      {"(function () { var a = []; a[5000] = {id: 'far', values: {x: 1}}; a[3] = {id: 'near', "
       "values: {}}; return a; })()",
       "near|"},
      {"[{id: 'a', values: Object.assign(Object.create({inherited: 1}), {own: 2})}]",
       "a|||0|{\"own\":2}|0\n"},
      {"[{id: 'a', values: {b: 1, 2: 'two', 1: 'one', a: null, c: undefined, d: NaN}}]",
       "a|||0|{\"1\":\"one\",\"2\":\"two\",\"b\":1}|0\n"},
      {"[{id: 'a', values: {[Symbol('s')]: 1, a: 2}}]", nullptr},
      {"[{id: 'a', values: {get g() { log.push('g'); return 3; }, h: 4}}]",
       "a|||0|{\"g\":3,\"h\":4}|0\n"},
      {"[{id: 'a', values: new Proxy({p: 1, q: 2}, {get(t, k) { log.push('get ' + String(k)); "
       "return t[k]; }, ownKeys(t) { log.push('ownKeys'); return ['q', 'p']; }})}]",
       "a|||0|{\"p\":1,\"q\":2}|0\n"},
      {"[{id: 'a', values: 'ab'}, {id: 'b', values: 5}]", "a|||0|{\"0\":\"a\",\"1\":\"b\"}|0\nb|"},
      {"[{id: 'a', values: [1, , 3]}]", "a|||0|{\"0\":1,\"2\":3}|0\n"},
      {"[{id: 'a', values: Object.assign([1], {k: 'v'})}]", "a|||0|{\"0\":1,\"k\":\"v\"}|0\n"},
      {"[{id: 'a', values: {d: new Date(0), b: Buffer.from('hi')}}]", nullptr},
      {"[{id: 'a', values: {ok: 1, bad: {buffer: 5}, later: {buffer: 6}}}]",
       "error: 数组内的元素 [0] 的 values 字段的 [bad] 字段不是有效的 Buffer"},
      {"[, , {id: 'a', values: {}}, {values: {}}]", "error: 数组内的元素 [3] 缺少 id 字段"},
      {"[, {id: 'a'}]", "error: 数组内的元素 [1] 缺少 values 字段"},
      {"[{id: 'a', values: {}, time: '5'}]",
       "error: 数组内的元素 [0] 的 time 字段不是有效的时间戳(ms)"},
      {"[{id: 12, values: {}, table: 5}]",
       "error: 数组内的元素 [0] 的 table 字段不是有效的字符串"},
      {"[{id: 'a', values: {}, get time() { throw new Error('no time'); }}]", "error: Error: no time"},
      {"[5]", "error: 数组内的元素不是有效的对象"},
      {"({0: {id: 'a', values: {}}, length: 1})", "error: 不是有效的数组"},
      {"'text'", "error: 不是有效的数组"},
      {"[]", ""},
      {"undefined", ""},
  };
  auto vm = NewVM();
  for (const auto& c : cases) {
    // Slot 0 holds the key-listing reader's outcome, slot 1 that of parseResult.
    std::string outcome[2];
    Json seen[2];
    for (int k = 0; k < 2; ++k) {
      script::ScriptVM::Scope scope(vm->runtime());
      // The expression is evaluated anew for each reader, because getters may delete or replace
      // entries and a second walk over the same array would start from something else. The
      // parentheses make a leading brace or `function` parse as an expression.
      auto value = vm->runtime().RunString("answer", std::string("(") + c.result + ")");
      ASSERT_TRUE(value.ok()) << c.result << ": " << value.error().Text();
      outcome[k] = Describe(k == 0 ? OldReader(*vm, value.value()) : parseResult(*vm, value.value()));
      // Returns the log and empties it, so the next run starts with an empty one. It has to follow
      // the reader, whose getters and traps write to it.
      auto log = vm->runtime().RunString("log", "takeLog()");
      ASSERT_TRUE(log.ok());
      seen[k] = script::Export(vm->context(), log.value());
    }
    EXPECT_EQ(outcome[1], outcome[0]) << c.result;
    // Equal logs mean that getters and traps ran equally often and in the same order, which equal
    // results alone wouldn't show.
    EXPECT_EQ(seen[1], seen[0]) << c.result;
    if (c.want != nullptr) {
      EXPECT_TRUE(outcome[1].starts_with(c.want)) << c.result << "\n  got: " << outcome[1];
      // Every text starts with the empty text, so an expected empty outcome needs an exact
      // comparison.
      if (std::string(c.want).empty()) EXPECT_EQ(outcome[1], "") << c.result;
    }
  }
}

}  // namespace
}  // namespace vantor::driver
