// The settings every table handler of a driver is built with: executors and
// their pool, the request queue, the device client of commands and the
// console's captures. Read from the settings store by
// script_settings.h; handed to `NewHandler` (model_handler.h).
#pragma once

#include <cstddef>
#include <memory>

#include "driver/command/device_client.h"
#include "driver/http/work_pool.h"
#include "script/vm_pool.h"

namespace vantor::driver {

class CaptureHub;

// Requests that may wait for a worker of one model when no size is set.
inline constexpr size_t kDefaultQueueSize = 1024;

// Workers of the request stage all tables of a driver share, when no number
// is set: eight per core, and at least 32, so that tables whose scripts
// sleep or wait on the platform still leave workers for the others.
size_t DefaultStageThreads();

// Executors built in the background after a start, over all tables, when
// no number is set.
inline constexpr size_t kDefaultWarmExecutors = 64;

// Settings of the handlers' executors and answers.
struct HandlerOptions {
  // Executor and pool settings; the group id is filled in from the framework
  // configuration.
  script::PoolOptions Pool;
  // Requests of one model that may wait for a worker [script.queueSize]; 0
  // means kDefaultQueueSize. Beyond it a request is answered 503.
  size_t QueueSize = 0;
  // The request stage the tables share, each with a lane of its own; a
  // handler built without one has a stage of its own.
  std::shared_ptr<WorkPool> Stage;
  // Workers of the shared stage [script.stageThreads]; 0 means
  // DefaultStageThreads().
  size_t StageThreads = 0;
  // Executors built after a start, one table after another, before any
  // request asks for them [script.warmExecutors]: each table gets an equal
  // share (at least one, at most its pool size) while the budget lasts.
  size_t WarmExecutors = kDefaultWarmExecutors;
  // The client that carries commands to devices, shared by the handlers of a
  // server; a handler built without one makes its own from `Device`.
  std::shared_ptr<DeviceClient> Commands;
  DeviceClientOptions Device;
  // The console's captures, shared by the handlers of a driver (none: no
  // capture).
  std::shared_ptr<CaptureHub> Captures;
};

}  // namespace vantor::driver
