// Many tables on one driver: the request stage they share takes their lanes
// in turn and keeps each lane's own bounds, its workers start only when
// work needs them, executors are built when requests need them, and the
// driver's threads do not grow with its tables.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/blocking.h"
#include "driver/driver.h"
#include "driver/driver_fixture.h"
#include "driver/http/work_pool.h"
#include "driver/http_client.h"
#include "driver/script_gate.h"
#include "support/servers.h"

namespace vantor::driver {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::Gate;
using testing::InstanceJson;
using testing::LogCapture;
using testing::ModelDef;
using testing::TestApp;

// Records the order in which jobs ran.
class Order {
 public:
  void Add(std::string name) {
    std::lock_guard lock(mu_);
    names_.push_back(std::move(name));
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return names_.size() >= n; });
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};

// A lane whose jobs sleep (wait in a blocking region) or keep the only core
// busy cannot hold up another lane's job: it runs before the first lane's
// queue has drained.
TEST(SharedStage, LanesTakeTurns) {
  struct Case {
    const char* name;
    bool sleeps;     // the first lane's held jobs wait in a blocking region
    size_t threads;  // workers of the stage (one core)
  };
  const Case cases[] = {{"sleeping", true, 4}, {"busy", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkPool stage(c.threads, 0, 1);
    auto a = stage.AddLane(16, 2);
    auto b = stage.AddLane(16, 2);
    Gate gate;
    std::promise<void> go;
    std::shared_future<void> release = go.get_future().share();
    Order order;
    const int held = c.sleeps ? 2 : 1;
    for (int i = 0; i < held; i++) {
      ASSERT_TRUE(a->TryPost([&, release] {
        if (c.sleeps) {
          gate.Enter();
        } else {
          release.wait();  // no blocking region: the core stays taken
        }
      }));
    }
    for (int i = 0; i < 6; i++) ASSERT_TRUE(a->TryPost([&] { order.Add("a"); }));
    ASSERT_TRUE(b->TryPost([&] { order.Add("b"); }));
    if (c.sleeps) {
      // The first lane holds both of its places and waits; the other lane's
      // job runs meanwhile, and so do the first lane's next ones only once
      // a place is free.
      ASSERT_TRUE(gate.WaitEntered(2));
      ASSERT_TRUE(order.WaitFor(1));
      EXPECT_EQ(order.Names(), std::vector<std::string>{"b"});
      EXPECT_EQ(a->Pending(), 8u);
      gate.Open();
    } else {
      go.set_value();
    }
    ASSERT_TRUE(order.WaitFor(7));
    std::vector<std::string> names = order.Names();
    auto at = std::find(names.begin(), names.end(), "b") - names.begin();
    EXPECT_LE(at, 1) << "the other lane's job ran after " << at << " of the first lane's";
    if (!c.sleeps) EXPECT_EQ(stage.Started(), 1u);
  }
}

// Each lane keeps its own queue bound: a full lane refuses, another lane
// still takes jobs; a closed lane refuses and its close waits for its jobs.
TEST(SharedStage, EachLaneKeepsItsOwnBound) {
  WorkPool stage(4, 0, 2);
  auto full = stage.AddLane(1, 1);
  auto other = stage.AddLane(1, 1);
  Gate gate;
  Order order;
  ASSERT_TRUE(full->TryPost([&] { gate.Enter(); }));
  ASSERT_TRUE(gate.WaitEntered(1));
  ASSERT_TRUE(full->TryPost([&] { order.Add("queued"); }));
  EXPECT_FALSE(full->TryPost([&] { order.Add("refused"); }));
  EXPECT_EQ(full->Queued(), 1u);
  ASSERT_TRUE(other->TryPost([&] { order.Add("other"); }));
  ASSERT_TRUE(order.WaitFor(1));
  EXPECT_EQ(order.Names(), std::vector<std::string>{"other"});

  auto closing = std::async(std::launch::async, [&] { full->Close(); });
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  gate.Open();
  closing.get();
  EXPECT_EQ(order.Names(), (std::vector<std::string>{"other", "queued"}));
  EXPECT_EQ(full->Pending(), 0u);
  EXPECT_FALSE(full->TryPost([] {}));
}

// Workers start when jobs need them: none for an idle stage, one for a lane
// that runs one job at a time however many wait, more for jobs that may run
// at once, never more than the stage's most.
TEST(SharedStage, WorkersStartWhenWorkNeedsThem) {
  WorkPool stage(3, 0, 4);
  EXPECT_EQ(stage.Started(), 0u);
  auto one = stage.AddLane(8, 1);
  Gate gate;
  for (int i = 0; i < 5; i++) ASSERT_TRUE(one->TryPost([&] { gate.Enter(); }));
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_EQ(stage.Started(), 1u);

  auto wide = stage.AddLane(8, 0);
  Gate second;
  for (int i = 0; i < 5; i++) ASSERT_TRUE(wide->TryPost([&] { second.Enter(); }));
  ASSERT_TRUE(second.WaitEntered(2));
  EXPECT_EQ(stage.Started(), 3u);
  gate.Open();
  second.Open();
  one->Close();
  wide->Close();
  EXPECT_EQ(stage.Started(), 3u);
  EXPECT_EQ(stage.Pending(), 0u);
}

// Threads of this process now.
size_t Threads() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

// Table i of `n`, at /t<i>, whose script holds when asked.
std::vector<ModelDef> Tables(int n) {
  std::vector<ModelDef> tables;
  for (int i = 0; i < n; i++) {
    ModelDef m;
    m.id = "t" + std::to_string(i);
    m.path = "/t" + std::to_string(i);
    m.parse =
        "function handler(context, request) {\n"
        "  if (request.body === 'hold') client.hold();\n"
        "  return {message: 'ok:' + request.body};\n"
        "}\n";
    m.devices = {{"dev-" + m.id, "C-" + m.id}};
    m.tags = {"t"};
    tables.push_back(std::move(m));
  }
  return tables;
}

class ManyTablesTest : public ::testing::Test {
 protected:
  void Start(int tables, const DriverOptions& opts) {
    port_ = testsupport::FreeLoopbackPort();
    driver_ = std::make_unique<HttpServerDriver>(gate_.Attacher(), port_, opts);
    ASSERT_TRUE(driver_->Start(common::Context(), app_, InstanceJson(Tables(tables))).ok());
  }
  void End() {
    if (!driver_) return;
    EXPECT_TRUE(driver_->Stop(common::Context(), app_).ok());
    driver_.reset();
  }
  void TearDown() override {
    gate_.Open();
    End();
  }
  testing::Reply Post(int table, const std::string& body) {
    return Fetch(port_, "POST", "/vantor/t" + std::to_string(table), body);
  }
  static DriverOptions Options() {
    DriverOptions opts;
    opts.Server.StartWait = 100ms;
    opts.Server.Listener.IoThreads = 2;
    opts.Server.Handler.Pool.Size = 2;
    opts.Server.Handler.StageThreads = 2;
    opts.Server.Handler.WarmExecutors = 0;
    return opts;
  }

  std::shared_ptr<LogCapture> logs_ = LogCapture::Install();
  TestApp app_;
  Gate gate_;
  std::unique_ptr<HttpServerDriver> driver_;
  int port_ = 0;
};

// The driver's threads are the same for 100 tables as for one at the start,
// and serving adds no more than the shared stage's workers; each table built
// exactly the one executor its request needed.
TEST_F(ManyTablesTest, ThreadsDoNotGrowWithTables) {
  std::vector<size_t> at_start, served;
  for (int tables : {1, 100}) {
    logs_->Clear();
    Start(tables, Options());
    at_start.push_back(Threads());
    EXPECT_TRUE(logs_->Find("create a new vm").empty()) << "built before any request";
    for (int i = 0; i < tables; i++) {
      auto r = Post(i, "n");
      EXPECT_EQ(r.status, 200) << i;
      EXPECT_EQ(r.body, "ok:n");
    }
    served.push_back(Threads());
    EXPECT_EQ(logs_->Find("create a new vm").size(), static_cast<size_t>(tables));
    End();
  }
  EXPECT_EQ(at_start[0], at_start[1]);
  // Serving starts workers of the shared stage, at most its size whatever
  // the tables (a thread per table, or a pool per table, would show here).
  for (size_t i = 0; i < served.size(); i++) {
    EXPECT_LE(served[i], at_start[i] + Options().Server.Handler.StageThreads) << i;
  }
}

// A table's executors are built on demand, up to its pool size: requests
// beyond it wait for one and are served when it comes back.
TEST_F(ManyTablesTest, ExecutorsAreBuiltOnDemandUpToThePoolSize) {
  Start(1, Options());
  std::vector<std::future<testing::Reply>> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(std::async(std::launch::async, [&] { return Post(0, "hold"); }));
  }
  ASSERT_TRUE(gate_.WaitEntered(2));
  EXPECT_EQ(logs_->Find("create a new vm").size(), 2u);
  EXPECT_EQ(held[0].wait_for(0s), std::future_status::timeout);
  gate_.Open();
  for (auto& f : held) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok:hold");
  }
  EXPECT_EQ(gate_.Entered(), 3);
  EXPECT_EQ(logs_->Find("create a new vm").size(), 2u);
}

// A table whose requests all hold fills only its own lane: beyond its queue
// its requests get 503 at once, while another table is served.
TEST_F(ManyTablesTest, AFullTableLeavesTheOthersServed) {
  DriverOptions opts = Options();
  opts.Server.Handler.Pool.Size = 1;
  opts.Server.Handler.QueueSize = 2;
  Start(2, opts);
  auto holding = std::async(std::launch::async, [&] { return Post(0, "hold"); });
  ASSERT_TRUE(gate_.WaitEntered(1));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> statuses;
  std::vector<std::future<void>> sent;
  for (int i = 0; i < 6; i++) {
    sent.push_back(std::async(std::launch::async, [&] {
      auto r = Post(0, "q");
      std::lock_guard lock(mu);
      statuses.push_back(r.status);
      cv.notify_all();
    }));
  }
  {
    // Two wait in the table's queue; the other four are refused at once.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return statuses.size() >= 4; }));
    EXPECT_EQ(statuses, std::vector<int>(4, 503));
  }
  auto other = Post(1, "other");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "ok:other");

  gate_.Open();
  EXPECT_EQ(holding.get().status, 200);
  for (auto& f : sent) f.get();
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503, 503, 503, 503}));
}

}  // namespace
}  // namespace vantor::driver
