// The message-queue interface: one client per process publishes (and may
// subscribe) over MQTT, RabbitMQ or Kafka. Messages are addressed by an
// ordered list of topic parts that each broker maps onto its own addressing.
//
// Implementations are safe for concurrent use by many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/format.h"

namespace vantor::framework::mq {

class SpoolFiles;  // spool.h

using common::Context;
using common::Error;

// TLS to a broker ("mq.<kind>.tls"): the CA that signs the broker's
// certificate (empty: the system's CAs), an optional client certificate
// and key, and whether the broker's name must match its certificate.
struct BrokerTlsConfig {
  bool Enable = false;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  bool VerifyServerName = true;
  // The settings as they hang together (a certificate without its key).
  common::Error Check(std::string_view where) const;
};

struct MQTTConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 0;
  uint64_t ConnectTimeout = 0;
  uint64_t ProtocolVersion = 0;
  BrokerTlsConfig Tls;
  // The broker URL "tcp://host:port" ("ssl://host:port" with TLS).
  std::string DNS() const;
  common::Printable ToPrintable() const;  // password masked
};

struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  BrokerTlsConfig Tls;
  // The broker URL "amqp://user:password@host:port/vhost" ("amqps://" with TLS).
  std::string DNS() const;
  common::Printable ToPrintable() const;  // password masked
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
  BrokerTlsConfig Tls;
  common::Printable ToPrintable() const;
};

// The bounded buffer of messages a client holds while its broker connection
// is down ("mq.buffer.*"). MQTT and RabbitMQ use it; Kafka relies on
// librdkafka's own queue.
struct BufferConfig {
  int64_t Count = 100000;
  int64_t Bytes = 64 << 20;
  // A directory for the buffer's segment files ("mq.buffer.dir"); empty
  // keeps the buffer in memory only.
  std::string Dir;
  // How long after an append the segment file is synced to the disk at the
  // latest ("mq.buffer.sync"); 0 syncs after every append.
  std::chrono::nanoseconds Sync{std::chrono::seconds(1)};
  // How long a stop waits for the broker to take what the buffer holds
  // ("mq.buffer.drainTimeout"). With a directory, a stop while the broker is
  // away does not wait: the messages stay on disk for the next start.
  std::chrono::nanoseconds DrainTimeout{std::chrono::seconds(10)};
  // Whether a message that can be neither sent nor kept is refused to its
  // publisher rather than kept at the cost of an older one
  // ("mq.buffer.refuseUnstored"; unset: on with a directory, off without).
  // On: a full buffer during an outage refuses the new message and keeps
  // the older ones, and a device whose point was refused is told so (503)
  // instead of getting the script's answer. Off: a full buffer drops its
  // oldest message to make room, and the device gets the script's answer.
  std::optional<bool> RefuseUnstored;
  // Whether the client starts while its broker cannot be reached, buffering
  // until it can ("mq.startWithoutBroker"); only with a directory.
  // Otherwise a broker away at the start fails the client's construction.
  bool StartWithoutBroker = false;
  // The writes to the directory's files; null: the file system's own (tests
  // put in one whose writes fail as on a full disk).
  std::shared_ptr<SpoolFiles> Files;

  bool RefusesUnstored() const { return RefuseUnstored.value_or(!Dir.empty()); }
};

// The pauses between the reconnection attempts of the MQTT and RabbitMQ
// clients: the first is `Min` ("mq.reconnectMinDelay"), each failed attempt
// doubles it up to `Max` ("mq.reconnectMaxDelay"). Zero keeps the client's
// own value (`Min` 1 second; `Max` 10 minutes for MQTT, 10 seconds for
// RabbitMQ).
struct ReconnectPause {
  std::chrono::nanoseconds Min{0};
  std::chrono::nanoseconds Max{0};
  // These pauses, each zero replaced by the one of `defaults`.
  ReconnectPause Or(ReconnectPause defaults) const {
    return {Min > std::chrono::nanoseconds::zero() ? Min : defaults.Min,
            Max > std::chrono::nanoseconds::zero() ? Max : defaults.Max};
  }
};

struct Config {
  std::string Type;
  std::chrono::nanoseconds Timeout{0};
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
  BufferConfig Buffer;
  // The reconnection pauses of the MQTT and RabbitMQ clients.
  ReconnectPause Reconnect;
  common::Printable ToPrintable() const;
};

class MQ;

// Connection hooks a client runs on (re)connection and on connection loss.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual Error Connect(MQ& client) = 0;
  virtual Error Lost(MQ& client) = 0;
};

// Called for each received message: full topic, its parts (split per splitN)
// and the payload.
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                   const std::string& payload)>;

// What a client's outage buffer holds and has dropped since the start.
struct BufferStats {
  uint64_t buffered = 0;  // messages waiting for delivery or confirmation
  // Messages that were neither sent nor kept: dropped from a full buffer,
  // or refused because there was neither a connection nor room for them.
  uint64_t dropped = 0;
  bool connected = true;  // whether the broker connection is up
  // Messages the buffer directory could not take (a full disk, an I/O
  // error); they were kept in memory only, or dropped.
  uint64_t spool_errors = 0;
  // Damaged records of an earlier run skipped when the directory was read.
  uint64_t spool_skipped = 0;
};

// The detail of a publish error for a message that was neither sent nor
// kept for sending later: without a connection or room in the outage
// buffer, it is lost unless the publisher tries again. Other publish errors
// (a malformed message, a broker's refusal) carry no such detail.
struct NotKept {};
// `text` as such an error.
Error NotKeptError(std::string text);
bool IsNotKept(const Error& e);

class MQ {
 public:
  virtual ~MQ() = default;
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual Error Consume(const Context& ctx, const std::vector<std::string>& parts, int64_t splitN,
                        Handler h) = 0;
  virtual Error Publish(const Context& ctx, const std::vector<std::string>& parts,
                        std::string_view payload) = 0;
  virtual Error UnSubscription(const Context& ctx, const std::vector<std::string>& parts) = 0;
  // The outage buffer's figures; clients without one report zeros.
  virtual BufferStats Buffer() const { return {}; }
};

// Releases a client's connection; run once at shutdown.
using CleanFunc = std::function<void()>;

struct NewMQResult {
  std::shared_ptr<MQ> client;
  CleanFunc clean;
  Error err;
};

// Context values read by the RabbitMQ client: the exchange a publish goes to
// (and a subscription binds on) under the key "exchange", and the queue a
// subscription consumes under "queue". Both hold a std::string.
extern const common::ContextKey kExchangeKey;
extern const common::ContextKey kQueueKey;
Context WithExchange(const Context& ctx, std::string exchange);
Context WithQueue(const Context& ctx, std::string queue);

// Selects the client by the upper-cased type: "MQTT", "RABBIT" or "KAFKA";
// anything else fails with "未知mq类型".
NewMQResult NewMQ(const Config& c);

}  // namespace vantor::framework::mq
