/*
 * Answers token requests and table-data calls over gRPC. Both token procedures go through one
 * token book, which signs an expiry time and keeps no list of issued tokens, so a token is checked
 * by recomputing its signature. Each table-data call first passes the admission check, which also
 * yields the project that scopes the store operation. A refused admission becomes a gRPC error
 * status, whereas bad input, store errors and missing rows are reported inside the response with
 * an OK status.
 */
#include "vantor_platform/services.h"

#include <chrono>
#include <cstdio>
#include <random>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/json.h"

namespace vantor::platformpeer {

namespace {

// Uses the wall clock rather than a steady one because the expiry inside a token may be compared
// by another process. Fractions of a second are dropped.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Two 64-bit values printed as 16 hex digits each give 32 characters, plus the terminator for
// which the buffer has its 33rd byte. The generator is per thread, so concurrent handlers need no
// lock. The result makes tokens with the same expiry second differ.
std::string RandomToken() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[33];
  std::snprintf(buf, sizeof(buf), "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

// Reports a failure at the application level: the handlers that call it still return an OK gRPC
// status, so clients must look at the status field of the response.
void Fail(api::Response* resp, const std::string& info, const std::string& detail) {
  resp->set_status(false);
  resp->set_code(400);
  resp->set_info(info);
  resp->set_detail(detail);
}

// The result travels as JSON text inside a string field, and a value that cannot be encoded is
// sent as the text null. Only queries pass a count; the other replies carry 0.
void Succeed(api::Response* resp, const common::Json& result, int64_t count = 0) {
  resp->set_status(true);
  auto text = common::EncodeJSON(result);
  resp->set_result(text.ok() ? *text : "null");
  resp->set_count(count);
}

// Returns an empty string both for a missing key and for an empty value; the optional flag tells
// the two apart. Keys must be given in lower case, as gRPC delivers them.
std::string MetadataValue(grpc::ServerContext* ctx, const std::string& key, bool* present) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(key);
  if (present) *present = it != md.end();
  if (it == md.end()) return "";
  // The metadata value is a length-delimited view without a guaranteed terminator, so its size has
  // to be passed along.
  return std::string(it->second.data(), it->second.size());
}

}  // namespace

// Succeeds when any configured pair matches both ak and sk and its type is empty or equal to the
// requested one. A pair of type "tenant" is thus refused for project tokens. The token itself does
// not record its type.
void TokenBook::Issue(const api::TokenRequest& req, const std::string& type, api::Response* resp) {
  bool known = false;
  for (const auto& k : keys_) {
    if (k.ak == req.ak() && k.sk == req.sk() && (k.type.empty() || k.type == type)) known = true;
  }
  if (!known) {
    Fail(resp, "ak或sk错误", "access key " + req.ak() + " is not accepted for " + type + " tokens");
    return;
  }
  int64_t expires = UnixNow() + ttl_;
  // The token has three parts joined by dots. With a lifetime of 3600 at time 1700000000 it is
  // "1700003600", then 32 random hex digits, then the signature over the first two parts, dot
  // included.
  std::string body = std::to_string(expires) + "." + RandomToken();
  std::string token = body + "." + Mac(body);
  Succeed(resp,
          common::Json{{"tokenType", "Bearer"}, {"expiresAt", expires}, {"accessToken", token}});
}

// Turns the 32-byte HMAC into 64 lower-case hex digits. Issue and Valid both rely on this exact
// form, because signatures are compared as text. The output contains no dot, which lets Valid find
// the signature after the last one.
std::string TokenBook::Mac(const std::string& body) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), out, &len);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof(buf), "%02x", out[i]);
    hex += buf;
  }
  return hex;
}

// Splits at the last dot, recomputes the signature over everything before it and only then reads
// the expiry. The number parser stops at the first dot, so "1700003600.ab12" yields 1700003600. No
// state is changed, so handlers can call this concurrently.
bool TokenBook::Valid(const std::string& token) const {
  auto dot = token.rfind('.');
  if (dot == std::string::npos) return false;
  std::string body = token.substr(0, dot);
  // The signature is checked before the expiry is parsed, so the number read below comes from a
  // body signed with this secret.
  if (token.substr(dot + 1) != Mac(body)) return false;
  // The client uses a token up to the second before its expiry; the expiry
  // second itself is still accepted so that a call sent then is not refused.
  return UnixNow() <= std::atoll(body.c_str());
}

grpc::Status UserService::GetToken(grpc::ServerContext*, const api::TokenRequest* req,
                                   api::Response* resp) {
  // Only the access key is logged, not its secret. The flush makes the line visible at once to a
  // process reading the output through a pipe.
  std::printf("token tenant ak=%s\n", req->ak().c_str());
  std::fflush(stdout);
  tokens_.Issue(*req, "tenant", resp);
  return grpc::Status::OK;
}

// The project header is only logged here; it neither affects whether a token is issued nor becomes
// part of it. The presence flag in the log separates a missing header from an empty one.
grpc::Status AppService::GetToken(grpc::ServerContext* ctx, const api::TokenRequest* req,
                                  api::Response* resp) {
  bool present = false;
  std::string project = MetadataValue(ctx, "x-request-project", &present);
  std::printf("token project ak=%s project=%s present=%d\n", req->ak().c_str(), project.c_str(),
              present ? 1 : 0);
  std::fflush(stdout);
  tokens_.Issue(*req, "project", resp);
  return grpc::Status::OK;
}

// Runs first in each table-data procedure; on false the caller must return the refused status
// without touching the store. The token is checked before the project, so a call lacking both is
// reported as unauthenticated.
bool TableDataService::Admit(grpc::ServerContext* ctx, const char* procedure, std::string& project,
                             grpc::Status& refused) {
  // The header must hold the bare token. A scheme prefix such as "Bearer " is not removed and
  // would become part of the signed text, making the comparison fail.
  std::string token = MetadataValue(ctx, "authorization", nullptr);
  bool has_project = false;
  project = MetadataValue(ctx, "x-request-project", &has_project);
  // Logging comes before the checks, so refused calls show up in the output too.
  if (!quiet_) {
    std::printf("call %s project=%s\n", procedure, project.c_str());
    std::fflush(stdout);
  }
  if (!tokens_.Valid(token)) {
    refused = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "无效的Token");
    return false;
  }
  // Only the presence of the header is required; an empty value passes and is used as the project
  // name.
  if (!has_project) {
    refused = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "缺少 x-request-project");
    return false;
  }
  return true;
}

grpc::Status TableDataService::DoQuery(grpc::ServerContext* ctx, const core::QueryDataRequest* req,
                                       api::Response* resp, const char* procedure) {
  std::string project;
  grpc::Status refused;
  if (!Admit(ctx, procedure, project, refused)) return refused;
  common::Json query = common::Json::object();
  // An empty query text means no conditions and is passed on as an empty object, since parsing it
  // as JSON would fail.
  if (!req->query().empty()) {
    auto q = common::ParseJSON(req->query());
    if (!q.ok()) {
      Fail(resp, "查询参数错误", q.error().Text());
      return grpc::Status::OK;
    }
    query = std::move(*q);
  }
  auto r = store_.Query(project, req->table(), query);
  if (!r.ok()) {
    Fail(resp, "查询失败", r.error().Text());
    return grpc::Status::OK;
  }
  // The count is the total reported by the store, not the size of the returned array.
  Succeed(resp, common::Json(r->rows), r->total);
  return grpc::Status::OK;
}

grpc::Status TableDataService::Query(grpc::ServerContext* ctx, const core::QueryDataRequest* req,
                                     api::Response* resp) {
  return DoQuery(ctx, req, resp, "Query");
}

// Takes the same path as Query; only the procedure name in the log differs.
grpc::Status TableDataService::QueryByDB(grpc::ServerContext* ctx,
                                         const core::QueryDataRequest* req, api::Response* resp) {
  return DoQuery(ctx, req, resp, "QueryByDB");
}

grpc::Status TableDataService::Get(grpc::ServerContext* ctx,
                                   const core::GetOrDeleteDataRequest* req, api::Response* resp) {
  std::string project;
  grpc::Status refused;
  if (!Admit(ctx, "Get", project, refused)) return refused;
  auto row = store_.Get(project, req->table(), req->id());
  if (!row.ok()) {
    // The store has two unsuccessful outcomes: an error when the lookup itself failed, and a null
    // row when the id does not exist. They must be tested in this order, since the row can only be
    // read when there is no error.
    Fail(resp, "查询失败", row.error().Text());
  } else if (row->is_null()) {
    Fail(resp, "记录不存在", "id " + req->id());
  } else {
    Succeed(resp, *row);
  }
  return grpc::Status::OK;
}

grpc::Status TableDataService::Create(grpc::ServerContext* ctx, const core::CreateDataRequest* req,
                                      api::Response* resp) {
  std::string project;
  grpc::Status refused;
  if (!Admit(ctx, "Create", project, refused)) return refused;
  auto row = common::ParseJSON(req->data());
  // Text that does not parse and JSON that is not an object share one message; the detail tells
  // them apart. The parse result is tested first because the value exists only on success.
  if (!row.ok() || !row->is_object()) {
    Fail(resp, "插入数据错误", row.ok() ? "数据不是对象" : row.error().Text());
    return grpc::Status::OK;
  }
  auto id = store_.Insert(project, req->table(), std::move(*row));
  if (!id.ok()) {
    Fail(resp, "插入失败", id.error().Text());
  } else {
    Succeed(resp, common::Json{{"InsertedID", *id}});
  }
  return grpc::Status::OK;
}

grpc::Status TableDataService::CreateMany(grpc::ServerContext* ctx,
                                          const core::CreateDataRequest* req, api::Response* resp) {
  std::string project;
  grpc::Status refused;
  if (!Admit(ctx, "CreateMany", project, refused)) return refused;
  auto rows = common::ParseJSON(req->data());
  if (!rows.ok() || !rows->is_array()) {
    Fail(resp, "插入数据错误", rows.ok() ? "数据不是数组" : rows.error().Text());
    return grpc::Status::OK;
  }
  common::Json ids = common::Json::array();
  // Rows are inserted one at a time in array order, and the first failure ends the call. For an
  // object followed by the number 5, the first row has already been inserted when the second is
  // rejected. An empty array succeeds with an empty id list.
  for (auto& row : *rows) {
    if (!row.is_object()) {
      Fail(resp, "插入数据错误", "数据不是对象");
      return grpc::Status::OK;
    }
    auto id = store_.Insert(project, req->table(), row);
    if (!id.ok()) {
      Fail(resp, "插入失败", id.error().Text());
      return grpc::Status::OK;
    }
    ids.push_back(*id);
  }
  Succeed(resp, common::Json{{"InsertedIDs", ids}});
  return grpc::Status::OK;
}

// Shared by Update and Replace. The flag selects the name in the log and is handed to the store,
// which applies the changes accordingly.
grpc::Status TableDataService::DoUpdate(grpc::ServerContext* ctx,
                                        const core::UpdateDataRequest* req, api::Response* resp,
                                        bool replace) {
  std::string project;
  grpc::Status refused;
  if (!Admit(ctx, replace ? "Replace" : "Update", project, refused)) return refused;
  auto changes = common::ParseJSON(req->data());
  if (!changes.ok() || !changes->is_object()) {
    Fail(resp, "更新数据错误", changes.ok() ? "数据不是对象" : changes.error().Text());
    return grpc::Status::OK;
  }
  auto found = store_.Update(project, req->table(), req->id(), *changes, replace);
  if (!found.ok()) {
    Fail(resp, "更新失败", found.error().Text());
  } else if (!*found) {
    Fail(resp, "记录不存在", "id " + req->id());
  } else {
    // Both counts are fixed at 1 because the call addresses a single id; ModifiedCount does not
    // tell whether any value really changed.
    Succeed(resp, common::Json{{"MatchedCount", 1}, {"ModifiedCount", 1}});
  }
  return grpc::Status::OK;
}

grpc::Status TableDataService::Update(grpc::ServerContext* ctx, const core::UpdateDataRequest* req,
                                      api::Response* resp) {
  return DoUpdate(ctx, req, resp, false);
}

grpc::Status TableDataService::Replace(grpc::ServerContext* ctx, const core::UpdateDataRequest* req,
                                       api::Response* resp) {
  return DoUpdate(ctx, req, resp, true);
}

grpc::Status TableDataService::Delete(grpc::ServerContext* ctx,
                                      const core::GetOrDeleteDataRequest* req,
                                      api::Response* resp) {
  std::string project;
  grpc::Status refused;
  if (!Admit(ctx, "Delete", project, refused)) return refused;
  // Deleting an id that does not exist is reported as a failure, so repeating a successful
  // deletion gets a different reply from the first.
  auto found = store_.Delete(project, req->table(), req->id());
  if (!found.ok()) {
    Fail(resp, "删除失败", found.error().Text());
  } else if (!*found) {
    Fail(resp, "记录不存在", "id " + req->id());
  } else {
    Succeed(resp, common::Json{{"DeletedCount", 1}});
  }
  return grpc::Status::OK;
}

}  // namespace vantor::platformpeer
