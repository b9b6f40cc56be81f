// The group id an application serves under: the configuration's until a
// start request from the driver manager names another.
//
// Safe to read and replace from any thread. Reads are frequent (every log
// context of the framework and every point carries the group) and
// replacements rare, so a reader keeps a copy per thread and takes the lock
// only when the id has been replaced since its last read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/mutex.h"

namespace vantor::framework {

class GroupIdCell {
 public:
  explicit GroupIdCell(std::string id = {}) { Set(std::move(id)); }
  GroupIdCell(const GroupIdCell&) = delete;
  GroupIdCell& operator=(const GroupIdCell&) = delete;

  std::string Get() const;
  void Set(std::string id);

 private:
  mutable common::Mutex mu_;
  std::string id_ VANTOR_GUARDED_BY(mu_);
  // A new process-unique number on every replacement (0: never set), so
  // that one copy per thread serves every cell: a version that thread has
  // not seen is read again under the lock.
  std::atomic<uint64_t> version_{0};
};

}  // namespace vantor::framework
