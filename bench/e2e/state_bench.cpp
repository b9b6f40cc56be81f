// The driver end to end with its context store in memory and in Redis, in one
// run: wrk posts JSON device data (100 devices in turn) to a table whose data
// processing script does one `get` and one `put` per request and returns one
// point, published to a local mosquitto. A local redis-server (started here on
// a free loopback port) holds the store in the Redis runs. The two stores
// alternate per repetition, so drifts of a shared machine fall on both.
//
//   state_bench [seconds per run, default 10] [connections, default 64] [repeats, default 3]
//               [driver CPUs, e.g. 0,1; default: all]
//
// With a CPU list the driver (every thread it starts for serving) runs on
// those CPUs only, and wrk, redis-server and mosquitto on the others, so the
// driver's figures are not mixed with its load's.
// Prints per run requests/s, p50/p99 latency, CPU time per request of this
// process (the driver; wrk runs apart) and of redis-server, and at the end
// the ratio redis/memory of each repetition.
#include <mqtt/async_client.h>
#include <sched.h>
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
#include "framework/host/app.h"
#include "framework/mq/mq.h"
#include "framework/observability/metrics_registry.h"
#include "framework/points/writer.h"
#include "framework/state/device_tables.h"
#include "framework/state/redis_store.h"
#include "framework/state/store.h"
#include "logger/logger.h"
#include "support/app_double.h"
#include "support/servers.h"

using namespace vantor;
using namespace std::chrono_literals;

namespace {

class BenchApp : public testsupport::AppDouble {
 public:
  BenchApp(std::shared_ptr<framework::mq::MQ> mq, std::shared_ptr<framework::state::StateStore> st)
      : tables_(std::make_shared<framework::state::DeviceTables>()),
        state_(std::move(st)),
        writer_(std::move(mq), "bench", 5s, tables_, nullptr,
                std::shared_ptr<framework::state::PointCache>(state_, &state_->cacheValue())) {}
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
  framework::state::StateStore* State() override { return state_.get(); }
  [[noreturn]] void Start(std::shared_ptr<framework::Driver>) override { std::abort(); }

 private:
  std::shared_ptr<framework::state::DeviceTables> tables_;
  std::shared_ptr<framework::state::StateStore> state_;
  framework::PointWriter writer_;
  framework::metrics::Registry registry_;
};

struct WrkResult {
  double rps = 0;
  std::string p50, p99;
  uint64_t requests = 0;
  uint64_t failed = 0;  // answers other than 2xx/3xx, and socket errors
  std::string raw;
};

// "taskset -c LIST " for the load's CPUs, or nothing.
std::string LoadPrefix(const std::string& cpus) {
  return cpus.empty() ? std::string() : "taskset -c " + cpus + " ";
}

// The CPUs of `list` ("0,1", "0-3"), or an empty set on a bad list.
cpu_set_t ParseCPUs(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    size_t dash = part.find('-');
    int lo = std::atoi(part.substr(0, dash).c_str());
    int hi = dash == std::string::npos ? lo : std::atoi(part.substr(dash + 1).c_str());
    for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  }
  return set;
}

// The CPUs this process may use apart from `driver`, as a list for taskset.
std::string OtherCPUs(const cpu_set_t& driver) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ::sched_getaffinity(0, sizeof(all), &all);
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all) && !CPU_ISSET(c, &driver)) {
      if (!out.empty()) out += ",";
      out += std::to_string(c);
    }
  }
  return out;
}

WrkResult RunWrk(const std::string& prefix, int port, int conns, int seconds,
                 const std::string& script) {
  std::string cmd = prefix + "wrk -t2 -c" + std::to_string(conns) + " -d" + std::to_string(seconds) +
                    "s --latency -s " + script + " http://127.0.0.1:" + std::to_string(port) +
                    "/vantor/bench/data 2>&1";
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
  if (std::regex_search(r.raw, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) {
    r.failed += std::stoull(m[1]);
  }
  if (std::regex_search(
          r.raw, m,
          std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    for (int i = 1; i <= 4; ++i) r.failed += std::stoull(m[i]);
  }
  return r;
}

// Writes the load script and returns its path; main removes the file at the end. The stream is
// closed on return, so the content is on disk before wrk opens it. The pid in the name keeps
// parallel runs of the benchmark apart.
std::string WriteWrkScript() {
  std::string path = "/tmp/vantor_state_" + std::to_string(::getpid()) + ".lua";
  std::ofstream out(path);
  // The serial numbers D001 to D100 must match the customID values in Instance(). The index wraps:
  // request 99 sends body 100, request 100 sends body 1.
  out << R"(wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local bodies = {}
for i = 1, 100 do
  bodies[i] = string.format('{"sn":"D%03d","t":%d}', i, 200 + (i % 20))
end
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, nil, nil, bodies[(n % 100) + 1])
end
)";
  return path;
}

// User + system CPU seconds of this process, and of process `pid`.
double SelfCPU() {
  // RUSAGE_SELF leaves out child processes, so wrk's own CPU time is not charged to the driver.
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}
// Reads the kernel's counters from /proc, so it works on Linux only. It returns 0 when the stat
// file can't be read.
double ProcCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses and may itself hold spaces or parentheses,
  // so splitting starts after the last closing one.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Counting starts at 3 because the pid and the name are already skipped. Fields 14 and 15 are
  // user and system time in clock ticks: 200 + 50 ticks at 100 per second give 2.5 seconds.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Builds the instance configuration for the driver: one table with one tag and 100 devices.
std::string Instance() {
  // `get` yields undefined for a device's first request, which starts `seen` at 1. Either way the
  // script does exactly one `get` and one `put`, so the store load per request is constant.
  const char* script = R"(function handler(context, request) {
  var data = JSON.parse(request.body);
  var last = context.get("last:" + data.sn);
  context.put("last:" + data.sn, { t: data.t, seen: last === undefined ? 1 : last.seen + 1 });
  return { statusCode: 200, message: { code: 0 }, result: [{ id: data.sn, values: { t: data.t } }] };
})";
  common::Json devices = common::Json::array();
  for (int i = 1; i <= 100; ++i) {
    char id[32], custom[32];
    std::snprintf(id, sizeof(id), "dev-%03d", i);
    std::snprintf(custom, sizeof(custom), "D%03d", i);
    devices.push_back({{"id", id}, {"device", {{"settings", {{"customID", custom}}}}}});
  }
  common::Json table = {{"id", "t-bench"},
                        {"device",
                         {{"tags", {{{"id", "t"}, {"name", "t"}}}},
                          {"settings",
                           {{"path", "/bench/data"},
                            {"method", {"POST"}},
                            {"parseHandler", script},
                            {"commandHandler",
                             "function handler(context, serialNo, table, deviceId, command) {"
                             " return { url: 'http://127.0.0.1:9/', method: 'POST' }; }"}}}}},
                        {"devices", devices}};
  return common::Json{{"id", "bench"}, {"tables", {table}}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int conns = argc > 2 ? std::atoi(argv[2]) : 64;
  int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string driver_cpus = argc > 4 ? argv[4] : "";
  std::string load_cpus;
  cpu_set_t driver_set = ParseCPUs(driver_cpus);
  if (!driver_cpus.empty()) {
    load_cpus = OtherCPUs(driver_set);
    if (CPU_COUNT(&driver_set) == 0 || load_cpus.empty()) {
      std::cerr << "driver CPUs " << driver_cpus << ": no CPU named, or none left for the load\n";
      return 2;
    }
    // The servers started below inherit the load's CPUs; the driver's
    // threads, started after the pinning further down, the driver's.
    cpu_set_t load = ParseCPUs(load_cpus);
    ::sched_setaffinity(0, sizeof(load), &load);
  }
  logger::Config lc;
  lc.Level = 3;
  lc.Output = "stderr";
  (void)logger::InitLogger(lc);

  auto broker = testsupport::StartMosquitto();
  auto redis = testsupport::StartRedis();
  if (!broker->ok() || !redis->ok()) {
    std::cerr << "mosquitto/redis: " << broker->error() << redis->error() << "\n";
    return 1;
  }
  if (!driver_cpus.empty()) ::sched_setaffinity(0, sizeof(driver_set), &driver_set);
  framework::mq::Config mc;
  mc.Type = "mqtt";
  mc.MQTT.Host = broker->host();
  mc.MQTT.Port = broker->port();
  auto mq = framework::mq::NewMQ(mc);
  if (!mq.err.ok()) {
    std::cerr << "mq: " << mq.err.Text() << "\n";
    return 1;
  }
  framework::state::RedisOptions ro;
  ro.Endpoint.Host = "127.0.0.1";
  ro.Endpoint.Port = redis->port();
  auto client = std::make_shared<framework::state::RedisClient>(ro, nullptr);
  const std::string script = WriteWrkScript();
  const std::string instance = Instance();

  std::printf("%-7s %3s %6s %12s %9s %9s %10s %8s %14s %14s\n", "store", "rep", "conns",
              "requests/s", "p50", "p99", "requests", "failed", "driver_us_req", "redis_us_req");
  std::vector<double> ratios, cpu_ratios;
  for (int rep = 1; rep <= repeats; ++rep) {
    double rps[2] = {0, 0}, cpu[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      // Alternate which store goes first.
      bool use_redis = ((rep + k) % 2) == 0;
      auto store = use_redis ? framework::state::NewRedisStore(client, "bench")
                             : framework::state::NewMemoryStore();
      BenchApp app(mq.client, store);
      const int port = testsupport::FreeLoopbackPort();
      driver::HttpServerDriver drv(nullptr, port);
      if (auto err = drv.Start(common::Context(), app, instance); !err.ok()) {
        std::cerr << "start: " << err.Text() << "\n";
        return 1;
      }
      RunWrk(LoadPrefix(load_cpus), port, conns, 2, script);  // warm-up: executors, connections
      double self0 = SelfCPU(), redis0 = ProcCPU(redis->pid());
      WrkResult r = RunWrk(LoadPrefix(load_cpus), port, conns, seconds, script);
      double self = SelfCPU() - self0, rcpu = ProcCPU(redis->pid()) - redis0;
      double n = r.requests ? static_cast<double>(r.requests) : 1;
      std::printf("%-7s %3d %6d %12.0f %9s %9s %10llu %8llu %14.1f %14.1f\n",
                  use_redis ? "redis" : "memory", rep, conns, r.rps, r.p50.c_str(), r.p99.c_str(),
                  static_cast<unsigned long long>(r.requests),
                  static_cast<unsigned long long>(r.failed), self / n * 1e6, rcpu / n * 1e6);
      std::fflush(stdout);
      if (r.rps == 0) std::fprintf(stderr, "%s\n", r.raw.c_str());
      rps[use_redis] = r.rps;
      cpu[use_redis] = (self + rcpu) / n;
      (void)drv.Stop(common::Context(), app);
    }
    if (rps[0] > 0) ratios.push_back(rps[1] / rps[0]);
    if (cpu[0] > 0) cpu_ratios.push_back(cpu[1] / cpu[0]);
  }
  for (size_t i = 0; i < ratios.size(); ++i) {
    std::printf(
        "repetition %zu: throughput redis/memory %.2f, CPU per request (driver + redis) "
        "redis/memory %.2f\n",
        i + 1, ratios[i], cpu_ratios[i]);
  }
  mq.clean();
  std::remove(script.c_str());
  return 0;
}
