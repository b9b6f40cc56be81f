/*
 * Exchanges the configured AK and SK for an access token and attaches that token to outgoing gRPC
 * and HTTP calls. AuthClient keeps the last token under a mutex and asks the platform for a new
 * one once it has expired. CustomCredential reaches a token source through `source_` for each call
 * that has no authorization yet. SetClient has to supply the client for the configured key type
 * before the first token request, or that request fails.
 */
#include "apiclient/auth.h"

#include <chrono>

#include "apiclient/service_client.h"
#include "core.grpc.pb.h"
#include "platformerrors/response_error.h"
#include "spm.grpc.pb.h"

namespace vantor::apiclient {

namespace {

// Default clock in whole seconds since the epoch, the unit that `ExpiresAt` is compared in.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The token paths serve both to send the request and to exempt it in GetRequestMetadata, so both
// uses must share these constants.
constexpr const char* kTenantTokenMethod = "/spm.UserService/GetToken";
constexpr const char* kProjectTokenMethod = "/core.AppService/GetToken";
constexpr const char* kHealthWatchMethod = "/grpc.health.v1.Health/Watch";

}  // namespace

AuthClient::AuthClient(Config cfg, std::function<int64_t()> now)
    : cfg_(std::move(cfg)), now_(now ? std::move(now) : UnixNow) {}

// Keeps plain pointers without taking ownership, so both clients must outlive their use here. A
// cached token is kept.
void AuthClient::SetClient(ServiceClient* spm, ServiceClient* core) {
  std::lock_guard<std::mutex> lk(mu_);
  spmClient_ = spm;
  coreClient_ = core;
}

// The lock is held during the request, so concurrent callers wait and then share the new token.
// With `ExpiresAt` 1000, second 999 still uses the cache and second 1000 asks again. A failure
// leaves the cache untouched, and the next call retries.
common::Result<std::string> AuthClient::Token() {
  std::lock_guard<std::mutex> lk(mu_);
  if (hasToken_ && now_() < authToken_.ExpiresAt) return authToken_.AccessToken;
  auto t = requestToken();
  VANTOR_RETURN_IF_ERROR(t);
  authToken_ = std::move(*t);
  hasToken_ = true;
  return authToken_.AccessToken;
}

// Runs with `mu_` held by Token and leaves storing the result to it.
common::Result<Token> AuthClient::requestToken() {
  ServiceClient* client = nullptr;
  const char* method = nullptr;
  common::Context ctx;
  if (cfg_.Type == KeyTypeTenant) {
    client = spmClient_;
    method = kTenantTokenMethod;
  } else if (cfg_.Type == KeyTypeProject) {
    client = coreClient_;
    method = kProjectTokenMethod;
    ctx = GetGrpcContext(ctx, {{"x-request-project", cfg_.ProjectId}});
  } else {
    return platformerrors::NewMsg("未知ak、sk类型");
  }
  if (client == nullptr) return platformerrors::NewMsg("获取token客户端错误,%s", "客户端是空");
  auto conn = client->GetConn();
  if (!conn.ok()) return platformerrors::NewMsg("获取token客户端错误,%s", conn.error().Text());

  api::TokenRequest req;
  req.set_ak(cfg_.AK);
  req.set_sk(cfg_.SK);
  api::Response resp;
  // This compares addresses, not text, which works because `method` was assigned from the same
  // constant.
  bool tenant = method == kTenantTokenMethod;
  common::Error err = (*conn)->Invoke(
      ctx, method, [&](grpc::ClientContext& cc, const std::shared_ptr<grpc::Channel>& ch) {
        if (tenant) return spm::UserService::NewStub(ch)->GetToken(&cc, req, &resp);
        return core::AppService::NewStub(ch)->GetToken(&cc, req, &resp);
      });
  if (!err.ok()) return platformerrors::NewMsg("请求token错误, %s", err.Text());
  // The call can succeed while the platform refuses the request, so the reply's own status is
  // checked separately.
  if (!resp.status()) {
    return platformerrors::NewMsg("响应token不成功, %s %s", resp.info(), resp.detail());
  }
  auto j = common::ParseJSON(resp.result());
  if (!j.ok()) return platformerrors::NewMsg("解析 token 请求结果错误, %s", j.error().Text());
  apiclient::Token t;
  common::Error e;
  if (!j->is_object()) {
    e = common::json_detail::TypeError(*j, "auth.Token", "");
  } else {
    common::JsonRecordReader r(*j, "Token");
    r.Field("tokenType", t.TokenType)
        .Field("expiresAt", t.ExpiresAt)
        .Field("accessToken", t.AccessToken);
    e = r.Finish();
  }
  if (!e.ok()) return platformerrors::NewMsg("解析 token 请求结果错误, %s", e.Text());
  if (t.AccessToken.empty()) {
    // A token reply without a token would otherwise be cached and sent as an
    // empty credential on every call until its expiry.
    return platformerrors::NewMsg("解析 token 请求结果错误, %s", "accessToken 为空");
  }
  return t;
}

common::Result<Metadata> CustomCredential::GetRequestMetadata(const common::Context&,
                                                              const std::string& method,
                                                              const Metadata& outgoing) {
  if (method.empty()) return platformerrors::NewMsg("客户端上下文错误");
  // Token requests must go out without a token: fetching one here could re-enter Token while its
  // mutex is held.
  if (method == kTenantTokenMethod || method == kProjectTokenMethod ||
      method == kHealthWatchMethod) {
    return Metadata();
  }
  // A caller's own non-empty authorization wins; an empty one is treated as missing.
  if (auto it = outgoing.find("authorization"); it != outgoing.end() && !it->second.empty()) {
    return Metadata();
  }
  auto t = source_()->Token();
  VANTOR_RETURN_IF_ERROR(t);
  return Metadata{{"authorization", *t}};
}

RestMiddleware CustomCredential::HttpToken() {
  // The middleware captures `this`, so the credential must outlive it.
  return [this](const common::Context& ctx, RestRequest& req) -> common::Error {
    if (auto tr = FromClientContext(ctx)) {
      for (const auto& [k, v] : tr->ReqHeader) req.Header[k] = v;
    }
    // Set after the copied headers, so a forwarded "Request-Type" is overwritten.
    req.Header["Request-Type"] = "service";
    bool has_auth = false;
    for (const auto& [k, v] : req.Header) {
      // Header names match in any letter case, and here even an empty value counts as present.
      if (k.size() == 13 && strncasecmp(k.c_str(), "authorization", 13) == 0) has_auth = true;
    }
    if (!has_auth) {
      auto t = source_()->Token();
      VANTOR_RETURN_IF_ERROR(t);
      req.Header["Authorization"] = "Bearer " + *t;
    }
    return common::Error();
  };
}

}  // namespace vantor::apiclient
