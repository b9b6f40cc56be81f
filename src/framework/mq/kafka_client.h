// The Kafka client of the `MQ` interface, on librdkafka.
//
// The Kafka topic is the first topic part and the message key the remaining
// parts joined with "/" (or the first part again when it is the only one).
// Publishing is synchronous: a publish returns when the cluster has
// acknowledged the message or it has failed. Subscriptions join the consumer
// group `GroupID` and hand on the messages whose "topic/key" matches the
// subscription's wildcard pattern (see TopicPattern).
//
// Safe for concurrent use by many threads.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "framework/mq/mq.h"

namespace vantor::framework::mq {

// Settings handed to librdkafka (name/value pairs) built from a KafkaConfig,
// over the library's defaults.
struct KafkaSettings {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  Pairs client;    // producer and consumers
  Pairs consumer;  // consumers only
  // The partitioner is the client's round robin (no librdkafka property).
  bool round_robin = false;
};

// "kafka地址为空" when there are no brokers; "解析kafka的version错误:%w" for a
// version that is not a Kafka version ("2.8.0", "0.10.2.0").
common::Result<KafkaSettings> getConfig(const KafkaConfig& c);

// Builds the settings and creates the client, which must reach a broker of
// `Brokers` in time: "创建kafka客户端错误:%w" otherwise. The clean-up function
// closes the client.
NewMQResult NewKafkaClient(const KafkaConfig& c);

}  // namespace vantor::framework::mq
