// A message-queue client that sends nothing: it records every publish so the
// script test tool and the console's playground can show what the driver
// would have published.
// Safe for concurrent use.
#pragma once

#include "common/mutex.h"

#include <mutex>
#include <string>
#include <vector>

#include "framework/mq/mq.h"

namespace vantor::driver {

class CaptureMQ : public framework::mq::MQ {
 public:
  struct Message {
    std::vector<std::string> parts;
    std::string payload;
  };

  void Callback(std::shared_ptr<framework::mq::Callback>) override {}
  common::Error Consume(const common::Context&, const std::vector<std::string>&, int64_t,
                        framework::mq::Handler) override;
  common::Error Publish(const common::Context& ctx, const std::vector<std::string>& parts,
                        std::string_view payload) override;
  common::Error UnSubscription(const common::Context&, const std::vector<std::string>&) override;

  // The messages recorded since the last call, in publish order.
  std::vector<Message> Take();

 private:
  common::Mutex mu_;
  std::vector<Message> messages_ VANTOR_GUARDED_BY(mu_);
};

}  // namespace vantor::driver
