// The driver's own settings in the layered configuration store (file,
// environment, configuration centre, defaults): the device listener's
// threads, time-outs and limits under "server" (the script settings are in
// table/script_settings.h, the console's in console/settings.h). The
// README's settings table lists every key with its default.
//
// Call `SetServerDefaults` once on the store before reading it from the
// environment (the store consults the environment only for keys it knows);
// the store is read-only afterwards.
#pragma once

#include <chrono>

#include "common/error.h"
#include "common/result.h"
#include "driver/http/listener.h"
#include "settings/store.h"

namespace vantor::driver {

// Parses the environment's CONFIG_PORT as the entry does: white space at
// both ends trimmed, then a signed decimal integer.
common::Result<int64_t> ParseConfigPort(const std::string& raw);

// Registers the defaults of the "server" keys below.
void SetServerDefaults(settings::ConfigStore& store);

// Reads the listener settings into `out`, keeping its values for keys the
// store does not know:
//   server.host            the interface to listen on (empty: all)
//   server.ioThreads       event loops (0: one per core)
//   server.readTimeout     reading one request and writing its answer
//   server.idleTimeout     a keep-alive connection waiting for its next request
//   server.maxConnections  open connections at most
//   server.bodyLimit       request body bytes at most
//   server.workThreads     threads running handlers without a stage of their own (0: 4 per core)
//   server.workQueue       requests waiting for one of those threads
// Every malformed or out-of-range value is named in the error.
common::Error DecodeListenerOptions(const settings::ConfigStore& store, ListenerOptions& out);

// Reads "server.startWait", how long a start waits for serving to fail
// before it reports success, into `out`; a value that is not a positive
// duration is the error.
common::Error DecodeStartWait(const settings::ConfigStore& store, std::chrono::milliseconds& out);

}  // namespace vantor::driver
