// The local run script end to end: scripts/run.sh started as a child process
// with the built binaries (no setup or build step) on free ports. With the
// simulated devices of vantor-devsim: their points reach an MQTT subscriber,
// a posted sample too, and the example's commands end in success in
// vantor-dm's CommandLog records, applied at once by the gateway (direct)
// and collected by its next post, then reported with reportCommand
// (deferred). Then SIGINT as Ctrl-C sends it, also with the script's output
// pipe closed as when `run.sh | tee` loses its tee: the driver ends with
// code 0, every process the script started is gone and its temporary
// directory removed.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "common/json.h"
#include "driver/http_client.h"
#include "support/child_process.h"
#include "support/servers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Started {
  int port = 0;
  pid_t pid = 0;
};

// What run.sh prints once everything is up.
struct Banner {
  fs::path tmpdir;
  std::map<std::string, Started> components;  // by name
  int control_port = 0;                       // vantor-dm's control endpoint
};

const char* kReady = "(or SIGTERM to this script) stops everything.";

Banner ParseBanner(const std::string& out) {
  Banner b;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(temporary directory (\S+)\))")))
    b.tmpdir = m[1].str();
  if (std::regex_search(out, m, std::regex(R"(control http://127\.0\.0\.1:(\d+))"))) {
    b.control_port = std::stoi(m[1]);
  }
  std::regex line(R"(^  (\S+) +(?:http://)?127\.0\.0\.1:(\d+).*  pid (\d+)$)");
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (std::regex_match(l, m, line)) {
      b.components[m[1]] = {std::stoi(m[2]), static_cast<pid_t>(std::stol(m[3]))};
    }
  }
  return b;
}

bool Running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path Root() {
  const char* src = std::getenv("VANTOR_SOURCE_DIR");
  return fs::absolute(src ? src : ".");
}

std::vector<std::string> RunEnv() {
  fs::path bin = fs::absolute(vantor::testsupport::BuiltBinary("vantor-driver")).parent_path();
  // The driver answers the start request without its usual three seconds'
  // wait for the listener to fail (the environment names the key).
  return {"VANTOR_RUN_SKIP_BUILD=1", "VANTOR_RUN_FREE_PORTS=1", "VANTOR_BIN_DIR=" + bin.string(),
          "SERVER.STARTWAIT=100ms"};
}

const char* kComponents[] = {"etcd",      "mosquitto",     "vantor-platform",
                             "vantor-dm", "vantor-driver", "vantor-devsim"};

// Waits for everything run.sh started to be gone and its directory removed.
void ExpectAllStopped(const Banner& b) {
  for (const auto& [name, s] : b.components) {
    EXPECT_FALSE(Running(s.pid)) << name << " (pid " << s.pid << ") is still running";
  }
  EXPECT_FALSE(fs::exists(b.tmpdir)) << b.tmpdir;
}

class Control {
 public:
  explicit Control(int port) : port_(port) {}
  json Do(const std::string& method, const std::string& target, const json& body = nullptr) {
    auto r =
        vantor::driver::testing::Fetch(port_, method, target, body.is_null() ? "" : body.dump());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The CommandLog records of `serial`, once there are `count` of them.
  // The CommandLog records of `serial`, once there are `count` of them (or
  // all of them when they do not come; the failure shows every record).
  json Logs(const std::string& serial, size_t count) {
    for (size_t have = 1;; ++have) {
      bool more =
          Wait("/wait?records=CommandLog&count=" + std::to_string(have) + "&timeoutMs=20000");
      json all = Do("GET", "/records")["CommandLog"];
      json found = json::array();
      for (const json& r : all) {
        if (r["data"].is_object() && r["data"]["serialNo"] == serial) found.push_back(r["data"]);
      }
      if (found.size() >= count) return found;
      if (!more || have > 50) {
        ADD_FAILURE() << "CommandLog records of " << serial << ": " << all.dump();
        return found;
      }
    }
  }
  bool Wait(const std::string& target) {
    auto r = vantor::driver::testing::Fetch(port_, "GET", target, "");
    return r.ok && r.status == 200;
  }

 private:
  int port_;
};

const std::string kEnvTable = "6551a0c2e4b0f1a2b3c4d501";

TEST(RunScript, LocalPlatformWithSimulatedDevicesPublishesCommandsSucceedAndCtrlCStopsAll) {
  fs::path root = Root();
  auto run = vantor::testsupport::StartProgramUntilOutput(
      "run-sh", {"/bin/bash", (root / "scripts/run.sh").string()}, kReady, 120s, RunEnv());
  ASSERT_TRUE(run->ok()) << run->error();

  Banner b = ParseBanner(run->Output());
  EXPECT_TRUE(fs::is_directory(b.tmpdir)) << b.tmpdir;
  for (const char* name : kComponents) {
    ASSERT_TRUE(b.components.count(name)) << name << "\n" << run->Output();
    EXPECT_TRUE(Running(b.components[name].pid)) << name;
  }
  ASSERT_GT(b.control_port, 0) << run->Output();

  mqtt::async_client sub("tcp://127.0.0.1:" + std::to_string(b.components["mosquitto"].port),
                         "it-run-script-sub");
  sub.start_consuming();
  ASSERT_NO_THROW(sub.connect()->wait());
  ASSERT_NO_THROW(sub.subscribe("data/#", 1)->wait());

  // The simulated meter gateway's points (a post every 5 seconds): values
  // within the tags' ranges, the gateway from the route.
  bool meter_seen = false;
  while (!meter_seen) {
    auto m = sub.try_consume_message_for(30s);
    ASSERT_TRUE(m) << run->Output();
    if (m->get_topic() != "data/default/6551a0c2e4b0f1a2b3c4d502/6551a0c2e4b0f1a2b3c4d701")
      continue;
    json p = json::parse(m->to_string());
    EXPECT_EQ(p["fields"]["gateway"], "gw-01") << p.dump();
    double ua = p["fields"]["ua"].get<double>();
    EXPECT_GE(ua, 0);
    EXPECT_LE(ua, 400);
    meter_seen = true;
  }

  // The sample the script's curl line posts.
  auto r = vantor::driver::testing::Fetch(
      b.components["vantor-driver"].port, "POST", "/vantor/env/data",
      ReadFile(root / "examples/requests/env-data.json"), {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200) << r.body;
  bool sample_seen = false;
  while (!sample_seen) {
    auto m = sub.try_consume_message_for(15s);
    ASSERT_TRUE(m) << run->Output();
    sample_seen =
        m->get_topic() == "data/default/6551a0c2e4b0f1a2b3c4d501/6551a0c2e4b0f1a2b3c4d601" &&
        m->to_string().find(R"("fields":{"humidity":61,"temperature":23.5})") != std::string::npos;
  }
  sub.disconnect()->wait();

  // The two command lines the script prints: direct, then deferred.
  Control control(b.control_port);
  json direct =
      control.Do("POST", "/run",
                 {{"tableId", kEnvTable},
                  {"id", "6551a0c2e4b0f1a2b3c4d601"},
                  {"serialNo", "it-direct"},
                  {"command",
                   {{"name", "setInterval"},
                    {"params", {{"interval", 10}, {"gateway", "gw-01"}, {"direct", true}}}}},
                  {"timeoutMs", 20000}});
  EXPECT_EQ(direct["result"]["code"], 200) << direct.dump();
  json logs = control.Logs("it-direct", 1);
  ASSERT_EQ(logs.size(), 1u) << logs.dump();
  EXPECT_EQ(logs[0]["status"], "success") << logs.dump();
  EXPECT_EQ(logs[0]["desc"], "网关 gw-01 上报周期已由 5 s 改为 10 s") << logs.dump();

  control.Do(
      "POST", "/run",
      {{"tableId", kEnvTable},
       {"id", "6551a0c2e4b0f1a2b3c4d601"},
       {"serialNo", "it-deferred"},
       {"command", {{"name", "setInterval"}, {"params", {{"interval", 5}, {"gateway", "gw-01"}}}}},
       {"timeoutMs", 20000}});
  logs = control.Logs("it-deferred", 2);
  // The run's own record (pending) and the one reportCommand sent once the
  // gateway had applied it (success); the gateway may come by for it before
  // the run's record is written, so their order is not fixed.
  std::map<std::string, std::string> by_status;
  for (const json& l : logs) by_status[l["status"]] = l["desc"];
  EXPECT_EQ(by_status, (std::map<std::string, std::string>{
                           {"pending", "已通知网关, 等待网关取走指令"},
                           {"success", "网关 gw-01 上报周期已由 10 s 改为 5 s"}}))
      << logs.dump() << "\n"
      << run->Output();

  // The meter's relay command, answered by the gateway's relay interface.
  control.Do("POST", "/run",
             {{"tableId", "6551a0c2e4b0f1a2b3c4d502"},
              {"id", "6551a0c2e4b0f1a2b3c4d701"},
              {"serialNo", "it-relay"},
              {"command", {{"name", "relay"}, {"ops", {{{"param", "action"}, {"value", "open"}}}}}},
              {"timeoutMs", 20000}});
  logs = control.Logs("it-relay", 1);
  ASSERT_EQ(logs.size(), 1u) << logs.dump();
  EXPECT_EQ(logs[0]["status"], "success") << logs.dump();
  EXPECT_EQ(logs[0]["desc"], "OK EM-1001 继电器已断开 (拉闸)") << logs.dump();

  // The device's lines show both paths.
  std::string out = run->Output();
  EXPECT_NE(out.find("applied setInterval serialNo=it-direct: success"), std::string::npos) << out;
  EXPECT_NE(out.find("collected setInterval serialNo=it-deferred: success"), std::string::npos)
      << out;
  EXPECT_NE(out.find("reported it-deferred success"), std::string::npos) << out;

  EXPECT_EQ(run->SignalAndWait(SIGINT, 90s), 0) << run->Output();
  out = run->Output();
  EXPECT_NE(out.find("run: vantor-driver exited with code 0"), std::string::npos) << out;
  ExpectAllStopped(b);
}

// `bash scripts/run.sh | tee run.log` and Ctrl-C: tee is gone before the
// script's clean-up writes its messages. The clean-up still stops every
// process and removes the temporary directory, and the driver, which wrote
// to the same pipe, still shuts down in order (the script exits with its
// code 0).
TEST(RunScript, CtrlCWithTheOutputPipeClosedStillStopsEverything) {
  vantor::testsupport::ChildOptions opts;
  opts.env = RunEnv();
  vantor::testsupport::Child run({"/bin/bash", (Root() / "scripts/run.sh").string()}, opts);
  ASSERT_TRUE(run.ReadUntil(kReady, 120s)) << run.Read();
  Banner b = ParseBanner(run.Read());
  for (const char* name : kComponents) {
    ASSERT_TRUE(b.components.count(name)) << name << "\n" << run.Read();
  }
  run.ClosePipe();
  EXPECT_EQ(run.SignalAndWait(SIGINT, 90s), 0);
  ExpectAllStopped(b);
}

}  // namespace
