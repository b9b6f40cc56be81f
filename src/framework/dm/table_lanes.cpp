#include "framework/dm/table_lanes.h"

namespace vantor::framework::dm {

TableLanes::Outcome TableLanes::Submit(const std::string& table, size_t limit,
                                       std::function<void()> fn) {
  common::MutexLock lock(mu_);
  auto [it, fresh] = lanes_.try_emplace(table);
  Lane& lane = it->second;
  if (lane.running) {
    if (lane.waiting.size() >= limit) return Outcome::kFull;
    lane.waiting.push_back(std::move(fn));
    return Outcome::kQueued;
  }
  // The runner's Submit never blocks and never calls back into the lanes, so
  // it is asked under mu_: no other command can join the lane before it is
  // known to have a worker.
  if (!runner_.Submit([this, table] { Drain(table); })) {
    if (fresh) lanes_.erase(it);
    return Outcome::kBusy;
  }
  lane.running = true;
  lane.waiting.push_back(std::move(fn));
  return Outcome::kQueued;
}

size_t TableLanes::Waiting(const std::string& table) const {
  common::MutexLock lock(mu_);
  auto it = lanes_.find(table);
  if (it == lanes_.end()) return 0;
  return it->second.waiting.size();
}

void TableLanes::Drain(const std::string& table) {
  for (;;) {
    std::function<void()> fn;
    {
      common::MutexLock lock(mu_);
      auto it = lanes_.find(table);
      if (it == lanes_.end()) return;
      if (it->second.waiting.empty()) {
        lanes_.erase(it);
        return;
      }
      fn = std::move(it->second.waiting.front());
      it->second.waiting.pop_front();
    }
    fn();
  }
}

}  // namespace vantor::framework::dm
