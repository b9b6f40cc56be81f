// What a call context carries for the platform's services: the outgoing gRPC
// request metadata (GetGrpcContext) and, for REST requests, the header
// carrier `Transport` (FromClientContext).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/context.h"

namespace vantor::apiclient {

using Metadata = std::map<std::string, std::string>;

// A context whose outgoing request metadata is exactly `md` (keys are sent in
// lower case); metadata already attached to `ctx` is replaced, not extended.
common::Context GetGrpcContext(const common::Context& ctx, const Metadata& md);
// The outgoing metadata attached to `ctx` (empty when none).
Metadata OutgoingMetadata(const common::Context& ctx);

// Request headers for REST calls; the other members of the platform's
// carrier are not used by this client.
struct Transport {
  std::map<std::string, std::string> ReqHeader;
};

common::Context NewClientContext(const common::Context& ctx, Transport tr);
std::optional<Transport> FromClientContext(const common::Context& ctx);

}  // namespace vantor::apiclient
