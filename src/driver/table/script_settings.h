// The driver's own settings in the configuration store: the script limits
// and the executor pool and request queue of each model. `SetScriptDefaults`
// makes the keys known to the store (so that the environment can override
// them too); `ReadScriptSettings` reads them into handler options.
//
// Keys, with their defaults:
//   script.timeout         30s   longest single script run (0: no limit)
//   script.heapLimitMB     128   heap limit of one executor
//   script.modulesDir      ""    where `require` loads modules from
//   script.poolIdleWindow  1m    idle time after which an executor goes
//   script.poolSize        0     executors per model (0: four per core)
//   script.queueSize       1024  requests of one model waiting for a worker
#pragma once

#include "common/error.h"
#include "driver/table/handler_options.h"
#include "settings/store.h"

namespace vantor::driver {

void SetScriptDefaults(settings::ConfigStore& store);

// Fills the script, pool and queue fields of `opts`; every unreadable value
// is named in the one error returned (the fields read well are still set).
common::Error ReadScriptSettings(const settings::ConfigStore& store, HandlerOptions& opts);

}  // namespace vantor::driver
