#include "framework/mq/mq.h"

#include <algorithm>
#include <cctype>

#include "framework/mq/kafka_client.h"
#include "framework/mq/mqtt_client.h"
#include "framework/mq/rabbit_client.h"

namespace vantor::framework::mq {

const common::ContextKey kExchangeKey{"exchange"};
const common::ContextKey kQueueKey{"queue"};

Error NotKeptError(std::string text) { return Error::WithDetail(std::move(text), NotKept{}); }

bool IsNotKept(const Error& e) { return e.As<NotKept>() != nullptr; }

Context WithExchange(const Context& ctx, std::string exchange) {
  return ctx.WithValue(kExchangeKey, std::move(exchange));
}

Context WithQueue(const Context& ctx, std::string queue) {
  return ctx.WithValue(kQueueKey, std::move(queue));
}

NewMQResult NewMQ(const Config& c) {
  std::string type = c.Type;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  if (type == "MQTT") return NewMQTTClient(c.MQTT, c.Buffer, c.Reconnect);
  if (type == "RABBIT") return NewRabbitClient(c.Rabbit, c.Buffer, c.Reconnect);
  if (type == "KAFKA") return NewKafkaClient(c.Kafka);
  return {nullptr, nullptr, common::Error("未知mq类型")};
}

}  // namespace vantor::framework::mq
