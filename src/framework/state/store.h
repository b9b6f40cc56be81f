// The state that device requests share: each model's context store (the
// entries its data and command scripts exchange) and the value cache of
// point writing (the last saved value of every data point).
//
// A `StateStore` hands out both. `NewMemoryStore` keeps them in this process
// (the default); a Redis store (redis_store.h) keeps them in a Redis server
// shared by several driver processes, so that a deferred command left through
// one process is collected through another and the value rules of a device
// see every value it sent, whichever process received it.
//
// Every operation returns its outcome: the memory store fails only when a
// context store is full, the Redis store also when the server cannot be
// reached in time. All classes here are safe for concurrent use by many
// threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/result.h"

namespace vantor::framework::state {

// A stored context value: undefined, or a host value (a primitive, or a
// plain-data snapshot of an object or array).
struct ContextValue {
  bool undefined = false;
  common::Json data;
  bool operator==(const ContextValue&) const = default;
};

// The context entries of one model. Keys are texts.
class ContextStore {
 public:
  virtual ~ContextStore() = default;
  // Stores the entry, replacing any entry with the same key.
  virtual common::Error Put(const common::Context& ctx, const std::string& key,
                            const ContextValue& value) = 0;
  virtual common::Result<bool> ContainsKey(const common::Context& ctx, const std::string& key) = 0;
  // The entry, or nullopt when there is none.
  virtual common::Result<std::optional<ContextValue>> Get(const common::Context& ctx,
                                                          const std::string& key) = 0;
  virtual common::Error Remove(const common::Context& ctx, const std::string& key) = 0;
  // Reads and deletes in one step: of two concurrent calls for the same key
  // (from any process sharing the store), exactly one receives the value.
  virtual common::Result<std::optional<ContextValue>> GetAndRemove(const common::Context& ctx,
                                                                   const std::string& key) = 0;
  // A copy of every entry (for tools that show what scripts stored).
  virtual common::Result<std::map<std::string, ContextValue>> Entries(
      const common::Context& ctx) = 0;
};

// The last saved value of data points, keyed "table__device__tag".
class PointCache {
 public:
  // Decides a data point's new value from its previous one (none when it has
  // none yet): returns the value to store, or nullopt to leave the entry as
  // it is. Called with the index of the key in `keys`; it may be called more
  // than once for the same index (the Redis store runs the step again when
  // another process changed a value meanwhile), so it must only compute.
  using Step = std::function<std::optional<double>(size_t i, std::optional<double> previous)>;

  virtual ~PointCache() = default;
  // For each key in order: reads its previous value, calls `step` and stores
  // what it returns. The read and the store of one data point are one atomic
  // step: no other update of the same key comes between them. A key that
  // appears twice sees the value its first appearance stored.
  virtual common::Error Update(const common::Context& ctx, const std::vector<std::string>& keys,
                               const Step& step) = 0;
  // The stored value of `key` (tests and tools).
  virtual common::Result<std::optional<double>> Get(const common::Context& ctx,
                                                    const std::string& key) = 0;
};

// Settings of the context stores.
struct ContextLimits {
  // Entries one model's store holds at most (memory store); 0: no limit.
  // A `put` of a new key into a full store fails.
  size_t MaxEntries = 0;
  // How long an entry lives after its `put`; zero: until removed.
  std::chrono::milliseconds TTL{0};
};

class StateStore {
 public:
  virtual ~StateStore() = default;
  // "memory" or "redis".
  virtual std::string Kind() const = 0;
  // A context store for the model `table` of `project`. Stores of the same
  // project and table share their entries where the store outlives them
  // (Redis); memory stores always start empty.
  virtual std::unique_ptr<ContextStore> NewContextStore(const std::string& project,
                                                        const std::string& table) = 0;
  // The value cache of point writing.
  virtual PointCache& cacheValue() = 0;
};

// A context store in this process's memory. Expired entries are never
// returned; they are dropped when read, when the store is full, and every
// 1024th `put`. `now` tells the time (tests pass their own clock).
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
std::unique_ptr<ContextStore> NewMemoryContextStore(ContextLimits limits = {},
                                                    SteadyNow now = nullptr);

// A value cache in this process's memory.
std::unique_ptr<PointCache> NewMemoryPointCache();

// Context stores and the value cache in this process's memory.
std::shared_ptr<StateStore> NewMemoryStore(ContextLimits limits = {});

// The error of a `put` into a full context store.
common::Error ErrContextFull(size_t max);

}  // namespace vantor::framework::state
