/*
 * Creates two connections lazily, gRPC and REST, each held in a pointer guarded by one shared
 * mutex. Getters look under the reader lock first and go to the connect methods, which take the
 * writer lock, only when the pointer is null. Close empties both pointers, so a later getter call
 * connects afresh.
 */
#include "apiclient/service_client.h"

#include <mutex>

#include "logger/logger.h"
#include "platformerrors/response_error.h"

namespace vantor::apiclient {

namespace {
logger::Logger ServiceLog() {
  // Built once and reused; the default logger is looked up again on each call.
  static const common::Context ctx =
      logger::NewModuleContext(common::Context::Background(), "平台客户端");
  return logger::Default().WithContext(ctx);
}
}  // namespace

ServiceClient::ServiceClient(std::string name, std::shared_ptr<Registry> registry,
                             std::vector<std::shared_ptr<CallCredential>> opts,
                             std::vector<RestMiddleware> middleware, Config cfg)
    : name_(std::move(name)),
      registry_(std::move(registry)),
      opts_(std::move(opts)),
      middleware_(std::move(middleware)),
      cfg_(std::move(cfg)) {}

ServiceClient::~ServiceClient() { Close(); }

common::Error ServiceClient::Connect() {
  common::WriterLock lk(mu_);
  // Threads that all found no connection queue for the writer lock; the first creates it and the
  // rest return here.
  if (conn_) return common::Error();
  ServiceLog().Infof("%s grpc client cc, %+v", name_, cfg_);
  auto c = CreateConn(name_, registry_, opts_, cfg_);
  if (!c.ok()) return platformerrors::NewMsg("grpc.Dial error: %s", c.error().Text());
  conn_ = std::move(*c);
  return common::Error();
}

common::Error ServiceClient::ConnectRest() {
  common::WriterLock lk(mu_);
  if (rest_) return common::Error();
  ServiceLog().Infof("%s http client createConn, %+v", name_, cfg_);
  auto c = CreateRestConn(name_, registry_, middleware_, cfg_);
  if (!c.ok()) return platformerrors::NewMsg("rest error: %s", c.error().Text());
  rest_ = std::move(*c);
  return common::Error();
}

common::Result<std::shared_ptr<Conn>> ServiceClient::GetConn() {
  {
    common::ReaderLock lk(mu_);
    if (conn_) return conn_;
  }
  // The reader lock must be released by now, since Connect takes the same mutex for writing.
  VANTOR_RETURN_IF_ERROR(Connect());
  common::ReaderLock lk(mu_);
  // Close on another thread may have run between Connect's unlock and this lock, leaving the
  // pointer null despite the success.
  if (!conn_) return platformerrors::NewMsg("客户端是空");
  return conn_;
}

common::Result<std::shared_ptr<RestClient>> ServiceClient::GetRestClient() {
  {
    common::ReaderLock lk(mu_);
    if (rest_) return rest_;
  }
  VANTOR_RETURN_IF_ERROR(ConnectRest());
  common::ReaderLock lk(mu_);
  if (!rest_) return platformerrors::NewMsg("客户端是空");
  return rest_;
}

void ServiceClient::Close() {
  common::WriterLock lk(mu_);
  if (rest_) {
    rest_->Close();
    rest_.reset();
  }
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
}

}  // namespace vantor::apiclient
