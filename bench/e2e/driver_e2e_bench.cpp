// End-to-end throughput of the driver: wrk posts JSON device data (100
// device ids in turn) to the first table's route of examples/instance.json;
// the data processing script turns each request into one point, which is
// published to a local mosquitto and counted by a subscriber. The same wrk
// run against a listener answering a fixed 200 is the baseline.
//
//   driver_e2e_bench [seconds per run, default 10] [connection counts, default 64,256]
//
// Prints requests/s, p50 and p99 latency per connection count, the points the
// subscriber received, the answers the driver counted in its metrics (as the
// process does, the application carries a metrics registry), and the
// process's peak resident memory.
#include <mqtt/async_client.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "driver/driver.h"
#include "driver/http/listener.h"
#include "framework/entity/log.h"
#include "framework/host/app.h"
#include "framework/mq/mq.h"
#include "framework/observability/metrics_registry.h"
#include "framework/points/writer.h"
#include "framework/state/device_tables.h"
#include "logger/logger.h"
#include "support/app_double.h"
#include "support/servers.h"

using namespace vantor;
using namespace std::chrono_literals;

namespace {

// The application: points through the framework's PointWriter.
class BenchApp : public testsupport::AppDouble {
 public:
  explicit BenchApp(std::shared_ptr<framework::mq::MQ> mq)
      : tables_(std::make_shared<framework::state::DeviceTables>()),
        writer_(std::move(mq), "bench", 5s, tables_) {}
  std::string GetProjectId() const override { return "bench"; }
  void LogDebug(const std::string&, const std::string&, const common::Json&) override {}
  void LogError(const std::string&, const std::string&, const common::Json&) override {}
  void LogInfo(const std::string&, const std::string&, const common::Json&) override {}
  void LogWarn(const std::string&, const std::string&, const common::Json&) override {}
  common::Error RunLog(const common::Context&, const framework::entity::Log&) override {
    return {};
  }
  common::Error WritePoints(const common::Context& ctx,
                            const framework::entity::Point& p) override {
    return writer_.WritePoints(ctx, p);
  }
  framework::state::DeviceTables& deviceTables() override { return *tables_; }
  framework::metrics::Registry* Metrics() override { return &registry_; }
  [[noreturn]] void Start(std::shared_ptr<framework::Driver>) override { std::abort(); }

 private:
  std::shared_ptr<framework::state::DeviceTables> tables_;
  framework::PointWriter writer_;
  framework::metrics::Registry registry_;
};

// The sum of the driver's answered-request series in a scrape.
double CountedAnswers(const std::string& text) {
  double sum = 0;
  std::regex series(R"(\nvantor_requests_total\{[^}]*\} ([0-9.e+]+))");
  for (std::sregex_iterator it(text.begin(), text.end(), series), end; it != end; ++it) {
    sum += std::stod((*it)[1]);
  }
  return sum;
}

class FixedOk : public driver::HttpHandler {
 public:
  void ServeHTTP(driver::ResponseWriter& w, driver::HttpRequest& r) override {
    // The baseline answers whatever came: a failed read or write changes
    // nothing it measures.
    std::string body;
    (void)r.ReadBody(body);
    (void)w.Write("{\"code\":0}");
  }
};

struct WrkResult {
  double rps = 0;
  std::string p50, p99;
  uint64_t requests = 0;
  std::string raw;
};

WrkResult RunWrk(int port, int conns, int seconds, const std::string& script) {
  std::string cmd = "wrk -t2 -c" + std::to_string(conns) + " -d" + std::to_string(seconds) +
                    "s --latency -s " + script + " http://127.0.0.1:" + std::to_string(port) +
                    "/vantor/env/data 2>&1";
  WrkResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (::fgets(buf, sizeof(buf), p)) r.raw += buf;
  ::pclose(p);
  std::smatch m;
  if (std::regex_search(r.raw, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    r.rps = std::stod(m[1]);
  }
  if (std::regex_search(r.raw, m, std::regex(R"(\n\s+50%\s+(\S+))"))) r.p50 = m[1];
  if (std::regex_search(r.raw, m, std::regex(R"(\n\s+99%\s+(\S+))"))) r.p99 = m[1];
  if (std::regex_search(r.raw, m, std::regex(R"((\d+) requests in)"))) {
    r.requests = std::stoull(m[1]);
  }
  return r;
}

std::string WriteWrkScript() {
  std::string path = "/tmp/vantor_e2e_" + std::to_string(::getpid()) + ".lua";
  std::ofstream out(path);
  out << R"(wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local bodies = {}
for i = 1, 100 do
  bodies[i] = string.format('{"gateway":"gw-01","ts":1700000000000,"items":[{"sn":"TH-%04d","t":%d,"h":%d}]}', i, 200 + (i % 20), 40 + (i % 50))
end
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, nil, nil, bodies[(n % 100) + 1])
end
)";
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<int> conns = {64, 256};
  if (argc > 2) {
    conns.clear();
    std::stringstream ss(argv[2]);
    std::string item;
    while (std::getline(ss, item, ',')) conns.push_back(std::stoi(item));
  }
  logger::Config lc;
  lc.Level = 3;  // Warn: per-request lines stay off
  lc.Output = "stderr";
  (void)logger::InitLogger(lc);

  auto broker = testsupport::StartMosquitto();
  if (!broker->ok()) {
    std::cerr << "mosquitto: " << broker->error() << "\n";
    return 1;
  }
  framework::mq::Config mc;
  mc.Type = "mqtt";
  mc.MQTT.Host = broker->host();
  mc.MQTT.Port = broker->port();
  auto mq = framework::mq::NewMQ(mc);
  if (!mq.err.ok()) {
    std::cerr << "mq: " << mq.err.Text() << "\n";
    return 1;
  }
  std::atomic<uint64_t> received{0};
  mqtt::async_client sub("tcp://" + broker->host() + ":" + std::to_string(broker->port()),
                         "e2e-sub");
  sub.set_message_callback([&](mqtt::const_message_ptr) { received++; });
  sub.connect()->wait();
  sub.subscribe("data/#", 0)->wait();

  // examples/instance.json with 100 devices TH-0001..TH-0100 in its first table.
  std::ifstream in(std::string(VANTOR_SOURCE_DIR) + "/examples/instance.json");
  std::stringstream text;
  text << in.rdbuf();
  common::Json inst = common::Json::parse(text.str());
  common::Json& table = inst["tables"][0];
  common::Json devices = common::Json::array();
  for (int i = 1; i <= 100; ++i) {
    char id[32], custom[32];
    std::snprintf(id, sizeof(id), "dev-%04d", i);
    std::snprintf(custom, sizeof(custom), "TH-%04d", i);
    devices.push_back({{"id", id},
                       {"project", table["project"]},
                       {"modelId", table["id"]},
                       {"device", {{"settings", {{"customID", custom}}}}}});
  }
  table["devices"] = devices;

  BenchApp app(mq.client);
  const int port = testsupport::FreeLoopbackPort();
  driver::HttpServerDriver drv(nullptr, port);
  if (auto err = drv.Start(common::Context(), app, inst.dump()); !err.ok()) {
    std::cerr << "start: " << err.Text() << "\n";
    return 1;
  }

  auto router = std::make_shared<driver::Router>();
  (void)router->Handle("/", true, std::make_shared<FixedOk>());  // a valid template
  driver::HttpListener baseline(router, common::Context());
  if (auto err = baseline.Listen(0); !err.ok()) {
    std::cerr << "baseline: " << err.Text() << "\n";
    return 1;
  }
  baseline.Serve(nullptr);

  const std::string script = WriteWrkScript();
  // Warm-up: executors for the pool and the broker connection.
  RunWrk(port, conns.back(), 2, script);
  std::this_thread::sleep_for(1s);

  std::printf("%-10s %6s %12s %10s %10s %12s %12s %12s\n", "server", "conns", "requests/s", "p50",
              "p99", "requests", "points", "counted");
  for (int c : conns) {
    WrkResult b = RunWrk(baseline.Port(), c, seconds, script);
    std::printf("%-10s %6d %12.0f %10s %10s %12llu %12s %12s\n", "fixed-200", c, b.rps,
                b.p50.c_str(), b.p99.c_str(), static_cast<unsigned long long>(b.requests), "-",
                "-");
    uint64_t before = received.load();
    double counted_before = CountedAnswers(app.Metrics()->Render());
    WrkResult d = RunWrk(port, c, seconds, script);
    std::this_thread::sleep_for(2s);  // deliveries in flight
    uint64_t points = received.load() - before;
    double counted = CountedAnswers(app.Metrics()->Render()) - counted_before;
    std::printf("%-10s %6d %12.0f %10s %10s %12llu %12llu %12.0f\n", "driver", c, d.rps,
                d.p50.c_str(), d.p99.c_str(), static_cast<unsigned long long>(d.requests),
                static_cast<unsigned long long>(points), counted);
    if (d.rps == 0) std::fprintf(stderr, "%s\n", d.raw.c_str());
    std::fflush(stdout);
  }
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS %.0f MiB\n", ru.ru_maxrss / 1024.0);

  (void)baseline.Shutdown(5s);
  (void)drv.Stop(common::Context(), app);
  sub.disable_callbacks();
  mq.clean();
  std::remove(script.c_str());
  return 0;
}
