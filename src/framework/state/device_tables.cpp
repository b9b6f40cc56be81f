/*
 * Keeps two maps under one lock, so a lookup reads the last table and the table count from the
 * same state.
 */
#include "framework/state/device_tables.h"

#include <mutex>

namespace vantor::framework::state {

void DeviceTables::Clear() {
  common::WriterLock lock(mu_);
  cacheConfig_.clear();
  cacheConfigNum_.clear();
}

void DeviceTables::Add(const std::string& device, const std::string& table) {
  common::WriterLock lock(mu_);
  cacheConfigNum_[device].insert(table);
  cacheConfig_[device] = table;
}

void DeviceTables::Replace(const std::vector<std::pair<std::string, std::string>>& device_tables) {
  std::unordered_map<std::string, std::string> config;
  std::unordered_map<std::string, std::set<std::string>> num;
  for (const auto& [device, table] : device_tables) {
    num[device].insert(table);
    config[device] = table;
  }
  // Both maps are built before the lock is taken, so readers wait only for two swaps. The old
  // contents, now in the locals, are freed after the lock, which is declared last and so released
  // first.
  common::WriterLock lock(mu_);
  cacheConfig_.swap(config);
  cacheConfigNum_.swap(num);
}

std::optional<DeviceTables::Entry> DeviceTables::Find(const std::string& device) const {
  common::ReaderLock lock(mu_);
  auto it = cacheConfig_.find(device);
  if (it == cacheConfig_.end()) return std::nullopt;
  Entry e{it->second, 0};
  if (auto n = cacheConfigNum_.find(device); n != cacheConfigNum_.end())
    e.tables = n->second.size();
  return e;
}

}  // namespace vantor::framework::state
