// A thin etcd v3 client over gRPC: prefix reads, puts and deletes, leases and
// prefix watches that survive a restart of etcd.
//
// The client keeps one channel per endpoint and sends each call to the
// endpoint that answered last, moving on to the next one when an endpoint is
// unavailable. With a user name it logs in through the Auth service and sends
// the token with every call (logging in again when etcd no longer accepts
// the token).
//
// A Client may be used from many threads at once. Watchers run on a thread
// of their own and call their handler there.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "apiclient/etcd/etcd_config.h"
#include "common/backoff.h"
#include "common/context.h"
#include "common/error.h"
#include "common/result.h"
#include "etcd/rpc.grpc.pb.h"

namespace vantor::apiclient::etcd {

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct RangeResult {
  std::vector<KeyValue> kvs;  // in key order
  int64_t revision = 0;       // store revision of the read
};

struct Event {
  enum class Type { Put, Delete };
  Type type = Type::Put;
  KeyValue kv;  // for a delete only the key and mod_revision are set
};

// What a watcher hands its handler: first (and after every reconnection) a
// full snapshot of the prefix, then the changes as they happen.
struct WatchUpdate {
  bool snapshot = false;
  int64_t revision = 0;
  std::vector<KeyValue> kvs;  // snapshot only
  std::vector<Event> events;  // changes only
};

class Client;

// A running prefix watch. Destroying it (or Stop) ends the watch and joins
// its thread; the handler is not called afterwards.
class Watcher {
 public:
  ~Watcher();
  void Stop();

 private:
  friend class Client;
  Watcher();
  void Run();

  std::shared_ptr<Client> client_;
  std::string prefix_;
  std::function<void(const WatchUpdate&)> handler_;
  std::function<void(const common::Error&)> on_error_;
  std::mutex mu_;  // guards stream_ctx_, stopped_
  // The pause after a failed cycle: 50 ms doubling up to 2 s, from 50 ms
  // again once a stream delivers.
  common::Backoff backoff_{std::chrono::milliseconds(50), std::chrono::seconds(2)};
  common::Context stop_ctx_;  // cancelled by Stop; set once by the constructor
  common::CancelFunc stop_;
  grpc::ClientContext* stream_ctx_ = nullptr;
  bool stopped_ = false;
  std::thread thread_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Connects as the settings say. Fails at once with "etcdclient: no
  // available endpoints" for an empty endpoint list; with a dial time-out it
  // waits that long for one endpoint to connect ("context deadline
  // exceeded"); with a user name it logs in first.
  static common::Result<std::shared_ptr<Client>> New(const EtcdConfig& cfg);

  ~Client();

  // Every key that begins with `prefix`.
  common::Result<RangeResult> GetPrefix(const common::Context& ctx, const std::string& prefix);
  common::Error Put(const common::Context& ctx, const std::string& key, const std::string& value,
                    int64_t lease = 0);
  // Deletes one key; with `prefix` every key that begins with it. Returns how
  // many were deleted.
  common::Result<int64_t> Delete(const common::Context& ctx, const std::string& key,
                                 bool prefix = false);
  // A lease of `ttl_seconds`; returns its id.
  common::Result<int64_t> LeaseGrant(const common::Context& ctx, int64_t ttl_seconds);
  common::Error LeaseRevoke(const common::Context& ctx, int64_t id);
  // Renews a lease once.
  common::Error LeaseKeepAliveOnce(const common::Context& ctx, int64_t id);

  // Turns authentication on with a root user (for tests and tools that set up
  // an etcd of their own).
  common::Error EnableAuth(const common::Context& ctx, const std::string& root_password);

  // Watches every key under `prefix`. The handler receives a snapshot first
  // and then changes; after a lost stream (etcd restarted, network) the
  // watcher reconnects with growing pauses (up to 2 s), reads a fresh
  // snapshot and carries on. `on_error` (optional) hears about each lost
  // stream.
  std::unique_ptr<Watcher> WatchPrefix(const std::string& prefix,
                                       std::function<void(const WatchUpdate&)> handler,
                                       std::function<void(const common::Error&)> on_error = {});

  const EtcdConfig& config() const { return cfg_; }

 private:
  friend class Watcher;
  explicit Client(EtcdConfig cfg);

  // Runs `call` against the current endpoint, moving to the next one on
  // UNAVAILABLE and logging in again on an auth failure.
  grpc::Status Invoke(const common::Context& ctx,
                      const std::function<grpc::Status(
                          grpc::ClientContext&, const std::shared_ptr<grpc::Channel>&)>& call);
  void Prepare(grpc::ClientContext& call);
  common::Error Authenticate(const common::Context& ctx);
  std::shared_ptr<grpc::Channel> Channel(size_t i) const { return channels_[i % channels_.size()]; }

  EtcdConfig cfg_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::atomic<size_t> current_{0};
  std::mutex token_mu_;  // guards token_
  std::string token_;
};

}  // namespace vantor::apiclient::etcd
