/*
 * Builds the platform client and sends its table-data operations to the core service. Construction
 * runs in a fixed order: the configuration centre is merged into the settings store, the store
 * fills gaps in the settings, and the finished settings go to the token client and the service
 * clients, which share one registry and one credential. A table-data operation checks its
 * arguments, encodes its JSON and hands a request to `Call`, which adds the project to the context
 * and turns a failed call or an unsuccessful reply into an error. `Decode` parses result bytes
 * into the caller's JSON.
 */
#include "apiclient/client.h"

#include "core.grpc.pb.h"
#include "logger/logger.h"
#include "platformerrors/response_error.h"

namespace vantor::apiclient {

std::vector<std::string> ProcessEnviron();  // config_center.cpp

// Client names this struct as a friend, which lets Build fill its private cfg_, registry_ and
// credential_. The first error ends construction, but a store that was merged before the error
// stays merged.
struct ClientBuilder {
  static common::Result<NewClientResult> Build(std::shared_ptr<etcd::Client> etcd, const Config& in,
                                               settings::ConfigStore& store,
                                               const NewClientOptions& opts) {
    // Defaults and completion go into this copy, so the caller's Config stays as it was; the
    // completed settings are read through Client::config().
    Config cfg = in;
    if (cfg.EtcdConfig.empty()) cfg.EtcdConfig = DefaultEtcdConfig;

    // An `environ` that is set replaces the process environment altogether, even when its list is
    // empty; only an unset one falls back to ProcessEnviron.
    std::vector<std::string> env = opts.environ ? *opts.environ : ProcessEnviron();
    auto centre = LoadConfigCenter(*etcd, cfg.EtcdConfig, env);
    if (!centre.ok()) return common::Errorf("加载配置中心错误, %w", centre.error());
    if (common::Error e = store.MergeConfigMap(*centre); !e.ok()) {
      return common::Errorf("合并配置错误, %w", e);
    }
    // Must follow the merge, because the record read here may have come from the configuration
    // centre. The timeout default comes after it in turn: completion fills only what is unset, so
    // putting 120 in first would hide a timeout given by the record.
    VANTOR_RETURN_IF_ERROR(CompleteFromAppAPI(store, cfg));
    if (cfg.Timeout == 0) cfg.Timeout = 120;

    auto client = std::make_shared<Client>();
    client->cfg_ = cfg;
    client->registry_ = std::make_shared<Registry>(etcd);
    client->AuthClient = std::make_shared<apiclient::AuthClient>(cfg, opts.now);
    std::weak_ptr<apiclient::AuthClient> weak_auth = client->AuthClient;
    apiclient::AuthClient* auth = client->AuthClient.get();
    client->credential_ = std::make_shared<CustomCredential>([auth] { return auth; });
    // One credential serves both transports, as a per-call credential for gRPC and as middleware
    // for REST, so both draw on the same cached token.
    std::vector<std::shared_ptr<CallCredential>> dial{client->credential_};
    std::vector<RestMiddleware> middleware{client->credential_->HttpToken()};
    // The service clients differ only in name; registry, credential, middleware and settings are
    // common to them. The lambda captures locals by reference and must not be kept beyond Build.
    auto make = [&](const char* name) {
      return std::make_shared<ServiceClient>(name, client->registry_, dial, middleware, cfg);
    };
    client->SpmClient = make("spm");
    client->CoreClient = make("core");
    client->FlowClient = make("flow");
    client->WarningClient = make("warning");
    client->DriverClient = make("driver");
    client->DataServiceClient = make("data-service");
    client->FlowEngineClient = make("flow-engine");
    client->ReportClient = make("report");
    client->LiveClient = make("live");
    // Passes bare pointers, so the spm and core clients must be made first and must live as long
    // as the token client uses them; the Client owns all three. Done before the algorithm service
    // connects, so a token can already be requested by then.
    client->AuthClient->SetClient(client->SpmClient.get(), client->CoreClient.get());
    client->AlgorithmClient = make("algorithm");
    // An error from either step makes NewClient fail as a whole, even though the other service
    // clients are already made.
    VANTOR_RETURN_IF_ERROR(client->AlgorithmClient->ConnectRest());
    VANTOR_RETURN_IF_ERROR(client->AlgorithmClient->Connect());

    NewClientResult out;
    out.client = client;
    // The captured shared_ptr keeps the Client alive for as long as this function object exists,
    // even after the caller drops `client`. A service client added to Client must be added to this
    // list too, or release will not close it.
    out.release = [client] {
      for (const auto& sc :
           {client->SpmClient, client->CoreClient, client->FlowClient, client->WarningClient,
            client->DriverClient, client->DataServiceClient, client->FlowEngineClient,
            client->ReportClient, client->LiveClient, client->AlgorithmClient}) {
        sc->Close();
      }
    };
    return out;
  }
};

common::Result<NewClientResult> NewClient(std::shared_ptr<etcd::Client> etcd, const Config& cfg,
                                          settings::ConfigStore& store,
                                          const NewClientOptions& opts) {
  return ClientBuilder::Build(std::move(etcd), cfg, store, opts);
}

// ---- table-data operations ------------------------------------------------------

namespace {

using platformerrors::NewMsg;

// Joined with a procedure name this gives the full gRPC method path: "Query" becomes
// "/core.TableDataService/Query".
constexpr const char* kTableData = "/core.TableDataService/";

// Names the project of a request in its metadata. An empty id is sent as "default", so the header
// is never blank.
common::Context ProjectContext(const common::Context& ctx, const std::string& project_id) {
  return GetGrpcContext(ctx, {{"x-request-project", project_id.empty() ? "default" : project_id}});
}

// The error of an unsuccessful reply: Message = info, text = "响应不成功, "
// followed by the detail.
common::Error ReplyError(const api::Response& resp) {
  platformerrors::ResponseError r;
  r.Message = resp.info();
  r.ERR = NewMsg("响应不成功, %s", resp.detail());
  return r.ToError();
}

// Parses even when `result` is null, so malformed bytes are an error whether or not the caller
// wants the value. `*result` is assigned only after a successful parse and keeps its old value
// otherwise.
common::Error Decode(const std::string& bytes, common::Json* result) {
  auto j = common::ParseJSON(bytes);
  if (!j.ok()) return NewMsg("解析请求结果错误, %s", j.error().Text());
  if (result != nullptr) *result = std::move(*j);
  return common::Error();
}

// Pointer to a blocking stub method. Procedures with the same request type, such as Create and
// CreateMany, fit the same alias, which is what lets one helper serve both.
template <class Request>
using Method = grpc::Status (core::TableDataService::Stub::*)(grpc::ClientContext*, const Request&,
                                                             api::Response*);

// Sends one table-data request with `method` (the service's `procedure`) and
// checks the reply.
template <class Request>
common::Result<api::Response> Call(ServiceClient& core, const common::Context& ctx,
                                   const std::string& project_id, const std::string& procedure,
                                   Method<Request> method, const Request& req) {
  // `procedure` and `method` must name the same RPC: the first only forms the path given to
  // Invoke, the second is what the stub really calls, and nothing here compares them.
  auto conn = core.GetConn();
  if (!conn.ok()) return NewMsg("获取客户端错误,%s", conn.error().Text());
  api::Response resp;
  common::Error err =
      (*conn)->Invoke(ProjectContext(ctx, project_id), kTableData + procedure,
                      [&](grpc::ClientContext& cc, const std::shared_ptr<grpc::Channel>& ch) {
                        // The stub is made for this one call on the channel Invoke supplies. The
                        // reply is written to `resp` outside the lambda, where it is read once
                        // Invoke has returned.
                        auto stub = core::TableDataService::NewStub(ch);
                        return ((*stub).*method)(&cc, req, &resp);
                      });
  if (!err.ok()) return NewMsg("请求错误, %s", err.Text());
  // A call that gRPC completed can still be refused by the service, which shows only in the
  // reply's own status flag. Callers therefore get a reply only when both levels succeeded.
  if (!resp.status()) return ReplyError(resp);
  return resp;
}

// The connection check the operations make before they encode anything.
common::Error CheckConn(ServiceClient& core) {
  // Call fetches the connection again, so this check only settles which error wins: with no
  // connection and a value that cannot be encoded, the caller sees the connection error.
  auto conn = core.GetConn();
  if (!conn.ok()) return NewMsg("获取客户端错误,%s", conn.error().Text());
  return common::Error();
}

// Turns an exception thrown during encoding into an error value, since the operations report
// failure by return value.
common::Result<std::string> Encode(const common::Json& v) {
  try {
    return common::EncodeJSON(v);
  } catch (const std::exception& e) {
    return common::Error(e.what());
  }
}

}  // namespace

namespace {

// Query and QueryByDB: the records matching `query`, and their count.
common::Error QueryLike(ServiceClient& core, const common::Context& ctx,
                        const std::string& project_id, const std::string& procedure,
                        Method<core::QueryDataRequest> method, const std::string& table,
                        const common::Json& query, common::Json* result, int64_t* count) {
  // Arguments are checked before the connection, so an empty table name is reported without
  // touching the network.
  if (table.empty()) return NewMsg("表为空");
  VANTOR_RETURN_IF_ERROR(CheckConn(core));
  auto q = Encode(query);
  if (!q.ok()) return NewMsg("序列化查询参数为空, %s", q.error().Text());
  core::QueryDataRequest req;
  req.set_table(table);
  req.set_query(*q);
  auto resp = Call(core, ctx, project_id, procedure, method, req);
  VANTOR_RETURN_IF_ERROR(resp);
  // Set before the result is decoded, so the count is valid even if decoding then fails. Both
  // output pointers may be null.
  if (count != nullptr) *count = resp->count();
  // An empty result counts as success and leaves `*result` untouched, so a caller reusing a
  // variable must clear it first. The other helpers pass their result bytes to Decode without this
  // test.
  if (!resp->result().empty()) return Decode(resp->result(), result);
  return common::Error();
}

// Create and CreateMany: `records` is one record or an array of them.
common::Error CreateLike(ServiceClient& core, const common::Context& ctx,
                         const std::string& project_id, const std::string& procedure,
                         Method<core::CreateDataRequest> method, const std::string& table,
                         const common::Json& records, common::Json* result) {
  if (table.empty()) return NewMsg("表为空");
  // Only JSON null is refused; an empty object or array goes on to the service.
  if (records.is_null()) return NewMsg("插入数据为空");
  VANTOR_RETURN_IF_ERROR(CheckConn(core));
  auto data = Encode(records);
  if (!data.ok()) return NewMsg("marshal 插入数据为空");
  core::CreateDataRequest req;
  req.set_table(table);
  req.set_data(*data);
  auto resp = Call(core, ctx, project_id, procedure, method, req);
  VANTOR_RETURN_IF_ERROR(resp);
  return Decode(resp->result(), result);
}

}  // namespace

common::Error Client::QueryTableData(const common::Context& ctx, const std::string& project_id,
                                     const std::string& table, const common::Json& query,
                                     common::Json* result, int64_t* count) {
  return QueryLike(*CoreClient, ctx, project_id, "Query", &core::TableDataService::Stub::Query,
                   table, query, result, count);
}

common::Error Client::QueryTableDataByDB(const common::Context& ctx, const std::string& project_id,
                                         const std::string& table, const common::Json& query,
                                         common::Json* result, int64_t* count) {
  return QueryLike(*CoreClient, ctx, project_id, "QueryByDB",
                   &core::TableDataService::Stub::QueryByDB, table, query, result, count);
}

// The table id travels in the request's `table` field; the separate procedure is what makes the
// service read it as an id. The reply's count is not passed on.
common::Error Client::QueryTableDataByTableId(const common::Context& ctx,
                                              const std::string& project_id,
                                              const std::string& table_id,
                                              const common::Json& query, common::Json* result) {
  if (table_id.empty()) return NewMsg("记录id为空");
  VANTOR_RETURN_IF_ERROR(CheckConn(*CoreClient));
  auto q = Encode(query);
  if (!q.ok()) return NewMsg("序列化查询参数为空, %s", q.error().Text());
  core::QueryDataRequest req;
  req.set_table(table_id);
  req.set_query(*q);
  auto resp = Call(*CoreClient, ctx, project_id, "QueryByTableId",
                   &core::TableDataService::Stub::QueryByTableId, req);
  VANTOR_RETURN_IF_ERROR(resp);
  return Decode(resp->result(), result);
}

common::Result<std::string> Client::GetTableData(const common::Context& ctx,
                                                 const std::string& project_id,
                                                 const std::string& table, const std::string& id,
                                                 common::Json* result) {
  if (table.empty()) return NewMsg("表为空");
  if (id.empty()) return NewMsg("id为空");
  core::GetOrDeleteDataRequest req;
  req.set_table(table);
  req.set_id(id);
  auto resp = Call(*CoreClient, ctx, project_id, "Get",
                   &core::TableDataService::Stub::Get, req);
  VANTOR_RETURN_IF_ERROR(resp);
  // Without `result` the bytes are returned unparsed, so malformed JSON goes unnoticed here. With
  // it, a parse failure is returned in place of the bytes.
  if (result != nullptr) {
    VANTOR_RETURN_IF_ERROR(Decode(resp->result(), result));
  }
  return resp->result();
}

common::Error Client::CreateTableData(const common::Context& ctx, const std::string& project_id,
                                      const std::string& table, const common::Json& record,
                                      common::Json* result) {
  return CreateLike(*CoreClient, ctx, project_id, "Create", &core::TableDataService::Stub::Create,
                    table, record, result);
}

common::Error Client::CreateManyTableData(const common::Context& ctx, const std::string& project_id,
                                          const std::string& table, const common::Json& records,
                                          common::Json* result) {
  return CreateLike(*CoreClient, ctx, project_id, "CreateMany",
                    &core::TableDataService::Stub::CreateMany, table, records, result);
}

namespace {

common::Error UpdateLike(ServiceClient& core, const common::Context& ctx,
                         const std::string& project_id, const std::string& procedure,
                         const std::string& table, const std::string& id,
                         const common::Json& changes, common::Json* result) {
  // Shared by Update and Replace, which differ only in the procedure called. With several bad
  // arguments the first in this order is reported: table, changes, id.
  if (table.empty()) return NewMsg("表为空");
  if (changes.is_null()) return NewMsg("更新数据为空");
  if (id.empty()) return NewMsg("id为空");
  VANTOR_RETURN_IF_ERROR(CheckConn(core));
  auto data = Encode(changes);
  if (!data.ok()) return NewMsg("marshal 更新数据为空");
  core::UpdateDataRequest req;
  req.set_table(table);
  req.set_id(id);
  req.set_data(*data);
  // Only the exact text "Replace" selects Replace; any other name calls Update. A further
  // procedure needs its own case here, or the path and the stub method would disagree.
  auto method = procedure == "Replace" ? &core::TableDataService::Stub::Replace
                                       : &core::TableDataService::Stub::Update;
  auto resp = Call(core, ctx, project_id, procedure, method, req);
  VANTOR_RETURN_IF_ERROR(resp);
  return Decode(resp->result(), result);
}

}  // namespace

common::Error Client::UpdateTableData(const common::Context& ctx, const std::string& project_id,
                                      const std::string& table, const std::string& id,
                                      const common::Json& changes, common::Json* result) {
  return UpdateLike(*CoreClient, ctx, project_id, "Update", table, id, changes, result);
}

common::Error Client::ReplaceTableData(const common::Context& ctx, const std::string& project_id,
                                       const std::string& table, const std::string& id,
                                       const common::Json& record, common::Json* result) {
  return UpdateLike(*CoreClient, ctx, project_id, "Replace", table, id, record, result);
}

common::Error Client::UpdateManyTableData(const common::Context& ctx, const std::string& project_id,
                                          const std::string& table, const common::Json& query,
                                          const common::Json& changes, common::Json* result) {
  // The query is encoded ahead of the table check, so a query that cannot be encoded is reported
  // even when the table name is empty too. The connection is first looked at inside Call.
  auto q = Encode(query);
  if (!q.ok()) return NewMsg("序列化查询参数为空, %s", q.error().Text());
  if (table.empty()) return NewMsg("表为空");
  auto data = Encode(changes);
  // Null is tested separately because it is a JSON value that can be encoded, so a successful
  // Encode does not rule it out.
  if (!data.ok() || changes.is_null()) return NewMsg("marshal 更新数据为空");
  core::MultiUpdateDataRequest req;
  req.set_table(table);
  req.set_query(*q);
  req.set_data(*data);
  auto resp = Call(*CoreClient, ctx, project_id, "UpdateMany",
                   &core::TableDataService::Stub::UpdateMany, req);
  VANTOR_RETURN_IF_ERROR(resp);
  return Decode(resp->result(), result);
}

common::Error Client::DeleteTableData(const common::Context& ctx, const std::string& project_id,
                                      const std::string& table, const std::string& id,
                                      common::Json* result) {
  if (table.empty()) return NewMsg("表为空");
  if (id.empty()) return NewMsg("id为空");
  VANTOR_RETURN_IF_ERROR(CheckConn(*CoreClient));
  // Get and Delete share this request type; the procedure alone decides whether the record is read
  // or removed.
  core::GetOrDeleteDataRequest req;
  req.set_table(table);
  req.set_id(id);
  auto resp = Call(*CoreClient, ctx, project_id, "Delete",
                   &core::TableDataService::Stub::Delete, req);
  VANTOR_RETURN_IF_ERROR(resp);
  return Decode(resp->result(), result);
}

common::Error Client::DeleteManyTableData(const common::Context& ctx, const std::string& project_id,
                                          const std::string& table, const common::Json& query,
                                          common::Json* result) {
  // Takes the same request type as a query, with the filter choosing the records to delete. As in
  // UpdateManyTableData, encoding errors come before the table check and connection errors come
  // last.
  auto q = Encode(query);
  if (!q.ok()) return NewMsg("序列化查询参数为空, %s", q.error().Text());
  if (table.empty()) return NewMsg("表为空");
  core::QueryDataRequest req;
  req.set_table(table);
  req.set_query(*q);
  auto resp = Call(*CoreClient, ctx, project_id, "DeleteMany",
                   &core::TableDataService::Stub::DeleteMany, req);
  VANTOR_RETURN_IF_ERROR(resp);
  return Decode(resp->result(), result);
}

}  // namespace vantor::apiclient
