// Connections to a platform service found through the registry: a gRPC
// connection (`Conn`, made by CreateConn) and a REST client (`RestClient`,
// made by CreateRestConn).
//
// Both keep the set of live, selected instances of their service current
// through a registry watch and spread calls over them in turn; an instance
// that leaves the registry stops receiving calls, a new one starts at once.
// Each instance has its own gRPC channel with client-side health checking
// through the standard health service; instances whose channel is failing
// are passed over while others are healthy.
//
// Both are safe for concurrent calls.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/config.h"
#include "apiclient/metadata.h"
#include "apiclient/registry.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/result.h"

namespace vantor::apiclient {

// Adds request metadata to every gRPC call of a connection (the dial option
// of the per-call credential).
class CallCredential {
 public:
  virtual ~CallCredential() = default;
  // `method` is the full procedure name, `outgoing` the metadata the call
  // already carries. Returns the pairs to add or the error that fails the call.
  virtual common::Result<Metadata> GetRequestMetadata(const common::Context& ctx,
                                                      const std::string& method,
                                                      const Metadata& outgoing) = 0;
};

// One REST request as the middleware sees it.
struct RestRequest {
  std::string Method = "GET";
  std::string Path;  // "/core/t/schema"
  std::map<std::string, std::string> Query;
  std::map<std::string, std::string> Header;
  std::string Body;
};
// Runs before a REST request is sent; an error ends the request.
using RestMiddleware = std::function<common::Error(const common::Context&, RestRequest&)>;

class Conn;
class RestClient;

// Dials `service` through the registry (no waiting for an instance). Reaching
// no instance is no dial error: calls then fail with an Unavailable error.
// Fails when the registry cannot be read.
common::Result<std::shared_ptr<Conn>> CreateConn(const std::string& service,
                                                 std::shared_ptr<Registry> registry,
                                                 std::vector<std::shared_ptr<CallCredential>> opts,
                                                 const Config& cfg);
common::Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string& service,
                                                           std::shared_ptr<Registry> registry,
                                                           std::vector<RestMiddleware> middleware,
                                                           const Config& cfg);

using UnaryCall =
    std::function<grpc::Status(grpc::ClientContext&, const std::shared_ptr<grpc::Channel>&)>;

// The set of instances one connection uses, kept current by a registry watch.
class InstanceSet {
 public:
  struct Member {
    ServiceInstance instance;
    std::string address;                     // host:port of the wanted scheme
    std::shared_ptr<grpc::Channel> channel;  // gRPC only
  };
  InstanceSet(std::string service, std::string scheme, Config cfg);
  ~InstanceSet();
  common::Error Start(std::shared_ptr<Registry> registry);
  void Stop();
  // The next member in turn, preferring healthy channels; nullptr when there
  // is none.
  std::shared_ptr<const Member> Next();
  size_t size() const;

 private:
  void Update(const std::vector<ServiceInstance>& list);

  std::string service_;
  std::string scheme_;
  Config cfg_;
  std::map<std::string, std::string> selection_;
  mutable std::mutex mu_;  // guards members_
  std::vector<std::shared_ptr<const Member>> members_;
  std::atomic<size_t> next_{0};
  std::unique_ptr<etcd::Watcher> watcher_;
};

class Conn {
 public:
  Conn(std::string service, Config cfg, std::vector<std::shared_ptr<CallCredential>> opts,
       std::unique_ptr<InstanceSet> set)
      : service_(std::move(service)),
        cfg_(std::move(cfg)),
        opts_(std::move(opts)),
        set_(std::move(set)) {}

  // Runs one unary call on the next instance: the call carries the context's
  // outgoing metadata plus what the credentials add, ends with the context
  // or after `Timeout` seconds, and any fault inside it becomes its error.
  // Returns the transport's error (as "rpc error: code = ... desc = ...").
  common::Error Invoke(const common::Context& ctx, const std::string& method,
                       const UnaryCall& call);
  void Close();
  const std::string& service() const { return service_; }
  size_t instances() const { return set_->size(); }

 private:
  std::string service_;
  Config cfg_;
  std::vector<std::shared_ptr<CallCredential>> opts_;
  std::unique_ptr<InstanceSet> set_;
};

class RestClient {
 public:
  RestClient(std::string service, Config cfg, std::vector<RestMiddleware> middleware,
             std::unique_ptr<InstanceSet> set)
      : service_(std::move(service)),
        cfg_(std::move(cfg)),
        middleware_(std::move(middleware)),
        set_(std::move(set)) {}

  // Sends the request to the next instance. A status outside 200..299 becomes
  // the response error parsed from the body; a 2xx body is decoded as JSON
  // into `result` (when given and the body is not empty).
  common::Error Invoke(const common::Context& ctx, RestRequest req, common::Json* result);
  void Close();

 private:
  std::string service_;
  Config cfg_;
  std::vector<RestMiddleware> middleware_;
  std::unique_ptr<InstanceSet> set_;
};

}  // namespace vantor::apiclient
