// Figures of the script runtime: the one-time snapshot build, the time to
// build a fresh executor (ready to run, every package global in place), the
// first read of each package global, the request-path call rate and the
// memory of idle executors. A plain program printing its figures:
//   build/bench/script/script_bench [executors=50] [seconds=3]
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "driver/http/message.h"
#include "driver/table/request.h"
#include "script/engine.h"
#include "script/executor.h"
#include "script/value.h"
#include "script/vm_pool.h"

using namespace vantor;
using namespace vantor::script;
using Clock = std::chrono::steady_clock;

namespace {

// Runs one small handler through a series of timed sections in main and prints a line or two for
// each. The handler turns the strings under `values` into numbers and answers with a single
// `result` entry, which ReadAnswer and the driver-path checks count on. The script is compiled
// once and the timed sections build their executors from that program, while the memory section
// gives the source text to a pool. NewRequest and ReadAnswer bracket the handler in the first call
// loop; DeviceRequest feeds the later loops, which go through the driver's own functions. A failed
// compile, creation or call that is checked ends the run with exit code 1.
constexpr const char* kDataScript = R"(
function handler(ctx, req) {
  var body = JSON.parse(req.body);
  var values = {};
  for (var k in body.values) values[k] = body.values[k] * 1;
  return {
    statusCode: 200,
    headers: {'Content-Type': ['application/json']},
    message: {code: 0, msg: 'ok', sn: body.sn},
    result: [{id: body.id, time: body.ts, values: values}]
  };
})";

// CPU time of the calling thread: the figures stay meaningful on a machine
// shared with other work.
double ThreadCpuMs() {
  // Work done by other threads, such as V8's background threads, is not in this clock, so CPU
  // figures can be lower than the process's total.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Seconds and nanoseconds both become milliseconds: 2 s and 500000000 ns give 2000 + 500 = 2500.
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long RssKB() {
  std::ifstream in("/proc/self/statm");
  // The first two fields of statm are total and resident size, counted in pages. Both start at 0,
  // so an unreadable file yields 0 KB.
  long size = 0, resident = 0;
  in >> size >> resident;
  // Pages to KB: with 4096-byte pages the factor is 4, so 2560 resident pages are 10240 KB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A device request as the listener hands it to a table's handler.
driver::HttpRequest DeviceRequest(const std::string& body) {
  driver::HttpRequest r;
  r.Method = "POST";
  r.RequestURI = "/vantor/devices/data?a=1";
  r.Path = "/vantor/devices/data";
  r.RawQuery = "a=1";
  r.Proto = "HTTP/1.1";
  r.RemoteAddr = "127.0.0.1:50312";
  r.Host = "127.0.0.1:8080";
  r.Header = {{"Content-Type", {"application/json"}},
              {"User-Agent", {"device/1.0"}},
              {"Content-Length", {std::to_string(body.size())}},
              {"Accept", {"*/*"}}};
  r.ContentLength = static_cast<int64_t>(body.size());
  // The closure owns a copy of the body and assigns it afresh each time, so one request can be
  // read again for every call of a loop.
  r.ReadBody = [body](std::string& out) {
    out = body;
    return common::Error();
  };
  return r;
}

// Builds the request object the request path hands to `handler`.
v8::Local<v8::Object> NewRequest(ScriptVM& vm, const std::string& body) {
  // Makes V8 handles, so the caller must hold a ScriptVM::Scope; the handles live in the caller's
  // innermost HandleScope.
  Runtime& rt = vm.runtime();
  v8::Isolate* iso = vm.isolate();
  // The static lists are built on the first call only, which keeps their allocation out of the
  // per-call cost; the V8 arrays made from them are new each time.
  static const std::vector<std::string> kJson = {"application/json"};
  static const std::vector<std::string> kAgent = {"device/1.0"};
  static const std::vector<std::string> kLen = {std::to_string(body.size())};
  // Names and values pair by index, so hn and hv must keep the same order and length.
  v8::Local<v8::Name> hn[] = {rt.Name("Content-Type"), rt.Name("User-Agent"),
                              rt.Name("Content-Length")};
  v8::Local<v8::Value> hv[] = {NewStringArray(iso, kJson), NewStringArray(iso, kAgent),
                               NewStringArray(iso, kLen)};
  static const std::vector<std::string> kQuery = {"1"};
  v8::Local<v8::Name> qn[] = {rt.Name("a")};
  v8::Local<v8::Value> qv[] = {NewStringArray(iso, kQuery)};
  v8::Local<v8::Value> values[] = {
      NewString(iso, "/vantor/devices/data?a=1"),
      NewString(iso, "127.0.0.1:50312"),
      NewString(iso, "POST"),
      NewObject(rt, hn, hv),
      NewObject(rt, qn, qv),
      NewString(iso, "a=1"),
      NewString(iso, "/vantor/devices/data"),
      v8::Object::New(iso),
      v8::Object::New(iso),
      NewString(iso, body),
  };
  // The ten names match the ten entries of `values` by position: the third name, `method`, gets
  // "POST". A property added or moved here has to be added or moved there too.
  return rt
      .Factory("request", {"url", "remoteAddr", "method", "headers", "query", "rawQuery", "path",
                           "pathVariables", "cookies", "body"})
      .New(values);
}

// Reads the handler's answer the way the request path does.
bool ReadAnswer(ScriptVM& vm, v8::Local<v8::Value> answer, std::string* message,
                common::Json* result) {
  Runtime& rt = vm.runtime();
  v8::Local<v8::Context> ctx = vm.context();
  // A false return means the answer does not have the expected form; the caller then stops the
  // run, so the call rate covers only good answers.
  if (!answer->IsObject()) return false;
  auto obj = answer.As<v8::Object>();
  v8::Local<v8::Value> status = obj->Get(ctx, rt.Name("statusCode")).ToLocalChecked();
  // A missing statusCode reads as undefined and converts to 0, so it is refused like any other
  // status than 200.
  if (status->IntegerValue(ctx).FromMaybe(0) != 200) return false;
  v8::Local<v8::Value> msg = obj->Get(ctx, rt.Name("message")).ToLocalChecked();
  v8::Local<v8::String> text;
  // Stringify gives an empty handle when the script value throws while being written, for example
  // on a cycle.
  if (!v8::JSON::Stringify(ctx, msg).ToLocal(&text)) return false;
  v8::String::Utf8Value u(vm.isolate(), text);
  message->assign(*u, u.length());
  *result = Export(ctx, obj->Get(ctx, rt.Name("result")).ToLocalChecked());
  return result->is_array() && result->size() == 1;
}

}  // namespace

int main(int argc, char** argv) {
  int executors = argc > 1 ? std::atoi(argv[1]) : 50;
  double seconds = argc > 2 ? std::atof(argv[2]) : 3;
  // With "calls" as third argument the creation and package sections are skipped; the call loops
  // and the memory section still run.
  bool calls_only = argc > 3 && std::string(argv[3]) == "calls";

  long rss_start = RssKB();
  auto t0 = Clock::now();
  // Comes before any other script work, so the one-time cost lands in this figure and not in that
  // of the first executor.
  Init();
  std::printf("engine start (snapshot build, once per process): %.1f ms (snapshot %d KB)\n",
              Ms(Clock::now() - t0), Engine::Get().Snapshot()->raw_size / 1024);

  auto program = CompileProgram("script", kDataScript);
  if (!program.ok()) {
    std::fprintf(stderr, "compile: %s\n", program.error().Text().c_str());
    return 1;
  }

  // Fresh executors: environment from the snapshot + host objects + the user
  // script from its code cache + handler lookup.
  std::vector<double> create_ms;
  if (!calls_only) {
    // Three untimed executors take the first-use costs before the samples begin; they are
    // destroyed at the end of this block.
    std::vector<std::unique_ptr<ScriptVM>> warm;
    for (int i = 0; i < 3; i++)
      warm.push_back(std::move(NewScriptVM("t", "s", *program.value()).value()));
  }
  std::vector<double> create_cpu_ms;
  for (int i = 0; i < (calls_only ? 0 : 30); i++) {
    auto s = Clock::now();
    double c = ThreadCpuMs();
    auto vm = NewScriptVM("t", "请求处理脚本", *program.value());
    create_ms.push_back(Ms(Clock::now() - s));
    create_cpu_ms.push_back(ThreadCpuMs() - c);
    if (!vm.ok()) {
      std::fprintf(stderr, "create: %s\n", vm.error().Text().c_str());
      return 1;
    }
  }
  // The two lists are sorted apart, so the median wall time and the median CPU time may come from
  // different runs. With 30 samples, indexes 3, 15 and 27 serve as p10, median and p90.
  std::sort(create_ms.begin(), create_ms.end());
  std::sort(create_cpu_ms.begin(), create_cpu_ms.end());
  if (!calls_only) {
    std::printf(
        "fresh executor: median %.2f ms, p10 %.2f ms, p90 %.2f ms wall; median %.2f ms "
        "thread CPU (30 runs)\n",
        create_ms[15], create_ms[3], create_ms[27], create_cpu_ms[15]);
  }

  // Packages run in an environment when a script first reads their global:
  // the cost of that first read per package, and of reading all of them.
  if (!calls_only) {
    const char* globals[] = {"bcd", "lodash", "cryptoJs", "moment", "xmlJs", "formulajsformulajs",
                             "iconvLite"};
    std::string all;
    std::printf("first read of a package global in a fresh executor (median of 15):");
    for (const char* g : globals) {
      std::vector<double> ms;
      for (int i = 0; i < 15; i++) {
        // A first read happens once per executor, so each sample needs a new one. It is created
        // before the timer starts and its creation is not counted.
        auto vm = NewScriptVM("t", "请求处理脚本", *program.value());
        ScriptVM::Scope scope(vm.value()->runtime());
        auto s = Clock::now();
        // `typeof` evaluates the global, which is the read being timed, and returns just a short
        // string.
        auto r = vm.value()->runtime().RunString("read", std::string("typeof ") + g);
        ms.push_back(Ms(Clock::now() - s));
        if (!r.ok()) {
          std::fprintf(stderr, "\nread %s: %s\n", g, r.error().Text().c_str());
          return 1;
        }
      }
      std::sort(ms.begin(), ms.end());
      std::printf(" %s %.2f ms", g, ms[7]);
      all += std::string(all.empty() ? "" : ", ") + g;
    }
    std::printf("\n");
    std::vector<double> ms;
    for (int i = 0; i < 15; i++) {
      // Here the timer starts before creation, so this figure holds building the executor plus all
      // the reads, unlike the per-package ones.
      auto s = Clock::now();
      auto vm = NewScriptVM("t", "请求处理脚本", *program.value());
      ScriptVM::Scope scope(vm.value()->runtime());
      // The array literal names each global collected in `all`, so evaluating it reads them all:
      // "[bcd, lodash, ...].length".
      auto r = vm.value()->runtime().RunString("read", "[" + all + "].length");
      ms.push_back(Ms(Clock::now() - s));
      if (!r.ok()) return 1;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("fresh executor with every package read: median %.2f ms wall (15 runs)\n", ms[7]);
  }

  // Call rate on one thread: request object + handler + reading the answer.
  {
    auto vm = NewScriptVM("t", "请求处理脚本", *program.value());
    ScriptVM& v = *vm.value();
    std::string body =
        R"({"id":"dev-0001","sn":"A1B2C3D4","ts":1700000000000,"values":{"temp":"21.5","hum":"40.25","volt":"3.31","rssi":"-67"},"fw":"1.2.3","pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})";
    // Pads with trailing spaces, which JSON.parse skips. The literal must stay within 200 bytes,
    // or the cut would leave broken JSON.
    body.resize(200, ' ');
    ScriptVM::Scope scope(v.runtime());
    v8::Local<v8::Object> ctx_obj = v8::Object::New(v.isolate());
    std::string message;
    common::Json result;
    long calls = 0;
    auto start = Clock::now();
    double cpu_start = ThreadCpuMs();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      // The clock is read once per 1000 calls to keep its cost out of the rate. A batch can run
      // past `end`, so the elapsed time is measured again after the loop.
      for (int k = 0; k < 1000; k++) {
        // Releases the handles of each call. Without it they would pile up in the section's outer
        // scope until the loop ends; ctx_obj belongs to that outer scope and stays valid.
        v8::HandleScope hs(v.isolate());
        v8::Local<v8::Value> args[] = {ctx_obj, NewRequest(v, body)};
        auto r = v.Call(args);
        if (!r.ok() || !ReadAnswer(v, r.value(), &message, &result)) {
          std::fprintf(stderr, "call failed\n");
          return 1;
        }
        calls++;
      }
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu_secs = (ThreadCpuMs() - cpu_start) / 1e3;
    std::printf(
        "handler calls (10-property request, 200-byte JSON body, answer read): %.0f/s "
        "wall, %.0f per thread-CPU second\n",
        calls / secs, calls / cpu_secs);
  }

  // The same calls through the driver's own request path: the request
  // object of a device request (`newRequest`) and the answer read into a
  // response with its data entries (`ReadResponse`), each also alone.
  {
    auto vm = NewScriptVM("t", "请求处理脚本", *program.value());
    ScriptVM& v = *vm.value();
    std::string body =
        R"({"id":"dev-0001","sn":"A1B2C3D4","ts":1700000000000,"values":{"temp":"21.5","hum":"40.25","volt":"3.31","rssi":"-67"},"fw":"1.2.3","pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})";
    body.resize(200, ' ');
    driver::HttpRequest req = DeviceRequest(body);
    ScriptVM::Scope scope(v.runtime());
    v8::Local<v8::Object> ctx_obj = v8::Object::New(v.isolate());
    // `one` makes a single call and returns whether it succeeded; the loop has the same form as
    // the one above but reports CPU time per call.
    auto rate = [&](const char* what, auto&& one) {
      long calls = 0;
      auto start = Clock::now();
      double cpu_start = ThreadCpuMs();
      auto end = start + std::chrono::duration<double>(seconds);
      while (Clock::now() < end) {
        for (int k = 0; k < 1000; k++) {
          v8::HandleScope hs(v.isolate());
          if (!one()) {
            std::fprintf(stderr, "%s failed\n", what);
            // A return would only leave the lambda, so the process is ended from here.
            std::exit(1);
          }
          calls++;
        }
      }
      // Milliseconds to microseconds: 3000 ms of CPU over 300000 calls is 3000000 / 300000 = 10 us
      // per call.
      double cpu_us = (ThreadCpuMs() - cpu_start) * 1e3;
      std::printf("%s: %.2f us thread CPU per call\n", what, cpu_us / calls);
    };
    rate("driver path, newRequest + handler + ReadResponse", [&] {
      auto request = driver::newRequest(v, req);
      if (!request.ok()) return false;
      v8::Local<v8::Value> args[] = {ctx_obj, request.value()};
      auto r = v.Call(args);
      if (!r.ok()) return false;
      auto res = driver::ReadResponse(v, r.value());
      // The body carries four values (temp, hum, volt, rssi), so a complete answer has one entry
      // with four values.
      return res.ok() && res->Result.size() == 1 && res->Result[0].Values.size() == 4;
    });
    rate("driver path, newRequest alone", [&] { return driver::newRequest(v, req).ok(); });
    // Request and answer are made once, outside the timed loop, and held by the section's scope,
    // so the last figure covers only reading the same answer repeatedly.
    v8::Local<v8::Value> args[] = {ctx_obj, driver::newRequest(v, req).value()};
    v8::Local<v8::Value> answer = v.Call(args).value();
    rate("driver path, ReadResponse alone", [&] {
      auto res = driver::ReadResponse(v, answer);
      return res.ok() && res->Result.size() == 1;
    });
  }

  // Resident memory per idle executor.
  {
    PoolOptions popts;
    popts.Size = static_cast<size_t>(executors);
    auto pool = newVmPool("t", "请求处理脚本", kDataScript, popts);
    std::vector<std::unique_ptr<ScriptVM>> vms;
    // Taken after the pool is built, so memory used by building it is not counted as growth.
    long before = RssKB();
    // All executors are held at once before any goes back; returning each one straight away could
    // let the pool hand out the same one again.
    for (int i = 0; i < executors; i++) vms.push_back(std::move(pool.value()->Get().value()));
    for (auto& vm : vms) pool.value()->Put(std::move(vm));
    // Read while the pool still exists and after every executor is returned. Growth of 102400 KB
    // over 50 executors prints as 100.0 MB, 2.00 MB each.
    long after = RssKB();
    std::printf("idle executors: %d, resident growth %.1f MB, %.2f MB each (process %.1f MB)\n",
                executors, (after - before) / 1024.0, (after - before) / 1024.0 / executors,
                after / 1024.0);
  }
  (void)rss_start;
  return 0;
}
