// The reading of a data script's answer (`ReadResponse`, `parseResult`) on
// values built from fuzzed JSON.
//
// One executor serves the whole run. Every input is parsed as JSON inside the
// executor by a reviver that also makes the values JSON cannot write: an
// object {"$buffer": [bytes]} becomes a Buffer, {"$typed": [bytes]} a
// Uint8Array, {"$date": n} a Date, {"$undefined": 1} undefined, {"$nan": 1}
// NaN, {"$inf": n} an infinity of n's sign, {"$bigint": "text"} a BigInt,
// {"$symbol": 1} a symbol, {"$function": 1} a function, {"$sparse": n} an
// array of length n (up to 1000) with one element, and {"$throws": "name"} an
// object whose enumerable property `name` throws when read. The value is read
// as the script's answer and as a "result" list, and what is read is
// formatted as the debug log does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/format.h"
#include "driver/table/request.h"
#include "fuzz/fuzz_util.h"
#include "script/engine.h"
#include "script/executor.h"
#include "script/value.h"

namespace {

using namespace vantor;
using fuzz::Check;

constexpr std::string_view kReviver = R"JS(
(function (text) {
  return JSON.parse(text, function (key, v) {
    if (v === null || typeof v !== 'object' || Array.isArray(v)) return v;
    if (Array.isArray(v.$buffer)) return Buffer.from(v.$buffer);
    if (Array.isArray(v.$typed)) return new Uint8Array(v.$typed);
    if (typeof v.$date === 'number') return new Date(v.$date);
    if ('$undefined' in v) return undefined;
    if ('$nan' in v) return NaN;
    if (typeof v.$inf === 'number') return v.$inf < 0 ? -Infinity : Infinity;
    if (typeof v.$bigint === 'string') return BigInt(v.$bigint);
    if ('$symbol' in v) return Symbol('s');
    if ('$function' in v) return function () {};
    if (typeof v.$sparse === 'number' && v.$sparse >= 1 && v.$sparse <= 1000) {
      const a = [];
      a.length = Math.floor(v.$sparse);
      a[a.length - 1] = v.item;
      return a;
    }
    if (typeof v.$throws === 'string') {
      const o = {};
      Object.defineProperty(o, v.$throws, {
        enumerable: true,
        get() { throw new Error('getter'); },
      });
      return o;
    }
    return v;
  });
})
)JS";

struct Harness {
  std::unique_ptr<script::ScriptVM> vm;
  v8::Global<v8::Function> parse;

  Harness() {
    script::Init();
    auto program = script::CompileProgram("script", "function handler(ctx, req) { return req; }");
    Check(program.ok(), "the script compiles");
    auto built = script::NewScriptVM("table", "script", **program);
    Check(built.ok(), "the executor starts");
    vm = std::move(*built);
    script::ScriptVM::Scope scope(vm->runtime());
    auto fn = vm->runtime().RunString("reviver", kReviver);
    Check(fn.ok() && fn.value()->IsFunction(), "the reviver compiles");
    parse.Reset(vm->isolate(), fn.value().As<v8::Function>());
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();  // one executor for the whole run
  script::ScriptVM& vm = *h->vm;
  script::ScriptVM::Scope scope(vm.runtime());
  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Context> ctx = vm.context();

  v8::Local<v8::Value> text =
      script::NewString(iso, std::string_view(reinterpret_cast<const char*>(data), size));
  auto value = vm.runtime().Run([&]() -> v8::MaybeLocal<v8::Value> {
    return h->parse.Get(iso)->Call(ctx, v8::Undefined(iso), 1, &text);
  });
  if (!value.ok()) return 0;  // not JSON, or the reviver threw

  if (script::IsValid(value.value())) {
    auto res = driver::ReadResponse(vm, value.value());
    if (res.ok()) {
      std::string shown = common::Sprintf("%+v", *res);
      Check(!shown.empty(), "an answer is shown");
    } else {
      Check(!res.error().Text().empty(), "a failure says why");
    }
  }
  auto entries = driver::parseResult(vm, value.value());
  if (entries.ok()) (void)common::Sprintf("%+v", *entries);
  Check(!vm.Broken(), "the executor stays usable");
  return 0;
}
