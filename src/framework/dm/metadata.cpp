#include "framework/dm/metadata.h"

#include <grpcpp/client_context.h>

#include "common/hex.h"

namespace vantor::framework::dm {

namespace {
const common::ContextKey kOutgoingMetadata{"grpc-outgoing-metadata"};
}

std::string HexText(std::string_view s) { return common::Hex(s); }

common::Context GetGrpcContext(const common::Context& ctx, const std::string& serviceId,
                               const std::string& projectId, const std::string& driverId,
                               const std::string& driverName) {
  // gRPC metadata keys travel in lower case.
  Metadata md = {{"serviceid", HexText(serviceId)},
                 {"projectid", HexText(projectId)},
                 {"driverid", HexText(driverId)},
                 {"drivername", HexText(driverName)}};
  return ctx.WithValue(kOutgoingMetadata, std::move(md));
}

Metadata OutgoingMetadata(const common::Context& ctx) {
  const Metadata* md = ctx.Value<Metadata>(kOutgoingMetadata);
  return md ? *md : Metadata{};
}

void ApplyMetadata(const common::Context& ctx, grpc::ClientContext& call) {
  if (const Metadata* md = ctx.Value<Metadata>(kOutgoingMetadata)) {
    for (const auto& [k, v] : *md) call.AddMetadata(k, v);
  }
}

}  // namespace vantor::framework::dm
