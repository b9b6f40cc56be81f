// Access tokens: the configured key pair (AK, SK) is exchanged for a token at
// the spm user service ("tenant" keys) or the core app service ("project"
// keys); the token is cached until its expiry and attached to every call, as
// gRPC metadata by `CustomCredential` and as an HTTP header by the REST
// middleware `HttpToken` makes.
//
// AuthClient::Token holds the client's lock for the whole check and request,
// so concurrent callers wait for one request and share its token. Safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "apiclient/config.h"
#include "apiclient/conn.h"
#include "common/result.h"

namespace vantor::apiclient {

class ServiceClient;

struct Token {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds
  std::string AccessToken;
};

class AuthClient {
 public:
  // `now` gives the current Unix time in seconds (the system clock unless a
  // test sets another).
  explicit AuthClient(Config cfg, std::function<int64_t()> now = {});

  void SetClient(ServiceClient* spm, ServiceClient* core);
  // The cached token while it is valid (the current second is before its
  // expiry), else a newly requested one. A failed request leaves the old
  // token cached but does not return it.
  common::Result<std::string> Token();

 private:
  common::Result<apiclient::Token> requestToken();

  std::mutex mu_;  // guards everything below; held for a whole Token call
  bool hasToken_ = false;
  apiclient::Token authToken_;
  Config cfg_;
  ServiceClient* spmClient_ = nullptr;
  ServiceClient* coreClient_ = nullptr;
  std::function<int64_t()> now_;
};

// The per-call credential: adds "authorization" = the bare token to every
// gRPC call except the token procedures and health watches, and calls that
// already carry an authorization.
class CustomCredential : public CallCredential {
 public:
  explicit CustomCredential(std::function<AuthClient*()> source) : source_(std::move(source)) {}
  common::Result<Metadata> GetRequestMetadata(const common::Context& ctx, const std::string& method,
                                              const Metadata& outgoing) override;
  bool RequireTransportSecurity() const { return false; }
  // The REST middleware: copies the context's Transport headers, sets
  // "Request-Type: service" and, when absent, "Authorization: Bearer <token>".
  RestMiddleware HttpToken();

 private:
  std::function<AuthClient*()> source_;
};

}  // namespace vantor::apiclient
