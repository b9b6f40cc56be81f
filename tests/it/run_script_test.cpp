// The local run script end to end: scripts/run.sh started as a child process
// with the built binaries (no setup or build step) on free ports, one device
// sample posted, its point seen by an MQTT subscriber, then SIGINT as Ctrl-C
// sends it: the driver ends with code 0, every process the script started is
// gone and its temporary directory removed.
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

#include "driver/http_client.h"
#include "support/child_process.h"
#include "support/servers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Started {
  int port = 0;
  pid_t pid = 0;
};

// The components run.sh lists once everything is up, by name.
std::map<std::string, Started> Components(const std::string& out) {
  std::map<std::string, Started> found;
  std::regex line(R"(^  (\S+) +(?:http://)?127\.0\.0\.1:(\d+).*  pid (\d+)$)");
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) {
      found[m[1]] = {std::stoi(m[2]), static_cast<pid_t>(std::stol(m[3]))};
    }
  }
  return found;
}

bool Running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RunScript, StartsTheLocalPlatformPublishesASampleAndStopsEverythingOnCtrlC) {
  const char* src = std::getenv("VANTOR_SOURCE_DIR");
  fs::path root = fs::absolute(src ? src : ".");
  fs::path bin = fs::absolute(vantor::test::BuiltBinary("vantor-driver")).parent_path();
  auto run = vantor::testsupport::StartProgramUntilOutput(
      "run-sh", {"/bin/bash", (root / "scripts/run.sh").string()},
      "(or SIGTERM to this script) stops everything.", 120s,
      {"VANTOR_RUN_SKIP_BUILD=1", "VANTOR_RUN_FREE_PORTS=1", "VANTOR_BIN_DIR=" + bin.string()});
  ASSERT_TRUE(run->ok()) << run->error();

  std::string out = run->Output();
  std::smatch tmp;
  ASSERT_TRUE(std::regex_search(out, tmp, std::regex(R"(temporary directory (\S+)\))"))) << out;
  fs::path tmpdir = tmp[1].str();
  EXPECT_TRUE(fs::is_directory(tmpdir)) << tmpdir;
  auto started = Components(out);
  for (const char* name : {"etcd", "mosquitto", "vantor-platform", "vantor-dm", "vantor-driver"}) {
    ASSERT_TRUE(started.count(name)) << name << "\n" << out;
    EXPECT_TRUE(Running(started[name].pid)) << name;
  }

  mqtt::async_client sub("tcp://127.0.0.1:" + std::to_string(started["mosquitto"].port),
                         "it-run-script-sub");
  sub.start_consuming();
  ASSERT_NO_THROW(sub.connect()->wait());
  ASSERT_NO_THROW(sub.subscribe("data/#", 1)->wait());

  // The sample the script's curl line posts.
  auto r = vantor::driver::testing::Fetch(started["vantor-driver"].port, "POST", "/vantor/env/data",
                                          ReadFile(root / "examples/requests/env-data.json"),
                                          {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200) << r.body;
  auto m = sub.try_consume_message_for(15s);
  ASSERT_TRUE(m) << run->Output();
  EXPECT_EQ(m->get_topic(), "data/default/6551a0c2e4b0f1a2b3c4d501/6551a0c2e4b0f1a2b3c4d601");
  EXPECT_NE(m->to_string().find(R"("fields":{"humidity":61,"temperature":23.5})"),
            std::string::npos)
      << m->to_string();
  sub.disconnect()->wait();

  EXPECT_EQ(run->SignalAndWait(SIGINT, 90s), 0) << run->Output();
  out = run->Output();
  EXPECT_NE(out.find("run: vantor-driver exited with code 0"), std::string::npos) << out;
  for (const auto& [name, s] : started) {
    EXPECT_FALSE(Running(s.pid)) << name << " (pid " << s.pid << ") is still running";
  }
  EXPECT_FALSE(fs::exists(tmpdir)) << tmpdir;
}

}  // namespace
