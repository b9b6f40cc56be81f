/*
 * Stores published messages in memory under a mutex until they are taken; subscribing fails and
 * unsubscribing does nothing.
 */
#include "driver/console/capture_mq.h"

namespace vantor::driver {

common::Error CaptureMQ::Consume(const common::Context&, const std::vector<std::string>&, int64_t,
                                 framework::mq::Handler) {
  return common::Error("订阅在脚本测试工具中不可用");
}

common::Error CaptureMQ::Publish(const common::Context&, const std::vector<std::string>& parts,
                                 std::string_view payload) {
  common::MutexLock lk(mu_);
  messages_.push_back({parts, std::string(payload)});
  return common::Error();
}

common::Error CaptureMQ::UnSubscription(const common::Context&, const std::vector<std::string>&) {
  return common::Error();
}

std::vector<CaptureMQ::Message> CaptureMQ::Take() {
  common::MutexLock lk(mu_);
  std::vector<Message> out;
  // Swapping hands over the messages and empties the store in one locked step, so a concurrent
  // publish lands in exactly one batch.
  out.swap(messages_);
  return out;
}

}  // namespace vantor::driver
