// Context stores and the value cache in a Redis server, shared by every
// driver process that names the same server.
//
// Keys: a context entry of model `table` in `project` lives under
// "vantor:ctx:<project>:<table>:<key>", a data point's last saved value
// under "vantor:cache:<project>:<table>__<device>__<tag>". Context values are
// stored in a form that gives back exactly what was put (undefined, null,
// booleans, integers and floats apart, also NaN, infinities and -0, texts,
// byte arrays, nested maps and lists); `getAndRemove` is Redis's GETDEL. A
// value cache update reads the values of a point's data points, computes the
// new ones and stores them only if none of them changed meanwhile (a
// compare-and-set script), else computes again, so two processes never both
// build on the same previous value.
//
// Safe for concurrent use; see RedisClient for waits and outages.
#pragma once

#include <memory>
#include <string>

#include "framework/state/redis_client.h"
#include "framework/state/store.h"

namespace vantor::framework::state {

// The state store on `client`; `limits.TTL` (when not zero) becomes each
// context entry's expiry.
std::shared_ptr<StateStore> NewRedisStore(std::shared_ptr<RedisClient> client, std::string project,
                                          ContextLimits limits = {});

// The stored form of a context value, and back.
std::string EncodeContextValue(const ContextValue& v);
common::Result<ContextValue> DecodeContextValue(std::string_view bytes);

}  // namespace vantor::framework::state
