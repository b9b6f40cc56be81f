/*
 * Stores per-call data in a context under two file-local keys and reads it back; each getter must
 * ask for the same key and type that its setter stored.
 */
#include "apiclient/metadata.h"

#include <algorithm>
#include <cctype>

namespace vantor::apiclient {

namespace {
const common::ContextKey kOutgoingKey{"grpc-outgoing-metadata"};
const common::ContextKey kTransportKey{"rest-client-transport"};
}  // namespace

common::Context GetGrpcContext(const common::Context& ctx, const Metadata& md) {
  // Keys that differ only in case collapse into one. The source map iterates in byte order, so
  // with "Token"=a and "token"=b the later "token" wins and b is sent.
  Metadata lower;
  for (const auto& [k, v] : md) {
    std::string key = k;
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    lower[key] = v;
  }
  return ctx.WithValue(kOutgoingKey, lower);
}

Metadata OutgoingMetadata(const common::Context& ctx) {
  const Metadata* md = ctx.Value<Metadata>(kOutgoingKey);
  return md ? *md : Metadata();
}

common::Context NewClientContext(const common::Context& ctx, Transport tr) {
  return ctx.WithValue(kTransportKey, std::move(tr));
}

std::optional<Transport> FromClientContext(const common::Context& ctx) {
  const Transport* t = ctx.Value<Transport>(kTransportKey);
  if (t == nullptr) return std::nullopt;
  return *t;
}

}  // namespace vantor::apiclient
