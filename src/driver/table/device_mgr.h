// The device manager of one table: finds a device by the custom id under which
// its data arrives over HTTP, and a device's custom id by its device id.
//
// Built once from the merged devices of a table (see mergeConfig). When two
// devices share a custom id the first one wins; the later ones are in neither
// map and are reported in one Error line. Configured custom ids are kept
// with surrounding white space trimmed; lookups are exact, so callers trim
// the id they received first.
//
// Read-only after construction: safe for concurrent use by many threads.
// Copies share the device list, so a device found stays valid as long as any
// copy of the manager lives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/config/model.h"
#include "logger/logger.h"

namespace vantor::driver {

class DeviceMgr {
 public:
  // A manager that knows no device.
  DeviceMgr() = default;

  // The custom id of the device with this device id, if it is reachable.
  std::optional<std::string> GetCustomId(std::string_view deviceId) const;
  // The device with this custom id, or nullptr.
  const Device* GetDevice(std::string_view customId) const;

 private:
  friend DeviceMgr NewDeviceMgr(std::shared_ptr<const std::vector<Device>> devices,
                                std::string_view group, std::string_view project,
                                const logger::Logger& log);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  // Keeps the devices that `devices` points into alive.
  std::shared_ptr<const std::vector<Device>> list_;
  // Device id → custom id.
  Map<std::string> customMappings;
  // Custom id → device (an element of `list_`).
  Map<const Device*> devices;
};

// Builds the manager over the merged devices of a table, in their order.
// Duplicate custom ids are logged at Error level through `log` with the
// fields group, project and module "启动驱动". The manager shares ownership of
// `devices` (pass an aliasing pointer to keep a whole merged model alive).
DeviceMgr NewDeviceMgr(std::shared_ptr<const std::vector<Device>> devices, std::string_view group,
                       std::string_view project, const logger::Logger& log = logger::Default());

// The same over a copy of `devices`.
DeviceMgr NewDeviceMgr(const std::vector<Device>& devices, std::string_view group,
                       std::string_view project, const logger::Logger& log = logger::Default());

}  // namespace vantor::driver
