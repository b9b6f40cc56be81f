#include "framework/mq/kafka_client.h"
namespace vantor::framework::mq {
NewMQResult NewKafkaClient(const KafkaConfig&) { return {nullptr, nullptr, Error("todo")}; }
}  // namespace vantor::framework::mq
