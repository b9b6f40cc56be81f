// Broker outages under load, through the real pieces of the process: the
// framework application (NewApp) with its broker client and metrics
// listener, the driver with its HTTP listener, a data processing script and
// point writing, and a real broker that the test stops and starts again.
//
// Devices post steadily; each post carries a sequence number that the
// script turns into one point. While the broker is away `/readyz` answers
// 503 and the points wait in the client's outage buffer; after the restart
// every point that was acknowledged to its device (200, publish accepted)
// arrives on a subscriber that keeps its session across the restart. With
// a buffer directory on a full disk, the points that could be neither sent
// nor kept are refused (503 with Retry-After) and every other one arrives;
// with mq.startWithoutBroker the process starts and serves while the
// broker is still away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/json.h"
#include "driver/driver.h"
#include "driver/http_client.h"
#include "framework/host/app.h"
#include "framework/host/config.h"
#include "framework/state/device_tables.h"
#include "support/full_disk.h"
#include "support/log_lines.h"
#include "support/poll.h"
#include "support/servers.h"
#include "support/subscribers.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using common::Json;
using driver::testing::Fetch;
using driver::testing::HttpClient;
// The readiness endpoint can only be asked.
using testsupport::Eventually;

constexpr const char* kTable = "t-soak";
constexpr const char* kDevice = "dev-soak";

// The data processing script: one point per post, its value the post's
// sequence number.
constexpr const char* kScript =
    "function handler(context, request) {\n"
    "  var b = JSON.parse(request.body);\n"
    "  return {message: 'ok', result: [{id: 'C-SOAK', values: {seq: b.seq}}]};\n"
    "}\n";

std::string Instance() {
  Json model = {
      {"id", kTable},
      {"project", "p"},
      {"device",
       {{"tags", Json::array({{{"id", "seq"}, {"name", "seq"}}})},
        {"settings",
         {{"path", "/soak"},
          {"isPrefix", false},
          {"stripPrefix", false},
          {"method", Json::array({"POST"})},
          {"parseHandler", kScript},
          {"commandHandler", "function handler() { return {}; }"}}}}},
      {"devices",
       Json::array({{{"id", kDevice}, {"device", {{"settings", {{"customID", "C-SOAK"}}}}}}})}};
  return Json{{"id", "inst"}, {"name", "soak"}, {"driverType", "vantor"}, {"tables", {model}}}
      .dump();
}

// The sequence number in a published point's payload, or -1.
int64_t SeqOf(const std::string& payload) {
  Json j = Json::parse(payload, nullptr, false);
  if (!j.is_object() || !j.contains("fields") || !j["fields"].contains("seq")) return -1;
  return j["fields"]["seq"].get<int64_t>();
}

// The application and the driver of one test, and the devices' load.
class Process {
 public:
  // `mq` is the broker part of the settings.
  explicit Process(const framework::mq::Config& mq) {
    framework::Config& c = framework::Cfg();
    c = framework::Config();
    c.ServiceID = "s1";
    c.Project = "p";
    c.Driver = {"d1", "soak"};
    c.Log.Output = "stderr";
    c.Log.Format = "text";
    c.Log.Level = 3;
    c.MQ = mq;
    c.MQ.Timeout = 60s;
    // Reconnection attempts tens of milliseconds apart: the test waits for
    // the broker's restart, not for the client's next attempt.
    c.MQ.Reconnect = {20ms, 200ms};
    metrics_port_ = testsupport::FreeLoopbackPort();
    framework::AppDeps deps;
    deps.metrics_settings = {"127.0.0.1", static_cast<uint16_t>(metrics_port_)};
    auto made = framework::NewApp(framework::Cfg(), std::move(deps));
    if (!made.ok()) {
      start_error_ = made.error();
      return;
    }
    app_ = std::move(made.value());
    app_->deviceTables().Replace({{kDevice, kTable}});

    device_port_ = testsupport::FreeLoopbackPort();
    driver::DriverOptions opts;
    opts.Server.StartWait = 100ms;
    driver_ = std::make_unique<driver::HttpServerDriver>(nullptr, device_port_, opts);
    start_error_ = driver_->Start(common::Context(), *app_, Instance());
  }

  ~Process() {
    StopLoad();
    if (driver_) (void)driver_->Stop(common::Context(), *app_);  // shutting down: nothing to report
    driver_.reset();
    app_.reset();
  }

  const common::Error& start_error() const { return start_error_; }
  int device_port() const { return device_port_; }

  // The status of /readyz (0 when the metrics listener does not answer).
  int Ready() { return Fetch(metrics_port_, "GET", "/readyz").status; }
  std::string Metrics() { return Fetch(metrics_port_, "GET", "/metrics").body; }
  std::string ReadyBody() { return Fetch(metrics_port_, "GET", "/readyz").body; }

  // Devices post steadily, each on its own keep-alive connection.
  void StartLoad(int devices) {
    for (int d = 0; d < devices; ++d) {
      load_.emplace_back([this, d] {
        HttpClient client(device_port_);
        for (int64_t n = 0; !stop_; ++n) {
          int64_t seq = d * 1000000000LL + n;
          auto r = client.Do("POST", "/vantor/soak", Json{{"seq", seq}}.dump(),
                             {{"Content-Type", "application/json"}});
          {
            std::lock_guard<std::mutex> lock(mu_);
            if (r.status == 200 && r.body == "ok") {
              acked_.push_back(seq);
              acked_cv_.notify_all();
            } else {
              refused_++;
              last_refusal_ = std::to_string(r.status) + " " + r.body + r.error;
            }
          }
          // The pace of a device: a few hundred points a second in all, so
          // that an outage of a minute stays well inside the buffer.
          std::this_thread::sleep_for(5ms);
        }
      });
    }
  }
  void StopLoad() {
    stop_ = true;
    for (auto& t : load_) t.join();
    load_.clear();
  }
  // Whether `n` posts in all were acknowledged within `timeout`.
  bool WaitAcked(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return acked_cv_.wait_for(lock, timeout, [&] { return acked_.size() >= n; });
  }
  size_t acked() {
    std::lock_guard<std::mutex> lock(mu_);
    return acked_.size();
  }
  std::vector<int64_t> ackedSeqs() {
    std::lock_guard<std::mutex> lock(mu_);
    return acked_;
  }
  std::string lastRefusal() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_refusal_;
  }
  size_t refused() {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
  }

 private:
  int metrics_port_ = 0;
  int device_port_ = 0;
  std::shared_ptr<framework::App> app_;
  std::unique_ptr<driver::HttpServerDriver> driver_;
  common::Error start_error_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> load_;
  std::mutex mu_;
  std::condition_variable acked_cv_;
  std::vector<int64_t> acked_;  // guarded by mu_
  size_t refused_ = 0;          // guarded by mu_
  std::string last_refusal_;    // guarded by mu_
};

// A figure of the metrics text ("name{labels} value"), or -1.
double Figure(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

// The outage itself, the same for both brokers: `sub` records what arrives
// (WaitUntil, got) and keeps its session across the restart.
template <class Subscriber>
void RunOutage(Process& p, testsupport::ServerProcess& broker, Subscriber& sub,
               const std::string& broker_label) {
  ASSERT_TRUE(p.start_error().ok()) << p.start_error().Text();
  ASSERT_TRUE(Eventually([&] { return p.Ready() == 200; }, 30s)) << p.Ready();

  p.StartLoad(4);
  ASSERT_TRUE(sub.WaitUntil([](const auto& got) { return got.size() >= 200; }, 60s))
      << p.acked() << " acknowledged, " << p.refused() << " refused (" << p.lastRefusal() << ")\n"
      << p.Metrics();

  auto down_at = std::chrono::steady_clock::now();
  broker.Stop();
  // The process notices the loss: not ready, and devices are still answered
  // while their points wait in the buffer.
  ASSERT_TRUE(Eventually([&] { return p.Ready() == 503; }, 30s));
  EXPECT_NE(p.ReadyBody().find("mq: broker not connected"), std::string::npos) << p.ReadyBody();
  size_t at_loss = p.acked();
  ASSERT_TRUE(p.WaitAcked(at_loss + 200, 30s)) << "devices were not answered during the outage";
  std::string during = p.Metrics();
  EXPECT_EQ(Figure(during, "vantor_broker_connected{broker=\"" + broker_label + "\"}"), 0)
      << during;
  EXPECT_GT(Figure(during, "vantor_broker_buffered_messages{broker=\"" + broker_label + "\"}"), 0)
      << during;

  ASSERT_TRUE(broker.Restart()) << broker.error();
  ASSERT_TRUE(Eventually([&] { return p.Ready() == 200; }, 90s)) << p.Ready();
  std::printf("broker away for %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - down_at)
                                         .count()));
  size_t at_return = p.acked();
  ASSERT_TRUE(p.WaitAcked(at_return + 200, 30s));
  p.StopLoad();

  std::vector<int64_t> acked = p.ackedSeqs();
  std::set<int64_t> want(acked.begin(), acked.end());
  ASSERT_EQ(want.size(), acked.size());
  std::set<int64_t> got;
  ASSERT_TRUE(testsupport::WaitForAll(sub, SeqOf, want, got, 90s))
      << got.size() << " distinct points of " << want.size() << " acknowledged arrived";

  // Every acknowledged point arrived, and nothing that was not posted.
  for (int64_t s : got) EXPECT_TRUE(want.count(s)) << "unexpected point " << s;
  EXPECT_EQ(p.refused(), 0u);
  std::string after = p.Metrics();
  EXPECT_EQ(Figure(after, "vantor_points_failed_total{broker=\"" + broker_label + "\"}"), 0)
      << after;
  EXPECT_EQ(Figure(after, "vantor_broker_dropped_messages_total{broker=\"" + broker_label + "\"}"),
            0);
  EXPECT_EQ(Figure(after, "vantor_points_published_total{broker=\"" + broker_label + "\"}"),
            static_cast<double>(acked.size()));

  // Repeats: a point the broker had taken just before it stopped, without
  // confirming it, is sent again after the reconnection (publishing is at
  // least once); each such point arrives at most twice, and only points
  // sent around the loss can repeat.
  std::map<int64_t, int> seen;
  size_t repeats = 0;
  for (const auto& m : sub.got()) {
    if (++seen[SeqOf(m)] > 1) repeats++;
  }
  for (const auto& [seq, n] : seen) EXPECT_LE(n, 2) << "point " << seq;
  std::printf("acknowledged %zu, received %zu, repeated %zu\n", acked.size(), sub.got().size(),
              repeats);
}

TEST(BrokerOutage, MQTTEveryAcknowledgedPointArrivesAfterTheBrokerReturns) {
  auto broker = testsupport::StartMosquitto(true);
  ASSERT_TRUE(broker->ok()) << broker->error();
  testsupport::SessionSubscriber sub(broker->host(), broker->port(), "data/#", "soak-sub");
  framework::mq::Config mq;
  mq.Type = "mqtt";
  mq.MQTT.Host = broker->host();
  mq.MQTT.Port = broker->port();
  Process p(mq);
  RunOutage(p, *broker, sub, "mqtt");
}

TEST(BrokerOutage, RabbitMQEveryAcknowledgedPointArrivesAfterTheBrokerReturns) {
  auto broker = testsupport::StartRabbitMQ();
  ASSERT_TRUE(broker->ok()) << broker->error();
  testsupport::ReconnectingConsumer sub(broker->host(), broker->port(), "ex.soak", "q.soak");
  ASSERT_TRUE(sub.WaitReady());
  framework::mq::Config mq;
  mq.Type = "rabbit";
  mq.Rabbit.Host = broker->host();
  mq.Rabbit.Port = broker->port();
  mq.Rabbit.Username = "guest";
  mq.Rabbit.Password = "guest";
  mq.Rabbit.Exchange = "ex.soak";
  Process p(mq);
  RunOutage(p, *broker, sub, "rabbit");
}

// A fresh directory for one test's outage buffer.
std::filesystem::path BufferDir(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) /
             (name + "-" + std::to_string(testsupport::FreeLoopbackPort()));
  std::filesystem::remove_all(dir);
  return dir;
}

// The buffer directory's disk is full (writes fail through an injected
// writer) while the broker is away: points go to the memory buffer until it
// is full, then devices get 503 with Retry-After instead of the script's
// answer. Every point answered 200 arrives after the broker returns; the
// refusals match the dropped counter and the failed points, and the lines
// say what happened.
TEST(BrokerOutage, MQTTOnAFullDiskEveryAnsweredPointArrivesAndTheRestAreRefused) {
  auto broker = testsupport::StartMosquitto(true);
  ASSERT_TRUE(broker->ok()) << broker->error();
  testsupport::SessionSubscriber sub(broker->host(), broker->port(), "data/#", "full-disk-sub");
  auto dir = BufferDir("full-disk");
  auto disk = std::make_shared<testsupport::FullDisk>();
  framework::mq::Config mq;
  mq.Type = "mqtt";
  mq.MQTT.Host = broker->host();
  mq.MQTT.Port = broker->port();
  mq.Buffer.Dir = dir.string();
  mq.Buffer.Count = 200;
  mq.Buffer.Files = disk;
  Process p(mq);
  ASSERT_TRUE(p.start_error().ok()) << p.start_error().Text();
  ASSERT_TRUE(Eventually([&] { return p.Ready() == 200; }, 30s)) << p.Ready();

  HttpClient client(p.device_port());
  std::vector<int64_t> acked;
  size_t refused = 0;
  auto post = [&](int64_t seq) {
    auto r = client.Do("POST", "/vantor/soak", Json{{"seq", seq}}.dump(),
                       {{"Content-Type", "application/json"}});
    if (r.status == 200 && r.body == "ok") {
      acked.push_back(seq);
    } else {
      EXPECT_EQ(r.status, 503) << r.body << r.error;
      EXPECT_EQ(r.Header("Retry-After"), "10");
      refused++;
    }
  };
  for (int64_t seq = 0; seq < 10; ++seq) post(seq);
  ASSERT_EQ(acked.size(), 10u);
  ASSERT_TRUE(sub.WaitUntil([](const auto& got) { return got.size() >= 10; }));

  testsupport::LogLines logs;
  disk->full = true;
  broker->Stop();
  ASSERT_TRUE(Eventually([&] { return p.Ready() == 503; }, 30s));
  constexpr int64_t kPosts = 400;
  for (int64_t seq = 10; seq < 10 + kPosts; ++seq) post(seq);
  EXPECT_GT(disk->failures.load(), 0);
  // The memory buffer took what it had room for; the rest was refused.
  ASSERT_GT(refused, 0u);
  ASSERT_GT(acked.size(), 10u);
  EXPECT_EQ(acked.size() - 10 + refused, static_cast<size_t>(kPosts));
  std::string during = p.Metrics();
  EXPECT_EQ(Figure(during, "vantor_broker_buffered_messages{broker=\"mqtt\"}"), 200) << during;
  EXPECT_EQ(Figure(during, "vantor_broker_dropped_messages_total{broker=\"mqtt\"}"),
            static_cast<double>(refused))
      << during;
  EXPECT_EQ(Figure(during, "vantor_points_failed_total{broker=\"mqtt\"}"),
            static_cast<double>(refused));
  EXPECT_GE(Figure(during, "vantor_broker_spool_errors_total{broker=\"mqtt\"}"),
            static_cast<double>(acked.size() - 10));
  // One line for the disk, not one per point; one per refused request.
  EXPECT_EQ(logs.Count("WARN", "messages are kept in memory only until"), 1u);
  EXPECT_EQ(logs.Count("WARN", "以 503 代替脚本的响应"), refused);

  ASSERT_TRUE(broker->Restart()) << broker->error();
  ASSERT_TRUE(Eventually([&] { return p.Ready() == 200; }, 30s)) << p.Ready();
  std::set<int64_t> want(acked.begin(), acked.end());
  std::set<int64_t> got;
  ASSERT_TRUE(testsupport::WaitForAll(sub, SeqOf, want, got, 30s))
      << got.size() << " distinct points of " << want.size() << " answered 200 arrived";
  // Nothing refused arrived, and the outage line counts the refusals.
  for (int64_t s : got) EXPECT_TRUE(want.count(s)) << "refused point " << s << " arrived";
  EXPECT_EQ(logs.Count("INFO", ": 200 messages buffered, " + std::to_string(refused) + " dropped"),
            1u);
  EXPECT_EQ(logs.Count("WARN", std::to_string(refused) + " new messages refused during the outage"),
            1u);
  std::filesystem::remove_all(dir);
}

// With mq.startWithoutBroker and a buffer directory the process starts
// while the broker is away, reports it on /readyz, answers devices and
// sends every answered point once the broker is there.
TEST(BrokerStart, MQTTWithoutTheBrokerTheDriverServesAndEveryAnsweredPointArrives) {
  auto broker = testsupport::StartMosquitto(true);
  ASSERT_TRUE(broker->ok()) << broker->error();
  testsupport::SessionSubscriber sub(broker->host(), broker->port(), "data/#", "start-away-sub");
  broker->Stop();
  auto dir = BufferDir("start-away");
  framework::mq::Config mq;
  mq.Type = "mqtt";
  mq.MQTT.Host = broker->host();
  mq.MQTT.Port = broker->port();
  mq.Buffer.Dir = dir.string();
  mq.Buffer.StartWithoutBroker = true;
  Process p(mq);
  ASSERT_TRUE(p.start_error().ok()) << p.start_error().Text();
  ASSERT_TRUE(Eventually([&] { return p.Ready() != 0; }, 30s));
  EXPECT_EQ(p.Ready(), 503);
  EXPECT_NE(p.ReadyBody().find("mq: broker not connected"), std::string::npos) << p.ReadyBody();

  HttpClient client(p.device_port());
  std::set<int64_t> want;
  for (int64_t seq = 0; seq < 50; ++seq) {
    auto r = client.Do("POST", "/vantor/soak", Json{{"seq", seq}}.dump(),
                       {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body << r.error;
    want.insert(seq);
  }
  std::string during = p.Metrics();
  EXPECT_EQ(Figure(during, "vantor_broker_connected{broker=\"mqtt\"}"), 0) << during;
  EXPECT_EQ(Figure(during, "vantor_broker_buffered_messages{broker=\"mqtt\"}"), 50) << during;

  ASSERT_TRUE(broker->Restart()) << broker->error();
  ASSERT_TRUE(Eventually([&] { return p.Ready() == 200; }, 30s)) << p.ReadyBody();
  std::set<int64_t> got;
  ASSERT_TRUE(testsupport::WaitForAll(sub, SeqOf, want, got, 30s))
      << got.size() << " of " << want.size() << " answered points arrived";
  EXPECT_EQ(got, want);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantor
