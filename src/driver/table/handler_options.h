// The settings every table handler of a driver is built with: executors and
// their pool, the request queue, the device client of commands and the
// console's captures. Read from the settings store by
// config/script_settings.h; handed to `NewHandler` (model_handler.h).
#pragma once

#include <cstddef>
#include <memory>

#include "driver/command/device_client.h"
#include "script/vm_pool.h"

namespace vantor::driver {

class CaptureHub;

// Requests that may wait for a worker of one model when no size is set.
inline constexpr size_t kDefaultQueueSize = 1024;

// Settings of the handlers' executors and answers.
struct HandlerOptions {
  // Executor and pool settings; the group id is filled in from the framework
  // configuration.
  script::PoolOptions Pool;
  // Requests of one model that may wait for a worker [script.queueSize]; 0
  // means kDefaultQueueSize. Beyond it a request is answered 503.
  size_t QueueSize = 0;
  // The client that carries commands to devices, shared by the handlers of a
  // server; a handler built without one makes its own from `Device`.
  std::shared_ptr<DeviceClient> Commands;
  DeviceClientOptions Device;
  // The console's captures, shared by the handlers of a driver (none: no
  // capture).
  std::shared_ptr<CaptureHub> Captures;
};

}  // namespace vantor::driver
