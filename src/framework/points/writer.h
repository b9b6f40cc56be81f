// Point writing: turns a driver's `Point` into the platform's data payload
// and publishes it on the message queue under data/project/table/device.
//
// `PointWriter` owns the value cache (`cacheValue`: the last saved value of
// every data point, which validity rules compare against) and reads the
// device-to-table maps (`DeviceTables`) that start requests rebuild. Values
// are converted by their `Tag` (scaling, rounding, multiplier, validity
// rule); problems with one field are logged and skip that field only.
//
// Both classes are safe for concurrent use by many threads. Reading a data
// point's previous value and storing its new one are one atomic step of the
// cache (also across processes when the cache is in Redis), so two
// concurrent writes of the same data point never build on the same previous
// value. Only fields whose rules read or save the previous value (a range
// with "latest", a "valid" or "invalid" rule) reach the cache; when it cannot
// be reached, a point with such a field fails (logged and counted) and other
// points are published as usual.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "framework/entity/point.h"
#include "framework/mq/mq.h"
#include "framework/observability/metrics_registry.h"
#include "framework/state/store.h"

namespace vantor::framework {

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

// The point counters of one broker: "vantor_points_published_total" and
// "vantor_points_failed_total" with the label broker.
struct PointCounters {
  PointCounters(metrics::Registry& registry, const std::string& broker);
  metrics::Counter& published;
  metrics::Counter& failed;
};

class PublishTap;
namespace detail {
inline thread_local PublishTap* current_publish_tap = nullptr;
}  // namespace detail

// While alive, also keeps what the constructing thread's point writes
// publish: the topic (parts joined with "/") and the payload, up to a number
// of points. One request's points are caught this way for the console. A
// nested tap takes over until it ends. Used by the one thread that made it.
class PublishTap {
 public:
  struct Published {
    std::string topic;
    std::string payload;
  };
  explicit PublishTap(size_t max_points = 100)
      : previous_(detail::current_publish_tap), max_(max_points) {
    detail::current_publish_tap = this;
  }
  ~PublishTap() { detail::current_publish_tap = previous_; }
  PublishTap(const PublishTap&) = delete;
  PublishTap& operator=(const PublishTap&) = delete;

  void Add(std::string topic, std::string payload) {
    if (points_.size() < max_) points_.push_back({std::move(topic), std::move(payload)});
  }
  std::vector<Published> Take() { return std::move(points_); }
  static PublishTap* Current() noexcept { return detail::current_publish_tap; }

 private:
  PublishTap* previous_;
  size_t max_;
  std::vector<Published> points_;
};

class PointWriter {
 public:
  // `timeout` is the deadline given to each publish (mq.timeout); `group_id`
  // returns the current group id (set on the log context when not empty);
  // `cache` keeps the last saved values (none: a cache in this process).
  PointWriter(std::shared_ptr<mq::MQ> mq, std::string project, std::chrono::nanoseconds timeout,
              std::shared_ptr<const DeviceTables> tables,
              std::function<std::string()> group_id = nullptr,
              std::shared_ptr<state::PointCache> cache = nullptr);

  // Converts the point's fields and publishes one payload. Errors: no table
  // id for an unknown device or one listed by several tables, no device id,
  // no fields, no field left after conversion, a value JSON cannot hold, or
  // the broker client's error.
  common::Error WritePoints(const common::Context& ctx, const entity::Point& p);

  state::PointCache& cacheValue() { return *cacheValue_; }

  // Counts every publish outcome from now on; call before the first write.
  void SetCounters(std::shared_ptr<PointCounters> counters) { counters_ = std::move(counters); }

 private:
  std::shared_ptr<mq::MQ> mq_;
  const std::string project_;
  const std::chrono::nanoseconds timeout_;
  std::shared_ptr<const DeviceTables> tables_;
  std::function<std::string()> group_id_;
  std::shared_ptr<state::PointCache> cacheValue_;
  std::shared_ptr<PointCounters> counters_;  // none: not counted
};

}  // namespace vantor::framework
