// The "state" settings: where context stores and the value cache live.
//
//   state.store        memory   "memory", or "redis://[user:password@]host:port[/db]"
//   state.password     ""       Redis password when the URL carries none
//                               (environment: STATE.PASSWORD)
//   state.timeout      2s       bound of one Redis call
//   state.ttl          0s       expiry of context entries; 0: none
//   state.maxEntries   0        entries of one model's memory store; 0: no limit
//   state.connections  16       Redis connections open at most
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/result.h"
#include "framework/observability/metrics_registry.h"
#include "framework/state/store.h"
#include "settings/store.h"

namespace vantor::framework::state {

struct StateSettings {
  std::string Store = "memory";
  std::string Password;
  std::chrono::milliseconds Timeout{2000};
  ContextLimits Limits;
  uint64_t Connections = 16;
};

void SetStateDefaults(settings::ConfigStore& store);

// Reads the "state" keys; an unknown store kind, an invalid Redis URL or a
// time-out that is not positive is an error.
common::Error DecodeStateSettings(const settings::ConfigStore& store, StateSettings& out);

// The store the settings name. A Redis server that does not answer yet is
// not an error: the store reports it and reconnects by itself.
common::Result<std::shared_ptr<StateStore>> NewStateStore(const StateSettings& settings,
                                                          const std::string& project,
                                                          metrics::Registry* registry);

}  // namespace vantor::framework::state
