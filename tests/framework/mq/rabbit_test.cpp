#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "framework/mq/mq.h"
#include "support/inbox.h"
#include "support/pki.h"
#include "support/servers.h"
#include "support/subscribers.h"
#include "support/poll.h"

namespace vantor::framework::mq {
namespace {

using namespace std::chrono_literals;
using Parts = std::vector<std::string>;

// One RabbitMQ for the whole binary: it takes seconds to start. Beside
// plain AMQP it serves AMQPS with certificates of a test CA, and requires a
// client certificate there.
testsupport::ServerProcess* broker = nullptr;
testsupport::Pki* pki = nullptr;

class BrokerEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    pki_ = std::make_unique<testsupport::Pki>("rabbit_tls");
    pki = pki_.get();
    ASSERT_TRUE(pki_->ok()) << pki_->error();
    server_ = testsupport::StartRabbitMQ(testsupport::TlsListener{
        .CAFile = pki->Path("ca.pem"),
        .CertFile = pki->Path("server.pem"),
        .KeyFile = pki->Path("server.key"),
        .RequireClientCert = true});
    broker = server_.get();
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  void TearDown() override {
    broker = nullptr;
    server_.reset();
    pki = nullptr;
    pki_.reset();
  }

 private:
  std::unique_ptr<testsupport::Pki> pki_;
  std::unique_ptr<testsupport::ServerProcess> server_;
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new BrokerEnv);

Config Settings(std::string exchange = "", std::string queue = "") {
  Config c;
  c.Type = "Rabbit";
  c.Rabbit.Host = broker->host();
  c.Rabbit.Port = broker->port();
  c.Rabbit.Username = "guest";
  c.Rabbit.Password = "guest";
  c.Rabbit.Exchange = std::move(exchange);
  c.Rabbit.Queue = std::move(queue);
  // Redials tens of milliseconds apart, so an outage test waits for the
  // broker's restart rather than for the client's next attempt.
  c.Reconnect = {20ms, 200ms};
  return c;
}

struct Delivery {
  std::string exchange, key, body, content_type;
  int delivery_mode = 0;
};

// A plain rabbitmq-c consumer, independent of the client under test: a
// server-named queue bound to `exchange` (declared as a durable topic
// exchange) with the binding key "#".
class RawConsumer {
 public:
  explicit RawConsumer(const std::string& exchange) {
    conn_ = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
    EXPECT_EQ(amqp_socket_open(sock, broker->host().c_str(), broker->port()), 0);
    auto r = amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    EXPECT_EQ(r.reply_type, AMQP_RESPONSE_NORMAL);
    amqp_channel_open(conn_, 1);
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange.c_str()),
                          amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    EXPECT_EQ(amqp_get_rpc_reply(conn_).reply_type, AMQP_RESPONSE_NORMAL);
    auto* q = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    EXPECT_NE(q, nullptr);
    amqp_bytes_t queue = amqp_bytes_malloc_dup(q->queue);
    amqp_queue_bind(conn_, 1, queue, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("#"),
                    amqp_empty_table);
    amqp_basic_consume(conn_, 1, queue, amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    EXPECT_EQ(amqp_get_rpc_reply(conn_).reply_type, AMQP_RESPONSE_NORMAL);
    amqp_bytes_free(queue);
  }
  ~RawConsumer() {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  bool Next(Delivery& d, std::chrono::milliseconds timeout = 5s) {
    amqp_envelope_t env;
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    amqp_maybe_release_buffers(conn_);
    auto r = amqp_consume_message(conn_, &env, &tv, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return false;
    auto text = [](amqp_bytes_t b) { return std::string(static_cast<char*>(b.bytes), b.len); };
    d.exchange = text(env.exchange);
    d.key = text(env.routing_key);
    d.body = text(env.message.body);
    d.content_type = text(env.message.properties.content_type);
    d.delivery_mode = env.message.properties.delivery_mode;
    amqp_destroy_envelope(&env);
    return true;
  }

 private:
  amqp_connection_state_t conn_;
};

// A queue bound to `exchange` that holds one message and refuses more
// (the broker nacks such publishes).
class RejectingQueue {
 public:
  explicit RejectingQueue(const std::string& exchange) {
    conn_ = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
    EXPECT_EQ(amqp_socket_open(sock, broker->host().c_str(), broker->port()), 0);
    amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    amqp_channel_open(conn_, 1);
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange.c_str()),
                          amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    amqp_table_entry_t args[2];
    args[0].key = amqp_cstring_bytes("x-max-length");
    args[0].value.kind = AMQP_FIELD_KIND_I32;
    args[0].value.value.i32 = 1;
    args[1].key = amqp_cstring_bytes("x-overflow");
    args[1].value.kind = AMQP_FIELD_KIND_UTF8;
    args[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
    amqp_table_t table{2, args};
    auto* q = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, table);
    EXPECT_NE(q, nullptr);
    amqp_bytes_t queue = amqp_bytes_malloc_dup(q->queue);
    amqp_queue_bind(conn_, 1, queue, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("#"),
                    amqp_empty_table);
    EXPECT_EQ(amqp_get_rpc_reply(conn_).reply_type, AMQP_RESPONSE_NORMAL);
    amqp_bytes_free(queue);
  }
  ~RejectingQueue() {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }

 private:
  amqp_connection_state_t conn_;
};

// A consumer of a durable quorum queue on the shared broker.
class ReconnectingConsumer : public testsupport::ReconnectingConsumer {
 public:
  ReconnectingConsumer(std::string exchange, std::string queue)
      : testsupport::ReconnectingConsumer(broker->host(), broker->port(), std::move(exchange),
                                          std::move(queue)) {}
};

using testsupport::Inbox;
using testsupport::Received;

TEST(Rabbit, PublishesTheRoutingKeyOnTheContextExchange) {
  auto r = NewMQ(Settings());
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  RawConsumer sub("ex.ctx");
  const std::string payload("{\"v\":1}\0\xfe<&>", 12);
  ASSERT_TRUE(
      r.client->Publish(WithExchange(Context(), "ex.ctx"), {"data", "p1", "t1", "d1"}, payload)
          .ok());
  Delivery d;
  ASSERT_TRUE(sub.Next(d));
  EXPECT_EQ(d.exchange, "ex.ctx");
  EXPECT_EQ(d.key, "data.p1.t1.d1");
  EXPECT_EQ(d.body, payload);
  EXPECT_EQ(d.content_type, "text/plain");
  EXPECT_EQ(d.delivery_mode, 1);
  r.clean();
}

// AMQPS settings with the client certificate.
Config TlsSettings() {
  Config c = Settings();
  c.Rabbit.Port = broker->tls_port();
  c.Rabbit.Tls = {.Enable = true,
                  .CAFile = pki->Path("ca.pem"),
                  .CertFile = pki->Path("client.pem"),
                  .KeyFile = pki->Path("client.key")};
  return c;
}

TEST(RabbitTls, PublishesOverAmqps) {
  auto r = NewMQ(TlsSettings());
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  RawConsumer sub("ex.tls");
  const std::string big(300000, 'b');
  ASSERT_TRUE(r.client->Publish(WithExchange(Context(), "ex.tls"), {"data", "tls"}, big).ok());
  ASSERT_TRUE(r.client->Publish(WithExchange(Context(), "ex.tls"), {"data", "tls"}, "small").ok());
  Delivery d;
  ASSERT_TRUE(sub.Next(d));
  EXPECT_EQ(d.key, "data.tls");
  EXPECT_EQ(d.body, big);
  ASSERT_TRUE(sub.Next(d));
  EXPECT_EQ(d.body, "small");
  r.clean();

  // Without the name check the same certificate is accepted for "localhost".
  Config c = TlsSettings();
  c.Rabbit.Host = "localhost";
  c.Rabbit.Tls.VerifyServerName = false;
  r = NewMQ(c);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  r.clean();
}

TEST(RabbitTls, UntrustedPeersAndBadSettingsAreRefusedAtConnect) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;  // part of the error
  };
  const Case cases[] = {
      {"broker from another CA", [](Config& c) { c.Rabbit.Tls.CAFile = pki->Path("other-ca.pem"); },
       "创建AMQP客户端错误"},
      {"name not in the certificate", [](Config& c) { c.Rabbit.Host = "localhost"; },
       "创建AMQP客户端错误"},
      {"no client certificate",
       [](Config& c) {
         c.Rabbit.Tls.CertFile.clear();
         c.Rabbit.Tls.KeyFile.clear();
       },
       "创建AMQP客户端错误"},
      {"plain AMQP on the TLS port", [](Config& c) { c.Rabbit.Tls.Enable = false; },
       "创建AMQP客户端错误"},
      {"certificate without its key", [](Config& c) { c.Rabbit.Tls.KeyFile.clear(); },
       "mq.rabbit.tls: certFile and keyFile go together"},
      {"unreadable CA file", [](Config& c) { c.Rabbit.Tls.CAFile = pki->Path("nope.pem"); },
       "mq.rabbit.tls: CA file"},
  };
  for (const auto& tc : cases) {
    Config c = TlsSettings();
    tc.change(c);
    auto r = NewMQ(c);
    ASSERT_FALSE(r.err.ok()) << tc.name;
    EXPECT_NE(r.err.Text().find(tc.want), std::string::npos) << tc.name << ": " << r.err.Text();
    EXPECT_EQ(r.client, nullptr) << tc.name;
  }
}

TEST(Rabbit, ExchangeFallsBackToTheSettingsAndTheContextWins) {
  {
    auto r = NewMQ(Settings());
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_EQ(r.client->Publish(Context(), {"data"}, "x").Text(), "context exchange not found");
    // A value of another type is no exchange name.
    Context wrong = Context().WithValue(kExchangeKey, 42);
    EXPECT_EQ(r.client->Publish(wrong, {"data"}, "x").Text(), "context exchange not found");
    r.clean();
  }
  auto r = NewMQ(Settings("ex.settings"));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  RawConsumer from_settings("ex.settings");
  RawConsumer from_context("ex.other");
  ASSERT_TRUE(r.client->Publish(Context(), {"data", "p1"}, "a").ok());
  ASSERT_TRUE(r.client->Publish(WithExchange(Context(), "ex.other"), {"data", "p2"}, "b").ok());
  Delivery d;
  ASSERT_TRUE(from_settings.Next(d));
  EXPECT_EQ(d.key, "data.p1");
  EXPECT_EQ(d.body, "a");
  ASSERT_TRUE(from_context.Next(d));
  EXPECT_EQ(d.key, "data.p2");
  EXPECT_EQ(d.body, "b");
  // A marker published after both through the settings' exchange is the next
  // delivery there: "b" did not go there as well.
  ASSERT_TRUE(r.client->Publish(Context(), {"data", "marker"}, "m").ok());
  ASSERT_TRUE(from_settings.Next(d));
  EXPECT_EQ(d.body, "m");
  r.clean();
}

TEST(Rabbit, ManyPublishesFromManyThreadsShareOneChannel) {
  auto r = NewMQ(Settings("ex.many"));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  RawConsumer sub("ex.many");
  // More publishes than a connection has channels (2047 by default): a
  // channel per publish would run out.
  constexpr int kThreads = 4, kEach = 600;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!r.client->Publish(Context(), {"t" + std::to_string(t)}, std::to_string(i)).ok())
          failed++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  int received = 0;
  Delivery d;
  while (received < kThreads * kEach && sub.Next(d, 2s)) received++;
  EXPECT_EQ(received, kThreads * kEach);
  r.clean();
}

TEST(Rabbit, AMissingExchangeFailsOnlyThatPublish) {
  auto r = NewMQ(Settings("ex.good"));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  RawConsumer sub("ex.good");
  Error err = r.client->Publish(WithExchange(Context(), "ex.nowhere"), {"data"}, "x");
  EXPECT_NE(err.Text().find("NOT_FOUND"), std::string::npos) << err.Text();
  ASSERT_TRUE(r.client->Publish(Context(), {"data"}, "after").ok());
  Delivery d;
  ASSERT_TRUE(sub.Next(d));
  EXPECT_EQ(d.body, "after");
  r.clean();
}

TEST(Rabbit, ConsumeDeclaresBindsAndSplitsOnDots) {
  auto r = NewMQ(Settings("ex.consume", "q.settings"));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  {
    auto bare = NewMQ(Settings());
    ASSERT_TRUE(bare.err.ok());
    EXPECT_EQ(
        bare.client->Consume(WithExchange(Context(), "e"), {"a"}, -1, Inbox().handler()).Text(),
        "context queue not found");
    EXPECT_EQ(bare.client->Consume(WithQueue(Context(), "q"), {"a"}, -1, Inbox().handler()).Text(),
              "context exchange not found");
    bare.clean();
  }
  Inbox two, ctxq;
  ASSERT_TRUE(r.client->Consume(Context(), {"data", "*", "t1", "#"}, 2, two.handler()).ok());
  ASSERT_TRUE(
      r.client->Consume(WithQueue(Context(), "q.ctx"), {"cmd", "#"}, -1, ctxq.handler()).ok());
  ASSERT_TRUE(r.client->Publish(Context(), {"data", "p1", "t1", "d1"}, "x").ok());
  ASSERT_TRUE(r.client->Publish(Context(), {"cmd", "a", "b"}, "y").ok());
  ASSERT_TRUE(two.WaitFor(1));
  ASSERT_TRUE(ctxq.WaitFor(1));
  EXPECT_EQ(two.got()[0].topic, "data.p1.t1.d1");
  EXPECT_EQ(two.got()[0].parts, (Parts{"data", "p1.t1.d1"}));
  EXPECT_EQ(two.got()[0].payload, "x");
  EXPECT_EQ(ctxq.got()[0].parts, (Parts{"cmd", "a", "b"}));

  ASSERT_TRUE(r.client->UnSubscription(Context(), {"cmd", "#"}).ok());
  ASSERT_TRUE(r.client->Publish(Context(), {"cmd", "a", "b"}, "z").ok());
  ASSERT_TRUE(r.client->Publish(Context(), {"data", "p1", "t1", "d1"}, "w").ok());
  ASSERT_TRUE(two.WaitFor(2));
  // "z" was confirmed by the broker before "w" was published, so a delivery
  // of "z" would be on its way by the time "w" arrived; closing the client
  // runs every handler call it had queued.
  r.clean();
  EXPECT_EQ(ctxq.got().size(), 1u);
}

TEST(Rabbit, BrokerDownAtStartFailsConstruction) {
  Config c = Settings();
  c.Rabbit.Port = testsupport::FreeLoopbackPort();
  auto r = NewMQ(c);
  EXPECT_EQ(r.err.Text().rfind("创建AMQP客户端错误: ", 0), 0u) << r.err.Text();
  EXPECT_EQ(r.client, nullptr);
}

// Many publishes in flight at once, each caller waiting for its own
// confirmation; a refusal by the broker reaches the caller whose message it
// refused.
TEST(Rabbit, ConfirmsArePipelinedAndANackIsTheCallersError) {
  auto r = NewMQ(Settings("ex.pipe"));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  RawConsumer sub("ex.pipe");
  constexpr int kThreads = 16, kEach = 300;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!r.client->Publish(Context(), {"t" + std::to_string(t)}, std::to_string(i)).ok())
          failed++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  // Every publish returned confirmed: all are there, each thread's in order.
  std::map<std::string, int> next;
  Delivery d;
  for (int n = 0; n < kThreads * kEach; ++n) {
    ASSERT_TRUE(sub.Next(d, 5s)) << n;
    EXPECT_EQ(d.body, std::to_string(next[d.key]++)) << d.key;
  }
  EXPECT_EQ(r.client->Buffer().buffered, 0u);

  // A queue that refuses what exceeds one message: the second publish is
  // nacked.
  RejectingQueue full("ex.nack");
  ASSERT_TRUE(r.client->Publish(WithExchange(Context(), "ex.nack"), {"a"}, "kept").ok());
  Error err = r.client->Publish(WithExchange(Context(), "ex.nack"), {"a"}, "refused");
  EXPECT_EQ(err.Text(), "rabbitmq publish refused by the broker");
  ASSERT_TRUE(r.client->Publish(Context(), {"after"}, "fine").ok());
  r.clean();
}

// Last: they restart the shared broker.
//
// Under steady publishing the broker stops and comes back: every publish
// that returned success arrives (on a quorum queue, which keeps its messages
// across the restart), each publisher's in order. Only messages the broker
// took just before it stopped, without confirming them, may arrive twice;
// everything published while the client knew the broker was down arrives
// exactly once.
TEST(RabbitOutage, SteadyPublishingLosesNothingAcrossABrokerRestart) {
  auto r = NewMQ(Settings("ex.outage"));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  ReconnectingConsumer sub("ex.outage", "q.outage");
  ASSERT_TRUE(sub.WaitReady());

  constexpr int kPublishers = 4;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> accepted;         // guarded by mu: publisher -> accepted count
  std::map<int, int> first_in_outage;  // guarded by mu
  int accepted_down = 0;               // guarded by mu
  std::condition_variable accepted_cv;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      for (int n = 0; !stop; ++n) {
        bool down = !r.client->Buffer().connected;
        Error e = r.client->Publish(Context(), {"p" + std::to_string(p)},
                                    std::to_string(p) + ":" + std::to_string(n));
        std::lock_guard<std::mutex> lock(mu);
        ASSERT_TRUE(e.ok()) << e.Text();
        accepted[p]++;
        if (down && !first_in_outage.count(p)) first_in_outage[p] = n;
        if (down) ++accepted_down;
        accepted_cv.notify_all();
        // The pace of the load, the publishers taking turns.
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ASSERT_TRUE(sub.WaitFor(200));
  broker->Stop();
  {
    // Messages accepted while the client knows the broker is away wait in
    // the outage buffer.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(accepted_cv.wait_for(lock, 30s, [&] { return accepted_down >= 200; }));
  }
  EXPECT_GE(r.client->Buffer().buffered, 200u);
  ASSERT_TRUE(broker->Restart()) << broker->error();
  size_t after = sub.count();
  ASSERT_TRUE(sub.WaitFor(after + 200, 90s));
  stop = true;
  for (auto& t : threads) t.join();

  int total = 0;
  for (auto& [p, n] : accepted) total += n;
  testsupport::DistinctPayloads unique;
  ASSERT_TRUE(sub.WaitUntil(
      [&](const std::vector<std::string>& got) {
        return unique.Take(got) >= static_cast<size_t>(total);
      },
      60s))
      << unique.seen.size() << " of " << total;
  EXPECT_EQ(unique.seen.size(), static_cast<size_t>(total));
  EXPECT_EQ(r.client->Buffer().dropped, 0u);

  std::map<int, int> next;
  std::map<std::string, int> seen;
  auto got = sub.got();
  for (const auto& payload : got) {
    size_t colon = payload.find(':');
    int p = std::stoi(payload.substr(0, colon)), n = std::stoi(payload.substr(colon + 1));
    if (++seen[payload] > 1) {
      EXPECT_TRUE(!first_in_outage.count(p) || n < first_in_outage[p]) << payload;
      EXPECT_LE(seen[payload], 2) << payload;
      continue;
    }
    EXPECT_EQ(n, next[p]) << "publisher " << p;
    next[p] = n + 1;
  }
  std::printf("accepted %d, received %zu, repeated %zu\n", total, got.size(),
              got.size() - unique.seen.size());
  r.clean();
}

// With a buffer directory, a stop while the broker is away keeps what the
// buffer holds on disk, and the next client on the directory publishes it
// first, in order; its segments go once the broker has confirmed them.
TEST(RabbitOutage, ADiskBufferKeepsMessagesForTheNextClient) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(::testing::TempDir()) / ("rabbit-spool-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto segments = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".seg";
    return n;
  };
  ReconnectingConsumer sub("ex.spool", "q.spool");
  ASSERT_TRUE(sub.WaitReady());
  Config c = Settings("ex.spool");
  c.Buffer.Dir = dir.string();
  c.Buffer.DrainTimeout = 10min;  // not reached: the stop does not wait while the broker is away
  {
    auto r = NewMQ(c);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    ASSERT_TRUE(r.client->Publish(Context(), {"k"}, "live").ok());
    EXPECT_EQ(segments(), 0u);
    broker->Stop();
    // The client notices the loss (the broker closes the connection).
    ASSERT_TRUE(testsupport::Eventually([&] { return !r.client->Buffer().connected; }, 30s));
    for (int n = 0; n < 10; ++n) {
      ASSERT_TRUE(r.client->Publish(Context(), {"k"}, "kept:" + std::to_string(n)).ok());
    }
    EXPECT_GT(segments(), 0u);
    r.clean();
  }
  ASSERT_TRUE(broker->Restart()) << broker->error();
  auto r = NewMQ(c);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  ASSERT_TRUE(r.client->Publish(Context(), {"k"}, "after").ok());
  r.clean();  // the broker is up: waits until it has confirmed everything
  EXPECT_EQ(segments(), 0u);
  std::vector<std::string> kept;
  ASSERT_TRUE(sub.WaitUntil(
      [&](const std::vector<std::string>& got) {
        kept = got;
        return kept.size() >= 12;
      },
      60s));
  std::vector<std::string> want = {"live"};
  for (int n = 0; n < 10; ++n) want.push_back("kept:" + std::to_string(n));
  want.push_back("after");
  EXPECT_EQ(kept, want);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantor::framework::mq
