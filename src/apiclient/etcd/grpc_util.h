// Small pieces shared by the gRPC clients of this project: status texts in
// the platform's form and the bridge from a call context to a gRPC call.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace vantor::apiclient {

// "rpc error: code = Unavailable desc = ..." for a failed status.
std::string StatusText(const grpc::Status& s);
common::Error StatusError(const grpc::Status& s);

// Binds a gRPC call to a context: the call gets the context's deadline
// (tightened by `limit` when given) and is cancelled when the context is.
// Keep the object alive for the duration of the call.
class CallBinding {
 public:
  CallBinding(const common::Context& ctx, grpc::ClientContext& call,
              std::optional<std::chrono::nanoseconds> limit = std::nullopt);

 private:
  common::Context::Registration reg_;
};

// "host:port" of an endpoint given as "host:port", "scheme://host:port" or
// "scheme://host:port/path".
std::string HostPort(const std::string& endpoint);

}  // namespace vantor::apiclient
