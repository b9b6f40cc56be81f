#include "framework/mq/mq.h"

#include "logger/logger.h"

namespace vantor::framework::mq {

common::Error BrokerTlsConfig::Check(std::string_view where) const {
  if (CertFile.empty() != KeyFile.empty()) {
    return common::Errorf("%s: certFile and keyFile go together", where);
  }
  return {};
}

std::string MQTTConfig::DNS() const {
  return common::Sprintf("%s://%s:%d", Tls.Enable ? "ssl" : "tcp", Host, Port);
}

std::string RabbitMQConfig::DNS() const {
  return common::Sprintf("%s://%s:%s@%s:%d/%s", Tls.Enable ? "amqps" : "amqp", Username, Password,
                         Host, Port, VHost);
}

common::GoValue MQTTConfig::ToGo() const {
  return common::GoRecordBuilder()
      .Field("Host", Host)
      .Field("Port", Port)
      .Field("Username", Username)
      .Field("Password", common::GoValue::Owned(logger::Mask(Password)))
      .Field("KeepAlive", KeepAlive)
      .Field("ConnectTimeout", ConnectTimeout)
      .Field("ProtocolVersion", ProtocolVersion)
      .Build();
}

common::GoValue RabbitMQConfig::ToGo() const {
  return common::GoRecordBuilder()
      .Field("Host", Host)
      .Field("Port", Port)
      .Field("Username", Username)
      .Field("Password", common::GoValue::Owned(logger::Mask(Password)))
      .Field("VHost", VHost)
      .Field("Exchange", Exchange)
      .Field("Queue", Queue)
      .Build();
}

common::GoValue KafkaConfig::ToGo() const {
  return common::GoRecordBuilder()
      .Field("Brokers", Brokers)
      .Field("Version", Version)
      .Field("GroupID", GroupID)
      .Field("ClientID", ClientID)
      .Field("MaxOpenRequests", MaxOpenRequests)
      .Field("Balancer", Balancer)
      .Field("Partition", Partition)
      .Field("AutoCommit", AutoCommit)
      .Build();
}

common::GoValue Config::ToGo() const {
  return common::GoRecordBuilder()
      .Field("Type", Type)
      .Field("Timeout", Timeout)
      .Field("MQTT", MQTT)
      .Field("Rabbit", Rabbit)
      .Field("Kafka", Kafka)
      .Build();
}

}  // namespace vantor::framework::mq
