// The gRPC services of the platform peer: the two token procedures and the
// core table-data service, with the token check every table-data call passes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core.grpc.pb.h"
#include "spm.grpc.pb.h"
#include "vantor_platform/store.h"

namespace vantor::platformpeer {

struct AccessKey {
  std::string ak;
  std::string sk;
  std::string type;  // "tenant", "project" or empty for both
};

// Issues tokens and checks them. A token carries its expiry and an
// HMAC-SHA256 over it keyed with `secret`, so every instance that shares the
// secret accepts the tokens of the others.
class TokenBook {
 public:
  TokenBook(std::vector<AccessKey> keys, int64_t ttl_seconds, std::string secret)
      : keys_(std::move(keys)), ttl_(ttl_seconds), secret_(std::move(secret)) {}
  // Fills the reply of a token request of `type`.
  void Issue(const api::TokenRequest& req, const std::string& type, api::Response* resp);
  // Whether `token` was made with this secret and its expiry second has not
  // passed.
  bool Valid(const std::string& token) const;

 private:
  std::string Mac(const std::string& body) const;

  std::vector<AccessKey> keys_;
  int64_t ttl_;
  std::string secret_;
};

class UserService final : public spm::UserService::Service {
 public:
  explicit UserService(TokenBook& tokens) : tokens_(tokens) {}
  grpc::Status GetToken(grpc::ServerContext*, const api::TokenRequest* req,
                        api::Response* resp) override;

 private:
  TokenBook& tokens_;
};

class AppService final : public core::AppService::Service {
 public:
  explicit AppService(TokenBook& tokens) : tokens_(tokens) {}
  grpc::Status GetToken(grpc::ServerContext* ctx, const api::TokenRequest* req,
                        api::Response* resp) override;

 private:
  TokenBook& tokens_;
};

class TableDataService final : public core::TableDataService::Service {
 public:
  TableDataService(TokenBook& tokens, TableStore& store, bool quiet)
      : tokens_(tokens), store_(store), quiet_(quiet) {}

  grpc::Status Query(grpc::ServerContext*, const core::QueryDataRequest*, api::Response*) override;
  grpc::Status QueryByDB(grpc::ServerContext*, const core::QueryDataRequest*,
                         api::Response*) override;
  grpc::Status Get(grpc::ServerContext*, const core::GetOrDeleteDataRequest*,
                   api::Response*) override;
  grpc::Status Create(grpc::ServerContext*, const core::CreateDataRequest*,
                      api::Response*) override;
  grpc::Status CreateMany(grpc::ServerContext*, const core::CreateDataRequest*,
                          api::Response*) override;
  grpc::Status Update(grpc::ServerContext*, const core::UpdateDataRequest*,
                      api::Response*) override;
  grpc::Status Replace(grpc::ServerContext*, const core::UpdateDataRequest*,
                       api::Response*) override;
  grpc::Status Delete(grpc::ServerContext*, const core::GetOrDeleteDataRequest*,
                      api::Response*) override;

 private:
  // Checks the token and finds the project; false (with the status set) when
  // the call is refused.
  bool Admit(grpc::ServerContext* ctx, const char* procedure, std::string& project,
             grpc::Status& refused);
  grpc::Status DoQuery(grpc::ServerContext*, const core::QueryDataRequest*, api::Response*,
                       const char* procedure);
  grpc::Status DoUpdate(grpc::ServerContext*, const core::UpdateDataRequest*, api::Response*,
                        bool replace);

  TokenBook& tokens_;
  TableStore& store_;
  bool quiet_;
};

}  // namespace vantor::platformpeer
