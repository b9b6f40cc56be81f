// The web console's settings in the layered configuration store, under
// "console". Call `SetConsoleDefaults` once on the store before reading it
// from the environment (the store consults the environment only for keys it
// knows); the store is read-only afterwards.
#pragma once

#include "common/error.h"
#include "driver/console/console.h"
#include "settings/store.h"

namespace vantor::driver {

// Registers the defaults of the "console" keys below.
void SetConsoleDefaults(settings::ConfigStore& store);

// Reads the web console's settings into `out`:
//   console.enable     serve the console on the metrics listener
//   console.capture    capture every table's traffic, watched or not
//   console.ring       captured exchanges kept per table
//   console.bodyLimit  bytes of a captured request or answer body kept
//   console.token      the token that opens the console (none: loopback only)
//   console.maskBodyKeys  JSON body fields whose values captures show as "***"
// and, from "metrics.host", whether the console is on loopback only.
common::Error DecodeConsoleOptions(const settings::ConfigStore& store, ConsoleOptions& out);

}  // namespace vantor::driver
