// The request stage of a model: a bounded queue in front of a fixed pool of
// executors, 503 beyond it, executors that come back after a script fault,
// a sleeping script that leaves other connections flowing, the script
// settings read from the configuration store, and the table's figures as
// the metrics endpoint shows them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "common/blocking.h"
#include "driver/driver.h"
#include "driver/driver_fixture.h"
#include "driver/http_client.h"
#include "driver/script_gate.h"
#include "driver/table/model_handler.h"
#include "driver/table/script_settings.h"
#include "framework/observability/metrics_endpoint.h"
#include "framework/observability/metrics_registry.h"
#include "settings/store.h"
#include "support/servers.h"
#include "support/poll.h"

namespace vantor::driver {
namespace {

using namespace std::chrono_literals;

using testing::Broker;
using testing::Fetch;
using testing::Gate;
using testing::HttpClient;
using testing::InstanceJson;
using testing::Json;
using testing::LogCapture;

// The fixture's description of one table (what ModelJson takes).
template <class F>
struct FirstArgument;
template <class R, class A>
struct FirstArgument<R (*)(A)> {
  using type = std::decay_t<A>;
};
using Table = FirstArgument<decltype(&testing::ModelJson)>::type;
using testing::TestApp;

// The data script of these tests: the request body says what to do.
const char* kScript = R"(
function handler(context, request) {
  switch (request.body) {
    case 'hold': client.hold(); return {message: 'held'};
    case 'throw': throw new Error('boom');
    case 'loop': while (true) {}
    case 'bomb': { var a = []; while (true) a.push({k: 'x' + a.length, v: [a.length]}); }
    case 'date': return {message: 'dated', result: [{id: 'C-1', values: {t: new Date(0), h: 5}}]};
    case 'bad': return {result: 'not a list'};
    case 'misnamed': return {status: 201, body: 'x', points: [{id: 'C-1', values: {t: 1}}]};
    case 'noreturn': request.body = 'seen'; break;
    default: return {message: 'ok:' + request.body};
  }
})";

// Table m1 at /p with kScript.
Table TestTable() {
  Table m;
  m.id = "m1";
  m.path = "/p";
  m.parse = kScript;
  m.devices = {{"dev1", "C-1"}};
  m.tags = {"t", "h"};
  return m;
}

std::shared_ptr<ModelHandler> NewTestHandler(TestApp& app, const HandlerOptions& opts,
                                             ClientAttacher client) {
  auto inst = DecodeDriverInstance(InstanceJson({TestTable()}));
  EXPECT_TRUE(inst.ok());
  auto h = NewHandler(&app, mergeConfig(inst->Models.at(0)), std::move(client), opts);
  EXPECT_TRUE(h.ok()) << h.error().Text();
  return h.value();
}

// One request handed to ServeAsync; `finished` is ready once it is answered.
struct Call {
  ResponseWriter w;
  Dispatched how = Dispatched::kServed;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
};

// The listener's pool; the model handler serves on its own stage instead.
WorkPool& UnusedPool() {
  static WorkPool pool(1, 1);
  return pool;
}

std::unique_ptr<Call> Send(ModelHandler& h, const std::string& body) {
  auto c = std::make_unique<Call>();
  HttpRequest req;
  req.Method = "POST";
  req.RequestURI = req.Path = "/vantor/p";
  req.Proto = "HTTP/1.1";
  req.RemoteAddr = "127.0.0.1:1000";
  req.ContentLength = static_cast<int64_t>(body.size());
  req.ReadBody = [body](std::string& out) {
    out = body;
    return common::Error();
  };
  Call* p = c.get();
  h.ServeAsync(std::move(req), UnusedPool(), [p](ResponseWriter w, Dispatched how) {
    p->w = std::move(w);
    p->how = how;
    p->done.set_value();
  });
  return c;
}

std::pair<int, std::string> Serve(ModelHandler& h, const std::string& body) {
  auto c = Send(h, body);
  EXPECT_EQ(c->finished.wait_for(30s), std::future_status::ready);
  return {c->w.status(), c->w.body()};
}

// A stage pool runs one job per slot; a job that waits inside a blocking
// region (as a script's sleep or platform call does) frees its slot, so the
// next job runs meanwhile.
TEST(RequestStage, AWaitingJobFreesItsSlot) {
  WorkPool pool(4, 16, 1);
  Gate waiting;
  ASSERT_TRUE(pool.TryPost([&] {
    common::BlockingRegion region;
    waiting.Enter();
  }));
  ASSERT_TRUE(waiting.WaitEntered(1));
  std::promise<void> ran;
  ASSERT_TRUE(pool.TryPost([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  waiting.Open();
  pool.Stop();
  EXPECT_EQ(pool.Pending(), 0u);
}

// A fault that escapes a job is logged and ends that job only: the worker
// goes on with the next one.
TEST(RequestStage, AFaultEscapingAJobIsLoggedAndTheWorkerGoesOn) {
  auto logs = LogCapture::Install();
  WorkPool pool(1, 4, 1);
  ASSERT_TRUE(pool.TryPost([] { throw std::runtime_error("job broke"); }));
  ASSERT_TRUE(pool.TryPost([] { throw 7; }));
  std::promise<void> ran;
  ASSERT_TRUE(pool.TryPost([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  pool.Stop();
  auto lines = logs->Find("http: 任务执行失败");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].value("msg", ""), "http: 任务执行失败, job broke");
  EXPECT_EQ(lines[1].value("msg", ""), "http: 任务执行失败, unknown fault");
}

// Signals when the thread that made it ends.
struct ThreadEndSignal {
  std::promise<void> ended;
  ~ThreadEndSignal() { ended.set_value(); }
};

// A job may release the last owner of its own pool (a model handler replaced
// while its request is served): the other job still runs, also when it
// waits for the releasing one's slot, and the worker that ran the release
// goes through its loop to the end after the pool object is gone.
TEST(RequestStage, AJobMayReleaseItsOwnPool) {
  for (size_t running : {1, 2}) {
    auto pool = std::make_unique<WorkPool>(2, 4, running);
    std::promise<void> release;
    std::promise<std::future<void>> worker_end;
    std::promise<void> other_ran;
    ASSERT_TRUE(pool->TryPost([&, go = release.get_future().share()] {
      thread_local ThreadEndSignal signal;
      worker_end.set_value(signal.ended.get_future());
      go.wait();
      pool.reset();
    }));
    ASSERT_TRUE(pool->TryPost([&] { other_ran.set_value(); }));
    release.set_value();
    EXPECT_EQ(other_ran.get_future().wait_for(20s), std::future_status::ready) << running;
    auto ended = worker_end.get_future().get();
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << running;
    EXPECT_EQ(pool, nullptr);
  }
}

TEST(RequestStage, RequestsBeyondTheQueueGet503) {
  auto logs = LogCapture::Install();
  TestApp app;
  Gate gate;
  HandlerOptions opts;
  opts.Pool.Size = 1;  // two workers
  opts.QueueSize = 2;
  auto h = NewTestHandler(app, opts, gate.Attacher());
  ASSERT_EQ(h->lane().Limit(), 2u);

  std::vector<std::unique_ptr<Call>> calls;
  calls.push_back(Send(*h, "hold"));
  ASSERT_TRUE(gate.WaitEntered(1));  // the one executor is taken
  // Of the next seven, one may be with the second worker (waiting for the
  // executor) and two wait in the queue; the rest are refused at once.
  for (int i = 0; i < 7; i++) calls.push_back(Send(*h, "n" + std::to_string(i)));
  int refused = 0;
  for (auto& c : calls) {
    if (c->finished.wait_for(0s) != std::future_status::ready) continue;
    EXPECT_EQ(c->w.status(), 503);
    EXPECT_EQ(c->w.Header()["Retry-After"], std::vector<std::string>{"1"});
    refused++;
  }
  EXPECT_GE(refused, 4);
  EXPECT_LE(refused, 5);
  EXPECT_EQ(logs->Find("设备表=m1,客户端=127.0.0.1:1000. 请求处理繁忙, 排队已满").size(),
            static_cast<size_t>(refused));

  gate.Open();
  int served = 0;
  for (auto& c : calls) {
    ASSERT_EQ(c->finished.wait_for(30s), std::future_status::ready);
    if (c->w.status() == 503) continue;
    EXPECT_EQ(c->w.status(), 200);
    served++;
  }
  EXPECT_EQ(served + refused, 8);
  EXPECT_EQ(calls[0]->w.body(), "held");
}

// The metrics endpoint's answer to /metrics.
std::string Scrape(const framework::metrics::Registry& registry) {
  auto reply = framework::MetricsHandler(registry)("/metrics");
  return reply ? reply->body : "";
}

// The value of `series` (name and labels as written) in a scrape; -1 when
// it is not there.
double Value(const std::string& text, const std::string& series) {
  size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
    at += series.size();
  }
  return -1;
}

TEST(RequestStage, ExecutorsComeBackAfterEachFailureKindAndFailuresAreCounted) {
  auto logs = LogCapture::Install();
  framework::metrics::Registry registry;
  TestApp app;
  app.metrics = &registry;
  struct Case {
    std::string body;
    std::chrono::milliseconds timeout;  // zero: no limit, so the heap limit is what ends it
    std::string answer;
    int32_t created;   // executors built once the next request was served
    std::string kind;  // the failure counted
  };
  const Case cases[] = {
      {"throw", 300ms, "boom", 1, "throw"},
      {"loop", 300ms, "脚本执行超时, 超过 300ms", 2, "time_limit"},  // replaced
      {"bomb", 0ms, "脚本执行内存超出限制 32 MB", 2, "heap_limit"},  // replaced
      {"bad", 300ms, "不是有效的数组", 1, "bad_answer"},
  };
  int runs = 0;
  for (const Case& c : cases) {
    HandlerOptions opts;
    opts.Pool.Size = 1;
    opts.Pool.Executor.Runtime.Timeout = c.timeout;
    opts.Pool.Executor.Runtime.HeapLimitMB = 32;
    auto h = NewTestHandler(app, opts, nullptr);
    auto [status, body] = Serve(*h, c.body);
    EXPECT_EQ(status, 500) << c.body;
    EXPECT_NE(body.find(c.answer), std::string::npos) << c.body << ": " << body;
    // The one executor serves the next request (the same one after a throw,
    // its replacement after a time or heap limit).
    auto [next_status, next_body] = Serve(*h, c.body + "-after");
    EXPECT_EQ(next_status, 200) << c.body;
    EXPECT_EQ(next_body, "ok:" + c.body + "-after");
    EXPECT_EQ(h->parseVmPool().Live(), 1u) << c.body;
    EXPECT_EQ(h->parseVmPool().Created(), c.created) << c.body;
    // The table's series outlive its handler: each kind is counted once,
    // every run is timed.
    runs += 2;
    std::string text = Scrape(registry);
    EXPECT_EQ(Value(text, R"(vantor_script_failures_total{kind=")" + c.kind +
                              R"(",script="data",table="m1"})"),
              1)
        << text;
    EXPECT_EQ(Value(text, R"(vantor_script_run_seconds_count{script="data",table="m1"})"), runs)
        << text;
  }
}

// An answer whose fields the driver does not read, or none at all, is no
// bad answer: the device gets 200 with an empty body, nothing is
// published, and only the authors' tools show hints about it.
TEST(RequestStage, AnAnswerWithFieldsTheDriverDoesNotReadIsNoBadAnswer) {
  framework::metrics::Registry registry;
  TestApp app;
  app.metrics = &registry;
  HandlerOptions opts;
  opts.Pool.Size = 1;
  auto h = NewTestHandler(app, opts, nullptr);
  for (const char* body : {"misnamed", "noreturn"}) {
    auto [status, answer] = Serve(*h, body);
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(answer, "") << body;
  }
  EXPECT_TRUE(app.Points().empty());
  std::string text = Scrape(registry);
  EXPECT_LE(
      Value(text, R"(vantor_script_failures_total{kind="bad_answer",script="data",table="m1"})"), 0)
      << text;
}

TEST(RequestStage, IdleExecutorsAreDisposedAndRebuiltOnDemand) {
  TestApp app;
  HandlerOptions opts;
  opts.Pool.Size = 3;
  opts.Pool.IdleWindow = std::chrono::hours(1);  // the reaper never fires by itself here
  auto h = NewTestHandler(app, opts, nullptr);
  script::VmPool& pool = h->parseVmPool();
  // Nothing is built before a request or a warm-up asks; a warm-up stops at
  // the pool's size.
  EXPECT_EQ(pool.Created(), 0);
  h->Warm(5);
  ASSERT_EQ(pool.Idle(), 3u);
  EXPECT_EQ(pool.Live(), 3u);

  EXPECT_EQ(pool.Reap(std::chrono::steady_clock::now()), 0u);  // nothing is old yet
  EXPECT_EQ(pool.Reap(std::chrono::steady_clock::now() + std::chrono::hours(2)), 3u);
  EXPECT_EQ(pool.Live(), 0u);
  EXPECT_EQ(pool.Idle(), 0u);
  int32_t before = pool.Created();
  EXPECT_EQ(Serve(*h, "again"), (std::pair<int, std::string>{200, "ok:again"}));
  EXPECT_EQ(pool.Created(), before + 1);
}

TEST(RequestStage, DateValuesAreRejectedByPointWriting) {
  auto logs = LogCapture::Install();
  TestApp app;
  HandlerOptions opts;
  opts.Pool.Size = 1;
  auto h = NewTestHandler(app, opts, nullptr);
  EXPECT_EQ(Serve(*h, "date"), (std::pair<int, std::string>{200, "dated"}));
  auto points = app.Points();
  ASSERT_EQ(points.size(), 1u);
  // The date reaches point writing as a value of no storable kind; the
  // number next to it is unaffected.
  ASSERT_EQ(points[0].Fields.size(), 2u);
  for (const auto& f : points[0].Fields) {
    const auto* v = std::get_if<framework::numberx::Value>(&f.Value);
    ASSERT_NE(v, nullptr);
    if (f.Tag.ID == "t") {
      EXPECT_TRUE(std::holds_alternative<framework::numberx::Value::Other>(v->storage()));
    } else {
      EXPECT_FALSE(std::holds_alternative<framework::numberx::Value::Other>(v->storage()));
    }
  }
}

// Through the driver's listener and a real broker: a point with a date
// publishes only its other values, and the date is logged as unconvertible.
class StageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = std::make_unique<Broker>();
    ASSERT_TRUE(broker_->ok()) << broker_->error();
    logs_ = LogCapture::Install();
    app_ = std::make_unique<TestApp>(broker_->client());
    DriverOptions opts;
    opts.Server.StartWait = 100ms;
    opts.Server.Handler.Pool.Size = 2;
    // One event loop unless a test asks for more: scripts run on it when an
    // executor is idle, so a sleeping script leaves the other connections to
    // a spare thread.
    opts.Server.Listener.IoThreads = io_threads_;
    port_ = testsupport::FreeLoopbackPort();
    driver_ = std::make_unique<HttpServerDriver>(nullptr, port_, opts);
    Table m;
    m.id = "m1";
    m.path = "/p";
    m.parse =
        "function handler(context, request) {\n"
        "  return (new Function('context', 'request', request.body))(context, request);\n"
        "}\n";
    m.devices = {{"dev1", " C-1 "}};  // blanks around the configured custom id
    m.tags = {"t", "h"};
    ASSERT_TRUE(driver_->Start(common::Context(), *app_, InstanceJson({m})).ok());
  }
  void TearDown() override {
    if (driver_) {
      EXPECT_TRUE(driver_->Stop(common::Context(), *app_).ok());
    }
  }
  testing::Reply Post(const std::string& body) { return Fetch(port_, "POST", "/vantor/p", body); }

  std::unique_ptr<Broker> broker_;
  std::shared_ptr<LogCapture> logs_;
  std::unique_ptr<TestApp> app_;
  std::unique_ptr<HttpServerDriver> driver_;
  int port_ = 0;
  size_t io_threads_ = 1;
};

TEST_F(StageServerTest, SleepingScriptDoesNotStallAnotherConnection) {
  // The first request waits in its script until a third one says go; the
  // second, on another connection, is answered meanwhile.
  auto waiting = std::async(std::launch::async, [&] {
    return Post(
        "context.put('waiting', 1);"
        "while (!context.containsKey('go')) apilib.SleepMill(5);"
        "return {message: 'woke'};");
  });
  auto other = Post(
      "while (!context.containsKey('waiting')) apilib.SleepMill(5);"
      "return {message: 'served'};");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "served");
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(Post("context.put('go', 1); return {message: 'go'};").body, "go");
  EXPECT_EQ(waiting.get().body, "woke");
}

// A pipelined burst on one connection: every request is answered, in the
// order sent, and the device's points reach the broker in that order too.
TEST_F(StageServerTest, PipelinedBurstIsAnsweredAndPublishedInOrder) {
  constexpr int kRequests = 40;
  std::string burst;
  for (int i = 0; i < kRequests; i++) {
    const std::string n = std::to_string(i);
    const std::string body =
        "return {message: '" + n + "', result: [{id: 'C-1', values: {t: " + n + "}}]};";
    burst +=
        "POST /vantor/p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
  }
  HttpClient c(port_);
  ASSERT_TRUE(c.WriteRaw(burst));
  for (int i = 0; i < kRequests; i++) {
    auto r = c.RawDo("");
    ASSERT_TRUE(r.ok) << "answer " << i << ": " << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(i));
  }
  for (int i = 0; i < kRequests; i++) {
    auto msg = broker_->Next();
    ASSERT_TRUE(msg) << "point " << i << " not published";
    EXPECT_EQ(msg->payload["fields"]["t"], i);
  }
}

// Two event loops: connections accepted one after the other go to different
// loops, so a script that keeps its loop busy (no wait that the loop could
// hand to a spare) does not hold up the other connection.
class TwoLoopServerTest : public StageServerTest {
 protected:
  TwoLoopServerTest() { io_threads_ = 2; }
};

TEST_F(TwoLoopServerTest, BusyScriptLeavesTheOtherLoopServing) {
  HttpClient busy(port_);
  HttpClient other(port_);
  ASSERT_TRUE(busy.Connect());
  ASSERT_TRUE(other.Connect());
  auto spinning = std::async(std::launch::async, [&] {
    return busy.Do("POST", "/vantor/p",
                   "context.put('busy', 1);"
                   "while (!context.containsKey('go')) {}"
                   "return {message: 'done'};");
  });
  auto r = other.Do("POST", "/vantor/p",
                    "while (!context.containsKey('busy')) apilib.SleepMill(1);"
                    "context.put('go', 1);"
                    "return {message: 'go'};");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "go");
  auto done = spinning.get();
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.body, "done");
}

TEST_F(StageServerTest, TrimmedCustomIdAndDateValues) {
  auto r = Post("return {result: [{id: 'C-1', values: {t: new Date(0), h: 7}}]};");
  EXPECT_EQ(r.status, 200);
  auto msg = broker_->Next();
  ASSERT_TRUE(msg) << "point not published";
  EXPECT_EQ(msg->topic, "data/proj/m1/dev1");
  EXPECT_EQ(msg->payload["fields"], Json::parse(R"({"h":7})"));
  EXPECT_EQ(logs_->Find("设备数据点转类型失败").size(), 1u);

  // A date alone leaves no field: nothing is published.
  logs_->Clear();
  r = Post("return {result: [{id: 'C-1', values: {t: new Date(0)}}]};");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(broker_->NothingMore());
  EXPECT_EQ(logs_->Find("上报实时数据失败").size(), 1u);
}

// A driver serving TestTable() over real HTTP, counting into its own
// registry.
class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = LogCapture::Install();
    app_.metrics = &registry_;
    port_ = testsupport::FreeLoopbackPort();
  }
  void Start(DriverOptions opts, Table table, ClientAttacher client = nullptr) {
    opts.Server.StartWait = 100ms;
    driver_ = std::make_unique<HttpServerDriver>(std::move(client), port_, opts);
    ASSERT_TRUE(driver_->Start(common::Context(), app_, InstanceJson({table})).ok());
  }
  void TearDown() override {
    if (driver_) {
      EXPECT_TRUE(driver_->Stop(common::Context(), app_).ok());
    }
  }

  std::shared_ptr<LogCapture> logs_;
  framework::metrics::Registry registry_;
  TestApp app_;
  std::unique_ptr<HttpServerDriver> driver_;
  int port_ = 0;
};

TEST_F(MetricsServerTest, AnswersRunsAndFailuresAreCountedByTable) {
  DriverOptions opts;
  opts.Server.Handler.Pool.Size = 1;
  opts.Server.Handler.Pool.Executor.Runtime.Timeout = 300ms;
  opts.Server.Listener.BodyLimit = 64;
  Table m = TestTable();
  m.methods = {"POST"};
  m.command = "function handler() { throw new Error('no command'); }";
  Start(opts, m);

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    bool chunked;
    int status;
  };
  const std::string large(100, 'x');
  const Case cases[] = {
      {"POST", "/vantor/p", "fine", false, 200},
      {"POST", "/vantor/p", "throw", false, 500},
      {"POST", "/vantor/p", "loop", false, 500},
      {"POST", "/vantor/p", "bad", false, 500},
      {"GET", "/vantor/p", "", false, 405},
      {"POST", "/vantor/p", large, true, 413},   // found too large while the table reads it
      {"POST", "/vantor/p", large, false, 413},  // refused by its declared length, before routing
      {"GET", "/nothing", "", false, 404},
      {"BREW", "/nothing", "", false, 404},
  };
  for (const Case& c : cases) {
    testing::HttpClient client(port_);
    auto r = client.Do(c.method, c.target, c.body, {}, c.chunked);
    ASSERT_TRUE(r.ok) << c.method << " " << c.target << ": " << r.error;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
  }
  framework::Command command{"m1", "dev1", "sn-1", R"({"name":"c"})"};
  EXPECT_FALSE(driver_->Run(common::Context(), app_, command).ok());

  const std::string text = Scrape(registry_);
  const std::pair<const char*, double> expected[] = {
      {R"(vantor_requests_total{method="POST",status="200",table="m1"})", 1},
      {R"(vantor_requests_total{method="POST",status="500",table="m1"})", 3},
      {R"(vantor_requests_total{method="GET",status="405",table="m1"})", 1},
      {R"(vantor_requests_total{method="POST",status="413",table="m1"})", 1},
      {R"(vantor_requests_total{method="POST",status="413",table=""})", 1},
      {R"(vantor_requests_total{method="GET",status="404",table=""})", 1},
      {R"(vantor_requests_total{method="other",status="404",table=""})", 1},
      // Only the four requests that reached the data script ran it.
      {R"(vantor_script_run_seconds_count{script="data",table="m1"})", 4},
      {R"(vantor_script_run_seconds_bucket{script="data",table="m1",le="+Inf"})", 4},
      {R"(vantor_script_run_seconds_count{script="command",table="m1"})", 1},
      {R"(vantor_script_failures_total{kind="throw",script="data",table="m1"})", 1},
      {R"(vantor_script_failures_total{kind="time_limit",script="data",table="m1"})", 1},
      {R"(vantor_script_failures_total{kind="bad_answer",script="data",table="m1"})", 1},
      {R"(vantor_script_failures_total{kind="heap_limit",script="data",table="m1"})", 0},
      {R"(vantor_script_failures_total{kind="throw",script="command",table="m1"})", 1},
      {R"(vantor_script_failures_total{kind="time_limit",script="command",table="m1"})", 0},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(Value(text, series), value) << series << "\n" << text;
  }
  // The loop ran for its time limit: its run is above the 0.25 s bucket, the
  // sum at least the limit.
  EXPECT_EQ(Value(text, R"(vantor_script_run_seconds_bucket{script="data",table="m1",le="0.25"})"),
            3)
      << text;
  EXPECT_GE(Value(text, R"(vantor_script_run_seconds_sum{script="data",table="m1"})"), 0.3) << text;
}

TEST_F(MetricsServerTest, ExecutorsAndQueueWhileAScriptIsHeld) {
  Gate gate;
  DriverOptions opts;
  opts.Server.Handler.Pool.Size = 1;
  Start(opts, TestTable(), gate.Attacher());
  auto post = [&](const std::string& body) {
    return std::async(std::launch::async,
                      [this, body] { return testing::Fetch(port_, "POST", "/vantor/p", body); });
  };
  const std::string busy = R"(vantor_script_executors{state="busy",table="m1"})";
  const std::string idle = R"(vantor_script_executors{state="idle",table="m1"})";
  const std::string queue = R"(vantor_request_queue_length{table="m1"})";
  // Requests reach the stage on their own time: waits until the figures
  // show them (bounded).
  auto shows = [&](const std::vector<std::pair<std::string, double>>& expected) {
    std::string text;
    if (testsupport::Eventually([&] {
          text = Scrape(registry_);
          bool all = true;
          for (const auto& [series, value] : expected) all = all && Value(text, series) == value;
          return all;
        })) {
      return true;
    }
    ADD_FAILURE() << text;
    return false;
  };

  // The warm-up builds the executor after the start.
  EXPECT_TRUE(shows({{busy, 0}, {idle, 1}}));
  auto held = post("hold");
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_TRUE(shows({{busy, 1}, {idle, 0}, {queue, 0}}));
  // The held request took the idle executor on its event loop; the next one
  // waits for it on the stage (a table runs at most as many requests there
  // as it may hold executors), the third and fourth in the table's queue.
  auto second = post("second");
  auto third = post("third");
  auto fourth = post("fourth");
  EXPECT_TRUE(shows({{busy, 1}, {queue, 2}}));

  gate.Open();
  EXPECT_EQ(held.get().body, "held");
  EXPECT_EQ(second.get().body, "ok:second");
  EXPECT_EQ(third.get().body, "ok:third");
  EXPECT_EQ(fourth.get().body, "ok:fourth");
  EXPECT_TRUE(shows({{busy, 0},
                     {idle, 1},
                     {queue, 0},
                     {R"(vantor_requests_total{method="POST",status="200",table="m1"})", 4},
                     {R"(vantor_script_run_seconds_count{script="data",table="m1"})", 4}}));
}

TEST(ScriptSettings, FileAndEnvironmentTakeEffect) {
  struct Case {
    std::string yaml;
    std::map<std::string, std::string> env;
    std::string error;  // part of the error; empty: none
    std::chrono::milliseconds timeout, idle;
    size_t heap, size, queue;
    std::string modules;
  };
  const Case cases[] = {
      {"", {}, "", 30s, 1min, 128, 0, kDefaultQueueSize, ""},
      {"script:\n  timeout: 250ms\n  heapLimitMB: 64\n  poolSize: 3\n  queueSize: 10\n"
       "  poolIdleWindow: 5s\n  modulesDir: /opt/mods\n",
       {},
       "",
       250ms,
       5s,
       64,
       3,
       10,
       "/opt/mods"},
      // The environment wins over the file.
      {"script:\n  poolSize: 3\n",
       {{"SCRIPT.POOLSIZE", "5"}, {"SCRIPT.TIMEOUT", "2s"}, {"SCRIPT.QUEUESIZE", "9"}},
       "",
       2s,
       1min,
       128,
       5,
       9,
       ""},
      {"script:\n  timeout: soon\n", {}, "timeout", 30s, 1min, 128, 0, kDefaultQueueSize, ""},
  };
  for (const Case& c : cases) {
    settings::ConfigStore store([env = c.env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_TRUE(store.ReadYAML(c.yaml).ok());
    SetScriptDefaults(store);
    HandlerOptions opts;
    common::Error err = ReadScriptSettings(store, opts);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << c.yaml << ": " << err.Text();
    } else {
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
      continue;
    }
    const script::RuntimeOptions& rt = opts.Pool.Executor.Runtime;
    EXPECT_EQ(rt.Timeout, c.timeout) << c.yaml;
    EXPECT_EQ(opts.Pool.IdleWindow, c.idle) << c.yaml;
    EXPECT_EQ(rt.HeapLimitMB, c.heap) << c.yaml;
    EXPECT_EQ(opts.Pool.Size, c.size) << c.yaml;
    EXPECT_EQ(opts.QueueSize, c.queue) << c.yaml;
    EXPECT_EQ(rt.ModulesDir, c.modules) << c.yaml;
  }
}

TEST(ScriptSettings, ATimeOutFromTheEnvironmentEndsScripts) {
  settings::ConfigStore store([](const std::string& k) -> std::optional<std::string> {
    if (k == "SCRIPT.TIMEOUT") return "200ms";
    return std::nullopt;
  });
  SetScriptDefaults(store);
  HandlerOptions opts;
  ASSERT_TRUE(ReadScriptSettings(store, opts).ok());
  opts.Pool.Size = 1;
  TestApp app;
  auto h = NewTestHandler(app, opts, nullptr);
  auto [status, body] = Serve(*h, "loop");
  EXPECT_EQ(status, 500);
  EXPECT_NE(body.find("脚本执行超时, 超过 200ms"), std::string::npos) << body;
}

}  // namespace
}  // namespace vantor::driver

namespace vantor::driver {
namespace {

// An application whose point writing fails with a chosen error, under a
// configuration with or without a buffer directory.
class FailingPointsApp : public TestApp {
 public:
  FailingPointsApp(std::string buffer_dir, common::Error err) : err_(std::move(err)) {
    config_.MQ.Buffer.Dir = std::move(buffer_dir);
  }
  const framework::Config& Configuration() const override { return config_; }
  common::Error WritePoints(const common::Context& ctx,
                            const framework::entity::Point& p) override {
    (void)TestApp::WritePoints(ctx, p);  // recorded only: no broker client
    return err_;
  }

 private:
  framework::Config config_;
  common::Error err_;
};

// The answer after the points: a point that was neither sent nor kept
// makes the answer 503 with Retry-After in place of the script's, but only
// with a buffer directory (mq.buffer.refuseUnstored); without one, and for
// other failures, the script's answer stands and the failure is logged.
TEST(PointAnswer, APointNeitherSentNorKeptIsRefusedOnlyWithABufferDirectory) {
  struct Case {
    const char* name;
    std::string dir;
    common::Error err;
    int status;
  };
  const std::vector<Case> cases = {
      {"not kept, with a directory", "/var/spool/x",
       framework::mq::NotKeptError("MQTT outage buffer full"), 503},
      {"not kept, without a directory", "", framework::mq::NotKeptError("MQTT not connected"), 200},
      {"another failure, with a directory", "/var/spool/x", common::Error("MQTT error: too large"),
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = LogCapture::Install();
    FailingPointsApp app(c.dir, c.err);
    auto h = NewTestHandler(app, HandlerOptions{}, nullptr);
    auto call = Send(*h, "date");
    ASSERT_EQ(call->finished.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(app.Points().size(), 1u);
    EXPECT_EQ(call->w.status(), c.status);
    EXPECT_EQ(logs->Find("上报实时数据失败").size(), 1u);
    if (c.status == 503) {
      EXPECT_EQ(call->w.Header()["Retry-After"], std::vector<std::string>{"10"});
      EXPECT_NE(call->w.body(), "dated");
      EXPECT_EQ(logs->Find("以 503 代替脚本的响应").size(), 1u);
    } else {
      EXPECT_EQ(call->w.body(), "dated");
      EXPECT_EQ(logs->Find("以 503 代替").size(), 0u);
    }
  }
}

}  // namespace
}  // namespace vantor::driver
