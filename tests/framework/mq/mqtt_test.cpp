#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "framework/mq/mq.h"
#include "framework/mq/mqtt_client.h"
#include "logger/logger.h"
#include "support/full_disk.h"
#include "support/inbox.h"
#include "support/log_lines.h"
#include "support/pki.h"
#include "support/servers.h"
#include "support/subscribers.h"

namespace vantor::framework::mq {
namespace {

using namespace std::chrono_literals;
using Parts = std::vector<std::string>;

// A plain Paho subscriber, independent of the client under test.
class RawSubscriber {
 public:
  RawSubscriber(const std::string& host, int port, const std::string& filter)
      : cli_("tcp://" + host + ":" + std::to_string(port), "raw-sub") {
    auto opts = mqtt::connect_options_builder().clean_session(true).finalize();
    cli_.start_consuming();
    cli_.connect(opts)->wait();
    cli_.subscribe(filter, 0)->wait();
  }
  ~RawSubscriber() {
    try {
      cli_.disconnect()->wait_for(1s);
    } catch (...) {
    }
  }
  // The next message, or nullptr after `timeout`.
  mqtt::const_message_ptr Next(std::chrono::milliseconds timeout = 5s) {
    mqtt::const_message_ptr m;
    cli_.try_consume_message_for(&m, timeout);
    return m;
  }

 private:
  mqtt::async_client cli_;
};

using testsupport::SessionSubscriber;

using testsupport::LogLines;

// "<publisher>:<sequence>" payloads, parsed back.
std::pair<int, int> ParseSeq(const std::string& p) {
  size_t colon = p.find(':');
  return {std::stoi(p.substr(0, colon)), std::stoi(p.substr(colon + 1))};
}

using testsupport::Inbox;
using testsupport::Received;

// Counts the client's connection events; tests wait for a count.
class CountingCallback : public mq::Callback {
 public:
  Error Connect(MQ&) override {
    Bump(connects);
    return Error();
  }
  Error Lost(MQ&) override {
    Bump(losts);
    return Error();
  }
  // Whether `counter` (one of the counters below) reached `n` within `timeout`.
  bool WaitFor(const std::atomic<int>& counter, int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return counter.load() >= n; });
  }
  std::atomic<int> connects{0}, losts{0};

 private:
  void Bump(std::atomic<int>& counter) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      counter++;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

// Reconnection pauses of tens of milliseconds, so an outage test waits for
// the broker's restart rather than for the client's next attempt.
const ReconnectPause kQuickReconnect{20ms, 200ms};

Config MQTTSettings(const testsupport::ServerProcess& s, std::string type = "mqtt") {
  Config c;
  c.Type = std::move(type);
  c.Reconnect = kQuickReconnect;
  c.MQTT.Host = s.host();
  c.MQTT.Port = s.port();
  c.MQTT.KeepAlive = 5;  // not consulted: the client keeps 60 s
  return c;
}

class MQTTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = testsupport::StartMosquitto();
    ASSERT_TRUE(broker_->ok()) << broker_->error();
  }
  std::unique_ptr<testsupport::ServerProcess> broker_;
};

TEST(NewMQ, SelectsTheClientByUpperCasedType) {
  for (std::string type : {"nats", "rabbitmq", "amqp", ""}) {
    Config c;
    c.Type = type;
    auto r = NewMQ(c);
    EXPECT_EQ(r.err.Text(), "未知mq类型") << type;
    EXPECT_EQ(r.client, nullptr);
    EXPECT_FALSE(r.clean);
  }
}

TEST_F(MQTTTest, PublishesTheJoinedTopicAndExactBytes) {
  for (std::string type : {"mqtt", "Mqtt", "MQTT"}) {
    auto r = NewMQ(MQTTSettings(*broker_, type));
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    RawSubscriber sub(broker_->host(), broker_->port(), "data/#");
    const std::string payload("{\"a\":1}\0\xff<&>", 11);
    ASSERT_TRUE(r.client->Publish(Context(), {"data", "p1", "t1", "d1"}, payload).ok());
    auto m = sub.Next();
    ASSERT_NE(m, nullptr) << type;
    EXPECT_EQ(m->get_topic(), "data/p1/t1/d1");
    EXPECT_EQ(m->get_payload_str(), payload);
    EXPECT_EQ(m->get_qos(), 0);
    EXPECT_FALSE(m->is_retained());
    r.clean();
  }
}

TEST_F(MQTTTest, ConsumeSplitsPerSplitNAndUnSubscriptionStopsDelivery) {
  auto r = NewMQ(MQTTSettings(*broker_));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  Inbox two, all, none;
  ASSERT_TRUE(r.client->Consume(Context(), {"data", "+", "t1", "#"}, 2, two.handler()).ok());
  ASSERT_TRUE(r.client->Consume(Context(), {"data", "p1", "t1", "d1"}, -1, all.handler()).ok());
  ASSERT_TRUE(r.client->Consume(Context(), {"other"}, 0, none.handler()).ok());
  ASSERT_TRUE(r.client->Publish(Context(), {"data", "p1", "t1", "d1"}, "x").ok());
  ASSERT_TRUE(r.client->Publish(Context(), {"other"}, "y").ok());
  ASSERT_TRUE(two.WaitFor(1));
  ASSERT_TRUE(all.WaitFor(1));
  ASSERT_TRUE(none.WaitFor(1));
  EXPECT_EQ(two.got()[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(two.got()[0].parts, (Parts{"data", "p1/t1/d1"}));
  EXPECT_EQ(two.got()[0].payload, "x");
  EXPECT_EQ(all.got()[0].parts, (Parts{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(none.got()[0].parts, Parts{});

  ASSERT_TRUE(r.client->UnSubscription(Context(), {"data", "p1", "t1", "d1"}).ok());
  ASSERT_TRUE(r.client->Publish(Context(), {"data", "p1", "t1", "d1"}, "z").ok());
  ASSERT_TRUE(r.client->Publish(Context(), {"data", "p1", "t1", "d1"}, "end").ok());
  ASSERT_TRUE(two.WaitFor(3));
  // The broker sends one client's messages in order, so whatever it sent
  // for "z" came in before "end"; closing the client runs every handler call
  // it had queued.
  r.clean();
  std::multiset<std::string> payloads;
  for (const auto& m : two.got()) payloads.insert(m.payload);
  EXPECT_EQ(payloads, (std::multiset<std::string>{"x", "z", "end"}));
  EXPECT_EQ(all.got().size(), 1u);
}

TEST(MQTT, BrokerDownAtStartFailsConstruction) {
  Config c;
  c.Type = "mqtt";
  c.MQTT.Host = "127.0.0.1";
  c.MQTT.Port = testsupport::FreeLoopbackPort();
  auto start = std::chrono::steady_clock::now();
  auto r = NewMQ(c);
  EXPECT_FALSE(r.err.ok());
  EXPECT_NE(r.err.Text().find("MQTT error"), std::string::npos) << r.err.Text();
  EXPECT_EQ(r.client, nullptr);
  EXPECT_FALSE(r.clean);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(MQTTOutage, PublishesAreBufferedThenDeliveredAfterReconnectAndCallbacksRun) {
  auto broker = testsupport::StartMosquitto(true);
  ASSERT_TRUE(broker->ok()) << broker->error();
  auto r = NewMQ(MQTTSettings(*broker));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  auto cb = std::make_shared<CountingCallback>();
  r.client->Callback(cb);
  SessionSubscriber sub(broker->host(), broker->port(), "data/#", "outage-sub-1");

  broker->Stop();
  ASSERT_TRUE(cb->WaitFor(cb->losts, 1, 5s));
  ASSERT_EQ(cb->losts.load(), 1);
  // During the outage a publish is accepted into the buffer at once.
  auto [ctx, cancel] = common::WithTimeout(Context(), 3s);
  ASSERT_TRUE(r.client->Publish(ctx, {"data", "p1"}, "held").ok());
  EXPECT_EQ(r.client->Buffer().buffered, 1u);

  ASSERT_TRUE(broker->Restart()) << broker->error();
  ASSERT_TRUE(cb->WaitFor(cb->connects, 1, 20s));
  ASSERT_TRUE(r.client->Publish(Context(), {"data", "p1"}, "back").ok());
  ASSERT_TRUE(sub.WaitUntil([](const auto& got) { return got.size() >= 2; }));
  EXPECT_EQ(sub.got(), (std::vector<std::string>{"held", "back"}));
  EXPECT_EQ(r.client->Buffer().dropped, 0u);
  EXPECT_EQ(r.client->Buffer().buffered, 0u);
  r.clean();
}

TEST_F(MQTTTest, ConcurrentPublishersAreDeliveredInTheirOwnOrder) {
  auto r = NewMQ(MQTTSettings(*broker_));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  SessionSubscriber sub(broker_->host(), broker_->port(), "data/#", "order-sub");
  constexpr int kPublishers = 8, kEach = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      for (int n = 0; n < kEach; ++n) {
        std::string payload = std::to_string(p) + ":" + std::to_string(n);
        if (!r.client->Publish(Context(), {"data", "p" + std::to_string(p)}, payload).ok())
          failed++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(sub.WaitUntil([](const auto& got) { return got.size() >= kPublishers * kEach; }))
      << sub.got().size();
  std::map<int, int> next;
  for (const auto& payload : sub.got()) {
    auto [p, n] = ParseSeq(payload);
    ASSERT_EQ(n, next[p]) << "publisher " << p;
    next[p] = n + 1;
  }
  r.clean();
}

// Under steady publishing the broker goes away and comes back: every
// accepted message arrives, each publisher's in order. Messages the broker
// had taken just before it stopped but not yet confirmed are sent again, so
// only those may arrive twice; everything published while the client knew
// the broker was down arrives exactly once.
TEST(MQTTOutage, SteadyPublishingLosesNothingAcrossABrokerRestart) {
  auto broker = testsupport::StartMosquitto(true);
  ASSERT_TRUE(broker->ok()) << broker->error();
  auto r = NewMQ(MQTTSettings(*broker));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  auto cb = std::make_shared<CountingCallback>();
  r.client->Callback(cb);
  SessionSubscriber sub(broker->host(), broker->port(), "data/#", "outage-sub-2");

  constexpr int kPublishers = 4;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, std::vector<int>> accepted;  // guarded by mu
  std::map<int, int> first_in_outage;        // guarded by mu
  int accepted_down = 0;                     // guarded by mu
  std::condition_variable accepted_cv;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      for (int n = 0; !stop; ++n) {
        bool down = !r.client->Buffer().connected;
        Error e = r.client->Publish(Context(), {"data", "p" + std::to_string(p)},
                                    std::to_string(p) + ":" + std::to_string(n));
        {
          std::lock_guard<std::mutex> lock(mu);
          if (e.ok()) accepted[p].push_back(n);
          if (down && !first_in_outage.count(p)) first_in_outage[p] = n;
          if (down && e.ok()) ++accepted_down;
        }
        accepted_cv.notify_all();
        std::this_thread::sleep_for(1ms);  // the pace of the load
      }
    });
  }
  auto received = [&] { return sub.got().size(); };
  ASSERT_TRUE(sub.WaitUntil([](const auto& got) { return got.size() >= 200; }));
  broker->Stop();
  ASSERT_TRUE(cb->WaitFor(cb->losts, 1, 5s));
  ASSERT_EQ(cb->losts.load(), 1);
  {
    // Messages accepted while the broker is away wait in the outage buffer.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(accepted_cv.wait_for(lock, 10s, [&] { return accepted_down >= 200; }));
  }
  EXPECT_GE(r.client->Buffer().buffered, 200u);
  ASSERT_TRUE(broker->Restart()) << broker->error();
  ASSERT_TRUE(cb->WaitFor(cb->connects, 1, 20s));
  size_t after = received();
  ASSERT_TRUE(sub.WaitUntil([&](const auto& got) { return got.size() >= after + 200; }));
  stop = true;
  for (auto& t : threads) t.join();

  size_t total = 0;
  for (auto& [p, seqs] : accepted) total += seqs.size();
  testsupport::DistinctPayloads unique;
  ASSERT_TRUE(sub.WaitUntil([&](const auto& got) { return unique.Take(got) >= total; }))
      << unique.seen.size() << " of " << total;
  EXPECT_EQ(unique.seen.size(), total);
  EXPECT_EQ(r.client->Buffer().dropped, 0u);
  ASSERT_EQ(first_in_outage.size(), static_cast<size_t>(kPublishers));

  std::map<int, int> next;
  std::map<std::string, int> seen;
  for (const auto& payload : sub.got()) {
    auto [p, n] = ParseSeq(payload);
    if (++seen[payload] > 1) {
      // A repeat: only of a message sent before the loss was known.
      EXPECT_LT(n, first_in_outage[p]) << payload;
      EXPECT_LE(seen[payload], 2) << payload;
      continue;
    }
    // First arrivals keep each publisher's order.
    EXPECT_EQ(n, next[p]) << "publisher " << p;
    next[p] = n + 1;
  }
  std::printf("accepted %zu, received %zu, repeated %zu\n", total, sub.got().size(),
              sub.got().size() - unique.seen.size());
  r.clean();
}

TEST(MQTTOutage, AFullBufferDropsTheOldestWithOneWarnLine) {
  auto broker = testsupport::StartMosquitto(true);
  ASSERT_TRUE(broker->ok()) << broker->error();
  LogLines logs;
  BufferConfig buffer;
  buffer.Count = 10;
  MQTTConfig c;
  c.Host = broker->host();
  c.Port = broker->port();
  auto r = NewMQTTClient(c, buffer, kQuickReconnect);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  auto cb = std::make_shared<CountingCallback>();
  r.client->Callback(cb);
  SessionSubscriber sub(broker->host(), broker->port(), "data/#", "overflow-sub");

  broker->Stop();
  ASSERT_TRUE(cb->WaitFor(cb->losts, 1, 5s));
  ASSERT_EQ(cb->losts.load(), 1);
  for (int n = 0; n < 25; ++n) {
    ASSERT_TRUE(r.client->Publish(Context(), {"data", "x"}, "0:" + std::to_string(n)).ok());
  }
  EXPECT_EQ(r.client->Buffer().buffered, 10u);
  EXPECT_EQ(r.client->Buffer().dropped, 15u);
  EXPECT_EQ(logs.Count("WARN", "outage buffer full"), 1u);

  ASSERT_TRUE(broker->Restart()) << broker->error();
  ASSERT_TRUE(sub.WaitUntil([](const auto& got) { return got.size() >= 10; }));
  std::vector<std::string> newest;
  for (int n = 15; n < 25; ++n) newest.push_back("0:" + std::to_string(n));
  EXPECT_EQ(sub.got(), newest);
  // The end of the outage: how many were dropped, then one Info line.
  EXPECT_EQ(logs.Count("WARN", "15 oldest messages dropped during the outage"), 1u);
  EXPECT_EQ(logs.Count("INFO", "MQTT outage ended after "), 1u);
  EXPECT_EQ(logs.Count("INFO", ": 10 messages buffered, 15 dropped"), 1u);
  EXPECT_EQ(r.client->Buffer().dropped, 15u);
  r.clean();
}

// A stop while the broker is away: without a buffer directory it waits the
// drain time for the broker and then discards what is left with an Error
// line that counts it; when the broker returns within the drain time,
// everything is delivered first.
TEST(MQTTStop, WithoutADirectoryTheStopWaitsForTheBrokerThenCountsWhatIsDiscarded) {
  auto broker = testsupport::StartMosquitto(true);
  ASSERT_TRUE(broker->ok()) << broker->error();
  SessionSubscriber sub(broker->host(), broker->port(), "data/#", "drain-sub");
  MQTTConfig c;
  c.Host = broker->host();
  c.Port = broker->port();
  for (bool returns : {false, true}) {
    SCOPED_TRACE(returns ? "the broker returns" : "the broker stays away");
    LogLines logs;
    BufferConfig buffer;
    buffer.DrainTimeout = returns ? 60s : 200ms;
    auto r = NewMQTTClient(c, buffer, kQuickReconnect);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    auto cb = std::make_shared<CountingCallback>();
    r.client->Callback(cb);
    broker->Stop();
    ASSERT_TRUE(cb->WaitFor(cb->losts, 1, 5s));
    std::string tag = returns ? "b:" : "a:";
    for (int n = 0; n < 7; ++n) {
      ASSERT_TRUE(r.client->Publish(Context(), {"data", "x"}, tag + std::to_string(n)).ok());
    }
    if (!returns) {
      r.clean();
      EXPECT_EQ(logs.Count("ERROR", "the broker did not take 7 answered messages"), 1u);
      EXPECT_EQ(logs.Count("INFO", "MQTT outage not over at the stop after "), 1u);
      ASSERT_TRUE(broker->Restart()) << broker->error();
      continue;
    }
    std::thread stop([&] { r.clean(); });
    ASSERT_TRUE(broker->Restart()) << broker->error();
    stop.join();
    ASSERT_TRUE(sub.WaitUntil([](const auto& got) { return got.size() >= 7; }));
    std::vector<std::string> want;
    for (int n = 0; n < 7; ++n) want.push_back("b:" + std::to_string(n));
    EXPECT_EQ(sub.got(), want);
    EXPECT_EQ(logs.Count("ERROR", "answered messages"), 0u);
  }
}

// With a buffer directory a stop while the broker is away keeps the
// buffered messages on disk; the next client on the directory sends them
// first, in order, and removes the segments once the broker has them.
TEST(MQTTStop, WithADirectoryTheNextClientSendsWhatTheLastOneLeft) {
  namespace fs = std::filesystem;
  auto broker = testsupport::StartMosquitto(true);
  ASSERT_TRUE(broker->ok()) << broker->error();
  SessionSubscriber sub(broker->host(), broker->port(), "data/#", "spool-sub");
  fs::path dir = fs::path(::testing::TempDir()) / ("mqtt-spool-" + std::to_string(broker->port()));
  fs::remove_all(dir);
  auto segments = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".seg";
    return n;
  };
  MQTTConfig c;
  c.Host = broker->host();
  c.Port = broker->port();
  BufferConfig buffer;
  buffer.Dir = dir.string();
  buffer.DrainTimeout = 10min;  // never reached: the stop does not wait while the broker is away
  {
    LogLines logs;
    auto r = NewMQTTClient(c, buffer, kQuickReconnect);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    ASSERT_TRUE(r.client->Publish(Context(), {"data", "x"}, "live").ok());
    ASSERT_TRUE(sub.WaitUntil([](const auto& got) { return got.size() >= 1; }));
    EXPECT_EQ(segments(), 0u);  // nothing is written while the broker is up
    auto cb = std::make_shared<CountingCallback>();
    r.client->Callback(cb);
    broker->Stop();
    ASSERT_TRUE(cb->WaitFor(cb->losts, 1, 5s));
    for (int n = 0; n < 20; ++n) {
      ASSERT_TRUE(r.client->Publish(Context(), {"data", "x"}, "kept:" + std::to_string(n)).ok());
    }
    EXPECT_GT(segments(), 0u);
    r.clean();
    EXPECT_EQ(logs.Count("INFO", "MQTT outage buffer: 20 messages kept in " + dir.string()), 1u);
  }
  // A second process may not use the directory meanwhile; this one is free.
  ASSERT_TRUE(broker->Restart()) << broker->error();
  LogLines logs;
  auto r = NewMQTTClient(c, buffer, kQuickReconnect);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(logs.Count("INFO", "20 messages left in " + dir.string() + " by an earlier run"), 1u);
  auto other = NewMQTTClient(c, buffer, kQuickReconnect);
  ASSERT_FALSE(other.err.ok());
  EXPECT_NE(other.err.Text().find("is in use by another process"), std::string::npos)
      << other.err.Text();
  ASSERT_TRUE(r.client->Publish(Context(), {"data", "x"}, "after").ok());
  ASSERT_TRUE(sub.WaitUntil([](const auto& got) { return got.size() >= 22; }));
  std::vector<std::string> want = {"live"};
  for (int n = 0; n < 20; ++n) want.push_back("kept:" + std::to_string(n));
  want.push_back("after");
  EXPECT_EQ(sub.got(), want);
  // The segments go once the broker has confirmed their messages.
  r.clean();
  EXPECT_EQ(segments(), 0u);
  fs::remove_all(dir);
}

// A full disk during an outage: messages stay in memory within the
// buffer's limits (one Warn line per time the disk fails, not one per
// message), and once memory is full too new messages are refused with a
// NotKept error and counted as dropped while the older ones are kept. The
// lines and figures tell what happened; nothing accepted is lost: a stop
// writes the messages held in memory once the disk has room again, and the
// next client sends all of them in publishing order.
TEST(MQTTOutage, AFullDiskKeepsMessagesInMemoryAndRefusesWhatCannotBeKept) {
  namespace fs = std::filesystem;
  auto broker = testsupport::StartMosquitto(true);
  ASSERT_TRUE(broker->ok()) << broker->error();
  SessionSubscriber sub(broker->host(), broker->port(), "data/#", "full-disk-sub");
  fs::path dir = fs::path(::testing::TempDir()) / ("mqtt-full-" + std::to_string(broker->port()));
  fs::remove_all(dir);
  MQTTConfig c;
  c.Host = broker->host();
  c.Port = broker->port();
  auto disk = std::make_shared<testsupport::FullDisk>();
  BufferConfig buffer;
  buffer.Dir = dir.string();
  buffer.Count = 25;
  buffer.Files = disk;
  ASSERT_TRUE(buffer.RefusesUnstored());  // the default with a directory
  std::vector<std::string> accepted;
  {
    LogLines logs;
    auto r = NewMQTTClient(c, buffer, kQuickReconnect);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    auto cb = std::make_shared<CountingCallback>();
    r.client->Callback(cb);
    broker->Stop();
    ASSERT_TRUE(cb->WaitFor(cb->losts, 1, 5s));
    int n = 0;
    auto publish = [&] {
      std::string payload = "m:" + std::to_string(n++);
      Error e = r.client->Publish(Context(), {"data", "x"}, payload);
      if (e.ok()) accepted.push_back(payload);
      return e;
    };
    disk->full = true;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(publish().ok());
    EXPECT_EQ(r.client->Buffer().spool_errors, 20u);
    EXPECT_EQ(logs.Count("WARN", "messages are kept in memory only until"), 1u);
    // Room on the disk again: the next publish writes the held ones first.
    disk->full = false;
    ASSERT_TRUE(publish().ok());
    EXPECT_EQ(logs.Count("INFO", "can be written again"), 1u);
    EXPECT_EQ(logs.Count("INFO", "20 messages could not be written meanwhile"), 1u);
    // Full again, until memory is full too.
    disk->full = true;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(publish().ok());
    for (int i = 0; i < 3; ++i) {
      Error e = publish();
      ASSERT_FALSE(e.ok());
      EXPECT_TRUE(IsNotKept(e)) << e.Text();
    }
    BufferStats during = r.client->Buffer();
    EXPECT_EQ(during.buffered, 25u);
    EXPECT_EQ(during.dropped, 3u);
    EXPECT_EQ(during.spool_errors, 24u);
    EXPECT_EQ(logs.Count("WARN", "messages are kept in memory only until"), 2u);
    EXPECT_EQ(logs.Count("WARN", "refusing new messages"), 1u);
    // The stop writes what memory holds once the disk has room.
    disk->full = false;
    r.clean();
    EXPECT_EQ(logs.Count("WARN", "3 new messages refused during the outage"), 1u);
    EXPECT_EQ(logs.Count("INFO", "MQTT outage not over at the stop after "), 1u);
    EXPECT_EQ(logs.Count("INFO", ": 25 messages buffered, 3 dropped; 24 could not be written to " +
                                     dir.string() + " when accepted and waited in memory"),
              1u);
    EXPECT_EQ(logs.Count("INFO", "MQTT outage buffer: 25 messages kept in " + dir.string()), 1u);
    EXPECT_EQ(logs.Count("ERROR", "discarded"), 0u);
  }
  ASSERT_EQ(accepted.size(), 25u);
  ASSERT_TRUE(broker->Restart()) << broker->error();
  auto r = NewMQTTClient(c, BufferConfig{.Dir = dir.string()}, kQuickReconnect);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.client->Buffer().spool_skipped, 0u);
  ASSERT_TRUE(sub.WaitUntil([](const auto& got) { return got.size() >= 25; }));
  EXPECT_EQ(sub.got(), accepted);
  r.clean();
  fs::remove_all(dir);
}

// With mq.startWithoutBroker and a directory the client starts while the
// broker is away (one Warn line), buffers, and connects once the broker is
// there; the lines about that time never speak of an outage. Without the
// setting, or without a directory, a broker away at the start fails the
// construction, and no line speaks of an outage either.
TEST(MQTTStart, WithoutTheBrokerOnlyWithADirectoryAndWhenAskedFor) {
  namespace fs = std::filesystem;
  auto broker = testsupport::StartMosquitto(true);
  ASSERT_TRUE(broker->ok()) << broker->error();
  SessionSubscriber sub(broker->host(), broker->port(), "data/#", "start-away-sub");
  broker->Stop();
  fs::path dir = fs::path(::testing::TempDir()) / ("mqtt-away-" + std::to_string(broker->port()));
  fs::remove_all(dir);
  MQTTConfig c;
  c.Host = broker->host();
  c.Port = broker->port();

  struct Refused {
    const char* name;
    BufferConfig buffer;
    const char* warn;  // a Warn line it writes, if any
  };
  const std::vector<Refused> refused = {
      {"not asked for", BufferConfig{.Dir = dir.string()}, nullptr},
      {"no directory", BufferConfig{.StartWithoutBroker = true},
       "mq.startWithoutBroker needs mq.buffer.dir"},
  };
  for (const auto& rc : refused) {
    SCOPED_TRACE(rc.name);
    LogLines logs;
    auto r = NewMQTTClient(c, rc.buffer, kQuickReconnect);
    EXPECT_FALSE(r.err.ok());
    EXPECT_EQ(r.client, nullptr);
    EXPECT_EQ(logs.Find("outage ended").size() + logs.Find("outage not over").size() +
                  logs.Find("broker not reached").size(),
              0u);
    if (rc.warn) EXPECT_EQ(logs.Count("WARN", rc.warn), 1u);
  }

  BufferConfig buffer{.Dir = dir.string(), .StartWithoutBroker = true};
  for (bool returns : {false, true}) {
    SCOPED_TRACE(returns ? "the broker comes" : "stopped before the broker came");
    LogLines logs;
    auto r = NewMQTTClient(c, buffer, kQuickReconnect);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_EQ(logs.Count("WARN", "MQTT broker not reachable at the start"), 1u);
    EXPECT_FALSE(r.client->Buffer().connected);
    auto cb = std::make_shared<CountingCallback>();
    r.client->Callback(cb);
    std::string tag = returns ? "came:" : "left:";
    for (int n = 0; n < 5; ++n) {
      ASSERT_TRUE(r.client->Publish(Context(), {"data", "x"}, tag + std::to_string(n)).ok());
    }
    if (!returns) {
      r.clean();
      EXPECT_EQ(logs.Count("INFO", "MQTT broker not reached in the "), 1u);
      EXPECT_EQ(logs.Count("INFO", " since the start: 5 messages buffered, 0 dropped"), 1u);
      EXPECT_EQ(logs.Count("INFO", "MQTT outage buffer: 5 messages kept in " + dir.string()), 1u);
      EXPECT_EQ(logs.Find("MQTT outage ended").size() + logs.Find("MQTT outage not over").size(),
                0u);
      continue;
    }
    ASSERT_TRUE(broker->Restart()) << broker->error();
    // The first connection runs the callbacks registered meanwhile.
    ASSERT_TRUE(cb->WaitFor(cb->connects, 1, 20s));
    EXPECT_EQ(logs.Count("INFO", "5 messages left in " + dir.string() + " by an earlier run"), 1u);
    ASSERT_TRUE(sub.WaitUntil([](const auto& got) { return got.size() >= 10; }));
    std::vector<std::string> want;
    for (const char* t : {"left:", "came:"}) {
      for (int n = 0; n < 5; ++n) want.push_back(t + std::to_string(n));
    }
    EXPECT_EQ(sub.got(), want);
    EXPECT_EQ(logs.Count("INFO", "MQTT broker reached "), 1u);
    EXPECT_EQ(logs.Count("INFO", " after the start: 10 messages buffered, 0 dropped"), 1u);
    r.clean();
    EXPECT_EQ(logs.Find("MQTT outage ended").size() + logs.Find("MQTT outage not over").size(), 0u);
  }
  fs::remove_all(dir);
}

TEST_F(MQTTTest, AMessageLargerThanTheBufferIsRefused) {
  BufferConfig buffer;
  buffer.Bytes = 100;
  MQTTConfig c;
  c.Host = broker_->host();
  c.Port = broker_->port();
  auto r = NewMQTTClient(c, buffer, kQuickReconnect);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_FALSE(r.client->Publish(Context(), {"data", "x"}, std::string(200, 'x')).ok());
  // Refused, not dropped from the buffer: the publish's failure counts it.
  EXPECT_EQ(r.client->Buffer().dropped, 0u);
  EXPECT_TRUE(r.client->Publish(Context(), {"data", "x"}, std::string(50, 'x')).ok());
  r.clean();
}

TEST_F(MQTTTest, ConnectCallbackResubscribesAfterReconnect) {
  auto r = NewMQ(MQTTSettings(*broker_));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  Inbox inbox;
  // Subscribes again on every connection: the session is clean.
  class Resubscribe : public mq::Callback {
   public:
    explicit Resubscribe(Inbox& in) : in_(in) {}
    Error Connect(MQ& c) override {
      Error e = c.Consume(Context(), {"cmd", "#"}, -1, in_.handler());
      if (e.ok()) {
        std::lock_guard<std::mutex> lock(mu_);
        subscribed_ = true;
        cv_.notify_all();
      }
      return e;
    }
    Error Lost(MQ&) override { return Error(); }
    bool WaitSubscribed(std::chrono::milliseconds timeout) {
      std::unique_lock<std::mutex> lock(mu_);
      return cv_.wait_for(lock, timeout, [&] { return subscribed_; });
    }

   private:
    Inbox& in_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool subscribed_ = false;  // guarded by mu_
  };
  auto cb = std::make_shared<Resubscribe>(inbox);
  r.client->Callback(cb);
  broker_->Stop();
  ASSERT_TRUE(broker_->Restart()) << broker_->error();
  ASSERT_TRUE(cb->WaitSubscribed(20s));
  ASSERT_TRUE(r.client->Publish(Context(), {"cmd", "x"}, "go").ok());
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got()[0].topic, "cmd/x");
  r.clean();
}

TEST_F(MQTTTest, EmptyTopicIsRefusedAndKeepsTheConnection) {
  auto r = NewMQ(MQTTSettings(*broker_));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  auto cb = std::make_shared<CountingCallback>();
  r.client->Callback(cb);
  RawSubscriber sub(broker_->host(), broker_->port(), "#");
  // An empty topic name would make the broker drop the connection while the
  // library reports success.
  EXPECT_EQ(r.client->Publish(Context(), {}, "x").Text(), "topic为空");
  // Empty parts inside a topic are valid topic levels.
  ASSERT_TRUE(r.client->Publish(Context(), {"data", "", "t1"}, "y").ok());
  auto m = sub.Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->get_topic(), "data//t1");
  EXPECT_EQ(cb->losts.load(), 0);
  r.clean();
}

// mosquitto with a TLS listener that requires a client certificate from
// the test CA, beside its plain listener.
class MQTTTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok()) << pki_.error();
    broker_ = testsupport::StartMosquitto(
        true, testsupport::TlsListener{.CAFile = pki_.Path("ca.pem"),
                                       .CertFile = pki_.Path("server.pem"),
                                       .KeyFile = pki_.Path("server.key"),
                                       .RequireClientCert = true});
    ASSERT_TRUE(broker_->ok()) << broker_->error();
  }
  Config TlsSettings() {
    Config c = MQTTSettings(*broker_);
    c.MQTT.Port = broker_->tls_port();
    c.MQTT.Tls = {.Enable = true,
                  .CAFile = pki_.Path("ca.pem"),
                  .CertFile = pki_.Path("client.pem"),
                  .KeyFile = pki_.Path("client.key")};
    return c;
  }
  testsupport::Pki pki_{"mqtt_tls"};
  std::unique_ptr<testsupport::ServerProcess> broker_;
};

TEST_F(MQTTTlsTest, PublishesAndConsumesOverTlsAndComesBackAfterABrokerRestart) {
  auto r = NewMQ(TlsSettings());
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  auto cb = std::make_shared<CountingCallback>();
  r.client->Callback(cb);
  SessionSubscriber plain(broker_->host(), broker_->port(), "tls/#", "tls-sub-1");
  Inbox inbox;
  ASSERT_TRUE(r.client->Consume(Context(), {"tls", "#"}, -1, inbox.handler()).ok());
  // Larger than one TLS record, and many small ones written together.
  const std::string big(100000, 'x');
  ASSERT_TRUE(r.client->Publish(Context(), {"tls", "big"}, big).ok());
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(r.client->Publish(Context(), {"tls", "n"}, std::to_string(i)).ok());
  }
  ASSERT_TRUE(inbox.WaitFor(201));
  // Handlers run concurrently: compare what arrived, not its order.
  size_t bigs = 0;
  std::set<std::string> small;
  for (const auto& m : inbox.got()) {
    if (m.payload == big) {
      ++bigs;
    } else {
      small.insert(m.payload);
    }
  }
  EXPECT_EQ(bigs, 1u);
  EXPECT_EQ(small.size(), 200u);
  EXPECT_EQ(small.count("199"), 1u);
  ASSERT_TRUE(plain.WaitUntil([](const auto& got) { return got.size() >= 201; }));

  broker_->Stop();
  ASSERT_TRUE(cb->WaitFor(cb->losts, 1, 5s));
  ASSERT_TRUE(r.client->Publish(Context(), {"tls", "n"}, "held").ok());
  ASSERT_TRUE(broker_->Restart()) << broker_->error();
  ASSERT_TRUE(cb->WaitFor(cb->connects, 1, 20s));
  ASSERT_TRUE(r.client->Publish(Context(), {"tls", "n"}, "back").ok());
  // The plain subscriber's session is at-least-once: after the restart the
  // broker may deliver again what it had not seen acknowledged before the
  // stop. The two new messages come once each, in order.
  ASSERT_TRUE(plain.WaitUntil([](const auto& got) { return std::ranges::count(got, "back") > 0; }));
  std::vector<std::string> fresh;
  std::ranges::copy_if(plain.got(), std::back_inserter(fresh),
                       [](const std::string& m) { return m == "held" || m == "back"; });
  EXPECT_EQ(fresh, (std::vector<std::string>{"held", "back"}));
  EXPECT_EQ(r.client->Buffer().dropped, 0u);
  r.clean();
}

TEST_F(MQTTTlsTest, UntrustedPeersAndBadSettingsAreRefusedAtConnect) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;  // part of the error
  };
  const Case cases[] = {
      {"broker from another CA", [&](Config& c) { c.MQTT.Tls.CAFile = pki_.Path("other-ca.pem"); },
       "certificate verify failed"},
      {"name not in the certificate", [](Config& c) { c.MQTT.Host = "localhost"; },
       "certificate verify failed"},
      {"no client certificate",
       [](Config& c) {
         c.MQTT.Tls.CertFile.clear();
         c.MQTT.Tls.KeyFile.clear();
       },
       "MQTT error"},
      {"client certificate from another CA",
       [&](Config& c) {
         c.MQTT.Tls.CertFile = pki_.Path("stranger.pem");
         c.MQTT.Tls.KeyFile = pki_.Path("stranger.key");
       },
       "MQTT error"},
      {"plain MQTT on the TLS port", [](Config& c) { c.MQTT.Tls.Enable = false; }, "MQTT error"},
      {"certificate without its key", [](Config& c) { c.MQTT.Tls.KeyFile.clear(); },
       "mq.mqtt.tls: certFile and keyFile go together"},
      {"unreadable CA file", [&](Config& c) { c.MQTT.Tls.CAFile = pki_.Path("nope.pem"); },
       "mq.mqtt.tls: CA file"},
  };
  for (const auto& tc : cases) {
    Config c = TlsSettings();
    tc.change(c);
    auto r = NewMQ(c);
    ASSERT_FALSE(r.err.ok()) << tc.name;
    EXPECT_NE(r.err.Text().find(tc.want), std::string::npos) << tc.name << ": " << r.err.Text();
    EXPECT_EQ(r.client, nullptr) << tc.name;
  }
  // Without the name check the same certificate is accepted for "localhost".
  Config c = TlsSettings();
  c.MQTT.Host = "localhost";
  c.MQTT.Tls.VerifyServerName = false;
  auto r = NewMQ(c);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  r.clean();
}

}  // namespace
}  // namespace vantor::framework::mq
