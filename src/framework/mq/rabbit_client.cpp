#include "framework/mq/rabbit_client.h"
namespace vantor::framework::mq {
NewMQResult NewRabbitClient(const RabbitMQConfig&) { return {nullptr, nullptr, Error("todo")}; }
}  // namespace vantor::framework::mq
