// Connection settings of the etcd client, read from the "etcd" section of the
// settings store.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/format.h"
#include "settings/store.h"

namespace vantor::apiclient {

struct EtcdConfig {
  std::vector<std::string> Endpoints;  // "host:port" each; must not be empty
  std::chrono::nanoseconds AutoSyncInterval{0};
  std::chrono::nanoseconds DialTimeout{0};
  std::chrono::nanoseconds DialKeepAliveTime{0};
  std::chrono::nanoseconds DialKeepAliveTimeout{0};
  int64_t MaxCallSendMsgSize = 0;
  int64_t MaxCallRecvMsgSize = 0;
  std::string Username;
  std::string Password;
  bool RejectOldCluster = false;
  bool PermitWithoutStream = false;

  // %+v form with the password masked.
  common::Printable ToPrintable() const;
};

// Decodes the "etcd" section (absent reads as an empty record).
common::Error DecodeEtcdConfig(const settings::ConfigStore& store, EtcdConfig& out);

}  // namespace vantor::apiclient
