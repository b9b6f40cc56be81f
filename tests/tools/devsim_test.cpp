// vantor-devsim as a child process against a stand-in for the driver (a
// loopback stub that records the posts and answers them): the request shapes
// and value ranges of the example instance's tables, a command handed over in
// an answer and its outcome reported with the next post, and the gateways'
// own interface (notify with and without a command, relay).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>

#include "common/json.h"
#include "driver/device_stub.h"
#include "driver/http_client.h"
#include "support/child_process.h"
#include "support/servers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vantor::driver::testing::Answer;
using vantor::driver::testing::DeviceStub;
using vantor::driver::testing::Fetch;
using vantor::driver::testing::StubRequest;

std::string Example() {
  const char* src = std::getenv("VANTOR_SOURCE_DIR");
  return (fs::absolute(src ? src : ".") / "examples/instance.json").string();
}

// vantor-devsim posting to `driver`, its gateways' interface on a free port
// (returned through `port`).
std::unique_ptr<vantor::testsupport::ServerProcess> StartDevsim(const DeviceStub& driver,
                                                                std::vector<std::string> extra,
                                                                int& port) {
  std::vector<std::string> argv{vantor::testsupport::BuiltBinary("vantor-devsim"),
                                "--instance",
                                Example(),
                                "--driver",
                                "127.0.0.1:" + std::to_string(driver.port()),
                                "--listen",
                                "127.0.0.1:0",
                                "--seed",
                                "7"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = vantor::testsupport::StartProgramUntilOutput("devsim", argv,
                                                        "vantor-devsim: gateways on", 30s);
  std::smatch m;
  std::string out = p->Output();
  if (std::regex_search(out, m, std::regex(R"(gateways on http://127\.0\.0\.1:(\d+))"))) {
    port = std::stoi(m[1]);
  }
  return p;
}

std::vector<json> Bodies(DeviceStub& driver, const std::string& target) {
  std::vector<json> out;
  for (const StubRequest& r : driver.Requests()) {
    if (r.target == target) out.push_back(json::parse(r.body, nullptr, false));
  }
  return out;
}

TEST(Devsim, PostsTheExampleTablesShapesWithValuesInTheTagsRanges) {
  DeviceStub driver([](const StubRequest& r) {
    return r.target == "/vantor/env/data" ? Answer(200, R"({"code":0,"command":null})")
                                          : Answer(200, "ok");
  });
  int port = 0;
  auto sim = StartDevsim(driver, {"--rate", "50"}, port);
  ASSERT_TRUE(sim->ok()) << sim->error();
  ASSERT_TRUE(driver.WaitRequests(40, 30s)) << sim->Output();

  std::vector<json> env = Bodies(driver, "/vantor/env/data");
  std::vector<json> meter = Bodies(driver, "/vantor/meter/gw-01");
  ASSERT_GE(env.size(), 10u);
  ASSERT_GE(meter.size(), 10u);
  for (const json& b : env) {
    ASSERT_TRUE(b.is_object()) << b;
    EXPECT_EQ(b["gateway"], "gw-01");
    EXPECT_TRUE(b["ts"].is_number_integer()) << b;
    ASSERT_EQ(b["items"].size(), 3u) << b;
    for (const json& it : b["items"]) {
      // Raw tenths of a degree: the table's range -40..85, TH-0002's own -30..0.
      int t = it["t"].get<int>();
      if (it["sn"] == "TH-0002") {
        EXPECT_GE(t, -300) << it;
        EXPECT_LE(t, 0) << it;
      } else {
        EXPECT_GE(t, -400) << it;
        EXPECT_LE(t, 850) << it;
      }
      EXPECT_GE(it["h"].get<int>(), 0) << it;
      EXPECT_LE(it["h"].get<int>(), 100) << it;
    }
  }
  std::map<std::string, int64_t> last_ep;
  for (const json& rows : meter) {
    ASSERT_TRUE(rows.is_array()) << rows;
    ASSERT_EQ(rows.size(), 2u) << rows;
    for (const json& row : rows) {
      std::string id = row["meter"];
      EXPECT_TRUE(id == "EM-1001" || id == "EM-1002") << row;
      EXPECT_TRUE(row["time"].is_number_integer()) << row;
      // Raw 0..4000 scales to the voltage range 0..400.
      EXPECT_GE(row["ua"].get<int>(), 0) << row;
      EXPECT_LE(row["ua"].get<int>(), 4000) << row;
      // The energy counter never falls (its rule discards falling values).
      int64_t ep = row["ep"].get<int64_t>();
      if (last_ep.count(id)) {
        EXPECT_GE(ep, last_ep[id]) << row;
      }
      last_ep[id] = ep;
    }
  }
}

TEST(Devsim, CommandsDirectDeferredAndRelay) {
  // The driver stand-in hands one command over in the answer to the first
  // env post after `hand_over` is set.
  std::atomic<bool> hand_over{false};
  DeviceStub driver([&](const StubRequest& r) {
    if (r.target != "/vantor/env/data") return Answer(200, "ok");
    if (hand_over.exchange(false)) {
      return Answer(
          200,
          R"({"code":0,"command":{"serialNo":"s-deferred","name":"setInterval","interval":2}})");
    }
    return Answer(200, R"({"code":0,"command":null})");
  });
  int port = 0;
  auto sim = StartDevsim(driver, {"--rate", "20", "--json"}, port);
  ASSERT_TRUE(sim->ok()) << sim->error();
  ASSERT_GT(port, 0) << sim->Output();

  // Direct: applied at once, the outcome in the answer.
  auto r = Fetch(port, "POST", "/api/notify",
                 R"({"serialNo":"s-direct","gateway":"gw-01","device":"TH-0001",)"
                 R"("command":{"serialNo":"s-direct","name":"setInterval","interval":0.5}})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body),
            json::parse(R"({"applied":true,"state":"success",)"
                        R"("result":"网关 gw-01 上报周期已由 50 ms 改为 500 ms"})"));
  r = Fetch(port, "POST", "/api/notify",
            R"({"serialNo":"s-bad","gateway":"gw-01","command":{"name":"reboot"}})");
  EXPECT_EQ(json::parse(r.body)["state"], "failure") << r.body;
  r = Fetch(port, "POST", "/api/notify", R"({"serialNo":"s-x","gateway":"gw-09"})");
  EXPECT_EQ(r.status, 404) << r.body;

  // Deferred: the notification wakes the gateway; the command comes in the
  // answer to a post and its outcome goes out with the next one.
  hand_over = true;
  r = Fetch(port, "POST", "/api/notify",
            R"({"serialNo":"s-deferred","gateway":"gw-01","device":"TH-0001","command":null})");
  EXPECT_EQ(json::parse(r.body)["applied"], false) << r.body;
  json ack;
  for (int seen = 1; ack.is_null(); ++seen) {
    ASSERT_TRUE(driver.WaitRequests(static_cast<size_t>(seen), 15s)) << sim->Output();
    for (const json& b : Bodies(driver, "/vantor/env/data")) {
      if (b.contains("acks")) ack = b["acks"];
    }
  }
  EXPECT_EQ(ack, json::parse(R"([{"serialNo":"s-deferred","state":"success",)"
                             R"("result":"网关 gw-01 上报周期已由 500 ms 改为 2 s"}])"));

  // Relay: an open relay reports no current.
  r = Fetch(port, "POST", "/cgi-bin/relay", "action=open&meter=EM-1001&serial=s-relay",
            {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK EM-1001 继电器已断开 (拉闸)");
  r = Fetch(port, "POST", "/cgi-bin/relay", "action=open&meter=EM-9999");
  EXPECT_EQ(r.status, 404) << r.body;
  size_t before = driver.Requests().size();
  bool zero_current = false;
  for (size_t n = before + 1; !zero_current; ++n) {
    ASSERT_TRUE(driver.WaitRequests(n, 15s)) << sim->Output();
    StubRequest last = driver.Requests().back();
    if (last.target != "/vantor/meter/gw-01") continue;
    for (const json& row : json::parse(last.body)) {
      if (row["meter"] == "EM-1001") zero_current = row["ia"] == 0;
    }
  }

  // One JSON line per exchange, the gateway's commands among them.
  std::string out = sim->Output();
  EXPECT_NE(out.find(R"("kind":"command")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("note":"collected setInterval serialNo=s-deferred: success, )"),
            std::string::npos)
      << out;
  EXPECT_EQ(sim->SignalAndWait(SIGTERM, 20s), 0) << sim->Output();
}

}  // namespace
