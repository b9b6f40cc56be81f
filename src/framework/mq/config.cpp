/*
 * Derives connection addresses and printable records from the broker settings and checks that the
 * TLS files come as a pair. The three broker records nest in the top-level one, which prints all
 * of them whatever Type selects.
 */
#include "framework/mq/mq.h"

#include "logger/logger.h"

namespace vantor::framework::mq {

// Both names empty or both set passes; exactly one set is the error. Enable is not considered and
// the files are not opened. `where` only prefixes the message.
common::Error BrokerTlsConfig::Check(std::string_view where) const {
  if (CertFile.empty() != KeyFile.empty()) {
    return common::Errorf("%s: certFile and keyFile go together", where);
  }
  return {};
}

std::string MQTTConfig::DNS() const {
  return common::Sprintf("%s://%s:%d", Tls.Enable ? "ssl" : "tcp", Host, Port);
}

// The result carries the password in clear, unlike ToPrintable, which masks it.
std::string RabbitMQConfig::DNS() const {
  return common::Sprintf("%s://%s:%s@%s:%d/%s", Tls.Enable ? "amqps" : "amqp", Username, Password,
                         Host, Port, VHost);
}

// Mask affects the printed value only; the Password field stays as it is.
common::Printable MQTTConfig::ToPrintable() const {
  return common::PrintRecordBuilder()
      .Field("Host", Host)
      .Field("Port", Port)
      .Field("Username", Username)
      .Field("Password", common::Printable::Owned(logger::Mask(Password)))
      .Field("KeepAlive", KeepAlive)
      .Field("ConnectTimeout", ConnectTimeout)
      .Field("ProtocolVersion", ProtocolVersion)
      .Build();
}

common::Printable RabbitMQConfig::ToPrintable() const {
  return common::PrintRecordBuilder()
      .Field("Host", Host)
      .Field("Port", Port)
      .Field("Username", Username)
      .Field("Password", common::Printable::Owned(logger::Mask(Password)))
      .Field("VHost", VHost)
      .Field("Exchange", Exchange)
      .Field("Queue", Queue)
      .Build();
}

common::Printable KafkaConfig::ToPrintable() const {
  return common::PrintRecordBuilder()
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

// MQTT and Rabbit mask their passwords in their own records, so nothing is masked at this level.
common::Printable Config::ToPrintable() const {
  return common::PrintRecordBuilder()
      .Field("Type", Type)
      .Field("Timeout", Timeout)
      .Field("MQTT", MQTT)
      .Field("Rabbit", Rabbit)
      .Field("Kafka", Kafka)
      .Build();
}

}  // namespace vantor::framework::mq
