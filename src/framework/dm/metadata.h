// Call metadata that identifies the driver on every stream it opens: service
// id, project id, driver id and driver name, each value written as the
// lowercase hexadecimal digits of its UTF-8 bytes. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"

namespace grpc {
class ClientContext;
}

namespace vantor::framework::dm {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Two lowercase hexadecimal digits per byte ("温度" → "e6b8a9e5baa6").
std::string HexText(std::string_view s);

// A context derived from `ctx` that carries the four metadata entries
// "serviceid", "projectid", "driverid" and "drivername" as outgoing metadata.
common::Context GetGrpcContext(const common::Context& ctx, const std::string& serviceId,
                               const std::string& projectId, const std::string& driverId,
                               const std::string& driverName);

// The outgoing metadata a context carries (empty when none).
Metadata OutgoingMetadata(const common::Context& ctx);

// Adds the context's outgoing metadata to a gRPC call.
void ApplyMetadata(const common::Context& ctx, grpc::ClientContext& call);

}  // namespace vantor::framework::dm
