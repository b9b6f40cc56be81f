/*
 * Turns the "state" keys into a checked StateSettings and builds the store it names.
 * SetStateDefaults supplies the values for keys that are not set, DecodeStateSettings validates,
 * and NewStateStore picks memory or Redis from the Store text.
 */
#include "framework/state/settings.h"

#include "common/format.h"
#include "framework/state/redis_store.h"
#include "logger/logger.h"

namespace vantor::framework::state {

void SetStateDefaults(settings::ConfigStore& store) {
  store.SetDefault("state.store", "memory");
  store.SetDefault("state.password", "");
  store.SetDefault("state.timeout", "2s");
  store.SetDefault("state.ttl", "0s");
  store.SetDefault("state.maxEntries", 0);
  store.SetDefault("state.connections", 16);
}

common::Error DecodeStateSettings(const settings::ConfigStore& store, StateSettings& out) {
  settings::SettingsReader r(store, "state");
  // Values are read into locals that start from the current settings and are copied to `out` only
  // after every check has passed, so an error leaves `out` unchanged.
  std::string kind = out.Store, password = out.Password;
  std::chrono::nanoseconds timeout = out.Timeout, ttl = out.Limits.TTL;
  uint64_t max = out.Limits.MaxEntries, connections = out.Connections;
  r.Str("store", kind)
      .Str("password", password)
      .Duration("timeout", timeout)
      .Duration("ttl", ttl)
      .Uint("maxEntries", max)
      .Uint("connections", connections);
  VANTOR_RETURN_IF_ERROR(r.Finish());
  if (kind != "memory") {
    // Parsed here only to reject a bad URL early; the text itself is kept, and NewStateStore
    // parses it again.
    auto ep = ParseRedisURL(kind);
    VANTOR_RETURN_IF_ERROR(ep);
  }
  if (timeout <= std::chrono::nanoseconds::zero()) return common::Error("state.timeout 必须大于 0");
  if (ttl < std::chrono::nanoseconds::zero()) return common::Error("state.ttl 不能小于 0");
  if (connections == 0) return common::Error("state.connections 必须大于 0");
  out.Store = kind;
  out.Password = password;
  // Rounding up keeps a small positive value positive: 500us becomes 1 ms, where truncation would
  // give 0, which for the TTL means no expiry.
  out.Timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  out.Limits.TTL = std::chrono::ceil<std::chrono::milliseconds>(ttl);
  out.Limits.MaxEntries = max;
  out.Connections = connections;
  return {};
}

common::Result<std::shared_ptr<StateStore>> NewStateStore(const StateSettings& s,
                                                          const std::string& project,
                                                          metrics::Registry* registry) {
  if (s.Store == "memory") return NewMemoryStore(s.Limits);
  auto ep = ParseRedisURL(s.Store);
  VANTOR_RETURN_IF_ERROR(ep);
  // A password in the URL wins over state.password.
  if (ep->Password.empty()) ep->Password = s.Password;
  RedisOptions opts;
  opts.Endpoint = *ep;
  opts.Timeout = s.Timeout;
  opts.Connections = s.Connections;
  logger::Default().Infof("状态存储: %s, 超时=%dms", opts.Endpoint.Masked(),
                          static_cast<int64_t>(s.Timeout.count()));
  auto client = std::make_shared<RedisClient>(std::move(opts), registry);
  return NewRedisStore(std::move(client), project, s.Limits);
}

}  // namespace vantor::framework::state
