// One platform service as the client reaches it: a gRPC connection and a
// REST client, both made on first use (once, under the client's lock) and
// kept until Close.
//
// Safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apiclient/config.h"
#include "apiclient/conn.h"
#include "apiclient/registry.h"
#include "common/mutex.h"
#include "common/result.h"

namespace vantor::apiclient {

class ServiceClient {
 public:
  ServiceClient(std::string name, std::shared_ptr<Registry> registry,
                std::vector<std::shared_ptr<CallCredential>> opts,
                std::vector<RestMiddleware> middleware, Config cfg);
  ~ServiceClient();

  // Makes the gRPC connection if there is none. Failure: a response error
  // "grpc.Dial error: %s"; the client stays unconnected and the next use
  // tries again.
  common::Error Connect();
  // The same for the REST client ("rest error: %s").
  common::Error ConnectRest();

  // The connection, made first if needed.
  common::Result<std::shared_ptr<Conn>> GetConn();
  common::Result<std::shared_ptr<RestClient>> GetRestClient();

  // Closes the REST client and then the gRPC connection, if they exist.
  void Close();

  const std::string& name() const { return name_; }
  const Config& config() const { return cfg_; }

 private:
  std::string name_;
  std::shared_ptr<Registry> registry_;
  std::vector<std::shared_ptr<CallCredential>> opts_;
  std::vector<RestMiddleware> middleware_;
  Config cfg_;
  common::SharedMutex mu_;
  std::shared_ptr<Conn> conn_ VANTOR_GUARDED_BY(mu_);
  std::shared_ptr<RestClient> rest_ VANTOR_GUARDED_BY(mu_);
};

}  // namespace vantor::apiclient
