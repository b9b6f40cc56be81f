// The platform API client: the driver's one handle on the platform's
// services, built once by NewClient from the etcd client and the settings.
//
// Construction reads the configuration centre (a document in etcd) and merges
// it into the given settings store, completes the settings from the store's
// "App.API" record, and prepares one ServiceClient per platform service; only
// the algorithm service connects at once, the others on first use.
//
// A Client is shared by the driver and the scripts and is safe for
// concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/auth.h"
#include "apiclient/config.h"
#include "apiclient/etcd/client.h"
#include "apiclient/registry.h"
#include "apiclient/service_client.h"
#include "apiclient/table_data.h"
#include "common/result.h"
#include "settings/store.h"

namespace vantor::apiclient {

// Prefix of the configuration centre when the settings name none.
inline constexpr const char* DefaultEtcdConfig = "/tarnic/config/pro.json";

class Client : public TableDataAPI {
 public:
  std::shared_ptr<apiclient::AuthClient> AuthClient;
  std::shared_ptr<ServiceClient> SpmClient;
  std::shared_ptr<ServiceClient> CoreClient;
  std::shared_ptr<ServiceClient> FlowClient;
  std::shared_ptr<ServiceClient> WarningClient;
  std::shared_ptr<ServiceClient> DriverClient;
  std::shared_ptr<ServiceClient> DataServiceClient;
  std::shared_ptr<ServiceClient> FlowEngineClient;
  std::shared_ptr<ServiceClient> ReportClient;
  std::shared_ptr<ServiceClient> LiveClient;
  std::shared_ptr<ServiceClient> AlgorithmClient;

  // The current access token.
  common::Result<std::string> GetToken() { return AuthClient->Token(); }
  // The settings after completion (secret key included; log them with %+v,
  // which masks it).
  const Config& config() const { return cfg_; }

  // ---- core table-data service -------------------------------------------------
  common::Error QueryTableData(const common::Context& ctx, const std::string& project_id,
                               const std::string& table, const common::Json& query,
                               common::Json* result, int64_t* count) override;
  common::Error CreateTableData(const common::Context& ctx, const std::string& project_id,
                                const std::string& table, const common::Json& record,
                                common::Json* result) override;
  common::Error UpdateTableData(const common::Context& ctx, const std::string& project_id,
                                const std::string& table, const std::string& id,
                                const common::Json& changes, common::Json* result) override;
  common::Error DeleteTableData(const common::Context& ctx, const std::string& project_id,
                                const std::string& table, const std::string& id,
                                common::Json* result) override;

  common::Error QueryTableDataByTableId(const common::Context& ctx, const std::string& project_id,
                                        const std::string& table_id, const common::Json& query,
                                        common::Json* result);
  // Returns the raw result bytes; decodes them into `result` when given.
  common::Result<std::string> GetTableData(const common::Context& ctx,
                                           const std::string& project_id, const std::string& table,
                                           const std::string& id, common::Json* result);
  common::Error CreateManyTableData(const common::Context& ctx, const std::string& project_id,
                                    const std::string& table, const common::Json& records,
                                    common::Json* result);
  common::Error ReplaceTableData(const common::Context& ctx, const std::string& project_id,
                                 const std::string& table, const std::string& id,
                                 const common::Json& record, common::Json* result);
  common::Error UpdateManyTableData(const common::Context& ctx, const std::string& project_id,
                                    const std::string& table, const common::Json& query,
                                    const common::Json& changes, common::Json* result);
  common::Error DeleteManyTableData(const common::Context& ctx, const std::string& project_id,
                                    const std::string& table, const common::Json& query,
                                    common::Json* result);
  // The same operations on the procedures ending in "ByDB".
  common::Error QueryTableDataByDB(const common::Context& ctx, const std::string& project_id,
                                   const std::string& table, const common::Json& query,
                                   common::Json* result, int64_t* count);

 private:
  friend struct ClientBuilder;
  Config cfg_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<CustomCredential> credential_;
};

struct NewClientOptions {
  // "NAME=VALUE" texts merged over the configuration centre; empty means the
  // process environment.
  std::optional<std::vector<std::string>> environ;
  // The clock (Unix seconds) a token's expiry is checked against; empty
  // means the system clock.
  std::function<int64_t()> now;
};

struct NewClientResult {
  std::shared_ptr<Client> client;
  // Closes every service client's REST client and gRPC connection.
  std::function<void()> release;
};

common::Result<NewClientResult> NewClient(std::shared_ptr<etcd::Client> etcd, const Config& cfg,
                                          settings::ConfigStore& store,
                                          const NewClientOptions& opts = {});

// The configuration centre's documents under `prefix` merged with the
// environment and with placeholders resolved, as one nested record.
common::Result<common::Json> LoadConfigCenter(etcd::Client& etcd, const std::string& prefix,
                                              const std::vector<std::string>& environ);
// Completes `cfg` from the "App.API" record of `store` (fill-only).
common::Error CompleteFromAppAPI(const settings::ConfigStore& store, Config& cfg);

}  // namespace vantor::apiclient
