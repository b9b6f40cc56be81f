// The etcd client against a real etcd started by the test.
#include "apiclient/etcd/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "support/servers.h"
#include "support/poll.h"

namespace vantor::apiclient::etcd {
namespace {

using namespace std::chrono_literals;

// One etcd process serves the whole suite, so keys written by one test are still there for the
// next. Tests stay independent by each using a prefix of its own, such as /multi/ or /w/.
class EtcdClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static raw pointer takes over ownership from the returned smart pointer;
    // TearDownTestSuite deletes it.
    server_ = testsupport::StartEtcd().release();
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Reads the port when called, so the server must have been started. Each call returns a separate
  // object that a test may alter freely.
  static EtcdConfig Config() {
    EtcdConfig cfg;
    cfg.Endpoints = {"127.0.0.1:" + std::to_string(server_->port())};
    cfg.DialTimeout = 5s;
    return cfg;
  }
  static testsupport::ServerProcess* server_;
};
testsupport::ServerProcess* EtcdClientTest::server_ = nullptr;

// Collects a watcher's view of a prefix: key → value.
struct View {
  // Guards the map and the counters, which the watch callback changes while the test reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> kv;
  int snapshots = 0;
  int errors = 0;

  // A snapshot replaces the whole map, while events are applied one by one in their order: a put
  // and then a delete of the same key leave it absent. Waiters are notified after the complete
  // update, so none sees it half applied.
  void Apply(const WatchUpdate& up) {
    std::lock_guard<std::mutex> lk(mu);
    if (up.snapshot) {
      kv.clear();
      ++snapshots;
      for (const auto& x : up.kvs) kv[x.key] = x.value;
    }
    for (const auto& e : up.events) {
      if (e.type == Event::Type::Put) {
        kv[e.kv.key] = e.kv.value;
      } else {
        kv.erase(e.kv.key);
      }
    }
    cv.notify_all();
  }
  // The predicate runs with mu held, so it may read the fields directly but must not lock mu
  // again. The lock is released on return; later reads need their own.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
};

TEST_F(EtcdClientTest, EmptyEndpointsRefusedBeforeAnyConnection) {
  EtcdConfig cfg;
  auto c = Client::New(cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "etcdclient: no available endpoints");
}

TEST_F(EtcdClientTest, UnreachableEndpointFailsWithinDialTimeout) {
  EtcdConfig cfg;
  cfg.Endpoints = {"127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort())};
  cfg.DialTimeout = 300ms;
  auto c = Client::New(cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "context deadline exceeded");
}

TEST_F(EtcdClientTest, PrefixReadPutDelete) {
  auto c = Client::New(Config());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  common::Context ctx;
  // Written as b, then a, so the order checked below comes from the keys and not from the writes.
  ASSERT_TRUE((*c)->Put(ctx, "/t1/b", "2").ok());
  ASSERT_TRUE((*c)->Put(ctx, "/t1/a", "1").ok());
  // Since '0' directly follows '/' in ASCII, /t10 is the first key past the range of /t1/ and
  // would show an end taken as inclusive.
  ASSERT_TRUE((*c)->Put(ctx, "/t10", "other").ok());
  ASSERT_TRUE((*c)->Put(ctx, "/t0", "before").ok());
  auto r = (*c)->GetPrefix(ctx, "/t1/");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->kvs.size(), 2u);
  EXPECT_EQ(r->kvs[0].key, "/t1/a");
  EXPECT_EQ(r->kvs[1].value, "2");
  EXPECT_GT(r->revision, 0);
  auto n = (*c)->Delete(ctx, "/t1/", true);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  // Without the trailing slash the prefix covers /t10 as well as /t1/a and /t1/b. A single result
  // shows that the delete took both children and spared the neighbour.
  r = (*c)->GetPrefix(ctx, "/t1");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->kvs.size(), 1u);
  EXPECT_EQ(r->kvs[0].key, "/t10");
}

TEST_F(EtcdClientTest, MultipleEndpointsMoveOnFromADeadOne) {
  EtcdConfig cfg = Config();
  // The dead address goes first and carries a scheme, while the live one has none, so the test
  // covers both spellings.
  cfg.Endpoints.insert(cfg.Endpoints.begin(),
                       "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()));
  auto c = Client::New(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  common::Context ctx;
  ASSERT_TRUE((*c)->Put(ctx, "/multi/k", "v").ok());
  auto r = (*c)->GetPrefix(ctx, "/multi/");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->kvs.size(), 1u);
}

TEST_F(EtcdClientTest, WatchSeesSnapshotThenChanges) {
  auto c = Client::New(Config());
  ASSERT_TRUE(c.ok());
  common::Context ctx;
  ASSERT_TRUE((*c)->Put(ctx, "/w/a", "1").ok());
  View view;
  // The callback refers to view, which is declared before the watcher and therefore destroyed
  // after it.
  auto w = (*c)->WatchPrefix("/w/", [&](const WatchUpdate& up) { view.Apply(up); });
  // The first state must have arrived before anything changes; otherwise the later writes could be
  // part of the snapshot instead of arriving as events.
  ASSERT_TRUE(view.WaitFor([&] { return view.kv.count("/w/a") == 1; }));
  ASSERT_TRUE((*c)->Put(ctx, "/w/b", "2").ok());
  ASSERT_TRUE((*c)->Put(ctx, "/wx", "outside").ok());
  ASSERT_TRUE((*c)->Delete(ctx, "/w/a").ok());
  // The delete is the last write, after the one to /wx. Once it is visible, an event for /wx would
  // have been applied too, which gives the check for its absence its meaning.
  ASSERT_TRUE(view.WaitFor([&] { return view.kv.count("/w/a") == 0 && view.kv.count("/w/b"); }));
  std::lock_guard<std::mutex> lk(view.mu);
  EXPECT_EQ(view.kv.count("/wx"), 0u);
  EXPECT_EQ(view.snapshots, 1);
}

TEST_F(EtcdClientTest, ContextDeadlineEndsACall) {
  auto c = Client::New(Config());
  ASSERT_TRUE(c.ok());
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  // Cancelled before the call begins, so the result does not depend on how fast the server
  // answers.
  cancel();
  auto r = (*c)->GetPrefix(ctx, "/x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("Canceled"), std::string::npos) << r.error().Text();
}

// Last: restarts the shared server and turns authentication on.
TEST_F(EtcdClientTest, WatchResumesAfterEtcdRestartsAndAuthLogsIn) {
  auto c = Client::New(Config());
  ASSERT_TRUE(c.ok());
  common::Context ctx;
  View view;
  std::atomic<int> lost{0};
  auto w = (*c)->WatchPrefix(
      "/r/", [&](const WatchUpdate& up) { view.Apply(up); }, [&](const common::Error&) { ++lost; });
  // No key exists under /r/ yet: an empty prefix also delivers its first snapshot.
  ASSERT_TRUE(view.WaitFor([&] { return view.snapshots == 1; }));
  ASSERT_TRUE(server_->Restart()) << server_->error();
  // A change made while the watcher may still be reconnecting is seen once
  // it is back.
  auto [wctx, cancel] = common::WithTimeout(common::Context::Background(), 20s);
  common::Error put;
  // Puts can fail until the server accepts connections again. Repeating one is harmless, as key
  // and value stay the same. The last error is kept in put for the assertion below. wctx is a
  // structured binding, hence the explicit capture.
  testsupport::Eventually([&, &wctx = wctx] { return (put = (*c)->Put(wctx, "/r/k", "after-restart")).ok(); },
                          20s);
  cancel();
  ASSERT_TRUE(put.ok()) << put.Text();
  ASSERT_TRUE(view.WaitFor([&] { return view.kv.count("/r/k") == 1; }));
  // Only a lower bound, since the number of failed attempts during a restart varies.
  EXPECT_GE(lost.load(), 1);
  w.reset();

  ASSERT_TRUE((*c)->EnableAuth(ctx, "rootpw").ok());
  // Without credentials etcd refuses; with them the client logs in.
  auto anon = (*c)->GetPrefix(ctx, "/r/");
  EXPECT_FALSE(anon.ok());
  EtcdConfig cfg = Config();
  cfg.Username = "root";
  cfg.Password = "wrong";
  // Wrong credentials already fail in New, not at the first request.
  auto bad = Client::New(cfg);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("authentication failed"), std::string::npos)
      << bad.error().Text();
  cfg.Password = "rootpw";
  auto good = Client::New(cfg);
  ASSERT_TRUE(good.ok()) << good.error().Text();
  auto r = (*good)->GetPrefix(ctx, "/r/");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->kvs.size(), 1u);
}

}  // namespace
}  // namespace vantor::apiclient::etcd
