// The outage buffer on disk through the real executable: `vantor-script
// serve` (the driver's listener, scripts and point writing, the framework's
// application and MQTT client, its stop sequence) with a buffer directory,
// a real mosquitto that the test stops, and a process that ends while the
// broker is away, by SIGTERM or by SIGKILL. A second process on the same
// directory, with the broker back, sends what the first one left, and every
// point a device got a 200 for arrives on a subscriber that keeps its
// session across the broker's restart.
//
// With the broker away every answered point is written to the directory
// before its answer, so neither a stop nor a kill loses one.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/json.h"
#include "driver/http_client.h"
#include "support/child_process.h"
#include "support/poll.h"
#include "support/servers.h"
#include "support/subscribers.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;
using testsupport::Eventually;

constexpr const char* kScript =
    "function handler(context, request) {\n"
    "  var b = JSON.parse(request.body);\n"
    "  return {message: 'ok', result: [{id: 'C-1', values: {seq: b.seq}}]};\n"
    "}\n";

std::string Instance() {
  Json model = {
      {"id", "t-spool"},
      {"project", "p"},
      {"device",
       {{"tags", Json::array({{{"id", "seq"}, {"name", "seq"}}})},
        {"settings",
         {{"path", "/spool"},
          {"isPrefix", false},
          {"stripPrefix", false},
          {"method", Json::array({"POST"})},
          {"parseHandler", kScript},
          {"commandHandler", "function handler() { return {}; }"}}}}},
      {"devices",
       Json::array({{{"id", "dev-1"}, {"device", {{"settings", {{"customID", "C-1"}}}}}}})}};
  return Json{{"id", "inst"}, {"name", "spool"}, {"driverType", "vantor"}, {"tables", {model}}}
      .dump();
}

int64_t SeqOf(const std::string& payload) {
  Json j = Json::parse(payload, nullptr, false);
  if (!j.is_object() || !j.contains("fields") || !j["fields"].contains("seq")) return -1;
  return j["fields"]["seq"].get<int64_t>();
}

size_t Segments(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".seg") n++;
  }
  return n;
}

// A settings directory, a buffer directory and the instance file, removed
// at the end.
class Files {
 public:
  explicit Files(int mqtt_port) {
    root_ = fs::temp_directory_path() /
            ("vantor-spool-" + std::to_string(::getpid()) + "-" + std::to_string(mqtt_port));
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    std::ofstream(root_ / "config" / "config.yaml")
        << "log:\n  level: 4\n  format: json\n  output: stderr\n"
        << "metrics:\n  port: 0\n"
        << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << mqtt_port << "\n"
        << "  reconnectMinDelay: 20ms\n  reconnectMaxDelay: 200ms\n"
        << "  buffer:\n    dir: " << (root_ / "buffer").string() << "\n    sync: 200ms\n";
    std::ofstream(root_ / "instance.json") << Instance();
  }
  ~Files() { fs::remove_all(root_); }
  fs::path config() const { return root_ / "config"; }
  fs::path buffer() const { return root_ / "buffer"; }
  fs::path instance() const { return root_ / "instance.json"; }

 private:
  fs::path root_;
};

std::unique_ptr<testsupport::ServerProcess> Serve(const Files& f, int port) {
  return testsupport::StartProgramUntilOutput(
      "vantor-script",
      {testsupport::BuiltBinary("vantor-script"), "serve", "--instance", f.instance().string(), "--port",
       std::to_string(port), "--config", f.config().string()},
      "监听端口", 60s);
}

// Devices posting steadily, each post a sequence number; the numbers that
// got 200 "ok" are recorded.
class Load {
 public:
  Load(int port, int devices) {
    for (int d = 0; d < devices; ++d) {
      threads_.emplace_back([this, port, d] {
        driver::testing::HttpClient client(port);
        for (int64_t n = 0; !stop_; ++n) {
          int64_t seq = d * 1000000000LL + n;
          {
            std::lock_guard<std::mutex> lock(mu_);
            posted_.insert(seq);
          }
          auto r = client.Do("POST", "/vantor/spool", Json{{"seq", seq}}.dump(),
                             {{"Content-Type", "application/json"}});
          if (r.status == 200 && r.body == "ok") {
            std::lock_guard<std::mutex> lock(mu_);
            acked_.push_back(seq);
          } else if (!r.ok) {
            // The process is gone: reconnect on the next post (it fails too).
            client.Close();
          }
          std::this_thread::sleep_for(2ms);
        }
      });
    }
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  size_t acked() {
    std::lock_guard<std::mutex> lock(mu_);
    return acked_.size();
  }
  std::vector<int64_t> seqs() {
    std::lock_guard<std::mutex> lock(mu_);
    return acked_;
  }
  std::set<int64_t> posted() {
    std::lock_guard<std::mutex> lock(mu_);
    return posted_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<int64_t> acked_;  // guarded by mu_
  std::set<int64_t> posted_;    // guarded by mu_: every post sent, answered or not
};

// The process ends by `sig` while the broker is away; a second process on
// the same buffer directory, with the broker back, delivers every answered
// point.
void EndDuringOutage(int sig) {
  auto broker = testsupport::StartMosquitto(true);
  ASSERT_TRUE(broker->ok()) << broker->error();
  testsupport::SessionSubscriber sub(broker->host(), broker->port(), "data/#",
                                     "spool-sub-" + std::to_string(sig));
  Files files(broker->port());
  const int port = testsupport::FreeLoopbackPort();
  auto first = Serve(files, port);
  ASSERT_TRUE(first->ok()) << first->error();

  Load load(port, 3);
  ASSERT_TRUE(sub.WaitUntil([](const auto& got) { return got.size() >= 100; }, 60s))
      << load.acked() << " answered\n"
      << first->Output();
  broker->Stop();
  ASSERT_TRUE(
      Eventually([&] { return first->Output().find("MQTT Lost错误") != std::string::npos; }, 30s))
      << first->Output();
  size_t at_loss = load.acked();
  ASSERT_TRUE(Eventually([&] { return load.acked() >= at_loss + 300; }, 30s))
      << "devices were not answered during the outage\n"
      << first->Output();

  int code = first->SignalAndWait(sig, 60s);
  load.Stop();
  std::string out = first->Output();
  if (sig == SIGTERM) {
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("messages kept in " + files.buffer().string() + " for the next start"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("MQTT outage not over at the stop"), std::string::npos) << out;
  } else {
    EXPECT_EQ(code, 128 + SIGKILL) << out;
  }
  EXPECT_GT(Segments(files.buffer()), 0u);

  ASSERT_TRUE(broker->Restart()) << broker->error();
  auto second = Serve(files, port);
  ASSERT_TRUE(second->ok()) << second->error();
  std::vector<int64_t> acked = load.seqs();
  std::set<int64_t> want(acked.begin(), acked.end());
  ASSERT_EQ(want.size(), acked.size());
  std::set<int64_t> got;
  ASSERT_TRUE(testsupport::WaitForAll(sub, SeqOf, want, got, 60s))
      << got.size() << " distinct points of " << want.size() << " answered arrived\n"
      << second->Output();
  // Nothing arrives that was not posted. A post the process took but did not
  // answer before it ended may arrive too.
  std::set<int64_t> posted = load.posted();
  for (int64_t s : got) EXPECT_TRUE(posted.count(s)) << "unexpected point " << s;
  std::string out2 = second->Output();
  EXPECT_NE(out2.find("left in " + files.buffer().string() + " by an earlier run, sent first"),
            std::string::npos)
      << out2;
  // Once the broker has confirmed them, the segments are gone.
  EXPECT_TRUE(Eventually([&] { return Segments(files.buffer()) == 0; }, 30s));
  EXPECT_EQ(second->SignalAndWait(SIGTERM, 30s), 0) << second->Output();
  std::printf("answered %zu, received %zu distinct of %zu posted\n", acked.size(), got.size(),
              posted.size());
}

TEST(OutageOnDisk, SIGTERMDuringAnOutageKeepsEveryAnsweredPointForTheNextStart) {
  EndDuringOutage(SIGTERM);
}

TEST(OutageOnDisk, SIGKILLDuringAnOutageLosesNoAnsweredPoint) { EndDuringOutage(SIGKILL); }

}  // namespace
}  // namespace vantor
