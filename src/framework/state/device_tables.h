// The device-to-table maps of a driver process: which device table each
// device belongs to, rebuilt from every start request of the driver manager
// (dm/streams.cpp) and read by point writing (points/writer.h) to find the
// table of a point that names none. The application holds one for the life
// of the process (`App::deviceTables`).
//
// Safe for concurrent use by many threads: lookups share a read lock, and a
// rebuild swaps both maps in one step.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"

namespace vantor::framework::state {

// Which device belongs to which device table: `cacheConfig` (device id to the
// table id last added for it) and `cacheConfigNum` (device id to the set of
// all table ids that list it).
class DeviceTables {
 public:
  struct Entry {
    std::string table;  // the table id last added for the device
    size_t tables = 0;  // how many distinct tables list the device
  };

  // Empties both maps.
  void Clear();
  // Records that `table` lists `device` (a later table replaces the cached
  // table id; the set keeps all of them).
  void Add(const std::string& device, const std::string& table);
  // Clears and adds the (device, table) pairs in order, as one step: a
  // concurrent lookup sees either the old or the new maps.
  void Replace(const std::vector<std::pair<std::string, std::string>>& device_tables);
  std::optional<Entry> Find(const std::string& device) const;

 private:
  mutable common::SharedMutex mu_;
  std::unordered_map<std::string, std::string> cacheConfig_ VANTOR_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::set<std::string>> cacheConfigNum_ VANTOR_GUARDED_BY(mu_);
};

}  // namespace vantor::framework::state
