/*
 * Works out a bucket's refill from the time since its last request, so no timer runs. A hash of
 * the address picks the client's shard, and each shard's lock guards its own buckets. Take makes
 * room in a full shard before it adds a new client.
 */
#include "driver/http/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace vantor::driver {

RateLimiter::RateLimiter(RateLimitOptions opts)
    : opts_(opts),
      burst_(
          static_cast<double>(opts.Burst > 0 ? opts.Burst : std::max<uint64_t>(opts.PerSecond, 1))),
      per_shard_(std::max<size_t>(1, (opts.MaxClients + kShards - 1) / kShards)) {}

std::optional<int64_t> RateLimiter::Take(std::string_view client, int64_t now_ns) {
  if (!enabled()) return std::nullopt;
  const double rate = static_cast<double>(opts_.PerSecond);
  Shard& s = shards_[AddressHash{}(client) % kShards];
  std::lock_guard lock(s.mu);
  auto it = s.buckets.find(client);
  if (it == s.buckets.end()) {
    if (s.buckets.size() >= per_shard_) MakeRoomLocked(s, now_ns);
    // A new bucket starts full and pays for this request at once: with a burst of 5 it holds 4.
    s.buckets.emplace(std::string(client), Bucket{burst_ - 1, now_ns});
    return std::nullopt;
  }
  Bucket& b = it->second;
  const double elapsed = static_cast<double>(std::max<int64_t>(0, now_ns - b.last_ns)) / 1e9;
  b.tokens = std::min(burst_, b.tokens + elapsed * rate);
  b.last_ns = now_ns;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return std::nullopt;
  }
  // With 0.25 tokens at 0.5 a second, 0.75 is lacking; that takes 1.5 s, rounded up to 2.
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil((1 - b.tokens) / rate)));
}

size_t RateLimiter::Clients() {
  size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.buckets.size();
  }
  return n;
}

void RateLimiter::MakeRoomLocked(Shard& s, int64_t now_ns) {
  const double rate = static_cast<double>(opts_.PerSecond);
  const size_t before = s.buckets.size();
  auto oldest = s.buckets.end();
  for (auto it = s.buckets.begin(); it != s.buckets.end();) {
    const double elapsed =
        static_cast<double>(std::max<int64_t>(0, now_ns - it->second.last_ns)) / 1e9;
    // Dropping a full bucket loses nothing: a returning client starts with a full one anyway.
    if (it->second.tokens + elapsed * rate >= burst_) {
      it = s.buckets.erase(it);
      continue;
    }
    if (oldest == s.buckets.end() || it->second.last_ns < oldest->second.last_ns) oldest = it;
    ++it;
  }
  if (s.buckets.size() == before && oldest != s.buckets.end()) s.buckets.erase(oldest);
}

}  // namespace vantor::driver
