// The platform's service registry in etcd: one JSON record per service
// instance under "/microservices/<name>/...", read once and then watched.
//
// A Registry may be shared by many connections and threads; each watch runs
// on a thread of its own (see etcd::Watcher).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/config.h"
#include "apiclient/etcd/client.h"
#include "common/result.h"

namespace vantor::apiclient {

inline constexpr const char* RegistryNamespace = "/microservices";

struct ServiceInstance {
  std::string ID;
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Endpoints;  // "grpc://host:port", "http://host:port"

  // host:port of the first endpoint with `scheme`, or empty.
  std::string Endpoint(std::string_view scheme) const;
  common::Printable ToPrintable() const;
};

// Reads one registry record. Fails for a value that is not a JSON object or
// holds no endpoint.
common::Result<ServiceInstance> ParseInstance(std::string_view value);
std::string EncodeInstance(const ServiceInstance& in);

// The metadata that selects the instances of `service`: the metadata of the
// settings' `Services` entry for it when that has any pair, else the
// settings' `Metadata`.
std::map<std::string, std::string> SelectionMetadata(const Config& cfg, const std::string& service);
// Whether an instance passes the selection: with empty selection every one
// does; otherwise its own metadata must be non-empty and every pair of it
// present with the same value in the selection.
bool MatchMetadata(const std::map<std::string, std::string>& selection,
                   const std::map<std::string, std::string>& instance);

class Registry {
 public:
  explicit Registry(std::shared_ptr<etcd::Client> etcd) : etcd_(std::move(etcd)) {}

  // Instances registered for `service` right now (records of other names and
  // invalid records left out).
  common::Result<std::vector<ServiceInstance>> GetService(const common::Context& ctx,
                                                          const std::string& service);
  // Watches the instances of `service`: `on_change` receives the whole
  // current list after the first read and after every change. Invalid
  // records are skipped with a warning.
  std::unique_ptr<etcd::Watcher> Watch(
      const std::string& service,
      std::function<void(const std::vector<ServiceInstance>&)> on_change);

  etcd::Client& etcd() { return *etcd_; }

 private:
  std::shared_ptr<etcd::Client> etcd_;
};

}  // namespace vantor::apiclient
