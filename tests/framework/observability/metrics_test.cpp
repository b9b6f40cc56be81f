// The metrics registry, the metrics and health listener over real HTTP on
// loopback, and the application's broker and driver-manager figures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <vector>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "common/format.h"
#include "framework/host/app.h"
#include "framework/host/build_info.h"
#include "framework/observability/metrics_endpoint.h"
#include "framework/observability/metrics_registry.h"
#include "framework/observability/process_figures.h"
#include "framework/state/device_tables.h"
#include "support/http_get.h"

using namespace vantor;
using namespace vantor::framework;
using vantor::testsupport::HttpGet;

namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(MetricsRegistry, RendersCountersHistogramsAndSourcesInTheTextFormat) {
  metrics::Registry r;
  auto& requests = r.Counters("vantor_http_requests_total", "Device requests.");
  // The same label set is added twice and must give the same counter, which is why the first
  // rendered value is 2. Labels are written sorted by name, whatever order they are passed in
  // here.
  requests.Add({{"table", "t1"}, {"method", "POST"}, {"status", "200"}}).Increment();
  requests.Add({{"table", "t1"}, {"method", "POST"}, {"status", "200"}}).Increment();
  // The same name gives the same family.
  r.Counters("vantor_http_requests_total", "Device requests.")
      .Add({{"table", "t1"}, {"method", "GET"}, {"status", "404"}})
      .Increment();

  // The bounds are upper limits in seconds. The four observations 0.005, 0.05, 0.05 and 5 give the
  // cumulative counts 1, 3, 3 and 4: the value 5 lies above the last bound, so it shows up in +Inf
  // alone. The sum is 0.005 + 0.05 + 0.05 + 5 = 5.105.
  auto& run = r.Histograms("vantor_script_run_seconds", "Script run time.", {0.01, 0.1, 1})
                  .Add({{"table", "t1"}});
  run.Observe(0.005);
  run.Observe(0.05);
  run.Observe(0.05);
  run.Observe(5);

  // Two sources with the same family name are written as one family.
  auto s1 = r.AddSource([] {
    return std::vector{metrics::GaugeFamily("vantor_executors", "Executors.",
                                            {{{{"table", "t1"}, {"state", "idle"}}, 3}})};
  });
  // The returned registration has to be held in a variable, since the source is rendered just as
  // long as its registration lives.
  auto s2 = r.AddSource([] {
    return std::vector{metrics::GaugeFamily("vantor_executors", "Executors.",
                                            {{{{"table", "t2"}, {"state", "busy"}}, 1}})};
  });

  std::string text = r.Render();
  EXPECT_TRUE(Has(text, "# TYPE vantor_http_requests_total counter")) << text;
  EXPECT_TRUE(Has(text, R"(vantor_http_requests_total{method="POST",status="200",table="t1"} 2)"))
      << text;
  EXPECT_TRUE(Has(text, R"(vantor_http_requests_total{method="GET",status="404",table="t1"} 1)"));
  EXPECT_TRUE(Has(text, "# TYPE vantor_script_run_seconds histogram"));
  // Buckets are cumulative; +Inf holds every observation.
  EXPECT_TRUE(Has(text, R"(vantor_script_run_seconds_bucket{table="t1",le="0.01"} 1)")) << text;
  EXPECT_TRUE(Has(text, R"(vantor_script_run_seconds_bucket{table="t1",le="0.1"} 3)"));
  EXPECT_TRUE(Has(text, R"(vantor_script_run_seconds_bucket{table="t1",le="1"} 3)"));
  EXPECT_TRUE(Has(text, R"(vantor_script_run_seconds_bucket{table="t1",le="+Inf"} 4)"));
  EXPECT_TRUE(Has(text, R"(vantor_script_run_seconds_count{table="t1"} 4)"));
  EXPECT_TRUE(Has(text, R"(vantor_script_run_seconds_sum{table="t1"} 5.105)")) << text;
  // The text format allows one TYPE line for a family, so the search is repeated from just behind
  // the first hit and must find nothing, although both sources supply a family of this name.
  size_t first = text.find("# TYPE vantor_executors gauge");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("# TYPE vantor_executors gauge", first + 1), std::string::npos) << text;
  EXPECT_TRUE(Has(text, R"(vantor_executors{state="idle",table="t1"} 3)"));
  EXPECT_TRUE(Has(text, R"(vantor_executors{state="busy",table="t2"} 1)"));

  // A removed source is not called again.
  s2.Reset();
  // The label value t2 came from the second source alone, so its absence shows that the source is
  // gone while the first one may still be rendered.
  EXPECT_FALSE(Has(r.Render(), R"(table="t2")"));
}

TEST(MetricsRegistry, CountsFromManyThreadsWithoutLosingAny) {
  metrics::Registry r;
  // The counter and the histogram are taken once and shared by reference between the threads, so
  // the registry's own lookup isn't part of what is tested here.
  auto& c = r.Counters("vantor_test_total", "t").Add({});
  auto& h = r.Histograms("vantor_test_seconds", "t", {1}).Add({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.Increment();
        h.Observe(0.5);
      }
    });
  }
  // Joining first makes the totals final: 4 threads times 10000 rounds give 40000. Each
  // observation is 0.5, below the single bound of 1, so the first bucket must hold all of them
  // too.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 40000);
  EXPECT_EQ(h.Collect().histogram.sample_count, 40000u);
  EXPECT_EQ(h.Collect().histogram.bucket[0].cumulative_count, 40000u);
}

TEST(MetricsRegistry, ReadinessListsEveryFailingCheck) {
  metrics::Registry r;
  std::atomic<bool> up{false};
  // The check captures the flag by reference and reads it on every call, so the test can switch
  // the outcome without registering again. An empty optional means the check passes; a text is the
  // reason it fails.
  auto a = r.AddCheck("mq", [&]() -> std::optional<std::string> {
    if (!up) return "broker not connected";
    return std::nullopt;
  });
  auto b =
      r.AddCheck("listener", [] { return std::optional<std::string>("device listener not up"); });
  metrics::Readiness ready = r.Ready();
  EXPECT_FALSE(ready.ready);
  // Each reason is the check's name, a colon and its text, in the order the checks were added. The
  // second failure is listed as well, so evaluation doesn't stop at the first.
  EXPECT_EQ(ready.reasons, (std::vector<std::string>{"mq: broker not connected",
                                                     "listener: device listener not up"}));
  up = true;
  // This check can't pass by itself, so readiness returns only once its registration is removed
  // and the flag is set.
  b.Reset();
  EXPECT_TRUE(r.Ready().ready);
  // A registration that outlives its registry is harmless.
  auto late = std::make_unique<metrics::Registry>();
  metrics::Registration keep = late->AddCheck("x", [] { return std::nullopt; });
  // The registry is destroyed first on purpose. The Reset that follows, and later the destructor
  // of the registration, must not touch the freed registry.
  late.reset();
  keep.Reset();
}

// A check may let go of the last owner of something that registered with
// the same registry (a driver's old server, whose tables' registrations go
// with it): that removal, made while the check runs, returns, and what it
// removed never runs again.
TEST(MetricsRegistry, ARegistrationRemovedFromInsideACheckIsGone) {
  metrics::Registry r;
  std::atomic<int> runs{0};
  // Checks run in the order they were added: "table" first, then "lets-go".
  auto table = std::make_shared<metrics::Registration>(
      r.AddCheck("table", [&]() -> std::optional<std::string> {
        runs++;
        return std::nullopt;
      }));
  // The check runs as a copy: the holder it shares is the last owner.
  auto holder = std::make_shared<std::shared_ptr<metrics::Registration>>(std::move(table));
  // Copying the lambda copies the outer pointer, and all copies share the one inner pointer.
  // Resetting that inner pointer therefore destroys the registration even when a copy of the check
  // does it. On the second run the inner pointer is already empty and the reset does nothing.
  auto lets_go = r.AddCheck("lets-go", [holder]() -> std::optional<std::string> {
    holder->reset();
    return std::nullopt;
  });
  // During this call "table" runs first and raises the count to 1, then "lets-go" removes it.
  // Removal that waited for the running round of checks to end would wait for its own thread, and
  // this line would hang.
  EXPECT_TRUE(r.Ready().ready);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(r.Ready().ready);
  EXPECT_EQ(runs.load(), 1);  // gone: it no longer runs
}

TEST(MetricsEndpoint, ServesMetricsHealthAndReadiness) {
  metrics::Registry r;
  r.Counters("vantor_points_published_total", "p").Add({{"broker", "mqtt"}}).Increment(3);
  std::atomic<bool> up{true};
  auto check = r.AddCheck("mq", [&]() -> std::optional<std::string> {
    if (!up) return "broker not connected";
    return std::nullopt;
  });
  std::atomic<int> errors{0};
  // Declared after the registry, the check and the error counter, so it is destroyed before them
  // and no request can reach them once they are gone. Port 0 lets the system choose a free port.
  auto server = StartMetricsServer("127.0.0.1:0", r, [&](const common::Error&) { errors++; });
  auto [bound, cancel] =
      common::WithTimeout(common::Context::Background(), std::chrono::seconds(10));
  int port = server->WaitBound(bound);
  cancel();
  ASSERT_GT(port, 0);

  std::string m = HttpGet(port, "/metrics");
  EXPECT_TRUE(Has(m, "HTTP/1.1 200 OK")) << m;
  EXPECT_TRUE(Has(m, "Content-Type: text/plain; version=0.0.4")) << m;
  EXPECT_TRUE(Has(m, R"(vantor_points_published_total{broker="mqtt"} 3)")) << m;
  // The registry holds no such gauge from this test: the listener's page adds it from the
  // readiness checks. The line breaks in the expected text pin the sample to the line right after
  // its TYPE line.
  EXPECT_TRUE(Has(m, "# TYPE vantor_ready gauge\nvantor_ready 1\n")) << m;
  EXPECT_TRUE(Has(HttpGet(port, "/healthz"), "HTTP/1.1 200 OK"));
  std::string ready = HttpGet(port, "/readyz");
  EXPECT_TRUE(Has(ready, "HTTP/1.1 200 OK")) << ready;
  EXPECT_TRUE(Has(ready, R"({"ready":true})")) << ready;

  up = false;
  // The query string must not change which page is served, and the failing check has to turn both
  // the status and the body.
  ready = HttpGet(port, "/readyz?verbose=1");
  EXPECT_TRUE(Has(ready, "HTTP/1.1 503 Service Unavailable")) << ready;
  EXPECT_TRUE(Has(ready, R"({"ready":false,"reasons":["mq: broker not connected"]})")) << ready;
  // The leading line break ties the match to the start of a line, so it can't be met by part of
  // another name.
  EXPECT_TRUE(Has(HttpGet(port, "/metrics"), "\nvantor_ready 0\n"));
  // Health stays at 200 while readiness is at 503: a lost broker makes the process unready, not
  // unhealthy.
  EXPECT_TRUE(Has(HttpGet(port, "/healthz"), "HTTP/1.1 200 OK"));
  EXPECT_TRUE(Has(HttpGet(port, "/debug/pprof/"), "404 Not Found"));
  EXPECT_EQ(errors.load(), 0);
}

// A broker client whose connection state the test sets.
class SwitchMQ : public mq::MQ {
 public:
  // Both switches are atomic because the test changes them while checks, figures and publishes
  // read them through the shared broker object.
  std::atomic<bool> connected{true};
  std::atomic<bool> fail{false};
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context&, const std::vector<std::string>&, int64_t, mq::Handler) override {
    return Error();
  }
  Error Publish(const Context&, const std::vector<std::string>&, std::string_view) override {
    return fail ? Error("broker refused") : Error();
  }
  Error UnSubscription(const Context&, const std::vector<std::string>&) override { return Error(); }
  // The four counts differ from one another, so a figure wired to the wrong member shows up as a
  // wrong number in the rendered text.
  mq::BufferStats Buffer() const override {
    mq::BufferStats b;
    b.buffered = 7;
    b.dropped = 2;
    b.connected = connected.load();
    b.spool_errors = 4;
    b.spool_skipped = 3;
    return b;
  }
};

// Stands in for the driver-manager link with a stream count the test controls. It keeps a
// reference to that count, so the count must outlive the connection; the test below declares it
// before the application for this reason.
class StreamsConnection : public ManagerConnection {
 public:
  explicit StreamsConnection(std::atomic<int32_t>& open) : open_(open) {}
  void Start() override {}
  void Stop() override {}
  // An error is returned here and in the calls below instead of an empty response, so that a call
  // could not pass for a successful one.
  common::Result<ManagerResponse> Event(const Context&, const std::string&,
                                        const std::string&) override {
    return Error("no call");
  }
  common::Result<ManagerResponse> CommandLog(const Context&, const std::string&,
                                             const std::string&) override {
    return Error("no call");
  }
  common::Result<ManagerResponse> UpdateTableData(const Context&, const std::string&,
                                                  const std::string&) override {
    return Error("no call");
  }
  common::Result<ManagerResponse> FindTableData(const Context&, const TableDataQuery&) override {
    return Error("no call");
  }
  int32_t OpenStreams() const override { return open_.load(); }
  // The fixed target against which the readiness check compares the open streams: 5 gives "5 of 7
  // streams open", 7 makes the check pass.
  int32_t StreamsWanted() const override { return 7; }

 private:
  std::atomic<int32_t>& open_;
};

// Does nothing and reports success everywhere; it exists so that Connect has a driver to be given.
class IdleDriver : public Driver {
 public:
  Result<Json> BatchRun(const Context&, App&, const BatchCommand&) override { return Json(); }
  Result<Json> Debug(const Context&, App&, const std::string&) override { return Json(); }
  Result<Json> HttpProxy(const Context&, App&, const std::string&,
                         const std::map<std::string, std::vector<std::string>>&,
                         const std::string&) override {
    return Json();
  }
  Result<Json> Run(const Context&, App&, const Command&) override { return Json(); }
  Result<std::string> Schema(const Context&, App&) override { return std::string(); }
  Error Start(const Context&, App&, const std::string&) override { return Error(); }
  Error Stop(const Context&, App&) override { return Error(); }
  Result<Json> WriteTag(const Context&, App&, const Command&) override { return Json(); }
};

TEST(AppMetrics, BrokerAndManagerFiguresAndReadiness) {
  // The configuration is shared by the whole process and reached by reference, so it is reset
  // first: settings left by another test would otherwise leak into this one.
  Cfg() = Config();
  Cfg().ServiceID = "s1";
  Cfg().Project = "p";
  Cfg().Driver = {"d1", "n1"};
  Cfg().Log.Output = "stderr";
  Cfg().Log.Format = "text";
  Cfg().Log.Level = 2;
  // Written in capitals here while the expected label is broker="mqtt", so the figures must carry
  // the lower-case form.
  Cfg().MQ.Type = "MQTT";
  auto broker = std::make_shared<SwitchMQ>();
  std::atomic<int32_t> open{0};
  auto registry = std::make_shared<metrics::Registry>();
  AppDeps deps;
  deps.new_mq = [broker](const mq::Config&) { return mq::NewMQResult{broker, nullptr, Error()}; };
  deps.connection = [&open](App&, std::shared_ptr<Driver>) {
    return std::make_unique<StreamsConnection>(open);
  };
  // Handing in the registry lets the test render figures and run the checks directly, without
  // opening a listener.
  deps.metrics = registry;
  auto made = NewApp(Cfg(), deps);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::shared_ptr<App> app = std::move(made.value());
  ASSERT_EQ(app->Metrics(), registry.get());

  // Before the driver-manager link exists.
  EXPECT_EQ(registry->Ready().reasons, (std::vector<std::string>{"driverManager: not connected"}));
  // Connect builds the link through the factory given above. From here on the driverManager check
  // reports stream counts in place of "not connected".
  auto cli = app->Connect(std::make_shared<IdleDriver>());
  ASSERT_NE(cli, nullptr);
  open = 5;
  broker->connected = false;
  EXPECT_EQ(
      registry->Ready().reasons,
      (std::vector<std::string>{"mq: broker not connected", "driverManager: 5 of 7 streams open"}));
  std::string text = registry->Render();
  EXPECT_TRUE(Has(text, R"(vantor_broker_connected{broker="mqtt"} 0)")) << text;
  EXPECT_TRUE(Has(text, R"(vantor_broker_buffered_messages{broker="mqtt"} 7)")) << text;
  EXPECT_TRUE(Has(text, R"(vantor_broker_dropped_messages_total{broker="mqtt"} 2)")) << text;
  EXPECT_TRUE(Has(text, R"(vantor_broker_spool_errors_total{broker="mqtt"} 4)")) << text;
  EXPECT_TRUE(Has(text, R"(vantor_broker_spool_skipped_total{broker="mqtt"} 3)")) << text;
  // The expected limit is read from the configuration, so a changed default doesn't break this
  // test.
  EXPECT_TRUE(Has(text, common::Sprintf(R"(vantor_broker_buffer_limit_messages{broker="mqtt"} %d)",
                                        Cfg().MQ.Buffer.Count)))
      << text;
  // Figures of sources keep the type they were built with.
  EXPECT_TRUE(Has(text, "# TYPE vantor_broker_connected gauge")) << text;
  EXPECT_TRUE(Has(text, "# TYPE vantor_broker_dropped_messages_total counter")) << text;
  EXPECT_TRUE(Has(text, "vantor_dm_streams_open 5")) << text;

  open = 7;
  broker->connected = true;
  EXPECT_TRUE(registry->Ready().ready);
  EXPECT_TRUE(Has(registry->Render(), R"(vantor_broker_connected{broker="mqtt"} 1)"));

  // Points: published and failed per broker.
  app->deviceTables().Add("dev1", "t1");
  // The point names no table. It can be written because the device was added to table t1 just
  // above, which gives the writer the one table to use.
  entity::Point p;
  p.ID = "dev1";
  entity::Tag tag;
  tag.ID = "temperature";
  p.Fields.push_back({tag, numberx::Value(21.5)});
  EXPECT_TRUE(app->WritePoints(Context(), p).ok());
  // The second write reaches the broker client and is refused there, so one point counts as
  // published and one as failed. A point must not be counted in both.
  broker->fail = true;
  EXPECT_FALSE(app->WritePoints(Context(), p).ok());
  text = registry->Render();
  EXPECT_TRUE(Has(text, R"(vantor_points_published_total{broker="mqtt"} 1)")) << text;
  EXPECT_TRUE(Has(text, R"(vantor_points_failed_total{broker="mqtt"} 1)")) << text;

  // The build and the process itself.
  const BuildInfo& b = GetBuildInfo();
  // V8 versions have four numeric parts, so a placeholder or an empty text fails the match.
  EXPECT_TRUE(std::regex_match(std::string(b.v8), std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << b.v8;
  EXPECT_FALSE(b.commit.empty());
  EXPECT_TRUE(Has(text, common::Sprintf(R"(vantor_build_info{commit="%s",v8="%s",version="%s"} 1)",
                                        b.commit, b.v8, b.version)))
      << text;
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    // With the line break before the name and the space behind it, only an unlabelled sample line
    // matches; the HELP and TYPE lines start with a hash sign.
    EXPECT_TRUE(Has(text, std::string("\n") + name + " ")) << name << "\n" << text;
  }
}

// The process figures agree with what the system says of this process.
TEST(ProcessFigures, AgreeWithTheSystem) {
  std::map<std::string, double> v;
  for (const auto& f : metrics::ProcessFigures()) {
    // Exactly one sample per family is required before index 0 is read. Counters and gauges keep
    // their value in different members, so the next lines choose by the family's type.
    ASSERT_EQ(f.metric.size(), 1u) << f.name;
    const auto& m = f.metric[0];
    v[f.name] = f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
  }
  // The map is keyed by name, so a family delivered twice would collapse into one entry and leave
  // fewer than five.
  ASSERT_EQ(v.size(), 5u);
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The soft limit is compared, since that is the one the kernel enforces on new descriptors.
  EXPECT_EQ(v["process_max_fds"], static_cast<double>(lim.rlim_cur));
  // 64 more descriptors open are counted (give or take one that another
  // thread of the test may open or close meanwhile).
  std::vector<int> fds;
  // Duplicating standard input adds descriptors without creating files. It has to be open, or dup
  // gives -1 and the count doesn't rise.
  for (int i = 0; i < 64; ++i) fds.push_back(::dup(0));
  double with = 0;
  for (const auto& f : metrics::ProcessFigures()) {
    if (f.name == "process_open_fds") with = f.metric[0].gauge.value;
  }
  // Closed only after the second reading, which must see them open. With 10 descriptors before,
  // that reading should be 74, give or take one.
  for (int fd : fds) ::close(fd);
  EXPECT_NEAR(with, v["process_open_fds"] + 64, 1);
  // The bound of 1 MiB also catches a wrong unit: 20 MiB resident would read 20480 in KiB, or 5120
  // in pages of 4 KiB, both below 1048576.
  EXPECT_GT(v["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(v["process_cpu_seconds_total"], 0);
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  // Start time is in seconds since the Unix epoch. A value counted from boot would be far below
  // this bound of 86400 seconds ago; the extra second above allows for rounding.
  EXPECT_GT(v["process_start_time_seconds"], now - 24 * 3600);
}

}  // namespace
