/*
 * Holds context entries and the last saved point values in process memory. A MemoryStore hands out
 * a separate context store for each request but a single value cache shared by all its users.
 * Context stores use one reader/writer lock and drop expired entries lazily, while the cache
 * spreads its keys over locked shards.
 */
#include "framework/state/store.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include "common/format.h"
#include "common/mutex.h"

namespace vantor::framework::state {

common::Error ErrContextFull(size_t max) {
  return common::Errorf("数据上下文已满, 最多 %d 条数据 (state.maxEntries)", max);
}

namespace {

using Clock = std::chrono::steady_clock;

class MemoryContextStore final : public ContextStore {
 public:
  MemoryContextStore(ContextLimits limits, SteadyNow now)
      : limits_(limits), now_(now ? std::move(now) : SteadyNow(&Clock::now)) {}

  common::Error Put(const common::Context&, const std::string& key,
                    const ContextValue& value) override {
    common::WriterLock lock(mu_);
    auto now = now_();
    bool is_new = data_.find(key) == data_.end();
    auto full = [&]() VANTOR_REQUIRES(mu_) {
      // Only a new key can be refused; replacing the value of a present one works at the limit
      // too.
      return is_new && limits_.MaxEntries != 0 && data_.size() >= limits_.MaxEntries;
    };
    // Expired entries still count towards the size, so they are swept before a put is refused for
    // lack of room. The sweep on every 1024th counted put keeps entries that nobody reads again
    // from piling up when there is no limit.
    if (limits_.TTL.count() > 0 && (full() || ++puts_ % 1024 == 0)) {
      std::erase_if(data_, [&](const auto& e) { return Expired(e.second, now); });
      // The sweep may have removed this very key, so whether it is new is worked out again.
      is_new = data_.find(key) == data_.end();
    }
    if (full()) return ErrContextFull(limits_.MaxEntries);
    Entry& e = data_[key];
    e.value = value;
    // Each put restarts the expiry, also for a key that was already there.
    if (limits_.TTL.count() > 0) e.expires = now + limits_.TTL;
    return {};
  }

  common::Result<bool> ContainsKey(const common::Context&, const std::string& key) override {
    common::ReaderLock lock(mu_);
    auto it = data_.find(key);
    return it != data_.end() && !Expired(it->second, now_());
  }

  common::Result<std::optional<ContextValue>> Get(const common::Context&,
                                                  const std::string& key) override {
    common::ReaderLock lock(mu_);
    auto it = data_.find(key);
    // Under the read lock an expired entry can only be hidden; it is erased by a later Put sweep,
    // Remove or GetAndRemove.
    if (it == data_.end() || Expired(it->second, now_())) return std::optional<ContextValue>();
    return std::optional<ContextValue>(it->second.value);
  }

  common::Error Remove(const common::Context&, const std::string& key) override {
    common::WriterLock lock(mu_);
    data_.erase(key);
    return {};
  }

  common::Result<std::optional<ContextValue>> GetAndRemove(const common::Context&,
                                                           const std::string& key) override {
    common::WriterLock lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::optional<ContextValue>();
    bool expired = Expired(it->second, now_());
    std::optional<ContextValue> v;
    // The lookup and the erase share one write lock, so two callers cannot both receive the same
    // value. An expired entry is erased too but reported as absent.
    if (!expired) v = std::move(it->second.value);
    data_.erase(it);
    return v;
  }

  common::Result<std::map<std::string, ContextValue>> Entries(const common::Context&) override {
    common::ReaderLock lock(mu_);
    std::map<std::string, ContextValue> out;
    // The clock is read once, so all entries are judged against the same instant.
    auto now = now_();
    for (const auto& [k, e] : data_) {
      if (!Expired(e, now)) out.emplace(k, e.value);
    }
    return out;
  }

 private:
  struct Entry {
    ContextValue value;
    std::optional<Clock::time_point> expires;  // none: kept until removed
  };
  static bool Expired(const Entry& e, Clock::time_point now) {
    // The end point counts as expired: with a TTL of 1000 ms, an entry put at 0 is gone at exactly
    // 1000.
    return e.expires && *e.expires <= now;
  }

  const ContextLimits limits_;
  const SteadyNow now_;
  common::SharedMutex mu_;
  std::unordered_map<std::string, Entry> data_ VANTOR_GUARDED_BY(mu_);
  uint64_t puts_ VANTOR_GUARDED_BY(mu_) = 0;
};

// A concurrent map from "table__device__tag" to the last saved value, in
// shards so that writes of different data points rarely wait for each other.
class MemoryPointCache final : public PointCache {
 public:
  common::Error Update(const common::Context&, const std::vector<std::string>& keys,
                       const Step& step) override {
    for (size_t i = 0; i < keys.size(); ++i) {
      Shard& s = ShardOf(keys[i]);
      // The shard stays locked while `step` runs, so no other update can slip in between reading
      // the previous value and storing the next. `step` must therefore not call back into this
      // cache. Keys are handled one at a time, so other threads can see a batch half applied, and
      // a key listed twice sees its own first result.
      common::MutexLock lock(s.mu);
      auto it = s.values.find(keys[i]);
      std::optional<double> previous;
      if (it != s.values.end()) previous = it->second;
      // An empty result from `step` leaves the stored value as it was.
      if (std::optional<double> next = step(i, previous)) s.values[keys[i]] = *next;
    }
    return {};
  }

  common::Result<std::optional<double>> Get(const common::Context&,
                                            const std::string& key) override {
    Shard& s = ShardOf(key);
    common::MutexLock lock(s.mu);
    auto it = s.values.find(key);
    if (it == s.values.end()) return std::optional<double>();
    return std::optional<double>(it->second);
  }

 private:
  struct Shard {
    common::Mutex mu;
    std::unordered_map<std::string, double> values VANTOR_GUARDED_BY(mu);
  };
  Shard& ShardOf(const std::string& key) {
    // The same key always lands in the same shard, so that shard's mutex alone protects its value.
    return shards_[std::hash<std::string>{}(key) % shards_.size()];
  }
  std::array<Shard, 16> shards_;
};

class MemoryStore final : public StateStore {
 public:
  explicit MemoryStore(ContextLimits limits) : limits_(limits) {}
  std::string Kind() const override { return "memory"; }
  // Both names are ignored: each call returns a new, empty store, so the caller must keep it for
  // as long as the entries matter.
  std::unique_ptr<ContextStore> NewContextStore(const std::string&, const std::string&) override {
    return NewMemoryContextStore(limits_);
  }
  // The reference is valid only as long as this store lives.
  PointCache& cacheValue() override { return cache_; }

 private:
  const ContextLimits limits_;
  MemoryPointCache cache_;
};

}  // namespace

std::unique_ptr<ContextStore> NewMemoryContextStore(ContextLimits limits, SteadyNow now) {
  return std::make_unique<MemoryContextStore>(limits, std::move(now));
}

std::unique_ptr<PointCache> NewMemoryPointCache() { return std::make_unique<MemoryPointCache>(); }

std::shared_ptr<StateStore> NewMemoryStore(ContextLimits limits) {
  return std::make_shared<MemoryStore>(limits);
}

}  // namespace vantor::framework::state
