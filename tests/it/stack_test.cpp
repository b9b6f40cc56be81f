// The driver as one process with the local platform around it, everything a
// child process on free loopback ports: etcd, mosquitto, vantor-platform
// (tokens, registry, configuration centre), vantor-dm (the driver manager)
// and vantor-driver itself. A device stub on loopback receives commands.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "driver/device_stub.h"
#include "driver/http_client.h"
#include "support/child_process.h"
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

// One table: the data script turns {"items":[{"sn","t"}]} into points, the
// command script posts the command to the device stub and reads its answer in
// the callback.
std::string Instance(const std::string& device_url) {
  // With the test's body of ts 1700000000000 and one item {"sn":"TH-1","t":235}, this returns one
  // point with id TH-1 and temperature 235. The message object becomes the HTTP answer,
  // {"code":0}.
  const char* data_script = R"(function handler(context, request) {
  var data = JSON.parse(request.body);
  var result = data.items.map(function (it) {
    return { id: it.sn, time: data.ts, values: { temperature: it.t } };
  });
  return { statusCode: 200, message: { code: 0 }, result: result };
})";
  // The raw string is closed and reopened around `device_url`, so the URL lands inside a
  // JavaScript string literal and must hold no quote or backslash. The callback maps the device's
  // HTTP status to the command's state and passes its body on as the result, which ends up as
  // `desc` in the command log.
  std::string command_script = R"(function handler(context, serialNo, table, deviceId, command) {
  return {
    url: ")" + device_url + R"(",
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: { serialNo: serialNo, device: deviceId, name: command.name },
    options: { timeout: 5000 }
  };
}
function callback(context, serialNo, table, deviceId, command, response) {
  return { state: response.statusCode === 200 ? "success" : "failure", result: response.body };
})";
  // The braces around "POST" make a one-element array. Devices reach this path under the /vantor
  // prefix, as /vantor/it/data.
  json settings = {{"path", "/it/data"},
                   {"method", {"POST"}},
                   {"parseHandler", data_script},
                   {"commandHandler", command_script}};
  // The tag's `mod` and `fixed` turn the raw 235 into 23.5. `customID` ties the TH-1 that the
  // scripts see to the platform's id dev-1, so a point posted for TH-1 is published under dev-1.
  // `json::array()` and `json::object()` are spelt out because empty braces would give null.
  json table = {
      {"id", "t-env"},
      {"device",
       {{"tags", {{{"id", "temperature"}, {"name", "温度"}, {"mod", 0.1}, {"fixed", 1}}}},
        {"commands", {{{"name", "ping"}, {"ops", json::array()}, {"params", json::object()}}}},
        {"settings", settings}}},
      {"devices", {{{"id", "dev-1"}, {"device", {{"settings", {{"customID", "TH-1"}}}}}}}}};
  return json{{"id", "it-instance"}, {"tables", {table}}}.dump();
}

// etcd, mosquitto and the platform are started once and shared by the suite, while each test
// starts its own driver manager and driver through `StartAll`. Counts such as one command log or
// one request therefore hold whatever the order of the tests.
class Stack : public testing::Test {
 protected:
  // A failed ASSERT returns from here at once and leaves the later pointers null, which
  // `TearDownTestSuite` has to cope with.
  static void SetUpTestSuite() {
    etcd_ = vantor::testsupport::StartEtcd().release();
    ASSERT_TRUE(etcd_->ok()) << etcd_->error();
    mqtt_ = vantor::testsupport::StartMosquitto().release();
    ASSERT_TRUE(mqtt_->ok()) << mqtt_->error();
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = new fs::path(fs::temp_directory_path() / ("vantor-stack-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // platform is started with it. Its ak and sk are the pair given to the platform below.
    std::ofstream(*dir_ / "centre.json")
        << R"({"App":{"API":{"type":"tenant","ak":"it-ak","sk":"it-sk"}}})";
    int port = vantor::testsupport::FreeLoopbackPort();
    // The --config-key here must equal `grpcClient.etcdConfig` in the driver's config.yaml, which
    // is how the driver finds the configuration.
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
  // The platform goes before the etcd it was started against, and the directory goes last.
  // Deleting a null pointer does nothing, but `dir_` is dereferenced and so needs its check.
  static void TearDownTestSuite() {
    delete platform_;
    delete mqtt_;
    delete etcd_;
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
  }

  // gtest runs this even when the test body stopped at a fatal failure, so either pointer may
  // still be null. The driver goes first, while its manager is still there.
  void TearDown() override {
    driver_.reset();
    dm_.reset();
  }

  // Needs `etcd_` to be set, so it can be called only once etcd has been started.
  static std::string EtcdAddress() { return "127.0.0.1:" + std::to_string(etcd_->port()); }

  // vantor-dm with `instance`, then the driver against everything; ready once
  // the driver serves devices (it listens after the instance arrived).
  void StartAll(const std::string& instance) {
    // The manager has two ports: the driver connects to `dm_port_` over gRPC, and the tests steer
    // the manager over HTTP on `control_port_`. `dm_port_` also names this test's instance file
    // and configuration directory.
    dm_port_ = vantor::testsupport::FreeLoopbackPort();
    control_port_ = vantor::testsupport::FreeLoopbackPort();
    std::string file = (*dir_ / ("instance-" + std::to_string(dm_port_) + ".json")).string();
    std::ofstream(file) << instance;
    dm_ = vantor::testsupport::StartProgram(
        "vantor-dm",
        {vantor::testsupport::BuiltBinary("vantor-dm"), "--port", std::to_string(dm_port_),
         "--control-port", std::to_string(control_port_), "--instance", file},
        control_port_);
    ASSERT_TRUE(dm_->ok()) << dm_->error();

    metrics_port_ = vantor::testsupport::FreeLoopbackPort();
    fs::path cfg = *dir_ / ("driver-" + std::to_string(dm_port_));
    fs::create_directories(cfg);
    // The text log format matters: the SIGTERM test searches the output for level=WARN and
    // level=ERROR. The device port is not set here; it reaches the driver through CONFIG_PORT.
    std::ofstream(cfg / "config.yaml")
        << "serviceId: it-svc\nproject: itp\ndriver:\n  id: it-drv\n  name: 集成驱动\n"
           "log:\n  level: 5\n  format: text\n  output: stdout\n"
           "metrics:\n  host: 127.0.0.1\n  port: "
        << metrics_port_ << "\n"
           // readTimout: misspelt on purpose (logged at Warn at start).
           "server:\n  startWait: 50ms\n  readTimout: 5s\n"
           "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: "
        << mqtt_->port() << "\ndriverGrpc:\n  host: 127.0.0.1\n  port: " << dm_port_
        << "\n  waitTime: 500ms\netcd:\n  endpoints: [" << EtcdAddress()
        << "]\n  dialTimeout: 5s\n"
           "grpcClient:\n  etcdConfig: /it/config.json\n  type: tenant\n";
    driver_port_ = vantor::testsupport::FreeLoopbackPort();
    driver_ = vantor::testsupport::StartProgram(
        "vantor-driver", {vantor::testsupport::BuiltBinary("vantor-driver"), "--config", cfg.string()},
        driver_port_, 60s, {"CONFIG_PORT=" + std::to_string(driver_port_)});
    ASSERT_TRUE(driver_->ok()) << driver_->error();
    // Holds the test until the manager counts seven open streams, so that a run request is not
    // sent before the driver is connected. A change in the number of streams the driver opens must
    // be matched here.
    Control("GET", "/wait?streams=7&timeoutMs=20000");
  }

  // A null `body` sends an empty one. Failures are recorded without ending the test, and an answer
  // that isn't JSON comes back as a discarded value instead of an exception, so callers check what
  // they read from it.
  json Control(const std::string& method, const std::string& target, const json& body = nullptr) {
    auto r = Fetch(control_port_, method, target, body.is_null() ? "" : body.dump());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // These raw pointers own their objects: `SetUpTestSuite` fills them through release() and
  // `TearDownTestSuite` deletes them.
  static ServerProcess* etcd_;
  static ServerProcess* mqtt_;
  static ServerProcess* platform_;
  static fs::path* dir_;
  int dm_port_ = 0;
  int control_port_ = 0;
  int driver_port_ = 0;
  int metrics_port_ = 0;
  std::unique_ptr<ServerProcess> dm_;
  std::unique_ptr<ServerProcess> driver_;
};

ServerProcess* Stack::etcd_ = nullptr;
ServerProcess* Stack::mqtt_ = nullptr;
ServerProcess* Stack::platform_ = nullptr;
fs::path* Stack::dir_ = nullptr;

TEST_F(Stack, DevicePostReachesAnMqttSubscriberAsThePayloadBytes) {
  DeviceStub device([](const StubRequest&) { return Answer(200, "OK"); });
  ASSERT_NO_FATAL_FAILURE(StartAll(Instance(device.url("/cmd"))));

  // The subscription has to be confirmed before the device posts, because a broker does not pass
  // an earlier, unretained message to a later subscriber. Consuming starts before the connection
  // so that no message arrives without a queue.
  mqtt::async_client sub("tcp://127.0.0.1:" + std::to_string(mqtt_->port()), "it-stack-sub");
  sub.start_consuming();
  ASSERT_NO_THROW(sub.connect()->wait());
  ASSERT_NO_THROW(sub.subscribe("data/#", 1)->wait());

  auto r = Fetch(driver_port_, "POST", "/vantor/it/data",
                 R"({"ts":1700000000000,"items":[{"sn":"TH-1","t":235}]})",
                 {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"code":0})");

  // Yields nothing after ten seconds; the driver's output then shows how far the point got.
  auto m = sub.try_consume_message_for(10s);
  ASSERT_TRUE(m) << driver_->Output();
  EXPECT_EQ(m->get_topic(), "data/itp/t-env/dev-1");
  // Compares the text itself, so key order and number format count too: 235 with `mod` 0.1 must be
  // written as 23.5.
  EXPECT_EQ(m->to_string(),
            R"({"id":"dev-1","cid":"","source":"device","fields":{"temperature":23.5},)"
            R"("time":1700000000000,"fieldTypes":{}})");
  sub.disconnect()->wait();
}

TEST_F(Stack, RunRequestReachesTheDeviceAndItsResultComesBackWithACommandLog) {
  DeviceStub device([](const StubRequest&) { return Answer(200, "OK-relay"); });
  ASSERT_NO_FATAL_FAILURE(StartAll(Instance(device.url("/cmd"))));

  json answer = Control("POST", "/run",
                        {{"tableId", "t-env"},
                         {"id", "dev-1"},
                         {"serialNo", "it-run-1"},
                         {"command", {{"name", "ping"}, {"ops", json::array()}}},
                         {"timeoutMs", 20000}});
  // The run's answer carries only the code. The device's "OK-relay" is not in it, since `result`
  // is null, and is looked for in the command log below.
  EXPECT_EQ(answer["result"], json::parse(R"({"code":200,"error":"","result":null})"))
      << answer.dump();

  ASSERT_TRUE(device.WaitRequests(1));
  StubRequest got = device.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/cmd");
  EXPECT_EQ(got.Values("Content-Type"), std::vector<std::string>{"application/json"});
  // The request named dev-1, but the script is handed the device's `customID`, hence TH-1.
  EXPECT_EQ(json::parse(got.body),
            json::parse(R"({"serialNo":"it-run-1","device":"TH-1","name":"ping"})"));

  // The log record may reach the manager later than the run's answer, so reading the records
  // without this wait could find none.
  Control("GET", "/wait?records=CommandLog&count=1&timeoutMs=20000");
  json logs = Control("GET", "/records")["CommandLog"];
  ASSERT_EQ(logs.size(), 1u) << logs.dump();
  EXPECT_EQ(logs[0]["project"], "itp");
  json data = logs[0]["data"];
  EXPECT_EQ(data["serialNo"], "it-run-1");
  EXPECT_EQ(data["status"], "success");
  EXPECT_EQ(data["desc"], "OK-relay");
  // Only the type is checked, as the value differs from run to run.
  EXPECT_TRUE(data["time"].is_number_integer()) << data.dump();
}

TEST_F(Stack, SigtermStopsTheDriverInOrderWithExitCodeZero) {
  DeviceStub device([](const StubRequest&) { return Answer(200, "OK"); });
  ASSERT_NO_FATAL_FAILURE(StartAll(Instance(device.url("/cmd"))));

  EXPECT_EQ(driver_->SignalAndWait(SIGTERM, 30s), 0) << driver_->Output();
  std::string out = driver_->Output();
  // The driver's HTTP server stops first, the process ends after it.
  size_t stopping = out.find("停止驱动");
  size_t stopped = out.find("驱动已停止");
  size_t closing = out.find("关闭服务: 信号=terminated");
  // These must be fatal: npos is the largest size_t, so a missing later message would pass the
  // order checks below.
  ASSERT_NE(stopping, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  ASSERT_NE(closing, std::string::npos) << out;
  EXPECT_LT(stopping, stopped);
  EXPECT_LT(stopped, closing);
  // The start named the misspelt key once; the orderly stop logged no error.
  const std::string unknown =
      "level=WARN msg=\"server.readTimout: unknown key; did you mean server.readTimeout?\"";
  size_t at = out.find(unknown);
  EXPECT_NE(at, std::string::npos) << out;
  // Searching on from `at` + 1 finds a second occurrence. Had the first search failed, npos + 1
  // wraps to 0 and the whole output is searched again, harmlessly.
  EXPECT_EQ(out.find(unknown, at + 1), std::string::npos) << out;
  // The search begins at the stop message, so errors logged earlier do not count.
  EXPECT_EQ(out.find("level=ERROR", stopping), std::string::npos) << out.substr(stopping);
  EXPECT_FALSE(vantor::testsupport::CanConnect("127.0.0.1", driver_port_, 500ms));
  // The driver manager sees every stream of the driver closed.
  EXPECT_EQ(Control("GET", "/wait?streams=0&timeoutMs=10000")["open"], 0);
}

// The driver's /metrics as operators take it in: clean for promtool check
// metrics; every series that the alert rules and the dashboard name is
// there; and Debian's Prometheus server, scraping the driver with the rules
// loaded, gives its build-info series back through the query API, runs every
// dashboard query and loads every rule.
std::string ReadFile(const fs::path& p) {
  // A file that can't be opened gives an empty string, not an error.
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Percent-encodes each byte outside the URL's unreserved characters, so `{` becomes %7B and a
// quote %22. The bytes are read as unsigned because isalnum is undefined for negative values and
// %02X would print a negative one with more than two digits.
std::string QueryEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST_F(Stack, PrometheusScrapesTheDriverAndRunsTheRulesAndDashboardQueries) {
  const char* src = std::getenv("VANTOR_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const fs::path deploy = fs::path(src) / "deploy";
  DeviceStub device([](const StubRequest&) { return Answer(200, "OK"); });
  ASSERT_NO_FATAL_FAILURE(StartAll(Instance(device.url("/cmd"))));
  // Exactly one device request is posted in this test; the request counter queried further down is
  // expected to be 1.
  auto post = Fetch(driver_port_, "POST", "/vantor/it/data",
                    R"({"ts":1700000000000,"items":[{"sn":"TH-1","t":235}]})",
                    {{"Content-Type", "application/json"}});
  ASSERT_EQ(post.status, 200) << post.body;

  auto m = Fetch(metrics_port_, "GET", "/metrics");
  ASSERT_EQ(m.status, 200) << m.error;
  const fs::path text = *dir_ / ("metrics-" + std::to_string(metrics_port_) + ".txt");
  std::ofstream(text) << m.body;
  auto lint = vantor::testsupport::RunChild("/bin/sh", {"-c", "promtool check metrics < " + text.string()},
                                     std::nullopt);
  EXPECT_EQ(lint.code, 0) << lint.out << lint.err;
  // Lint remarks count as failures even when promtool exits with 0.
  EXPECT_EQ(lint.out + lint.err, "") << m.body;

  // Series the rules and the dashboard use. The Redis store's series exists
  // only with state.store set to Redis, and up is Prometheus's own.
  std::set<std::string> exposed;
  // A TYPE line names the metric family, so a histogram appears once, without the suffixes of its
  // series. The names taken from the rules and the dashboard are cut down to match.
  std::regex type_line(R"(# TYPE (\w+) )");
  for (std::sregex_iterator it(m.body.begin(), m.body.end(), type_line), end; it != end; ++it) {
    exposed.insert((*it)[1]);
  }
  const std::string alerts = ReadFile(deploy / "prometheus" / "alerts.yml");
  const std::string dashboard = ReadFile(deploy / "grafana" / "vantor-driver.json");
  std::regex name(R"(\b((vantor|process)_[a-z_]+)\b)");
  std::set<std::string> named;
  for (const std::string* t : {&alerts, &dashboard}) {
    for (std::sregex_iterator it(t->begin(), t->end(), name), end; it != end; ++it) {
      std::string n = (*it)[1];
      for (const char* suffix : {"_bucket", "_count", "_sum"}) {
        // Requiring a longer name than the suffix keeps the subtraction from wrapping below zero.
        if (n.size() > std::strlen(suffix) &&
            n.compare(n.size() - std::strlen(suffix), std::string::npos, suffix) == 0) {
          n.resize(n.size() - std::strlen(suffix));
        }
      }
      named.insert(n);
    }
  }
  // Keeps the loop below from passing with little or nothing to check, should a file be empty or
  // the pattern stop matching.
  EXPECT_GE(named.size(), 15u);
  for (const std::string& n : named) {
    if (n == "vantor_state_connected" || n == "vantor_driver") continue;
    EXPECT_TRUE(exposed.count(n)) << n << " is named by the rules or the dashboard";
  }

  // Prometheus with the rules, scraping every second.
  const int prom_port = vantor::testsupport::FreeLoopbackPort();
  const fs::path prom = *dir_ / ("prometheus-" + std::to_string(prom_port));
  fs::create_directories(prom);
  // Prometheus resolves a relative rule path against the directory of this file, so
  // VANTOR_SOURCE_DIR should be absolute. The job name is compared with the `job` label below and
  // replaces $job in the dashboard queries.
  std::ofstream(prom / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
      << "rule_files:\n  - " << (deploy / "prometheus" / "alerts.yml").string() << "\n"
      << "scrape_configs:\n  - job_name: vantor-driver\n    static_configs:\n"
      << "      - targets: ['127.0.0.1:" << metrics_port_ << "']\n";
  auto server = vantor::testsupport::StartProgram(
      "prometheus",
      {"/usr/bin/prometheus", "--config.file=" + (prom / "prometheus.yml").string(),
       "--storage.tsdb.path=" + (prom / "data").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
      prom_port, 60s);
  ASSERT_TRUE(server->ok()) << server->error();
  auto query = [&](const std::string& q) {
    auto r = Fetch(prom_port, "GET", "/api/v1/query?query=" + QueryEscape(q));
    EXPECT_EQ(r.status, 200) << q << " " << r.body;
    return json::parse(r.body, nullptr, false);
  };
  // Prometheus answers 503 until its storage is up (/-/ready says when);
  // the first scrape lands within a few scrape intervals after that.
  json result;
  // Calls Fetch directly because `query` would record a failure for each early 503. The outcome is
  // judged by the assertion after it: on a timeout `result` is still null or an empty array, and
  // both fail there.
  vantor::testsupport::Eventually(
      [&] {
        if (Fetch(prom_port, "GET", "/-/ready").status != 200) return false;
        auto r = Fetch(prom_port, "GET", "/api/v1/query?query=vantor_build_info");
        json j = json::parse(r.body, nullptr, false);
        // Indexing a discarded or non-object value by key would throw, so the type is checked
        // first.
        if (r.status != 200 || !j.is_object()) return false;
        result = j["data"]["result"];
        return result.is_array() && !result.empty();
      },
      60s);
  ASSERT_TRUE(result.is_array() && result.size() == 1) << result.dump() << server->Output();
  const json& labels = result[0]["metric"];
  EXPECT_EQ(labels["job"], "vantor-driver");
  std::smatch info;
  // The pattern relies on the labels standing in the order commit, v8, version. The captured
  // values come from the driver's own text and are compared with what Prometheus stored.
  ASSERT_TRUE(std::regex_search(
      m.body, info, std::regex(R"re(vantor_build_info\{commit="([^"]*)",v8="([^"]*)",version="([^"]*)"\} 1)re")))
      << m.body;
  EXPECT_EQ(labels["commit"], info[1].str());
  EXPECT_EQ(labels["v8"], info[2].str());
  EXPECT_EQ(labels["version"], info[3].str());
  // An instant query gives each value as a pair of timestamp and string, hence index 1 and the
  // quoted "1".
  EXPECT_EQ(result[0]["value"][1], "1");
  json requests = query(R"(vantor_requests_total{table="t-env",status="200"})")["data"]["result"];
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  EXPECT_EQ(requests[0]["value"][1], "1");

  // Every dashboard query runs, with the dashboard's variables filled in.
  json dash = json::parse(dashboard);
  size_t queries = 0;
  // Only top-level panels are walked, and each must have `targets` with an `expr`, because
  // indexing a const json by a missing key is undefined.
  for (const json& panel : dash["panels"]) {
    for (const json& target : panel["targets"]) {
      std::string q = target["expr"];
      // The $ variables belong to Grafana and are not valid PromQL, so they are replaced before
      // the query is sent.
      q = std::regex_replace(q, std::regex(R"(\$__rate_interval)"), "1m");
      q = std::regex_replace(q, std::regex(R"(\$job)"), "vantor-driver");
      q = std::regex_replace(q, std::regex(R"(\$instance)"), ".*");
      json r = query(q);
      // Success means the expression was parsed and evaluated; an empty result passes as well.
      EXPECT_EQ(r["status"], "success") << q << " " << r.dump();
      ++queries;
    }
  }
  EXPECT_GE(queries, 9u);
  // Every rule is loaded.
  auto rules = Fetch(prom_port, "GET", "/api/v1/rules");
  json groups = json::parse(rules.body, nullptr, false)["data"]["groups"];
  // Both counts mirror alerts.yml, so adding a group or a rule there means changing them here.
  ASSERT_EQ(groups.size(), 1u) << rules.body;
  EXPECT_EQ(groups[0]["rules"].size(), 10u);
}

}  // namespace
