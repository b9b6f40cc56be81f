// The state stores: Redis URLs, context values that come back exactly as
// they were put (memory and Redis alike), keys kept apart by project and
// table, atomic getAndRemove and value cache updates between clients that
// stand for separate driver processes, entry limits, and a Redis server that
// goes away and comes back.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "framework/entity/point.h"
#include "framework/observability/metrics_registry.h"
#include "framework/points/writer.h"
#include "framework/state/redis_client.h"
#include "framework/state/redis_store.h"
#include "framework/state/settings.h"
#include "framework/state/store.h"
#include "logger/logger.h"
#include "support/servers.h"

namespace vantor::framework::state {
namespace {

using common::Json;
using namespace std::chrono_literals;

const common::Context& Bg() {
  static const common::Context ctx = common::Context::Background();
  return ctx;
}

// Captures log lines.
class Lines : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  size_t Count(const std::string& part) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::shared_ptr<Lines> CaptureLogs() {
  auto sink = std::make_shared<Lines>();
  logger::SetDefault(
      logger::Logger(sink, logger::Form::Json,
                     std::make_shared<std::atomic<int>>(static_cast<int>(logger::Level::Info))));
  return sink;
}

TEST(RedisURL, ParsesAndMasks) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    int port;
    std::string user, password;
    int db;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380", true, "127.0.0.1", 6380, "", "", 0},
      {"redis://127.0.0.1:6380/3", true, "127.0.0.1", 6380, "", "", 3},
      {"redis://:pw@localhost:1", true, "localhost", 1, "", "pw", 0},
      {"redis://app:p%40ss@127.0.0.1:7000/0", true, "127.0.0.1", 7000, "app", "p@ss", 0},
      {"redis://u:a@b@127.0.0.1:7000", true, "127.0.0.1", 7000, "u", "a@b", 0},
      {"redis://[::1]:7001/2", true, "::1", 7001, "", "", 2},
      {"redis://127.0.0.1", true, "127.0.0.1", 6379, "", "", 0},
      {"http://127.0.0.1:6379", false, "", 0, "", "", 0},
      {"redis://:6379", false, "", 0, "", "", 0},
      {"redis://127.0.0.1:0", false, "", 0, "", "", 0},
      {"redis://127.0.0.1:70000", false, "", 0, "", "", 0},
      {"redis://127.0.0.1:6379/x", false, "", 0, "", "", 0},
      {"redis://127.0.0.1:63a9", false, "", 0, "", "", 0},
      {"redis://u:%zz@127.0.0.1:1", false, "", 0, "", "", 0},
  };
  for (const Case& c : cases) {
    auto ep = ParseRedisURL(c.url);
    ASSERT_EQ(ep.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_NE(ep.error().Text().find("state.store"), std::string::npos) << c.url;
      continue;
    }
    EXPECT_EQ(ep->Host, c.host) << c.url;
    EXPECT_EQ(ep->Port, c.port) << c.url;
    EXPECT_EQ(ep->User, c.user) << c.url;
    EXPECT_EQ(ep->Password, c.password) << c.url;
    EXPECT_EQ(ep->DB, c.db) << c.url;
    if (!c.password.empty()) {
      EXPECT_EQ(ep->Masked().find(c.password), std::string::npos) << ep->Masked();
    }
  }
}

TEST(StateSettings, DefaultsFileEnvironmentAndChecks) {
  settings::ConfigStore store([](const std::string&) { return std::nullopt; });
  SetStateDefaults(store);
  StateSettings s;
  ASSERT_TRUE(DecodeStateSettings(store, s).ok());
  EXPECT_EQ(s.Store, "memory");
  EXPECT_EQ(s.Timeout, 2s);
  EXPECT_EQ(s.Limits.TTL, 0ms);
  EXPECT_EQ(s.Limits.MaxEntries, 0u);

  // The password may come from the environment alone.
  settings::ConfigStore file([](const std::string& name) -> std::optional<std::string> {
    if (name == "STATE.PASSWORD") return "from-env";
    return std::nullopt;
  });
  SetStateDefaults(file);
  ASSERT_TRUE(file.ReadYAML("state:\n  store: redis://127.0.0.1:6379/1\n  ttl: 90s\n"
                            "  maxEntries: 10\n  timeout: 250ms\n")
                  .ok());
  ASSERT_TRUE(DecodeStateSettings(file, s).ok());
  EXPECT_EQ(s.Store, "redis://127.0.0.1:6379/1");
  EXPECT_EQ(s.Password, "from-env");
  EXPECT_EQ(s.Limits.TTL, 90s);
  EXPECT_EQ(s.Limits.MaxEntries, 10u);
  EXPECT_EQ(s.Timeout, 250ms);

  for (const char* bad : {"state:\n  store: redis://nohost:x\n", "state:\n  store: etcd://x:1\n",
                          "state:\n  timeout: 0s\n", "state:\n  connections: 0\n"}) {
    settings::ConfigStore c([](const std::string&) { return std::nullopt; });
    SetStateDefaults(c);
    ASSERT_TRUE(c.ReadYAML(bad).ok());
    StateSettings out;
    EXPECT_FALSE(DecodeStateSettings(c, out).ok()) << bad;
  }
}

// The values a script can store, as host values.
std::vector<ContextValue> SampleValues() {
  std::vector<ContextValue> v;
  auto add = [&](Json j) { v.push_back({false, std::move(j)}); };
  v.push_back({true, Json()});
  add(nullptr);
  add(true);
  add(false);
  add(0);
  add(-7);
  add(int64_t{9007199254740992});
  add(std::numeric_limits<int64_t>::min());
  add(uint64_t{18446744073709551615u});  // above the signed range: stays unsigned
  add(1.5);
  add(0.1);
  add(-0.0);
  add(1e300);
  add(5e-324);
  add(std::numeric_limits<double>::quiet_NaN());
  add(std::numeric_limits<double>::infinity());
  add(-std::numeric_limits<double>::infinity());
  add("");
  add("text 文本 \u2028");
  add(std::string("nul\0inside", 10));
  add(Json::binary({0, 1, 254, 255}));
  add(Json::array());
  add(Json::object());
  // Nested, with signed integers as script values give them.
  add(Json{{"a", Json::array(
                     {int64_t{1}, "two", Json::array({3.5}), Json{{"k", false}, {"n", nullptr}}})},
           {"o", Json{{"p", Json{{"q", "deep"}}}}},
           {"f", 2.0}});
  return v;
}

// Equal values of the same kind; NaN equals NaN and -0 differs from 0.
bool Same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    if (std::isnan(x)) return std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size()) return false;
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end(); ++i, ++j) {
      if (a.is_object() && i.key() != j.key()) return false;
      if (!Same(*i, *j)) return false;
    }
    return true;
  }
  return a == b;
}

TEST(ContextValueEncoding, EveryValueComesBackExactly) {
  for (const ContextValue& v : SampleValues()) {
    auto back = DecodeContextValue(EncodeContextValue(v));
    ASSERT_TRUE(back.ok()) << v.data.dump();
    EXPECT_EQ(back->undefined, v.undefined);
    EXPECT_TRUE(Same(back->data, v.data)) << v.data.dump() << " vs " << back->data.dump();
  }
  EXPECT_FALSE(DecodeContextValue("").ok());
  EXPECT_FALSE(DecodeContextValue("x").ok());
  EXPECT_FALSE(DecodeContextValue("c\xff").ok());
}

TEST(MemoryContextStore, BoundedStoreRefusesNewKeysOnly) {
  auto store = NewMemoryContextStore({.MaxEntries = 2});
  ContextValue one{false, 1};
  EXPECT_TRUE(store->Put(Bg(), "a", one).ok());
  EXPECT_TRUE(store->Put(Bg(), "b", one).ok());
  common::Error full = store->Put(Bg(), "c", one);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.Text(), ErrContextFull(2).Text());
  EXPECT_FALSE(store->ContainsKey(Bg(), "c").value());
  // Replacing an entry is not a new one; removing one makes room.
  EXPECT_TRUE(store->Put(Bg(), "a", ContextValue{false, 2}).ok());
  EXPECT_EQ(store->Get(Bg(), "a").value()->data, 2);
  EXPECT_TRUE(store->Remove(Bg(), "b").ok());
  EXPECT_TRUE(store->Put(Bg(), "c", one).ok());
  EXPECT_EQ(store->Entries(Bg()).value().size(), 2u);
}

TEST(MemoryContextStore, ExpiredEntriesAreGoneAndMakeRoom) {
  auto t = std::chrono::steady_clock::now();
  auto store = NewMemoryContextStore({.MaxEntries = 2, .TTL = 60s}, [&] { return t; });
  ContextValue one{false, 1};
  ASSERT_TRUE(store->Put(Bg(), "a", one).ok());
  t += 30s;
  ASSERT_TRUE(store->Put(Bg(), "b", one).ok());
  EXPECT_FALSE(store->Put(Bg(), "c", one).ok());  // full
  t += 31s;                                 // "a" has expired, "b" not
  EXPECT_FALSE(store->ContainsKey(Bg(), "a").value());
  EXPECT_FALSE(store->Get(Bg(), "a").value());
  EXPECT_FALSE(store->GetAndRemove(Bg(), "a").value());
  EXPECT_TRUE(store->Get(Bg(), "b").value());
  ASSERT_TRUE(store->Put(Bg(), "a", one).ok());
  EXPECT_FALSE(store->Put(Bg(), "c", one).ok());  // "a" again and "b": full
  t += 60s;                                 // both expired: room for two
  ASSERT_TRUE(store->Put(Bg(), "c", one).ok());
  ASSERT_TRUE(store->Put(Bg(), "d", one).ok());
  auto entries = store->Entries(Bg()).value();
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries.count("c") && entries.count("d"));
}

class RedisStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = testsupport::StartRedis().release();
    ASSERT_TRUE(redis_->ok()) << redis_->error();
  }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }
  void SetUp() override {
    if (!redis_->ok()) {
      ASSERT_TRUE(redis_->Restart()) << redis_->error();
    }
  }

  static RedisOptions Options() {
    RedisOptions o;
    o.Endpoint.Host = "127.0.0.1";
    o.Endpoint.Port = redis_->port();
    o.Timeout = 2s;
    o.Connections = 4;
    o.RetryInterval = 20ms;
    return o;
  }
  // A client as one driver process has it.
  static std::shared_ptr<RedisClient> Client(metrics::Registry* registry = nullptr) {
    return std::make_shared<RedisClient>(Options(), registry);
  }
  static std::string Unique(const std::string& base) {
    static std::atomic<int> n{0};
    return base + "-" + std::to_string(++n);
  }

  static testsupport::ServerProcess* redis_;
};
testsupport::ServerProcess* RedisStoreTest::redis_ = nullptr;

TEST_F(RedisStoreTest, ValuesComeBackAsTheMemoryStoreGivesThem) {
  auto redis = NewRedisStore(Client(), "p")->NewContextStore("p", Unique("t"));
  auto memory = NewMemoryContextStore();
  auto values = SampleValues();
  for (size_t i = 0; i < values.size(); ++i) {
    std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(redis->Put(Bg(), key, values[i]).ok());
    ASSERT_TRUE(memory->Put(Bg(), key, values[i]).ok());
  }
  for (size_t i = 0; i < values.size(); ++i) {
    std::string key = "k" + std::to_string(i);
    auto r = redis->Get(Bg(), key);
    auto m = memory->Get(Bg(), key);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_TRUE(*r && *m) << key;
    EXPECT_EQ((*r)->undefined, (*m)->undefined) << key;
    EXPECT_TRUE(Same((*r)->data, (*m)->data)) << (*r)->data.dump() << " vs " << (*m)->data.dump();
  }
  EXPECT_EQ(redis->Entries(Bg()).value().size(), values.size());
  EXPECT_TRUE(redis->ContainsKey(Bg(), "k0").value());
  EXPECT_FALSE(redis->ContainsKey(Bg(), "missing").value());
  EXPECT_FALSE(redis->Get(Bg(), "missing").value());
  EXPECT_TRUE(redis->Remove(Bg(), "k1").ok());
  EXPECT_FALSE(redis->ContainsKey(Bg(), "k1").value());
  auto taken = redis->GetAndRemove(Bg(), "k2");
  ASSERT_TRUE(taken.ok() && *taken);
  EXPECT_EQ((*taken)->data, true);
  EXPECT_FALSE(redis->GetAndRemove(Bg(), "k2").value());
}

TEST_F(RedisStoreTest, KeysAreKeptApartByProjectAndTableAndSharedBetweenProcesses) {
  std::string table = Unique("t");
  auto a = NewRedisStore(Client(), "p1");
  auto b = NewRedisStore(Client(), "p1");  // another process, same server
  auto mine = a->NewContextStore("p1", table);
  ASSERT_TRUE(mine->Put(Bg(), "cmd:dev-1", ContextValue{false, "open"}).ok());
  EXPECT_EQ(b->NewContextStore("p1", table)->Get(Bg(), "cmd:dev-1").value()->data, "open");
  EXPECT_FALSE(b->NewContextStore("p1", table + "x")->ContainsKey(Bg(), "cmd:dev-1").value());
  EXPECT_FALSE(b->NewContextStore("p2", table)->ContainsKey(Bg(), "cmd:dev-1").value());
  // Glob characters in names match only themselves when listing entries.
  auto star = a->NewContextStore("p1", "*");
  ASSERT_TRUE(star->Put(Bg(), "x", ContextValue{false, 1}).ok());
  EXPECT_EQ(star->Entries(Bg()).value().size(), 1u);
  EXPECT_EQ(mine->Entries(Bg()).value().size(), 1u);
}

TEST_F(RedisStoreTest, EntriesExpireWhenATimeToLiveIsSet) {
  auto client = Client();
  std::string table = Unique("t");
  auto store = NewRedisStore(client, "p", {.TTL = 60s})->NewContextStore("p", table);
  ASSERT_TRUE(store->Put(Bg(), "k", ContextValue{false, 1}).ok());
  std::string key = "vantor:ctx:p:" + table + ":k";
  auto ttl = client->Command(Bg(), RedisOp::Get, {"PTTL", key});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT((*ttl)->integer, 0);
  EXPECT_LE((*ttl)->integer, 60000);
  auto plain = NewRedisStore(client, "p")->NewContextStore("p", table);
  ASSERT_TRUE(plain->Put(Bg(), "k2", ContextValue{false, 1}).ok());
  ttl = client->Command(Bg(), RedisOp::Get, {"PTTL", "vantor:ctx:p:" + table + ":k2"});
  EXPECT_EQ((*ttl)->integer, -1);  // no expiry
}

TEST_F(RedisStoreTest, GetAndRemoveHandsAValueToExactlyOneCaller) {
  std::string table = Unique("t");
  std::vector<std::shared_ptr<StateStore>> processes{NewRedisStore(Client(), "p"),
                                                     NewRedisStore(Client(), "p")};
  constexpr int kKeys = 40;
  auto writer = processes[0]->NewContextStore("p", table);
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_TRUE(writer->Put(Bg(), "k" + std::to_string(k), ContextValue{false, k}).ok());
  }
  std::atomic<int> got{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto store = processes[t % 2]->NewContextStore("p", table);
      for (int k = 0; k < kKeys; ++k) {
        auto v = store->GetAndRemove(Bg(), "k" + std::to_string(k));
        EXPECT_TRUE(v.ok());
        if (v.ok() && *v) got++;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(got.load(), kKeys);
}

TEST_F(RedisStoreTest, ValueCacheUpdatesNeverBuildOnTheSamePreviousValue) {
  std::string key = Unique("t") + "__d__c";
  std::vector<std::shared_ptr<StateStore>> processes{NewRedisStore(Client(), "p"),
                                                     NewRedisStore(Client(), "p")};
  constexpr int kThreads = 6, kEach = 30;
  std::mutex mu;
  std::vector<double> stored;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PointCache& cache = processes[t % 2]->cacheValue();
      for (int i = 0; i < kEach; ++i) {
        double mine = 0;
        common::Error e = cache.Update(Bg(), {key}, [&](size_t, std::optional<double> prev) {
          mine = prev.value_or(0) + 1;
          return std::optional<double>(mine);
        });
        EXPECT_TRUE(e.ok()) << e.Text();
        std::lock_guard lock(mu);
        stored.push_back(mine);
      }
    });
  }
  threads.clear();
  // Every update saw the one before it: the stored values are 1..N once each.
  std::set<double> distinct(stored.begin(), stored.end());
  EXPECT_EQ(distinct.size(), stored.size());
  EXPECT_EQ(*distinct.rbegin(), kThreads * kEach);
  EXPECT_EQ(processes[1]->cacheValue().Get(Bg(), key).value(), kThreads * kEach);
}

TEST_F(RedisStoreTest, ValueCacheStepSeesEarlierStoresOfTheSameCall) {
  for (auto store : {NewRedisStore(Client(), "p"), NewMemoryStore()}) {
    std::string a = Unique("t") + "__d__a", b = Unique("t") + "__d__b";
    std::vector<std::optional<double>> seen;
    common::Error e = store->cacheValue().Update(
        Bg(), {a, b, a}, [&](size_t i, std::optional<double> prev) -> std::optional<double> {
          if (seen.size() == 3) seen.clear();  // a rerun starts over
          seen.push_back(prev);
          if (i == 1) return std::nullopt;  // read only
          return prev.value_or(10) * 2;
        });
    ASSERT_TRUE(e.ok()) << store->Kind();
    EXPECT_EQ(seen, (std::vector<std::optional<double>>{std::nullopt, std::nullopt, 20.0}))
        << store->Kind();
    EXPECT_EQ(store->cacheValue().Get(Bg(), a).value(), 40.0) << store->Kind();
    EXPECT_EQ(store->cacheValue().Get(Bg(), b).value(), std::nullopt) << store->Kind();
  }
}

TEST_F(RedisStoreTest, PasswordsAreUsedAndNeverLogged) {
  auto secured = testsupport::StartRedis("s3cret-pw");
  ASSERT_TRUE(secured->ok()) << secured->error();
  auto logs = CaptureLogs();
  const std::string addr = "127.0.0.1:" + std::to_string(secured->port());
  struct Case {
    std::string url, password;
    bool works;
  };
  const Case cases[] = {
      {"redis://:s3cret-pw@" + addr, "", true},                // in the URL
      {"redis://default:s3cret-pw@" + addr + "/2", "", true},  // with the user, another db
      {"redis://" + addr, "s3cret-pw", true},                  // from the settings (environment)
      {"redis://" + addr, "wrong-pw", false},
      {"redis://" + addr, "", false},
  };
  for (const Case& c : cases) {
    StateSettings s;
    s.Store = c.url;
    s.Password = c.password;
    auto store = NewStateStore(s, "p", nullptr);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    common::Error e = (*store)->NewContextStore("p", "t")->Put(Bg(), "k", ContextValue{false, 1});
    EXPECT_EQ(e.ok(), c.works) << c.url << " " << c.password << ": " << e.Text();
    if (!c.works) {
      EXPECT_TRUE(e.Text().find("AUTH") != std::string::npos ||
                  e.Text().find("NOAUTH") != std::string::npos)
          << e.Text();
    }
  }
  EXPECT_EQ(logs->Count("s3cret-pw"), 0u);
  EXPECT_EQ(logs->Count("wrong-pw"), 0u);
  EXPECT_EQ(logs->Count("状态存储: redis://"), std::size(cases));
  EXPECT_EQ(logs->Count("状态存储: redis://default:"), 1u);
}

// Counts `name` with the labels in the rendered figures.
double Figure(const metrics::Registry& r, const std::string& series) {
  std::string text = r.Render();
  size_t at = text.find(series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 1));
}

TEST_F(RedisStoreTest, ServerAwayFailsCallsClearlyAndTheClientReconnects) {
  auto logs = CaptureLogs();
  metrics::Registry registry;
  auto client = Client(&registry);
  auto store = NewRedisStore(client, "p");
  auto ctx = store->NewContextStore("p", Unique("t"));
  ASSERT_TRUE(ctx->Put(Bg(), "k", ContextValue{false, "v"}).ok());
  ASSERT_TRUE(registry.Ready().ready);

  redis_->Stop();
  // Every kind of call fails with the same clear error while it is away.
  auto got = ctx->Get(Bg(), "k");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find(
                "状态存储不可用: Redis 127.0.0.1:" + std::to_string(redis_->port()) + " 无法连接"),
            std::string::npos)
      << got.error().Text();
  EXPECT_FALSE(ctx->Put(Bg(), "k", ContextValue{false, 1}).ok());
  EXPECT_FALSE(ctx->GetAndRemove(Bg(), "k").ok());
  EXPECT_FALSE(store->cacheValue()
                   .Update(Bg(), {"a__b__c"}, [](size_t, std::optional<double>) { return 1.0; })
                   .ok());
  EXPECT_FALSE(client->Up());
  metrics::Readiness ready = registry.Ready();
  EXPECT_FALSE(ready.ready);
  ASSERT_EQ(ready.reasons.size(), 1u);
  EXPECT_EQ(ready.reasons[0],
            "state: redis 127.0.0.1:" + std::to_string(redis_->port()) + " unreachable");
  EXPECT_EQ(logs->Count("无法连接, 自动重连中"), 1u);  // one line per outage
  EXPECT_EQ(Figure(registry, R"(vantor_state_connected{store="redis"})"), 0);
  EXPECT_GE(Figure(registry, R"(vantor_state_failures_total{op="get",store="redis"})"), 1);

  ASSERT_TRUE(redis_->Restart()) << redis_->error();
  // The background task dials again; then calls work.
  EXPECT_TRUE(client->WaitUp(20s));
  ASSERT_TRUE(client->Up());
  EXPECT_EQ(logs->Count("已重新连接 Redis"), 1u);
  EXPECT_TRUE(registry.Ready().ready);
  EXPECT_TRUE(ctx->Put(Bg(), "k", ContextValue{false, "again"}).ok());
  EXPECT_EQ(ctx->Get(Bg(), "k").value()->data, "again");
  EXPECT_GE(Figure(registry, R"(vantor_state_calls_total{op="put",store="redis"})"), 2);
  EXPECT_NE(registry.Render().find("vantor_state_call_seconds_bucket"), std::string::npos);
}

// Records published payloads.
class Published : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  common::Error Consume(const common::Context&, const std::vector<std::string>&, int64_t,
                        mq::Handler) override {
    return {};
  }
  common::Error Publish(const common::Context&, const std::vector<std::string>&,
                        std::string_view payload) override {
    std::lock_guard lock(mu);
    payloads.emplace_back(payload);
    return {};
  }
  common::Error UnSubscription(const common::Context&, const std::vector<std::string>&) override {
    return {};
  }
  std::mutex mu;
  std::vector<std::string> payloads;
};

TEST_F(RedisStoreTest, PointsNeedingThePreviousValueFailWhileRedisIsAway) {
  auto logs = CaptureLogs();
  metrics::Registry registry;
  auto mq = std::make_shared<Published>();
  auto store = NewRedisStore(Client(), "p");
  PointWriter writer(mq, "p", 5s, nullptr, nullptr,
                     std::shared_ptr<PointCache>(store, &store->cacheValue()));
  writer.SetCounters(std::make_shared<PointCounters>(registry, "mqtt"));
  entity::Tag plain;
  plain.ID = "plain";
  entity::Tag latest;
  latest.ID = "latest";
  latest.Range.emplace();
  latest.Range->Method = entity::kRangeMethodValid;
  latest.Range->Active = entity::kActiveLatest;
  entity::RangeCondition below100;
  below100.Mode = entity::kConditionModeNumber;
  below100.Condition = entity::kConditionLess;
  below100.Value = 100;
  latest.Range->Conditions = {below100};
  std::string device = Unique("dev");
  auto point = [&](std::vector<entity::Field> f) {
    entity::Point p;
    p.Table = "t";
    p.ID = device;
    p.Fields = std::move(f);
    p.UnixTime = 1;
    return p;
  };
  ASSERT_TRUE(writer.WritePoints(Bg(), point({{latest, numberx::Value(42)}})).ok());
  redis_->Stop();
  common::Error e =
      writer.WritePoints(Bg(), point({{plain, numberx::Value(1)}, {latest, numberx::Value(500)}}));
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Text().find("数据点缓存不可用"), std::string::npos) << e.Text();
  EXPECT_EQ(logs->Count("读写数据点缓存失败, 数据未发布"), 1u);
  // A point without such rules is published as usual.
  EXPECT_TRUE(writer.WritePoints(Bg(), point({{plain, numberx::Value(2)}})).ok());
  EXPECT_EQ(Figure(registry, R"(vantor_points_failed_total{broker="mqtt"})"), 1);
  EXPECT_EQ(Figure(registry, R"(vantor_points_published_total{broker="mqtt"})"), 2);
  ASSERT_TRUE(redis_->Restart()) << redis_->error();
  std::lock_guard lock(mq->mu);
  ASSERT_EQ(mq->payloads.size(), 2u);
  EXPECT_NE(mq->payloads[0].find("\"latest\":42"), std::string::npos);
  EXPECT_NE(mq->payloads[1].find("\"plain\":2"), std::string::npos);
}

}  // namespace
}  // namespace vantor::framework::state
