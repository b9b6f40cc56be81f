// Settings of the platform API client, decoded by the entry from the
// "grpcClient" section and completed by NewClient from the configuration
// centre's "App.API" record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"
#include "settings/store.h"

namespace vantor::apiclient {

// How the access key pair is exchanged for a token.
inline constexpr const char* KeyTypeTenant = "tenant";
inline constexpr const char* KeyTypeProject = "project";

// Per-service override of the instance-selection metadata.
struct Service {
  std::map<std::string, std::string> Metadata;
  common::Printable ToPrintable() const;
};

struct Config {
  std::string EtcdConfig;  // etcd key prefix of the configuration centre
  std::map<std::string, std::string> Metadata;
  std::map<std::string, Service> Services;
  std::string Type;  // KeyTypeTenant or KeyTypeProject
  std::string ProjectId;
  std::string AK;
  std::string SK;        // never logged in clear
  uint64_t Timeout = 0;  // seconds per call; 0 becomes 120 in NewClient
  int64_t Limit = 0;     // MiB per message; 0 means 100
  bool Debug = false;

  // %+v form with the secret key masked.
  common::Printable ToPrintable() const;
  // The record keyed by its JSON key names ("etcdConfig", "metadata", ...).
  common::Json ToJson() const;
};

// Strict JSON reading of the record (keys without regard to case, values of
// the declared JSON types), the counterpart of ToJson.
common::Error FromJSON(const common::Json& v, Config& out);

// Loose reading from the settings store (numbers and booleans may be texts),
// the way configuration sections are decoded. An absent section reads as an
// empty record.
common::Error DecodeConfig(const settings::ConfigStore& store, std::string_view key, Config& out);

}  // namespace vantor::apiclient
