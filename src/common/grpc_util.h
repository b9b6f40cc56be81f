// Pieces shared by the gRPC clients (etcd, the platform services, the driver
// manager): status texts in the platform's form and the bridge from a call
// context to a gRPC call.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace vantor::common {

// "rpc error: code = Unavailable desc = ..." for a failed status.
std::string GrpcStatusText(const grpc::Status& s);
// No error for an OK status, else the status's text.
Error GrpcStatusError(const grpc::Status& s);

// Binds a gRPC call to a context: the call gets the context's deadline
// (tightened by `limit` when given) and is cancelled when the context is.
// Keep the object alive for the duration of the call.
class GrpcCallBinding {
 public:
  GrpcCallBinding(const Context& ctx, grpc::ClientContext& call,
                  std::optional<std::chrono::nanoseconds> limit = std::nullopt);

 private:
  Context::Registration reg_;
};

}  // namespace vantor::common
