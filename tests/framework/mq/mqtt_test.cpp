#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/mq/mq.h"
#include "framework/mq/mqtt_client.h"
#include "support/inbox.h"
#include "support/servers.h"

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

using test::Inbox;
using test::Received;

class CountingCallback : public mq::Callback {
 public:
  Error Connect(MQ&) override {
    connects++;
    return Error();
  }
  Error Lost(MQ&) override {
    losts++;
    return Error();
  }
  std::atomic<int> connects{0}, losts{0};
};

Config MQTTSettings(const testsupport::ServerProcess& s, std::string type = "mqtt") {
  Config c;
  c.Type = std::move(type);
  c.MQTT.Host = s.host();
  c.MQTT.Port = s.port();
  c.MQTT.KeepAlive = 5;  // not consulted: the client keeps 60 s
  return c;
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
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
    ASSERT_FALSE(r.err) << r.err.Text();
    RawSubscriber sub(broker_->host(), broker_->port(), "data/#");
    const std::string payload("{\"a\":1}\0\xff<&>", 11);
    ASSERT_FALSE(r.client->Publish(Context(), {"data", "p1", "t1", "d1"}, payload));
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
  ASSERT_FALSE(r.err) << r.err.Text();
  Inbox two, all, none;
  ASSERT_FALSE(r.client->Consume(Context(), {"data", "+", "t1", "#"}, 2, two.handler()));
  ASSERT_FALSE(r.client->Consume(Context(), {"data", "p1", "t1", "d1"}, -1, all.handler()));
  ASSERT_FALSE(r.client->Consume(Context(), {"other"}, 0, none.handler()));
  ASSERT_FALSE(r.client->Publish(Context(), {"data", "p1", "t1", "d1"}, "x"));
  ASSERT_FALSE(r.client->Publish(Context(), {"other"}, "y"));
  ASSERT_TRUE(two.WaitFor(1));
  ASSERT_TRUE(all.WaitFor(1));
  ASSERT_TRUE(none.WaitFor(1));
  EXPECT_EQ(two.got()[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(two.got()[0].parts, (Parts{"data", "p1/t1/d1"}));
  EXPECT_EQ(two.got()[0].payload, "x");
  EXPECT_EQ(all.got()[0].parts, (Parts{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(none.got()[0].parts, Parts{});

  ASSERT_FALSE(r.client->UnSubscription(Context(), {"data", "p1", "t1", "d1"}));
  ASSERT_FALSE(r.client->Publish(Context(), {"data", "p1", "t1", "d1"}, "z"));
  ASSERT_TRUE(two.WaitFor(2));
  std::this_thread::sleep_for(200ms);  // a stray delivery would arrive by now
  EXPECT_EQ(all.got().size(), 1u);
  r.clean();
}

TEST(MQTT, BrokerDownAtStartFailsConstruction) {
  Config c;
  c.Type = "mqtt";
  c.MQTT.Host = "127.0.0.1";
  c.MQTT.Port = testsupport::FreeLoopbackPort();
  auto start = std::chrono::steady_clock::now();
  auto r = NewMQ(c);
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("MQTT error"), std::string::npos) << r.err.Text();
  EXPECT_EQ(r.client, nullptr);
  EXPECT_FALSE(r.clean);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(MQTTTest, OutageFailsPublishesThenReconnectRunsCallbacks) {
  auto r = NewMQ(MQTTSettings(*broker_));
  ASSERT_FALSE(r.err) << r.err.Text();
  auto cb = std::make_shared<CountingCallback>();
  r.client->Callback(cb);

  broker_->Stop();
  ASSERT_TRUE(Eventually([&] { return cb->losts.load() == 1; }, 5s));
  // During the outage a publish fails at once: nothing is reported as sent.
  auto [ctx, cancel] = common::WithTimeout(Context(), 3s);
  auto start = std::chrono::steady_clock::now();
  Error err = r.client->Publish(ctx, {"data", "p1"}, "lost");
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);

  ASSERT_TRUE(broker_->Restart()) << broker_->error();
  ASSERT_TRUE(Eventually([&] { return cb->connects.load() >= 1; }, 20s));
  RawSubscriber sub(broker_->host(), broker_->port(), "data/#");
  ASSERT_FALSE(r.client->Publish(Context(), {"data", "p1"}, "back"));
  auto m = sub.Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->get_payload_str(), "back");
  r.clean();
}

TEST_F(MQTTTest, ConnectCallbackResubscribesAfterReconnect) {
  auto r = NewMQ(MQTTSettings(*broker_));
  ASSERT_FALSE(r.err) << r.err.Text();
  Inbox inbox;
  // Subscribes again on every connection: the session is clean.
  class Resubscribe : public mq::Callback {
   public:
    explicit Resubscribe(Inbox& in) : in_(in) {}
    Error Connect(MQ& c) override {
      Error e = c.Consume(Context(), {"cmd", "#"}, -1, in_.handler());
      if (!e) subscribed++;
      return e;
    }
    Error Lost(MQ&) override { return Error(); }
    std::atomic<int> subscribed{0};

   private:
    Inbox& in_;
  };
  auto cb = std::make_shared<Resubscribe>(inbox);
  r.client->Callback(cb);
  broker_->Stop();
  ASSERT_TRUE(broker_->Restart()) << broker_->error();
  ASSERT_TRUE(Eventually([&] { return cb->subscribed.load() >= 1; }, 20s));
  ASSERT_FALSE(r.client->Publish(Context(), {"cmd", "x"}, "go"));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got()[0].topic, "cmd/x");
  r.clean();
}

TEST_F(MQTTTest, EmptyTopicIsRefusedAndKeepsTheConnection) {
  auto r = NewMQ(MQTTSettings(*broker_));
  ASSERT_FALSE(r.err) << r.err.Text();
  auto cb = std::make_shared<CountingCallback>();
  r.client->Callback(cb);
  RawSubscriber sub(broker_->host(), broker_->port(), "#");
  // An empty topic name would make the broker drop the connection while the
  // library reports success.
  EXPECT_EQ(r.client->Publish(Context(), {}, "x").Text(), "topic为空");
  // Empty parts inside a topic are valid topic levels.
  ASSERT_FALSE(r.client->Publish(Context(), {"data", "", "t1"}, "y"));
  auto m = sub.Next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->get_topic(), "data//t1");
  EXPECT_EQ(cb->losts.load(), 0);
  r.clean();
}

}  // namespace
}  // namespace vantor::framework::mq
