// Script bombs among normal device requests, through the driver's real
// listener, the table's request stage and a real mosquitto.
//
// One table's data script does what the request body asks: normal requests
// ("n:<seq>") return one point carrying the sequence number; the others never
// end, allocate without bound, build gigantic strings or arrays, hand back an
// answer whose reading never ends or copies a gigantic sparse array, or
// recurse without end. Devices post normal requests steadily on their own
// connections while every bomb is sent at once. Each bomb's request ends with
// its 500 and the time or heap message (a plain stack overflow with its
// RangeError), every normal request is answered 200 and its point arrives on
// a subscriber, and the table's executors serve normally afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/device_stub.h"
#include "driver/driver.h"
#include "driver/driver_fixture.h"
#include "driver/http_client.h"
#include "support/servers.h"

namespace vantor::driver {
namespace {

using namespace std::chrono_literals;
using testing::Broker;
using testing::HttpClient;
using testing::InstanceJson;
using testing::Json;
using testing::TestApp;

constexpr const char* kScript = R"JS(
function handler(context, request) {
  var body = request.body;
  if (body.indexOf('n:') === 0) {
    return {message: 'ok', result: [{id: 'C-B', values: {seq: Number(body.slice(2))}}]};
  }
  switch (body) {
    case 'loop': while (true) {}
    case 'finally': try { while (true) {} } finally { while (true) {} }
    case 'getter': return {message: 'never', get statusCode() { while (true) {} }};
    case 'heap': { var a = []; while (true) a.push({k: 'x' + a.length, v: [a.length]}); }
    case 'string': {
      var s = 'ab';
      for (var i = 0; i < 40; i++) s = (s + s).slice(1) + 'c';
      return {message: String(s.length)};
    }
    case 'fill': return {message: String(new Array(5e7).fill(0).length)};
    case 'sparse message': { var holes = []; holes[3e7 - 1] = 1; return {message: holes}; }
    case 'sparse result': {
      var list = [];
      list[3e7 - 1] = {id: 'C-B'};  // no values: the answer is refused and the list logged
      return {message: 'sparse', result: list};
    }
    case 'regexp': return {message: String(/(a+)+b/.test('a'.repeat(40) + 'c'))};
    case 'recursion': { var f = function (n) { return f(n + 1) + 1; }; return {message: String(f(0))}; }
    case 'catching recursion': {
      var g = function () { try { g(); } catch (e) { g(); } };
      g();
    }
  }
  return {message: 'unknown'};
}
)JS";

// The sequence number of a published point, or -1.
int64_t SeqOf(const Json& payload) {
  if (!payload.contains("fields") || !payload["fields"].contains("seq")) return -1;
  return payload["fields"]["seq"].get<int64_t>();
}

// Devices that post normal requests, each on its own keep-alive connection,
// until stopped, and record what they were answered.
class Devices {
 public:
  Devices(int port, int count) {
    for (int d = 0; d < count; ++d) {
      threads_.emplace_back([this, port, d] {
        HttpClient client(port);
        for (int64_t n = 0; !stop_; ++n) {
          const int64_t seq = d * 1000000 + n;
          auto r = client.Do("POST", "/vantor/b", "n:" + std::to_string(seq));
          std::lock_guard lock(mu_);
          if (r.status == 200 && r.body == "ok") {
            acked_.push_back(seq);
          } else {
            refusals_.push_back(std::to_string(seq) + ": " + std::to_string(r.status) + " " +
                                r.body + r.error);
          }
          cv_.notify_all();
        }
      });
    }
  }
  ~Devices() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Whether `n` requests in all were answered 200 (and none otherwise)
  // within a minute.
  bool WaitAcked(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return acked_.size() >= n || !refusals_.empty(); });
    return acked_.size() >= n && refusals_.empty();
  }
  std::vector<int64_t> Acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  // The first request not answered 200, or "".
  std::string FirstRefusal() {
    std::lock_guard lock(mu_);
    return refusals_.empty() ? "" : refusals_.front();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> acked_;         // guarded by mu_
  std::vector<std::string> refusals_;  // guarded by mu_
};

// The process's resident memory now and at its peak, for the test's output.
std::string MemoryFigures() {
  std::ifstream in("/proc/self/status");
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0 || line.rfind("VmHWM:", 0) == 0) out += line + " ";
  }
  return out;
}

// Driver options with limits the bombs reach quickly: 300 ms and 32 MB.
DriverOptions BombLimits(size_t executors) {
  DriverOptions opts;
  opts.Server.StartWait = 100ms;
  opts.Server.Handler.Pool.Size = executors;
  opts.Server.Handler.Pool.Executor.Runtime.Timeout = 300ms;
  opts.Server.Handler.Pool.Executor.Runtime.HeapLimitMB = 32;
  return opts;
}

// The table the devices post to (path /b, device dev-b), with kScript.
testing::ModelDef BombTable(std::string id) {
  testing::ModelDef table;
  table.id = std::move(id);
  table.path = "/b";
  table.parse = kScript;
  table.methods = {"POST"};
  table.devices = {{"dev-b", "C-B"}};
  table.tags = {"seq"};
  return table;
}

TEST(ScriptBombs, OnlyTheBombsRequestsFailAmongNormalOnes) {
  Broker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  TestApp app(broker.client());
  const int port = testsupport::FreeLoopbackPort();
  HttpServerDriver driver(nullptr, port, BombLimits(3));
  testing::ModelDef table = BombTable("t-bombs");
  common::Error started = driver.Start(common::Context(), app, InstanceJson({table}));
  ASSERT_TRUE(started.ok()) << started.Text();

  Devices devices(port, 2);
  ASSERT_TRUE(devices.WaitAcked(20)) << devices.FirstRefusal();

  const std::string kTime = "脚本执行超时, 超过 300ms";
  const std::string kHeap = "脚本执行内存超出限制 32 MB";
  const struct {
    const char* mode;
    std::vector<std::string> want;  // the answer holds one of these
  } bombs[] = {
      {"loop", {kTime}},
      {"finally", {kTime}},
      {"getter", {kTime}},
      {"heap", {kHeap, kTime}},
      {"string", {kHeap, kTime}},
      {"fill", {kHeap, kTime}},
      {"sparse message", {kHeap, kTime}},
      {"sparse result", {kHeap, kTime}},
      {"regexp", {kTime}},
      {"catching recursion", {kTime}},
      // A plain stack overflow is an ordinary exception of the script.
      {"recursion", {"RangeError: Maximum call stack size exceeded"}},
  };
  std::vector<std::future<testing::Reply>> sent;
  for (const auto& b : bombs) {
    sent.push_back(std::async(std::launch::async, [port, mode = std::string(b.mode)] {
      return testing::Fetch(port, "POST", "/vantor/b", mode);
    }));
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].wait_for(120s), std::future_status::ready) << bombs[i].mode;
    testing::Reply r = sent[i].get();
    EXPECT_EQ(r.status, 500) << bombs[i].mode << ": " << r.body << r.error;
    bool known = false;
    for (const auto& w : bombs[i].want) known = known || r.body.find(w) != std::string::npos;
    EXPECT_TRUE(known) << bombs[i].mode << ": " << r.body;
  }
  const size_t before_bombs_end = devices.Acked().size();
  // Normal requests go on being served after the bombs, by executors that
  // replaced the stopped ones.
  EXPECT_TRUE(devices.WaitAcked(before_bombs_end + 50)) << devices.FirstRefusal();
  devices.Stop();
  std::vector<int64_t> acked = devices.Acked();
  std::printf("normal requests answered: %zu (%zu until the last bomb's answer); %s\n",
              acked.size(), before_bombs_end, MemoryFigures().c_str());
  EXPECT_EQ(devices.FirstRefusal(), "");

  // Every acknowledged point arrives, and no bomb's.
  std::set<int64_t> want(acked.begin(), acked.end());
  ASSERT_EQ(want.size(), acked.size());
  std::set<int64_t> got;
  while (!std::includes(got.begin(), got.end(), want.begin(), want.end())) {
    auto msg = broker.Next(30s);
    ASSERT_TRUE(msg) << got.size() << " of " << want.size() << " points arrived";
    EXPECT_EQ(msg->topic, "data/proj/t-bombs/dev-b");
    got.insert(SeqOf(msg->payload));
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(driver.Stop(common::Context(), app).ok());
}

// The command processing script of the command bombs: `command.params.mode`
// picks what `handler` does, `command.params.back` what `callback` does.
constexpr const char* kCommandScript = R"JS(
function handler(context, serialNo, table, id, command) {
  var url = command.params.url;
  switch (command.params.mode) {
    case 'loop': while (true) {}
    case 'finally': try { while (true) {} } finally { while (true) {} }
    case 'getter': return {method: 'GET', get url() { while (true) {} }};
    case 'heap': { var a = []; while (true) a.push({k: 'x' + a.length, v: [a.length]}); }
    case 'string': {
      var s = 'ab';
      for (var i = 0; i < 40; i++) s = (s + s).slice(1) + 'c';
      return {url: url, method: 'POST', body: s};
    }
    case 'sparse body': { var holes = []; holes[3e7 - 1] = 1; return {url: url, method: 'POST', body: holes}; }
    case 'regexp': return {url: url, method: 'POST', body: String(/(a+)+b/.test('a'.repeat(40) + 'c'))};
    case 'recursion': { var f = function (n) { return f(n + 1) + 1; }; return {url: url, method: 'POST', body: f(0)}; }
    case 'catching recursion': {
      var g = function () { try { g(); } catch (e) { g(); } };
      g();
    }
  }
  return {url: url, method: 'POST', body: command.params.mode};
}
function callback(context, serialNo, table, deviceId, command, response) {
  switch (command.params.back) {
    case 'loop': while (true) {}
    case 'getter': return {get state() { while (true) {} }, result: 'never'};
    case 'heap': { var a = []; while (true) a.push({k: 'x' + a.length, v: [a.length]}); }
  }
  return {state: 'success', result: response.body};
}
)JS";

// Bombs in a command processing script, run one after another while devices
// post normal requests to the same table: each bomb's command fails with the
// time or heap message, every device request is answered 200, and a normal
// command afterwards runs on a replaced executor.
TEST(ScriptBombs, OnlyTheBombCommandsFailAmongNormalRequests) {
  Broker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  TestApp app(broker.client());
  testing::DeviceStub device(
      [](const testing::StubRequest& r) { return testing::Answer(200, "got " + r.body); });
  const int port = testsupport::FreeLoopbackPort();
  HttpServerDriver driver(nullptr, port, BombLimits(2));
  testing::ModelDef table = BombTable("t-cmd");
  table.command = kCommandScript;
  common::Error started = driver.Start(common::Context(), app, InstanceJson({table}));
  ASSERT_TRUE(started.ok()) << started.Text();

  Devices devices(port, 2);
  ASSERT_TRUE(devices.WaitAcked(20)) << devices.FirstRefusal();

  int serial = 0;
  auto run = [&](const std::string& mode, const std::string& back) {
    Json command = {{"name", "bomb"},
                    {"params", {{"mode", mode}, {"back", back}, {"url", device.url("/cmd")}}}};
    framework::Command c{"t-cmd", "dev-b", "sn-" + std::to_string(++serial), command.dump()};
    return driver.Run(common::Context(), app, c);
  };

  const std::string kTime = "脚本执行超时, 超过 300ms";
  const std::string kHeap = "脚本执行内存超出限制 32 MB";
  const struct {
    const char* mode;
    const char* back;
    std::vector<std::string> want;  // the run's error holds one of these
  } bombs[] = {
      {"loop", "", {kTime}},
      {"finally", "", {kTime}},
      {"getter", "", {kTime}},
      {"heap", "", {kHeap, kTime}},
      {"string", "", {kHeap, kTime}},
      {"sparse body", "", {kHeap, kTime}},
      {"regexp", "", {kTime}},
      {"catching recursion", "", {kTime}},
      // A plain stack overflow is an ordinary exception of the script.
      {"recursion", "", {"RangeError: Maximum call stack size exceeded"}},
      {"normal", "loop", {kTime}},
      {"normal", "getter", {kTime}},
      {"normal", "heap", {kHeap, kTime}},
  };
  for (const auto& b : bombs) {
    auto r = run(b.mode, b.back);
    const std::string label = std::string(b.mode) + "/" + b.back;
    ASSERT_FALSE(r.ok()) << label;
    bool known = false;
    for (const auto& w : b.want) known = known || r.error().Text().find(w) != std::string::npos;
    EXPECT_TRUE(known) << label << ": " << r.error().Text();
  }
  // Only the callback bombs reached the device.
  EXPECT_EQ(device.Requests().size(), 3u);

  // The next command runs normally, on an executor that replaced the
  // stopped one.
  auto ok = run("normal", "");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  ASSERT_FALSE(app.RunLogs().empty());
  EXPECT_EQ(app.RunLogs().back().Status, "success");
  EXPECT_EQ(app.RunLogs().back().Desc, "got \"normal\"");

  const size_t before = devices.Acked().size();
  EXPECT_TRUE(devices.WaitAcked(before + 20)) << devices.FirstRefusal();
  devices.Stop();
  EXPECT_EQ(devices.FirstRefusal(), "");
  std::printf("normal requests answered during the command bombs: %zu; %s\n",
              devices.Acked().size(), MemoryFigures().c_str());
  EXPECT_TRUE(driver.Stop(common::Context(), app).ok());
}

}  // namespace
}  // namespace vantor::driver
