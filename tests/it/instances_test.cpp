// Two drivers behind nginx (round robin) sharing one Redis, each with its own
// driver manager (vantor-dm), around the local platform (etcd, mosquitto,
// vantor-platform): deferred commands reach the device whichever driver
// receives its next post, also after a driver restart; value rules give the
// values one driver would; concurrent posts of one device never build on the
// same previous value; Redis going away and coming back under load.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "driver/device_stub.h"
#include "driver/http_client.h"
#include "support/child_process.h"
#include "support/http_get.h"
#include "support/servers.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vantor::driver::testing::Answer;
using vantor::driver::testing::DeviceStub;
using vantor::driver::testing::Fetch;
using vantor::driver::testing::StubRequest;
using vantor::testsupport::ServerProcess;

// One table. The command script leaves the command in the context store for
// the device's next post; the data script hands it over, reports it, and
// turns the values into points. "l" keeps the last valid value for values
// of 100 and above, "d" limits each step to ±5, "c" to +1.
std::string Instance(const std::string& notify_url) {
  const char* data_script = R"(function handler(context, request) {
  var data = JSON.parse(request.body);
  var out = { code: 0, cmd: null };
  try {
    var cmd = context.getAndRemove("cmd:" + data.sn);
    if (cmd !== undefined) {
      out.cmd = cmd;
      out.reported = context.reportCommand(cmd.serialNo, "t-multi", "success", "collected") === undefined;
    }
    if (data.probe !== undefined) {
      context.put("probe", data.probe);
      out.probe = context.get("probe");
    }
  } catch (e) {
    out.code = 1;
    out.error = e.message;
  }
  var answer = { statusCode: 200, message: out };
  if (data.values) answer.result = [{ id: data.sn, time: data.ts, values: data.values }];
  return answer;
})";
  std::string command_script = R"(function handler(context, serialNo, table, deviceId, command) {
  context.put("cmd:" + deviceId, { serialNo: serialNo, name: command.name });
  return { url: ")" + notify_url +
                               R"(", method: "POST", body: { serialNo: serialNo },
           options: { timeout: 5000 } };
}
function callback(context, serialNo, table, deviceId, command, response) {
  return { state: "pending", result: "waiting for the device" };
})";
  json latest = {{"method", "valid"},
                 {"active", "latest"},
                 {"conditions", {{{"mode", "number"}, {"condition", "less"}, {"value", 100}}}}};
  json delta = {{"method", "valid"},
                {"active", "boundary"},
                {"conditions",
                 {{{"mode", "delta"},
                   {"condition", "range"},
                   {"minValue", -5},
                   {"maxValue", 5},
                   {"defaultCondition", true}}}}};
  json step = {{"method", "valid"},
               {"active", "boundary"},
               {"conditions",
                {{{"mode", "delta"},
                  {"condition", "range"},
                  {"minValue", 0},
                  {"maxValue", 1},
                  {"defaultCondition", true}}}}};
  json settings = {{"path", "/multi/data"},
                   {"method", {"POST"}},
                   {"parseHandler", data_script},
                   {"commandHandler", command_script}};
  json devices = json::array();
  for (int i = 1; i <= 3; ++i) {
    devices.push_back({{"id", "dev-" + std::to_string(i)},
                       {"device", {{"settings", {{"customID", "D" + std::to_string(i)}}}}}});
  }
  json table = {
      {"id", "t-multi"},
      {"device",
       {{"tags",
         {{{"id", "l"}, {"name", "latest"}, {"range", latest}},
          {{"id", "d"}, {"name", "delta"}, {"range", delta}},
          {{"id", "c"}, {"name", "counter"}, {"range", step}}}},
        {"commands", {{{"name", "open"}, {"ops", json::array()}, {"params", json::object()}}}},
        {"settings", settings}}},
      {"devices", devices}};
  return json{{"id", "it-multi"}, {"tables", {table}}}.dump();
}

struct Instance_ {
  int dm_port = 0;
  int control_port = 0;
  int port = 0;
  int metrics_port = 0;
  fs::path cfg;
  std::unique_ptr<ServerProcess> dm;
  std::unique_ptr<ServerProcess> driver;
};

class Instances : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    etcd_ = vantor::testsupport::StartEtcd().release();
    ASSERT_TRUE(etcd_->ok()) << etcd_->error();
    mqtt_ = vantor::testsupport::StartMosquitto().release();
    ASSERT_TRUE(mqtt_->ok()) << mqtt_->error();
    redis_ = vantor::testsupport::StartRedis().release();
    ASSERT_TRUE(redis_->ok()) << redis_->error();
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("vantor-instances-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    std::ofstream(*dir_ / "centre.json")
        << R"({"App":{"API":{"type":"tenant","ak":"it-ak","sk":"it-sk"}}})";
    int port = vantor::testsupport::FreeLoopbackPort();
    platform_ =
        vantor::testsupport::StartProgram(
            "vantor-platform",
            {vantor::testsupport::BuiltBinary("vantor-platform"), "--etcd", EtcdAddress(), "--listen",
             "127.0.0.1:" + std::to_string(port), "--ak", "it-ak", "--sk", "it-sk", "--config-key",
             "/it/config.json", "--config-file", (*dir_ / "centre.json").string()},
            port)
            .release();
    ASSERT_TRUE(platform_->ok()) << platform_->error();
  }
  static void TearDownTestSuite() {
    delete platform_;
    delete redis_;
    delete mqtt_;
    delete etcd_;
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    if (!redis_->ok()) {
      ASSERT_TRUE(redis_->Restart()) << redis_->error();
    }
    sub_ = std::make_unique<mqtt::async_client>(
        "tcp://127.0.0.1:" + std::to_string(mqtt_->port()),
        "it-multi-" + std::to_string(::getpid()) + "-" + std::to_string(++subs_));
    sub_->start_consuming();
    ASSERT_NO_THROW(sub_->connect()->wait());
    ASSERT_NO_THROW(sub_->subscribe("data/itp/t-multi/#", 1)->wait());
    ASSERT_NO_FATAL_FAILURE(StartAll());
  }
  void TearDown() override {
    nginx_.reset();
    for (auto& i : inst_) {
      i.driver.reset();
      i.dm.reset();
    }
    if (sub_) {
      sub_->disconnect()->wait();
      sub_.reset();
    }
  }

  static std::string EtcdAddress() { return "127.0.0.1:" + std::to_string(etcd_->port()); }

  // Two driver managers with the instance, two drivers sharing Redis, and
  // nginx in front of the drivers.
  void StartAll() {
    std::string file = (*dir_ / ("instance-" + std::to_string(++subs_) + ".json")).string();
    std::ofstream(file) << Instance(device_.url("/notify"));
    for (int n = 0; n < 2; ++n) {
      Instance_& i = inst_[n];
      i.dm_port = vantor::testsupport::FreeLoopbackPort();
      i.control_port = vantor::testsupport::FreeLoopbackPort();
      i.dm = vantor::testsupport::StartProgram(
          "vantor-dm",
          {vantor::testsupport::BuiltBinary("vantor-dm"), "--port", std::to_string(i.dm_port),
           "--control-port", std::to_string(i.control_port), "--instance", file},
          i.control_port);
      ASSERT_TRUE(i.dm->ok()) << i.dm->error();
      i.cfg = *dir_ / ("driver-" + std::to_string(i.dm_port));
      fs::create_directories(i.cfg);
      i.metrics_port = vantor::testsupport::FreeLoopbackPort();
      std::ofstream(i.cfg / "config.yaml")
          << "serviceId: it-svc\nproject: itp\ndriver:\n  id: it-drv\n  name: 集成驱动\n"
             "log:\n  level: 4\n  format: text\n  output: stdout\n"
             "server:\n  startWait: 50ms\nmetrics:\n  port: "
          << i.metrics_port
          << "\nmq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << mqtt_->port()
          << "\ndriverGrpc:\n  host: 127.0.0.1\n  port: " << i.dm_port
          << "\n  waitTime: 500ms\netcd:\n  endpoints: [" << EtcdAddress()
          << "]\n  dialTimeout: 5s\n"
             "grpcClient:\n  etcdConfig: /it/config.json\n  type: tenant\n"
             "state:\n  store: redis://127.0.0.1:"
          << redis_->port() << "/0\n  timeout: 2s\n";
      i.port = vantor::testsupport::FreeLoopbackPort();
      ASSERT_NO_FATAL_FAILURE(StartDriver(n));
    }
    nginx_ = vantor::testsupport::StartNginx({inst_[0].port, inst_[1].port});
    ASSERT_TRUE(nginx_->ok()) << nginx_->error();
  }

  void StartDriver(int n) {
    Instance_& i = inst_[n];
    i.driver = vantor::testsupport::StartProgram(
        "vantor-driver", {vantor::testsupport::BuiltBinary("vantor-driver"), "--config", i.cfg.string()},
        i.port, 60s, {"CONFIG_PORT=" + std::to_string(i.port)});
    ASSERT_TRUE(i.driver->ok()) << i.driver->error();
    Control(n, "GET", "/wait?streams=7&timeoutMs=20000");
  }

  json Control(int n, const std::string& method, const std::string& target,
               const json& body = nullptr) {
    auto r = Fetch(inst_[n].control_port, method, target, body.is_null() ? "" : body.dump());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Runs the command "open" on dev-1 through driver n.
  void RunCommand(int n, const std::string& serial) {
    json answer = Control(n, "POST", "/run",
                          {{"tableId", "t-multi"},
                           {"id", "dev-1"},
                           {"serialNo", serial},
                           {"command", {{"name", "open"}, {"ops", json::array()}}},
                           {"timeoutMs", 20000}});
    ASSERT_EQ(answer["result"]["code"], 200) << answer.dump();
  }

  // Posts to a port (a driver or nginx); the script's message.
  json Post(int port, const json& body) {
    auto r = Fetch(port, "POST", "/vantor/multi/data", body.dump(),
                   {{"Content-Type", "application/json"}});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200) << r.body << (nginx_ ? nginx_->Output() : "");
    json j = json::parse(r.body, nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }

  // The outcomes the data script reported ("success") through driver n for
  // `serial`, after waiting for `at_least` command logs of any kind (a run
  // itself reports "pending" through the driver that ran it).
  std::vector<json> CommandLogs(int n, const std::string& serial, int at_least = 0) {
    if (at_least > 0) {
      Control(n, "GET",
              "/wait?records=CommandLog&count=" + std::to_string(at_least) + "&timeoutMs=20000");
    }
    std::vector<json> out;
    json records = Control(n, "GET", "/records");
    for (const json& l : records["CommandLog"]) {
      if (l["data"]["serialNo"] == serial && l["data"]["status"] == "success") {
        out.push_back(l["data"]);
      }
    }
    return out;
  }

  // The next `count` payloads published for `device`, by their time.
  std::map<int64_t, json> Published(const std::string& device, size_t count) {
    std::map<int64_t, json> out;
    while (out.size() < count) {
      auto m = sub_->try_consume_message_for(20s);
      if (!m) break;
      if (m->get_topic() != "data/itp/t-multi/" + device) {
        other_.push_back(m);
        continue;
      }
      json p = json::parse(m->to_string());
      out[p["time"].get<int64_t>()] = p["fields"];
    }
    return out;
  }

  // The answer of driver n's readiness check (status line and body).
  std::string Ready(int n) {
    return vantor::testsupport::HttpGet(inst_[n].metrics_port, "/readyz");
  }
  static bool NotReady(const std::string& answer) { return answer.rfind("HTTP/1.1 503", 0) == 0; }
  static bool IsReady(const std::string& answer) { return answer.rfind("HTTP/1.1 200", 0) == 0; }
  // Asks driver n until it answers ready (or not ready), for up to 30 s.
  bool WaitReady(int n, bool ready) {
    return vantor::testsupport::Eventually(
        [&] {
          std::string answer = Ready(n);
          return ready ? IsReady(answer) : NotReady(answer);
        },
        30s);
  }

  static ServerProcess* etcd_;
  static ServerProcess* mqtt_;
  static ServerProcess* redis_;
  static ServerProcess* platform_;
  static fs::path* dir_;
  static int subs_;
  DeviceStub device_{[](const StubRequest&) { return Answer(200, "OK"); }};
  Instance_ inst_[2];
  std::unique_ptr<ServerProcess> nginx_;
  std::unique_ptr<mqtt::async_client> sub_;
  std::vector<mqtt::const_message_ptr> other_;
};

ServerProcess* Instances::etcd_ = nullptr;
ServerProcess* Instances::mqtt_ = nullptr;
ServerProcess* Instances::redis_ = nullptr;
ServerProcess* Instances::platform_ = nullptr;
fs::path* Instances::dir_ = nullptr;
int Instances::subs_ = 0;

TEST_F(Instances, DeferredCommandThroughOneDriverIsCollectedThroughTheOther) {
  ASSERT_NO_FATAL_FAILURE(RunCommand(0, "sn-a"));
  ASSERT_TRUE(device_.WaitRequests(1));
  // The device's next post lands on the other driver.
  json got = Post(inst_[1].port, {{"sn", "D1"}, {"ts", 1}});
  EXPECT_EQ(got["cmd"], json({{"serialNo", "sn-a"}, {"name", "open"}})) << got.dump();
  EXPECT_EQ(got["reported"], true);
  auto logs = CommandLogs(1, "sn-a", 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["status"], "success");
  EXPECT_EQ(logs[0]["desc"], "collected");
  EXPECT_EQ(Post(inst_[0].port, {{"sn", "D1"}, {"ts", 2}})["cmd"], nullptr);

  // Through nginx: whichever driver gets the post hands the command over,
  // exactly once.
  ASSERT_NO_FATAL_FAILURE(RunCommand(1, "sn-b"));
  got = Post(nginx_->port(), {{"sn", "D1"}, {"ts", 3}});
  EXPECT_EQ(got["cmd"]["serialNo"], "sn-b") << got.dump();
  EXPECT_EQ(got["reported"], true);
  EXPECT_EQ(Post(nginx_->port(), {{"sn", "D1"}, {"ts", 4}})["cmd"], nullptr);
  // Reported once, through the driver that collected it.
  size_t reported = 0;
  vantor::testsupport::Eventually(
      [&] {
        reported = CommandLogs(0, "sn-b").size() + CommandLogs(1, "sn-b").size();
        return reported > 0;
      },
      20s);
  EXPECT_EQ(reported, 1u);
}

TEST_F(Instances, DriverRestartKeepsTheDeferredCommand) {
  ASSERT_NO_FATAL_FAILURE(RunCommand(0, "sn-restart"));
  EXPECT_EQ(inst_[0].driver->SignalAndWait(SIGTERM, 30s), 0);
  ASSERT_NO_FATAL_FAILURE(StartDriver(0));
  json got = Post(inst_[0].port, {{"sn", "D1"}, {"ts", 1}});
  EXPECT_EQ(got["cmd"]["serialNo"], "sn-restart") << got.dump();
  EXPECT_EQ(got["reported"], true);
  EXPECT_EQ(CommandLogs(0, "sn-restart", 2).size(), 1u);
}

TEST_F(Instances, ValueRulesGiveWhatOneDriverGives) {
  // The same values for dev-1 through nginx (alternating drivers) and for
  // dev-2 through one driver only.
  const std::vector<std::pair<double, double>> values{{10, 0},     {150, 3},  {20, 50},  {300, 52},
                                                      {400, -100}, {30, -98}, {99, -97}, {100, 0}};
  for (size_t k = 0; k < values.size(); ++k) {
    json v = {{"l", values[k].first}, {"d", values[k].second}};
    int64_t ts = 1700000000000 + static_cast<int64_t>(k);
    Post(nginx_->port(), {{"sn", "D1"}, {"ts", ts}, {"values", v}});
    Post(inst_[0].port, {{"sn", "D2"}, {"ts", ts}, {"values", v}});
  }
  auto balanced = Published("dev-1", values.size());
  // dev-2's payloads came in between; take them from what was set aside.
  std::map<int64_t, json> single;
  for (const auto& m : other_) {
    json p = json::parse(m->to_string());
    if (m->get_topic() == "data/itp/t-multi/dev-2") single[p["time"].get<int64_t>()] = p["fields"];
  }
  other_.clear();
  auto rest = Published("dev-2", values.size() - single.size());
  single.insert(rest.begin(), rest.end());
  ASSERT_EQ(balanced.size(), values.size());
  ASSERT_EQ(single.size(), values.size());
  std::vector<json> a, b;
  for (auto& [t, f] : balanced) a.push_back(f);
  for (auto& [t, f] : single) b.push_back(f);
  EXPECT_EQ(a, b);
  // The rules were at work: "l" repeats the last valid value, "d" moves by 5.
  EXPECT_EQ(a[1]["l"], 10);
  EXPECT_EQ(a[3]["l"], 20);
  EXPECT_EQ(a[2]["d"], 8);
  EXPECT_EQ(a[4]["d"], 8);
}

TEST_F(Instances, ConcurrentPostsOfOneDeviceGiveTheSequenceOfOneDriver) {
  Post(nginx_->port(), {{"sn", "D3"}, {"ts", 1}, {"values", {{"c", 0}}}});
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::jthread> threads;
  std::atomic<int> ts{100};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Post(nginx_->port(), {{"sn", "D3"}, {"ts", ts++}, {"values", {{"c", 1000000}}}});
      }
    });
  }
  threads.clear();
  auto got = Published("dev-3", kThreads * kEach + 1);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach + 1));
  // One driver adds 1 per post; so do two, with no value built on twice.
  std::set<double> counters;
  for (auto& [t, f] : got) counters.insert(f["c"].get<double>());
  std::set<double> want;
  for (int i = 0; i <= kThreads * kEach; ++i) want.insert(i);
  EXPECT_EQ(counters, want);
}

TEST_F(Instances, RedisAwayUnderLoadFailsScriptCallsAndRecovers) {
  // A driver reports its listener up once its start request is done.
  for (int n = 0; n < 2; ++n) ASSERT_TRUE(WaitReady(n, true)) << Ready(n);
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable answered;
  int ok = 0, failed = 0;  // guarded by mu
  std::string error_text;  // guarded by mu
  std::vector<std::jthread> load;
  for (int t = 0; t < 2; ++t) {
    load.emplace_back([&, t] {
      for (int i = 0; i < 20000 && !stop; ++i) {
        json r = Post(nginx_->port(), {{"sn", "D2"}, {"ts", i}, {"probe", t * 100000 + i}});
        std::lock_guard lock(mu);
        if (r["code"] == 0 && r["probe"] == t * 100000 + i) {
          ok++;
        } else if (r["code"] == 1) {
          failed++;
          error_text = r["error"].get<std::string>();
        }
        answered.notify_all();
      }
    });
  }
  // Waits for the next answers until `cond` holds (bounded).
  auto wait_answers = [&](auto cond) {
    std::unique_lock lock(mu);
    return answered.wait_for(lock, 60s, cond);
  };
  ASSERT_TRUE(wait_answers([&] { return ok > 20; }));
  redis_->Stop();
  ASSERT_TRUE(wait_answers([&] { return failed > 20; }));
  {
    std::lock_guard lock(mu);
    EXPECT_NE(error_text.find("状态存储不可用: Redis"), std::string::npos) << error_text;
  }
  const std::string reason =
      "state: redis 127.0.0.1:" + std::to_string(redis_->port()) + " unreachable";
  for (int n = 0; n < 2; ++n) {
    // Both drivers took part in the load, so both saw the outage.
    std::string answer = Ready(n);
    EXPECT_TRUE(NotReady(answer)) << answer;
    EXPECT_NE(answer.find(reason), std::string::npos) << answer;
  }
  ASSERT_TRUE(redis_->Restart()) << redis_->error();
  int before = 0;
  {
    std::lock_guard lock(mu);
    before = ok;
  }
  ASSERT_TRUE(wait_answers([&] { return ok > before + 40; }));
  stop = true;
  load.clear();
  for (int n = 0; n < 2; ++n) {
    EXPECT_TRUE(WaitReady(n, true)) << Ready(n);
    std::string out = inst_[n].driver->Output();
    EXPECT_NE(out.find("无法连接, 自动重连中"), std::string::npos);
    EXPECT_NE(out.find("已重新连接 Redis"), std::string::npos);
  }
}

}  // namespace
