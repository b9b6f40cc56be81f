/*
 * Runs a broker client's connection callbacks one after another; the first that fails ends the
 * process, so the ones after it do not run.
 */
#include "framework/mq/callbacks.h"

#include "logger/logger.h"

namespace vantor::framework::mq {

void RunCallbacks(const std::vector<std::shared_ptr<mq::Callback>>& callbacks, MQ& client,
                  bool connect) {
  for (const auto& cb : callbacks) {
    Error err = connect ? cb->Connect(client) : cb->Lost(client);
    if (!err.ok()) {
      if (connect) logger::Fatalf("connect callback err, %s", err);
      logger::Fatalf("lost callback err, %s", err);
    }
  }
}

}  // namespace vantor::framework::mq
