#include "driver/table/device_mgr.h"

#include <map>
#include <utility>

#include "driver/config/text.h"

namespace vantor::driver {

std::optional<std::string> DeviceMgr::GetCustomId(std::string_view deviceId) const {
  auto it = customMappings.find(deviceId);
  if (it == customMappings.end()) return std::nullopt;
  return it->second;
}

const Device* DeviceMgr::GetDevice(std::string_view customId) const {
  auto it = devices.find(customId);
  return it == devices.end() ? nullptr : it->second;
}

DeviceMgr NewDeviceMgr(std::shared_ptr<const std::vector<Device>> devices, std::string_view group,
                       std::string_view project, const logger::Logger& log) {
  DeviceMgr mgr;
  if (!devices) return mgr;
  mgr.list_ = std::move(devices);

  // Custom id → ids of the devices left out because an earlier one has it.
  std::map<std::string, std::vector<std::string>> duplicates;
  for (const Device& device : *mgr.list_) {
    // Scripts name devices by their custom id, and the id a script gives is
    // trimmed before the lookup: blanks around a configured id would make
    // the device unreachable.
    std::string customId(TrimSpace(device.Config.Settings.CustomId));
    if (mgr.devices.emplace(customId, &device).second) {
      mgr.customMappings.insert_or_assign(device.Id, customId);
    } else {
      duplicates[customId].push_back(device.Id);
    }
  }

  if (!duplicates.empty()) {
    common::Context ctx =
        logger::NewGroupContext(common::Context::Background(), std::string(group));
    ctx = logger::NewProjectContext(ctx, std::string(project));
    ctx = logger::NewModuleContext(ctx, "启动驱动");
    log.ErrorContext(ctx, "存在多个资产标识对应自定义标识, %+v", duplicates);
  }
  return mgr;
}

DeviceMgr NewDeviceMgr(const std::vector<Device>& devices, std::string_view group,
                       std::string_view project, const logger::Logger& log) {
  return NewDeviceMgr(std::make_shared<const std::vector<Device>>(devices), group, project, log);
}

}  // namespace vantor::driver
