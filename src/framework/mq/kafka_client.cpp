#include "framework/mq/kafka_client.h"

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <regex>
#include <thread>

#include "common/mutex.h"
#include "framework/mq/callbacks.h"
#include "framework/mq/topic.h"
#include "logger/logger.h"

namespace vantor::framework::mq {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultVersion = "0.10.2.0";
// How long construction waits for a broker of the bootstrap list.
constexpr auto kKafkaConnectTimeout = 10s;
// How often the producer's and consumers' tasks look at their stop flags.
constexpr int kPollMs = 100;
// Pause before a subscription that ended is re-established via callbacks.
constexpr auto kResubscribePause = 1s;

// A Kafka protocol version: "0.x.y.z" below 1.0, "x.y.z" from 1.0 on.
Error ParseKafkaVersion(const std::string& s) {
  static const std::regex old_form(R"(^0\.\d+\.\d+\.\d+$)");
  static const std::regex new_form(R"(^\d+\.\d+\.\d+$)");
  bool ok = s.size() >= 5 && std::regex_match(s, s[0] == '0' ? old_form : new_form);
  if (!ok) return common::Errorf("invalid version `%s`", s);
  return Error();
}

Error KafkaError(rd_kafka_resp_err_t err) { return Error(rd_kafka_err2str(err)); }

// The partitioner of "Murmur2Balancer": round robin over the partitions.
int32_t RoundRobin(const rd_kafka_topic_t*, const void*, size_t, int32_t partition_cnt,
                   void* rkt_opaque, void*) {
  auto* next = static_cast<std::atomic<uint32_t>*>(rkt_opaque);
  return static_cast<int32_t>(next->fetch_add(1, std::memory_order_relaxed) %
                              static_cast<uint32_t>(partition_cnt));
}

// The library's own log lines go through the logger.
void OnLog(const rd_kafka_t*, int level, const char* fac, const char* buf) {
  if (level <= 3) {
    logger::Errorf("kafka %s: %s", fac, buf);
  } else if (level <= 5) {
    logger::Warnf("kafka %s: %s", fac, buf);
  } else {
    logger::Debugf("kafka %s: %s", fac, buf);
  }
}

// Builds a librdkafka configuration; the error text on failure.
rd_kafka_conf_t* BuildConf(const KafkaSettings::Pairs& a, const KafkaSettings::Pairs& b,
                           Error& err) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, &OnLog);
  char errstr[512];
  for (const auto* pairs : {&a, &b}) {
    for (const auto& [k, v] : *pairs) {
      if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof(errstr)) !=
          RD_KAFKA_CONF_OK) {
        rd_kafka_conf_destroy(conf);
        err = Error(errstr);
        return nullptr;
      }
    }
  }
  return conf;
}

// The outcome of one produced message, shared by the publisher and the
// delivery report (which may come after the publisher gave up waiting).
struct Delivery {
  common::Mutex mu;
  common::CondVar cv;
  bool done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* holder = static_cast<std::shared_ptr<Delivery>*>(m->_private);
  if (holder == nullptr) return;
  {
    common::MutexLock lock((*holder)->mu);
    (*holder)->done = true;
    (*holder)->err = m->err;
  }
  (*holder)->cv.notify_all();
  delete holder;
}

// Construction notices a bootstrap list with no reachable broker.
struct ConnectState {
  std::atomic<bool> all_down{false};
};

void OnClientError(rd_kafka_t* rk, int err, const char*, void*) {
  if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
    static_cast<ConnectState*>(rd_kafka_opaque(rk))->all_down = true;
  }
}

class KafkaClient;

// One subscription (a kafkaHandler): its consumer group
// member, the consumption task and the watcher that re-establishes through
// the callbacks once the subscription has ended.
class KafkaSubscription {
 public:
  KafkaSubscription(KafkaClient* owner, const Context& ctx, std::vector<std::string> parts,
                    int64_t splitN, Handler h)
      : owner_(owner),
        parts_(std::move(parts)),
        splitN_(splitN),
        handler_(std::move(h)),
        pattern_(JoinParts(parts_, "/")) {
    auto [c, cancel] = common::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
  }
  ~KafkaSubscription() { Stop(); }

  // Creates the group member and subscribes to the Kafka topic.
  Error Open(const KafkaSettings& s, const std::string& group) {
    Error err;
    KafkaSettings::Pairs consumer = s.consumer;
    consumer.emplace_back("group.id", group);
    rd_kafka_conf_t* conf = BuildConf(s.client, consumer, err);
    if (conf == nullptr) return err;
    rd_kafka_conf_set_opaque(conf, this);
    rd_kafka_conf_set_rebalance_cb(conf, &KafkaSubscription::OnRebalance);
    char errstr[512];
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof(errstr));
    if (rk_ == nullptr) {
      rd_kafka_conf_destroy(conf);
      return Error(errstr);
    }
    rd_kafka_poll_set_consumer(rk_);
    rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(topics, parts_[0].c_str(), RD_KAFKA_PARTITION_UA);
    rd_kafka_resp_err_t e = rd_kafka_subscribe(rk_, topics);
    rd_kafka_topic_partition_list_destroy(topics);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_destroy(rk_);
      rk_ = nullptr;
      return KafkaError(e);
    }
    return Error();
  }

  void Start() {
    watcher_ = std::thread([this] { Watch(); });
    consumer_ = std::thread([this] { Consume(); });
  }

  // Ends the subscription without re-establishing it (client shutdown).
  void Stop() {
    {
      common::MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    cancel_();
    if (consumer_.joinable()) consumer_.join();
    if (watcher_.joinable()) watcher_.join();
    if (rk_ != nullptr) {
      rd_kafka_consumer_close(rk_);
      rd_kafka_destroy(rk_);
      rk_ = nullptr;
    }
  }

  // Both tasks have ended: the subscription can be released.
  bool finished() const { return watched_ && consumer_done(); }

 private:
  static void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                          rd_kafka_topic_partition_list_t* partitions, void* opaque) {
    auto* self = static_cast<KafkaSubscription*>(opaque);
    char* member = rd_kafka_memberid(rk);
    std::string member_id = member ? member : "";
    if (member) rd_kafka_mem_free(rk, member);
    // librdkafka does not expose the generation id.
    constexpr int32_t kGeneration = -1;
    if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
      logger::Infof("kafka handler setup,topic:%+v,MemberID:%s,GenerationID:%d", self->parts_,
                    member_id, kGeneration);
      rd_kafka_assign(rk, partitions);
      return;
    }
    logger::Infof("kafka handler cleanup,topic:%+v,MemberID:%s,GenerationID:%d", self->parts_,
                  member_id, kGeneration);
    rd_kafka_assign(rk, nullptr);
    self->cancel_();
  }

  // Hands the first error to the watcher; later ones are dropped.
  void Report(const Error& e) {
    {
      common::MutexLock lock(mu_);
      if (first_err_.ok()) first_err_ = e;
    }
    cv_.notify_all();
  }

  void Consume();
  void Watch();
  bool consumer_done() const {
    common::MutexLock lock(mu_);
    return consumed_;
  }

  KafkaClient* const owner_;
  const std::vector<std::string> parts_;
  const int64_t splitN_;
  const Handler handler_;
  const TopicPattern pattern_;
  Context ctx_;
  common::CancelFunc cancel_;
  rd_kafka_t* rk_ = nullptr;

  mutable common::Mutex mu_;
  common::CondVar cv_;
  Error first_err_ VANTOR_GUARDED_BY(mu_);
  bool stopping_ VANTOR_GUARDED_BY(mu_) = false;
  bool consumed_ VANTOR_GUARDED_BY(mu_) = false;  // the consumption task has ended
  std::atomic<bool> watched_{false};
  std::thread consumer_;
  std::thread watcher_;
};

class KafkaClient final : public MQ {
 public:
  KafkaClient(KafkaConfig c, KafkaSettings s) : cfg_(std::move(c)), settings_(std::move(s)) {}
  ~KafkaClient() override { Close(); }

  // Creates the client and waits until it reaches a broker.
  Error Open() {
    common::MutexLock lock(mu_);
    KafkaSettings::Pairs producer = {
        // A synchronous producer sends each message at once and waits for
        // the report of every delivery, successful ones included.
        {"linger.ms", "0"},
        {"delivery.report.only.error", "false"},
    };
    Error err;
    rd_kafka_conf_t* conf = BuildConf(settings_.client, producer, err);
    if (conf == nullptr) return err;
    rd_kafka_conf_set_dr_msg_cb(conf, &OnDelivery);
    rd_kafka_conf_set_error_cb(conf, &OnClientError);
    rd_kafka_conf_set_opaque(conf, &connect_);
    if (settings_.round_robin) {
      rd_kafka_topic_conf_t* tconf = rd_kafka_topic_conf_new();
      rd_kafka_topic_conf_set_partitioner_cb(tconf, &RoundRobin);
      rd_kafka_topic_conf_set_opaque(tconf, &round_robin_);
      rd_kafka_conf_set_default_topic_conf(conf, tconf);
    }
    char errstr[512];
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    if (rk_ == nullptr) {
      rd_kafka_conf_destroy(conf);
      return Error(errstr);
    }
    // Reach a broker now, so that a cluster that is down fails start-up.
    auto until = Clock::now() + kKafkaConnectTimeout;
    rd_kafka_resp_err_t last = RD_KAFKA_RESP_ERR__TRANSPORT;
    while (Clock::now() < until && !connect_.all_down) {
      const rd_kafka_metadata_t* md = nullptr;
      last = rd_kafka_metadata(rk_, 0, nullptr, &md, 250);
      rd_kafka_poll(rk_, 0);  // serves the error callback
      if (last == RD_KAFKA_RESP_ERR_NO_ERROR) {
        rd_kafka_metadata_destroy(md);
        return Error();
      }
    }
    if (connect_.all_down) last = RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN;
    rd_kafka_destroy(rk_);
    rk_ = nullptr;
    return KafkaError(last);
  }

  void Close() {
    rd_kafka_t* rk = nullptr;
    {
      common::MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
      rk = rk_;
    }
    if (rk != nullptr) logger::Infof("关闭kafka客户端");
    std::list<std::unique_ptr<KafkaSubscription>> subs;
    {
      common::MutexLock lock(subs_mu_);
      closed_flag_ = true;
      subs.swap(subs_);
    }
    subs.clear();
    // Publishes still in progress finish (their reports need the poller)
    // before the producer goes away.
    common::WriterLock in_use(life_mu_);
    poll_stop_ = true;
    if (poller_.joinable()) poller_.join();
    if (rk != nullptr) {
      {
        common::MutexLock lock(mu_);
        rk_ = nullptr;
      }
      rd_kafka_resp_err_t e = rd_kafka_flush(rk, 5000);
      if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
        logger::Errorf("关闭kafka客户端错误:%v", KafkaError(e));
        // Undelivered messages are dropped; serving their reports releases
        // what their publishers left behind.
        rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
        rd_kafka_flush(rk, 1000);
      }
      rd_kafka_destroy(rk);
    }
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    common::MutexLock lock(mu_);
    callbacks_.push_back(std::move(cb));
  }

  Error Consume(const Context& ctx, const std::vector<std::string>& parts, int64_t splitN,
                Handler h) override {
    if (parts.empty()) return Error("topic为空");
    auto sub = std::make_unique<KafkaSubscription>(this, ctx, parts, splitN, std::move(h));
    if (Error e = sub->Open(settings_, cfg_.GroupID); !e.ok())
      return common::Errorf("创建消费者错误:%w", e);
    std::list<std::unique_ptr<KafkaSubscription>> done;
    common::MutexLock lock(subs_mu_);
    if (closed_flag_) return Error("kafka客户端已关闭");
    // Subscriptions that have ended are released here.
    for (auto it = subs_.begin(); it != subs_.end();) {
      if ((*it)->finished()) {
        done.push_back(std::move(*it));
        it = subs_.erase(it);
      } else {
        ++it;
      }
    }
    sub->Start();
    subs_.push_back(std::move(sub));
    return Error();
  }

  Error Publish(const Context& ctx, const std::vector<std::string>& parts,
                std::string_view payload) override {
    if (parts.empty()) return Error("topic为空");
    common::ReaderLock in_use(life_mu_);
    rd_kafka_t* producer = nullptr;
    VANTOR_RETURN_IF_ERROR(getProducer(producer));
    std::string key;
    if (parts.size() == 1) {
      key = parts[0];
    } else {
      key = JoinParts(std::vector<std::string>(parts.begin() + 1, parts.end()), "/");
    }
    auto delivery = std::make_shared<Delivery>();
    auto* holder = new std::shared_ptr<Delivery>(delivery);
    int32_t partition = cfg_.Partition ? *cfg_.Partition : RD_KAFKA_PARTITION_UA;
    rd_kafka_resp_err_t err = rd_kafka_producev(
        producer, RD_KAFKA_V_TOPIC(parts[0].c_str()), RD_KAFKA_V_PARTITION(partition),
        RD_KAFKA_V_KEY(key.data(), key.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(payload.data()), payload.size()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(holder), RD_KAFKA_V_END);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      delete holder;
      return common::Errorf("发送消息错误:%w", KafkaError(err));
    }
    common::UniqueMutexLock lock(delivery->mu);
    while (!delivery->done) {
      if (ctx.Done()) return common::Errorf("发送消息错误:%w", ctx.Err());
      if (auto d = ctx.Deadline(); d && Clock::now() >= *d) {
        return common::Errorf("发送消息错误:%w", common::ErrDeadlineExceeded());
      }
      delivery->cv.wait_for(lock, 100ms);
    }
    if (delivery->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return common::Errorf("发送消息错误:%w", KafkaError(delivery->err));
    }
    return Error();
  }

  Error UnSubscription(const Context&, const std::vector<std::string>& parts) override {
    if (parts.empty()) return Error("topic为空");
    return Error();
  }

  // Runs the callbacks under the write lock.
  void RunAll(bool connect) {
    common::MutexLock lock(mu_);
    logger::Infof(connect ? "connect callback" : "lost callback");
    RunCallbacks(callbacks_, *this, connect);
  }

 private:
  // The synchronous producer, made on first use from the client.
  Error getProducer(rd_kafka_t*& out) {
    common::MutexLock lock(mu_);
    if (rk_ == nullptr) return Error("客户端为空");
    if (!producing_) {
      // Delivery reports are served by a task of the producer's own.
      poller_ = std::thread([this, rk = rk_] {
        while (!poll_stop_) rd_kafka_poll(rk, kPollMs);
      });
      producing_ = true;
    }
    out = rk_;
    return Error();
  }

  const KafkaConfig cfg_;
  const KafkaSettings settings_;
  ConnectState connect_;
  std::atomic<uint32_t> round_robin_{0};

  common::Mutex mu_;
  rd_kafka_t* rk_ VANTOR_GUARDED_BY(mu_) = nullptr;  // null once closed
  bool producing_ VANTOR_GUARDED_BY(mu_) = false;
  bool closed_ VANTOR_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_ VANTOR_GUARDED_BY(mu_);
  // Held shared by each publish while it uses the producer, and exclusively
  // by Close while it releases it.
  common::SharedMutex life_mu_;
  std::atomic<bool> poll_stop_{false};
  std::thread poller_;

  common::Mutex subs_mu_;
  bool closed_flag_ VANTOR_GUARDED_BY(subs_mu_) = false;
  std::list<std::unique_ptr<KafkaSubscription>> subs_ VANTOR_GUARDED_BY(subs_mu_);
};

void KafkaSubscription::Consume() {
  const std::string& topic = parts_[0];
  logger::Infof("订阅数据,topic:%s", topic);
  while (!ctx_.Done()) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, kPollMs);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      rd_kafka_message_destroy(m);
      continue;
    }
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      Error e = KafkaError(m->err);
      rd_kafka_message_destroy(m);
      logger::Errorf("订阅数据,收到错误,topic:%s,错误:%v", topic, e);
      cancel_();
      Report(e);
      break;
    }
    std::string full = std::string(rd_kafka_topic_name(m->rkt)) + "/" +
                       std::string(static_cast<const char*>(m->key), m->key_len);
    if (pattern_.Match(full)) {
      handler_(full, splitN(full, "/", splitN_),
               std::string(static_cast<const char*>(m->payload), m->len));
    }
    // Consumed whether or not it matched: its offset is stored on the next
    // poll (automatic offset store).
    rd_kafka_message_destroy(m);
  }
  if (ctx_.Done()) logger::Infof("订阅数据,上下文消费错误停止,topic:%s", topic);
  common::MutexLock lock(mu_);
  consumed_ = true;
  cv_.notify_all();
}

void KafkaSubscription::Watch() {
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = true; }
  } done{watched_};
  common::UniqueMutexLock lock(mu_);
  cv_.wait(lock,
           [this]() VANTOR_REQUIRES(mu_) { return stopping_ || !first_err_.ok() || consumed_; });
  if (stopping_) return;
  if (!first_err_.ok()) {
    logger::Errorf("订阅数据错误,收到管道信息,topic:%+v,错误:%v", parts_, first_err_);
  } else {
    logger::Infof("订阅数据,发起停止,topic:%+v", parts_);
  }
  if (cv_.wait_for(lock, kResubscribePause, [this]() VANTOR_REQUIRES(mu_) { return stopping_; }))
    return;
  lock.Unlock();
  owner_->RunAll(false);
  owner_->RunAll(true);
}

}  // namespace

common::Result<KafkaSettings> getConfig(const KafkaConfig& c) {
  if (c.Brokers.empty()) return Error("kafka地址为空");
  KafkaSettings s;
  std::string brokers = JoinParts(c.Brokers, ",");
  s.client.emplace_back("bootstrap.servers", brokers);
  std::string version = kDefaultVersion;
  if (!c.Version.empty()) {
    if (Error e = ParseKafkaVersion(c.Version); !e.ok()) {
      return common::Errorf("解析kafka的version错误:%w", e);
    }
    version = c.Version;
  }
  s.client.emplace_back("broker.version.fallback", version);
  if (c.MaxOpenRequests != 0) {
    s.client.emplace_back("max.in.flight.requests.per.connection",
                          std::to_string(c.MaxOpenRequests));
  }
  if (c.AutoCommit) s.consumer.emplace_back("enable.auto.commit", *c.AutoCommit ? "true" : "false");
  if (!c.ClientID.empty()) s.client.emplace_back("client.id", c.ClientID);
  if (c.Balancer == "Hash") {
    s.client.emplace_back("partitioner", "fnv1a_random");
  } else if (c.Balancer == "CRC32Balancer") {
    s.client.emplace_back("partitioner", "consistent_random");
  } else if (c.Balancer == "ReferenceHash") {
    s.client.emplace_back("partitioner", "murmur2_random");
  } else if (c.Balancer == "Murmur2Balancer") {
    s.round_robin = true;
  }
  if (c.Tls.Enable) {
    VANTOR_RETURN_IF_ERROR(c.Tls.Check("mq.kafka.tls"));
    s.client.emplace_back("security.protocol", "ssl");
    if (!c.Tls.CAFile.empty()) s.client.emplace_back("ssl.ca.location", c.Tls.CAFile);
    if (!c.Tls.CertFile.empty()) {
      s.client.emplace_back("ssl.certificate.location", c.Tls.CertFile);
      s.client.emplace_back("ssl.key.location", c.Tls.KeyFile);
    }
    s.client.emplace_back("ssl.endpoint.identification.algorithm",
                          c.Tls.VerifyServerName ? "https" : "none");
  }
  return s;
}

NewMQResult NewKafkaClient(const KafkaConfig& c) {
  auto settings = getConfig(c);
  if (!settings.ok()) return {nullptr, nullptr, settings.error()};
  auto client = std::make_shared<KafkaClient>(c, std::move(settings).value());
  if (Error e = client->Open(); !e.ok()) {
    return {nullptr, nullptr, common::Errorf("创建kafka客户端错误:%w", e)};
  }
  std::weak_ptr<KafkaClient> weak = client;
  CleanFunc clean = [weak] {
    if (auto c = weak.lock()) c->Close();
  };
  return {client, clean, Error()};
}

}  // namespace vantor::framework::mq
