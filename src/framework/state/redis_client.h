// A small Redis client over hiredis: a pool of blocking connections to one
// server, shared by every thread of the process.
//
// Each command takes a connection from the pool (dialling a new one while
// fewer than `Connections` are open, else waiting for one to come back),
// runs, and puts the connection back. Every wait (dialling, the command's
// round trip, a wait for a free connection) is inside a
// `common::BlockingRegion`, so a request thread that waits for Redis lets the
// listener serve its other connections meanwhile, and is bounded by
// `Timeout`.
//
// When the server cannot be reached the client marks itself down: it logs one
// Warn line, its readiness check reports it, and calls fail at once with a
// clear error instead of waiting for the time-out each. A background task
// (owned by the client, joined when it is destroyed) dials again until the
// server answers, then logs one Info line and the client serves again.
//
// Safe for concurrent use by many threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/result.h"
#include "framework/observability/metrics_registry.h"

struct redisContext;
struct redisReply;

namespace vantor::framework::state {

// Where the server is: "redis://[user:password@]host:port[/db]".
struct RedisEndpoint {
  std::string Host;
  int Port = 6379;
  std::string User;
  std::string Password;
  int DB = 0;
  // The URL with the password masked (for logs).
  std::string Masked() const;
  // host:port.
  std::string Address() const;
};

// Reads a "redis://" URL; user and password may be percent-encoded.
common::Result<RedisEndpoint> ParseRedisURL(std::string_view url);

struct RedisOptions {
  RedisEndpoint Endpoint;
  // Bound of one call: dialling, sending and reading the answer each.
  std::chrono::milliseconds Timeout{2000};
  // Connections open at most.
  size_t Connections = 16;
  // Pause between two dials while the server is away.
  std::chrono::milliseconds RetryInterval{500};
};

// Which store operation a command serves (the "op" label of the figures).
enum class RedisOp { Put, ContainsKey, Get, Remove, GetAndRemove, Entries, CacheRead, CacheWrite };
inline constexpr size_t kRedisOps = 8;

class RedisClient {
 public:
  struct ReplyFree {
    void operator()(redisReply* r) const;
  };
  using Reply = std::unique_ptr<redisReply, ReplyFree>;

  // Dials the server once (a failure is logged and left to the background
  // task). With a registry the client counts its calls there and adds the
  // readiness check "state".
  RedisClient(RedisOptions opts, metrics::Registry* registry);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command. An error when the server is down or does not answer in
  // time, or when it answers with an error reply.
  common::Result<Reply> Command(const common::Context& ctx, RedisOp op,
                                const std::vector<std::string_view>& args);

  // Whether the last contact with the server succeeded.
  bool Up() const;
  // Waits up to `limit` for the server to answer again; whether it does.
  bool WaitUp(std::chrono::milliseconds limit) const;
  const RedisOptions& options() const { return opts_; }

 private:
  struct Lease {
    redisContext* conn = nullptr;
    bool reused = false;  // taken from the pool rather than dialled for this call
  };
  struct Figures {
    metrics::Counter* calls = nullptr;
    metrics::Counter* failures = nullptr;
    metrics::Histogram* seconds = nullptr;
  };

  common::Result<redisContext*> Dial() const;
  common::Result<Lease> Acquire();
  // Returns a healthy connection to the pool, or closes a broken one.
  void Release(redisContext* conn, bool healthy);
  // Marks the server away (once per outage) and wakes the redialling task.
  void MarkDown(const std::string& reason);
  void Redial(std::stop_token stop);
  common::Error Unreachable() const;

  const RedisOptions opts_;
  Figures figures_[kRedisOps];
  mutable common::Mutex mu_;
  // idle_, open_ or up_ changed; a returned connection notifies it only
  // while callers wait for one (lease_waiters_), so the common return
  // wakes nobody.
  mutable std::condition_variable_any changed_;
  size_t lease_waiters_ VANTOR_GUARDED_BY(mu_) = 0;
  // The server went away (or the client stops): the redialling task waits
  // on this, apart from the calls, so a call's return never wakes it.
  std::condition_variable_any down_;
  std::vector<redisContext*> idle_ VANTOR_GUARDED_BY(mu_);
  size_t open_ VANTOR_GUARDED_BY(mu_) = 0;  // idle and leased connections
  bool up_ VANTOR_GUARDED_BY(mu_) = true;
  std::string reason_ VANTOR_GUARDED_BY(mu_);  // why the server is away
  std::vector<metrics::Registration> registrations_;
  std::jthread redial_;  // last: stopped and joined first
};

}  // namespace vantor::framework::state
