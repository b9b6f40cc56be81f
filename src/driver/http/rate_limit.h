// Per-client request rate limit: a token bucket per client address (the
// address alone, so a device's connections share one bucket whichever loop
// serves them). A bucket holds up to `Burst` tokens and refills `PerSecond`
// tokens a second; each request takes one. A request that finds its bucket
// empty is refused with how long until the next token.
//
// Memory is bounded: at most `MaxClients` buckets. Buckets that have been
// full (idle) long enough are dropped when room is needed; past the bound
// the longest idle one goes.
//
// Safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantor::driver {

struct RateLimitOptions {
  // Tokens a second per client; 0: no limit.
  uint64_t PerSecond = 0;
  // Tokens a bucket holds at most (requests a client may send at once); 0:
  // the same as PerSecond.
  uint64_t Burst = 0;
  size_t MaxClients = 100000;
};

class RateLimiter {
 public:
  explicit RateLimiter(RateLimitOptions opts);

  bool enabled() const { return opts_.PerSecond > 0; }
  // Takes a token of `client`'s bucket at `now_ns` (a steady clock).
  // Nothing: the request may go on; otherwise the whole seconds after
  // which a token is there again (at least 1), for Retry-After.
  std::optional<int64_t> Take(std::string_view client, int64_t now_ns);
  // Buckets held now.
  size_t Clients();

 private:
  struct Bucket {
    double tokens;
    int64_t last_ns;
  };
  static constexpr size_t kShards = 16;
  // Looks a client up by its address as given, without a copy.
  struct AddressHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Bucket, AddressHash, std::equal_to<>> buckets;
  };
  // Drops the buckets of `s` that are full again at `now_ns`; if none is,
  // the one least recently used (s.mu held).
  void MakeRoomLocked(Shard& s, int64_t now_ns);

  const RateLimitOptions opts_;
  const double burst_;
  const size_t per_shard_;
  std::array<Shard, kShards> shards_;
};

}  // namespace vantor::driver
