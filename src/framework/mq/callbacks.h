// Running the registered connection callbacks of a broker client.
#pragma once

#include <memory>
#include <vector>

#include "framework/mq/mq.h"

namespace vantor::framework::mq {

// Calls `Connect` (or `Lost`) of every callback in registration order with
// `client`. A callback that fails ends the process with a Fatal log line
// ("connect callback err, %s" / "lost callback err, %s"). The caller holds
// the client's lock for writing.
void RunCallbacks(const std::vector<std::shared_ptr<mq::Callback>>& callbacks, MQ& client,
                  bool connect);

}  // namespace vantor::framework::mq
