/*
 * Tests the Kafka side of the message queue in two ways: settings derived from a KafkaConfig are
 * compared as name and value pairs, and clients made by NewMQ run against an in-process mock
 * broker. Published messages are read back through RawReader, a plain librdkafka consumer, so that
 * check does not lean on the code under test; consumed ones arrive in an Inbox. Where a broker is
 * used, the MockCluster is declared before the client and clean() runs while it still exists. A
 * new subscription starts at the newest offset, so a test that expects messages must first find
 * out that it is receiving.
 */
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "framework/mq/kafka_client.h"
#include "framework/mq/mq.h"
#include "support/inbox.h"
#include "support/poll.h"
#include "support/servers.h"

namespace vantor::framework::mq {
namespace {

using namespace std::chrono_literals;
using Parts = std::vector<std::string>;

// librdkafka's mock cluster: real Kafka protocol on loopback listeners.
class MockCluster {
 public:
  MockCluster() {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // rd_kafka_new takes over conf when it succeeds, so conf is not destroyed here. The producer
    // handle serves to host the mock cluster and sends no messages itself.
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    mc_ = rd_kafka_mock_cluster_new(rk_, 1);
    rd_kafka_mock_topic_create(mc_, "data", 3, 1);
    rd_kafka_mock_topic_create(mc_, "x", 1, 1);
    rd_kafka_mock_topic_create(mc_, "sub", 1, 1);
  }
  ~MockCluster() {
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(rk_);
  }
  std::string bootstraps() const { return rd_kafka_mock_cluster_bootstraps(mc_); }
  rd_kafka_mock_cluster_t* get() { return mc_; }

 private:
  rd_kafka_t* rk_;
  rd_kafka_mock_cluster_t* mc_;
};

struct Message {
  std::string topic, key, value;
  int32_t partition;
};

// Reads every partition of a topic from the beginning, outside any group.
class RawReader {
 public:
  RawReader(const std::string& bootstraps, const std::string& topic, int partitions)
      : topic_(topic), partitions_(partitions) {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps.c_str(), errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "group.id", "raw-reader", errstr, sizeof(errstr));
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof(errstr));
    rd_kafka_poll_set_consumer(rk_);
    auto* list = rd_kafka_topic_partition_list_new(partitions);
    for (int p = 0; p < partitions; ++p) {
      // add returns the new entry, whose offset is set in place. Starting from the beginning lets
      // a reader made after the publishing still see the earlier messages.
      rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
    }
    // Assigning directly, without subscribing, avoids waiting for a group rebalance. The call
    // copies the list, so it can be freed right after.
    rd_kafka_assign(rk_, list);
    rd_kafka_topic_partition_list_destroy(list);
  }
  ~RawReader() {
    rd_kafka_consumer_close(rk_);
    rd_kafka_destroy(rk_);
  }
  // Fills out with the next message and returns true, or returns false once the timeout passes.
  // Each poll waits up to 100 ms; an empty poll or an error event counts as "not yet". Messages
  // from different partitions come in no fixed order.
  bool Next(Message& out, std::chrono::milliseconds timeout = 10s) {
    return testsupport::Eventually(
        [&] {
          rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 100);
          if (m == nullptr) return false;
          bool ok = m->err == RD_KAFKA_RESP_ERR_NO_ERROR;
          if (ok) {
            out.topic = rd_kafka_topic_name(m->rkt);
            // Key and payload are copied by length, since they may hold zero bytes, and before the
            // message that owns them is destroyed.
            out.key.assign(static_cast<const char*>(m->key), m->key_len);
            out.value.assign(static_cast<const char*>(m->payload), m->len);
            out.partition = m->partition;
          }
          rd_kafka_message_destroy(m);
          return ok;
        },
        timeout);
  }
  // How many messages the topic's partitions hold (their high watermarks),
  // or -1 when the broker does not say.
  int64_t Stored() {
    int64_t total = 0;
    for (int p = 0; p < partitions_; ++p) {
      int64_t low = 0, high = 0;
      if (rd_kafka_query_watermark_offsets(rk_, topic_.c_str(), p, &low, &high, 10000) !=
          RD_KAFKA_RESP_ERR_NO_ERROR) {
        return -1;
      }
      total += high;
    }
    return total;
  }

 private:
  const std::string topic_;
  const int partitions_;
  rd_kafka_t* rk_;
};

using testsupport::Inbox;
using testsupport::Received;

Config Settings(const MockCluster& mc) {
  Config c;
  c.Type = "kafka";
  c.Kafka.Brokers = {mc.bootstraps()};
  c.Kafka.GroupID = "g1";
  return c;
}

// Makes the pairs searchable by name. operator[] on the map gives an empty string for a missing
// name, so tests use count where absence itself is the point.
std::map<std::string, std::string> AsMap(const KafkaSettings::Pairs& pairs) {
  return {pairs.begin(), pairs.end()};
}

TEST(KafkaConfig, BuildsTheLibrarySettings) {
  KafkaConfig c;
  EXPECT_EQ(getConfig(c).error().Text(), "kafka地址为空");

  c.Brokers = {"a:9092", "b:9092"};
  auto s = getConfig(c);
  ASSERT_TRUE(s.ok());
  auto client = AsMap(s->client);
  EXPECT_EQ(client["bootstrap.servers"], "a:9092,b:9092");
  EXPECT_EQ(client["broker.version.fallback"], "0.10.2.0");
  EXPECT_EQ(client.count("client.id"), 0u);
  EXPECT_EQ(client.count("partitioner"), 0u);
  EXPECT_TRUE(s->consumer.empty());

  for (std::string bad : {"2.8", "abc", "0.10.2", "1.0.0.0", "v2.8.0"}) {
    c.Version = bad;
    EXPECT_EQ(getConfig(c).error().Text(), "解析kafka的version错误:invalid version `" + bad + "`");
  }
  c.Version = "2.8.0";
  c.ClientID = "drv";
  c.MaxOpenRequests = 3;
  c.AutoCommit = false;
  s = getConfig(c);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  client = AsMap(s->client);
  EXPECT_EQ(client["broker.version.fallback"], "2.8.0");
  EXPECT_EQ(client["client.id"], "drv");
  EXPECT_EQ(client["max.in.flight.requests.per.connection"], "3");
  EXPECT_EQ(AsMap(s->consumer)["enable.auto.commit"], "false");

  struct Case {
    std::string balancer, partitioner;
    bool round_robin;
  };
  // Names match by exact case: Murmur2Balancer switches to round robin, while murmur2balancer has
  // no more effect than an empty name. Round robin is reported in a flag of its own and leaves the
  // partitioner setting empty.
  const Case cases[] = {
      {"Hash", "fnv1a_random", false},
      {"CRC32Balancer", "consistent_random", false},
      {"ReferenceHash", "murmur2_random", false},
      {"Murmur2Balancer", "", true},
      {"murmur2balancer", "", false},
      {"", "", false},
  };
  for (const auto& k : cases) {
    c.Balancer = k.balancer;
    s = getConfig(c);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(AsMap(s->client)["partitioner"], k.partitioner) << k.balancer;
    EXPECT_EQ(s->round_robin, k.round_robin) << k.balancer;
  }
}

TEST(KafkaConfig, TlsMapsOntoTheLibrarySettings) {
  KafkaConfig c;
  c.Brokers = {"a:9093"};
  auto plain = AsMap(getConfig(c)->client);
  EXPECT_EQ(plain.count("security.protocol"), 0u);

  c.Tls.Enable = true;
  auto s = AsMap(getConfig(c)->client);
  EXPECT_EQ(s["security.protocol"], "ssl");
  EXPECT_EQ(s.count("ssl.ca.location"), 0u);  // the system's CAs
  EXPECT_EQ(s["ssl.endpoint.identification.algorithm"], "https");

  c.Tls.CAFile = "/etc/vantor/ca.pem";
  c.Tls.CertFile = "/etc/vantor/client.pem";
  c.Tls.KeyFile = "/etc/vantor/client.key";
  c.Tls.VerifyServerName = false;
  s = AsMap(getConfig(c)->client);
  EXPECT_EQ(s["ssl.ca.location"], "/etc/vantor/ca.pem");
  EXPECT_EQ(s["ssl.certificate.location"], "/etc/vantor/client.pem");
  EXPECT_EQ(s["ssl.key.location"], "/etc/vantor/client.key");
  EXPECT_EQ(s["ssl.endpoint.identification.algorithm"], "none");

  c.Tls.KeyFile.clear();
  EXPECT_EQ(getConfig(c).error().Text(), "mq.kafka.tls: certFile and keyFile go together");
}

// librdkafka checks the TLS files when the client is made: a CA file that
// is not there fails the creation with the library's reason.
TEST(KafkaConfig, MissingTlsFilesFailTheClient) {
  KafkaConfig c;
  c.Brokers = {"127.0.0.1:9"};
  c.Tls.Enable = true;
  c.Tls.CAFile = "/nonexistent/vantor-ca.pem";
  auto r = NewKafkaClient(c);
  ASSERT_FALSE(r.err.ok());
  EXPECT_NE(r.err.Text().find("ssl.ca.location"), std::string::npos) << r.err.Text();
}

TEST(Kafka, PublishesTopicAndKeyFromTheParts) {
  MockCluster mc;
  auto r = NewMQ(Settings(mc));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  // Nine bytes, with the length given explicitly: seven of JSON, a zero byte and 0xff. Built from
  // a plain C string, the payload would stop at the zero.
  const std::string payload("{\"v\":1}\0\xff", 9);
  // The first part is the Kafka topic and the rest, joined with slashes, is the key: p1/t1/d1.
  // With a single part the topic serves as the key too, and with no parts the call fails.
  ASSERT_TRUE(r.client->Publish(Context(), {"data", "p1", "t1", "d1"}, payload).ok());
  ASSERT_TRUE(r.client->Publish(Context(), {"x"}, "one").ok());
  EXPECT_EQ(r.client->Publish(Context(), {}, "none").Text(), "topic为空");

  RawReader data(mc.bootstraps(), "data", 3);
  Message m;
  ASSERT_TRUE(data.Next(m));
  EXPECT_EQ(m.topic, "data");
  EXPECT_EQ(m.key, "p1/t1/d1");
  EXPECT_EQ(m.value, payload);
  // Publishing waits for the delivery: nothing else went to "data".
  EXPECT_EQ(data.Stored(), 1);
  RawReader x(mc.bootstraps(), "x", 1);
  ASSERT_TRUE(x.Next(m));
  EXPECT_EQ(m.key, "x");
  EXPECT_EQ(m.value, "one");
  r.clean();
}

TEST(Kafka, PartitionAndBalancerChooseThePartition) {
  MockCluster mc;
  {
    Config c = Settings(mc);
    c.Kafka.Partition = 2;
    auto r = NewMQ(c);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    ASSERT_TRUE(r.client->Publish(Context(), {"data", "k"}, "fixed").ok());
    r.clean();
  }
  {
    Config c = Settings(mc);
    c.Kafka.Balancer = "Murmur2Balancer";  // round robin, whatever the key
    auto r = NewMQ(c);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    // Six messages with one key over three partitions: a hash of the key would put them all in one
    // place, while round robin gives two to each.
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE(r.client->Publish(Context(), {"data", "same"}, "rr").ok());
    r.clean();
  }
  RawReader data(mc.bootstraps(), "data", 3);
  std::map<int32_t, int> rr;
  Message m;
  // Seven messages are due, one fixed and six round robin, in any order across partitions. They
  // are told apart by value, since counting the fixed one as well would give partition 2 three.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(data.Next(m));
    if (m.value == "fixed") {
      EXPECT_EQ(m.partition, 2);
    } else {
      rr[m.partition]++;
    }
  }
  EXPECT_EQ(rr, (std::map<int32_t, int>{{0, 2}, {1, 2}, {2, 2}}));
}

TEST(Kafka, BrokerErrorsAreReturned) {
  MockCluster mc;
  auto r = NewMQ(Settings(mc));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  // Queues one error for the next Produce request. A client that retried would report success, so
  // the text expected below also shows that this error is passed straight back, and the second
  // Publish shows that the client still works.
  rd_kafka_mock_push_request_errors(mc.get(), 0 /* Produce */, 1,
                                    RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  Error err = r.client->Publish(Context(), {"data", "p1"}, "too big");
  EXPECT_EQ(err.Text(), "发送消息错误:Broker: Message size too large");
  EXPECT_TRUE(r.client->Publish(Context(), {"data", "p1"}, "fine").ok());
  r.clean();
}

TEST(Kafka, BrokerDownAtStartFailsConstruction) {
  Config c;
  c.Type = "KAFKA";
  c.Kafka.Brokers = {"127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort())};
  auto start = std::chrono::steady_clock::now();
  auto r = NewMQ(c);
  // rfind at position 0 tests for a prefix; the reason after it is not compared.
  EXPECT_EQ(r.err.Text().rfind("创建kafka客户端错误:", 0), 0u) << r.err.Text();
  EXPECT_EQ(r.client, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(Kafka, BrokerGoingDownFailsPublishesWithinTheDeadline) {
  MockCluster mc;
  auto r = NewMQ(Settings(mc));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  ASSERT_TRUE(r.client->Publish(Context(), {"x"}, "up").ok());
  rd_kafka_mock_broker_set_down(mc.get(), 1);
  auto [ctx, cancel] = common::WithTimeout(Context(), 2s);
  auto start = std::chrono::steady_clock::now();
  Error err = r.client->Publish(ctx, {"x"}, "down");
  EXPECT_EQ(err.Text(), "发送消息错误:context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // ended by the deadline, not hung
  r.clean();
}

TEST(Kafka, ConsumeMatchesTheFullTopicAndSplits) {
  MockCluster mc;
  auto r = NewMQ(Settings(mc));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  Inbox inbox;
  // The first part names the topic to read, and the whole filter is matched against topic/key:
  // sub/+/t1/# takes sub/p1/t1/d1 with + as p1 and # as d1.
  ASSERT_TRUE(r.client->Consume(Context(), {"sub", "+", "t1", "#"}, 2, inbox.handler()).ok());
  // The group starts at the newest offset: probe until the assignment is in.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        // This has to be EXPECT, because ASSERT returns without a value and the lambda returns
        // bool. A probe sent before the assignment is not delivered, hence a new one on each try.
        EXPECT_TRUE(r.client->Publish(Context(), {"sub", "probe", "t1", "x"}, "probe").ok());
        return inbox.WaitFor(1, 200ms);
      },
      30s))
      << "no assignment";
  size_t seen = inbox.got().size();
  ASSERT_TRUE(r.client->Publish(Context(), {"sub", "p1", "t2", "d1"}, "other table").ok());
  ASSERT_TRUE(r.client->Publish(Context(), {"sub"}, "key sub").ok());        // sub/sub
  ASSERT_TRUE(r.client->Publish(Context(), {"sub", ""}, "empty key").ok());  // sub/
  ASSERT_TRUE(r.client->Publish(Context(), {"sub", "p1", "t1", "d1"}, "hit").ok());
  ASSERT_TRUE(r.client->Publish(Context(), {"sub", "p1", "t1", ""}, "trailing").ok());
  // "sub" has one partition and one consuming thread: once the last message
  // has been handled, every one before it has been matched or skipped.
  ASSERT_TRUE(r.client->Publish(Context(), {"sub", "p9", "t1", "end"}, "end").ok());
  ASSERT_TRUE(inbox.WaitUntil([](const std::vector<testsupport::Received>& got) {
    return !got.empty() && got.back().payload == "end";
  }));
  auto got = inbox.got();
  // More probes may have been on their way when seen was counted, so after the counted messages
  // any leading probes are dropped as well.
  got.erase(got.begin(), got.begin() + static_cast<long>(seen));
  while (!got.empty() && got.front().payload == "probe") got.erase(got.begin());
  // Left are hit, trailing and end. The others miss the filter: sub/p1/t2/d1 has t2 in place of
  // t1, and sub/sub and sub/ have no t1 level. trailing shows that # also takes an empty last
  // level.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].payload, "end");
  EXPECT_EQ(got[0].topic, "sub/p1/t1/d1");
  // A received message is split once, into topic and key; slashes within the key stay.
  EXPECT_EQ(got[0].parts, (Parts{"sub", "p1/t1/d1"}));
  EXPECT_EQ(got[0].payload, "hit");
  EXPECT_EQ(got[1].topic, "sub/p1/t1/");
  EXPECT_EQ(got[1].parts, (Parts{"sub", "p1/t1/"}));

  EXPECT_TRUE(r.client->UnSubscription(Context(), {"sub", "+", "t1", "#"}).ok());
  EXPECT_EQ(r.client->UnSubscription(Context(), {}).Text(), "topic为空");
  EXPECT_EQ(r.client->Consume(Context(), {}, -1, inbox.handler()).Text(), "topic为空");
  r.clean();
}

TEST(Kafka, AnEndedSubscriptionRunsLostThenConnect) {
  MockCluster mc;
  auto r = NewMQ(Settings(mc));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  // Notes the order of the calls. They may come from another thread, so the list is changed under
  // the mutex and the waiting test is woken.
  class Recorder : public mq::Callback {
   public:
    Error Connect(MQ&) override {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back("connect");
      cv.notify_all();
      return Error();
    }
    Error Lost(MQ&) override {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back("lost");
      cv.notify_all();
      return Error();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;  // guarded by mu
  };
  auto rec = std::make_shared<Recorder>();
  r.client->Callback(rec);
  auto [ctx, cancel] = common::WithCancel(Context());
  Inbox inbox;
  ASSERT_TRUE(r.client->Consume(ctx, {"sub"}, -1, inbox.handler()).ok());
  cancel();
  std::unique_lock<std::mutex> lock(rec->mu);
  // The predicate looks at the list itself, so calls made before the wait began still count.
  ASSERT_TRUE(rec->cv.wait_for(lock, 10s, [&] { return rec->calls.size() >= 2; }));
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"lost", "connect"}));
  // Released before clean(), since a callback run during it would need the mutex.
  lock.unlock();
  r.clean();
}

// Several driver processes publish the points of the same devices: with
// every hashing balancer, all points of one device land on one partition,
// whichever process sent them, so the device's order is kept there.
TEST(Kafka, EveryProducerPutsADevicesPointsOnOnePartition) {
  MockCluster mc;
  const char* balancers[] = {"", "Hash", "CRC32Balancer", "ReferenceHash"};
  constexpr int kDevices = 12;
  for (const char* balancer : balancers) {
    Config c = Settings(mc);
    c.Kafka.Balancer = balancer;
    auto a = NewMQ(c);
    auto b = NewMQ(c);
    ASSERT_TRUE(a.err.ok()) << a.err.Text();
    ASSERT_TRUE(b.err.ok()) << b.err.Text();
    for (int round = 0; round < 2; ++round) {
      for (int d = 0; d < kDevices; ++d) {
        // The sender alternates: device 0 goes through a in round 0 and through b in round 1,
        // device 1 the other way round. Each device is thus published by both clients.
        auto& sender = (d + round) % 2 == 0 ? a : b;
        ASSERT_TRUE(sender.client
                        ->Publish(Context(), {"data", "p1", "t1", "dev-" + std::to_string(d)},
                                  std::string(balancer) + "/" + std::to_string(round))
                        .ok());
      }
    }
    a.clean();
    b.clean();
  }
  RawReader data(mc.bootstraps(), "data", 3);
  // balancer -> key -> partitions used
  std::map<std::string, std::map<std::string, std::set<int32_t>>> seen;
  Message m;
  for (size_t i = 0; i < std::size(balancers) * 2 * kDevices; ++i) {
    ASSERT_TRUE(data.Next(m));
    // The value is the balancer, a slash and the round, so Hash/1 gives Hash and /1 gives the
    // empty name. Results are kept per balancer because different hashes may choose different
    // partitions for the same key.
    std::string balancer = m.value.substr(0, m.value.find('/'));
    seen[balancer][m.key].insert(m.partition);
  }
  ASSERT_EQ(seen.size(), std::size(balancers));
  for (const auto& [balancer, keys] : seen) {
    ASSERT_EQ(keys.size(), static_cast<size_t>(kDevices)) << balancer;
    std::set<int32_t> all;
    for (const auto& [key, partitions] : keys) {
      EXPECT_EQ(partitions.size(), 1u) << balancer << " " << key;
      all.insert(partitions.begin(), partitions.end());
    }
    // The devices are spread over the partitions, not all on one.
    EXPECT_GT(all.size(), 1u) << balancer;
  }
}

}  // namespace
}  // namespace vantor::framework::mq
