/*
 * Plays the manager's side of the gRPC DriverService. Unary calls are recorded and answered at
 * once, while each stream stays in Serve, which reads results until the driver ends it. Request
 * works the other way: it writes a message with a fresh id to the stream in the matching slot and
 * sleeps on changed_ until Serve files the result under that id in pending_. mu_ guards the shared
 * state and write_mu_ puts the stream writes in sequence; where both are needed, write_mu_ is
 * taken first.
 */
#include "vantor_dm/peer.h"

#include <cstdio>

namespace vantor::tools::dm {

namespace {

// Keeps payloads readable in the records: {"a":1} becomes an object, while bytes that are not
// JSON, such as a plain word, become a JSON string.
Json ParseOrText(const std::string& bytes) {
  Json j = Json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return Json(bytes);
  return j;
}

// A JSON value given in a control body as the bytes to send: strings as they
// are, anything else as its JSON text.
std::string Bytes(const Json& body, const char* key) {
  auto it = body.find(key);
  // A missing key and an explicit null both send nothing. The object {"on":1} and a string holding
  // that same text send the same bytes.
  if (it == body.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Stricter than Bytes: a value that is not a string, such as the number 5, is treated like a
// missing one.
std::string Str(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

void Log(const std::string& line) {
  std::fprintf(stderr, "vantor-dm: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

Peer::Peer(PeerOptions opts) : opts_(std::move(opts)) {
  ::driver::HealthCheckResponse::ServingStatus s;
  // An unknown status name does not stop the start; the peer then reports SERVING. SetHealth, by
  // contrast, refuses such a name.
  if (!::driver::HealthCheckResponse::ServingStatus_Parse(opts_.health, &s)) {
    s = ::driver::HealthCheckResponse::SERVING;
  }
  health_.set_status(s);
}

// ---- Unary calls ---------------------------------------------------------------

grpc::Status Peer::HealthCheck(grpc::ServerContext*, const ::driver::HealthCheckRequest* req,
                               ::driver::HealthCheckResponse* resp) {
  // The reply and its record are made under one hold of the lock. Record takes mu_ itself, so the
  // entry is appended directly, and no line is logged for health checks.
  std::lock_guard lock(mu_);
  *resp = health_;
  records_["HealthCheck"].push_back({{"service", req->service()},
                                     {"projectId", req->projectid()},
                                     {"driverId", req->driverid()}});
  changed_.notify_all();
  return grpc::Status::OK;
}

grpc::Status Peer::Event(grpc::ServerContext*, const ::driver::Request* req,
                         ::driver::Response* resp) {
  // The payload is recorded but not judged: the driver gets status true whatever it sent.
  Record("Event", {{"project", req->project()}, {"data", ParseOrText(req->data())}});
  resp->set_status(true);
  return grpc::Status::OK;
}

grpc::Status Peer::CommandLog(grpc::ServerContext*, const ::driver::Request* req,
                              ::driver::Response* resp) {
  Record("CommandLog", {{"project", req->project()}, {"data", ParseOrText(req->data())}});
  resp->set_status(true);
  return grpc::Status::OK;
}

grpc::Status Peer::UpdateTableData(grpc::ServerContext*, const ::driver::Request* req,
                                   ::driver::Response* resp) {
  Record("UpdateTableData", {{"project", req->project()}, {"data", ParseOrText(req->data())}});
  resp->set_status(true);
  // The data is not applied to anything, so later FindTableData calls still answer from the
  // instance configuration.
  resp->set_result("{}");
  return grpc::Status::OK;
}

grpc::Status Peer::FindTableData(grpc::ServerContext*, const ::driver::TableDataRequest* req,
                                 ::driver::Response* resp) {
  Record("FindTableData", {{"projectId", req->projectid()},
                           {"service", req->service()},
                           {"driverId", req->driverid()},
                           {"tableId", req->tableid()},
                           {"tableDataId", req->tabledataid()}});
  // The device records come from the instance configuration.
  Json inst = Json::parse(opts_.instance, nullptr, false);
  // A missing or malformed instance is not an object, so the lookup falls through to "device not
  // found".
  if (inst.is_object()) {
    for (const auto& key : {"tables", "models"}) {
      if (!inst.contains(key) || !inst[key].is_array()) continue;
      for (const auto& t : inst[key]) {
        if (!t.is_object()) continue;
        // An empty table id searches all tables. With device d7 in table t1, the ids t1 and d7
        // find it, and so do an empty table id and d7; the first match wins.
        if (!req->tableid().empty() && t.value("id", "") != req->tableid()) continue;
        if (!t.contains("devices") || !t["devices"].is_array()) continue;
        for (const auto& d : t["devices"]) {
          if (d.is_object() && d.value("id", "") == req->tabledataid()) {
            resp->set_status(true);
            resp->set_result(d.dump());
            return grpc::Status::OK;
          }
        }
      }
    }
  }
  // Not finding the device is an answer, not a failed call: the 404 is in the response while the
  // gRPC status stays OK.
  resp->set_status(false);
  resp->set_code(404);
  resp->set_info("device not found: " + req->tabledataid());
  return grpc::Status::OK;
}

// ---- Streams ---------------------------------------------------------------------

template <class Out, class In>
grpc::Status Peer::Serve(const std::string& method, grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<Out, In>* rw, Slot<Out, In>& slot) {
  // Refused before anything is registered, so the method does not show up in the open counts or
  // the metadata.
  if (opts_.without.count(method)) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + method + " not offered");
  }
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> md;
    for (const auto& [k, v] : ctx->client_metadata()) {
      // Copied because the metadata belongs to the call's context, while md_ is still read after
      // the call has ended. The lengths are passed since these strings need not end in a null
      // byte.
      md[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    }
    md_[method] = std::move(md);
    ++open_[method];
    slot.rw = rw;
    // Tells a reopened stream from its predecessor. If stream A gets 1 and the driver then opens
    // B, which gets 2, the end of A finds 2 in the slot and leaves B's pointer alone.
    generation = ++slot.generation;
    changed_.notify_all();
  }
  Log(method + " opened by " + ctx->peer());
  // Runs after the slot is filled and mu_ is released, because SendInstance takes mu_ and finds
  // the stream through the slot.
  if (method == "StartStream" && !opts_.instance.empty()) SendInstance();

  In in;
  // Read blocks for the next message and returns false once the driver has finished sending or the
  // call is broken off.
  while (rw->Read(&in)) {
    std::string message;
    // Decided at compile time for each stream type: the payload is in message where that field
    // exists and otherwise in data, as with Debug.
    if constexpr (requires { in.message(); }) {
      message = in.message();
    } else {
      message = in.data();
    }
    std::lock_guard lock(mu_);
    records_["results"].push_back(
        {{"method", method}, {"request", in.request()}, {"result", ParseOrText(message)}});
    // Only an id that is still awaited is filled in. A result that comes after the timeout, or
    // that answers the instance sent on opening, is just recorded.
    if (auto it = pending_.find(in.request()); it != pending_.end()) it->second = message;
    changed_.notify_all();
  }

  // Waits for a write in progress, since rw is no longer valid once this handler returns. The
  // order of the two locks matches the one in Write; swapping it could deadlock.
  std::lock_guard wlock(write_mu_);
  std::lock_guard lock(mu_);
  --open_[method];
  if (slot.generation == generation) slot.rw = nullptr;
  changed_.notify_all();
  Log(method + " closed");
  return grpc::Status::OK;
}

// Returns false if no stream is open or if gRPC reports that the write failed. A gRPC stream
// allows one write at a time, so write_mu_ is held for the whole call; mu_ is held only to fetch
// the pointer, so that a slow write does not block readers or status queries.
template <class Out, class In>
bool Peer::Write(Slot<Out, In>& slot, const Out& msg) {
  std::lock_guard wlock(write_mu_);
  grpc::ServerReaderWriter<Out, In>* rw;
  {
    std::lock_guard lock(mu_);
    rw = slot.rw;
  }
  return rw != nullptr && rw->Write(msg);
}

void Peer::SendInstance() {
  ::driver::StartRequest req;
  {
    std::lock_guard lock(mu_);
    // The id is not entered in pending_, as nobody waits for this result; it can be seen in the
    // records under "results".
    req.set_request("start-" + std::to_string(++next_id_));
  }
  req.set_config(opts_.instance);
  if (!Write(start_, req)) Log("could not send the instance");
}

// The name given to Serve in this and the following handlers is the key used by --without, the
// open counts, the metadata and the recorded results. The slot is where Write finds the stream.
grpc::Status Peer::SchemaStream(
    grpc::ServerContext* c,
    grpc::ServerReaderWriter<::driver::SchemaRequest, ::driver::SchemaResult>* rw) {
  return Serve("SchemaStream", c, rw, schema_);
}
grpc::Status Peer::StartStream(
    grpc::ServerContext* c,
    grpc::ServerReaderWriter<::driver::StartRequest, ::driver::StartResult>* rw) {
  return Serve("StartStream", c, rw, start_);
}
grpc::Status Peer::RunStream(
    grpc::ServerContext* c,
    grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>* rw) {
  return Serve("RunStream", c, rw, run_);
}
grpc::Status Peer::WriteTagStream(
    grpc::ServerContext* c,
    grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>* rw) {
  // Has the same message types as RunStream but a slot of its own, so the kind of a request
  // decides which stream carries it.
  return Serve("WriteTagStream", c, rw, writeTag_);
}
grpc::Status Peer::BatchRunStream(
    grpc::ServerContext* c,
    grpc::ServerReaderWriter<::driver::BatchRunRequest, ::driver::BatchRunResult>* rw) {
  return Serve("BatchRunStream", c, rw, batchRun_);
}
grpc::Status Peer::DebugStream(grpc::ServerContext* c,
                               grpc::ServerReaderWriter<::driver::Debug, ::driver::Debug>* rw) {
  return Serve("DebugStream", c, rw, debug_);
}
grpc::Status Peer::HttpProxyStream(
    grpc::ServerContext* c,
    grpc::ServerReaderWriter<::driver::HttpProxyRequest, ::driver::HttpProxyResult>* rw) {
  return Serve("HttpProxyStream", c, rw, proxy_);
}

// ---- Control ---------------------------------------------------------------------

Json Peer::Request(const std::string& kind, const Json& body, std::chrono::milliseconds timeout,
                   std::string& error) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = kind + "-" + std::to_string(++next_id_);
    // Registered before the message is sent, because the result can arrive before this thread gets
    // the lock again. No value means not answered yet, so even an empty result counts as an
    // answer.
    pending_[id] = std::nullopt;
  }
  bool sent = false;
  if (kind == "schema") {
    ::driver::SchemaRequest r;
    r.set_request(id);
    sent = Write(schema_, r);
  } else if (kind == "start") {
    ::driver::StartRequest r;
    r.set_request(id);
    // A config in the body replaces the instance for this one request; an explicit null sends an
    // empty config.
    r.set_config(body.contains("config") ? Bytes(body, "config") : opts_.instance);
    sent = Write(start_, r);
  } else if (kind == "run" || kind == "write-tag") {
    ::driver::RunRequest r;
    r.set_request(id);
    r.set_tableid(Str(body, "tableId"));
    r.set_id(Str(body, "id"));
    r.set_serialno(Str(body, "serialNo"));
    r.set_command(Bytes(body, "command"));
    sent = Write(kind == "run" ? run_ : writeTag_, r);
  } else if (kind == "batch-run") {
    ::driver::BatchRunRequest r;
    r.set_request(id);
    r.set_tableid(Str(body, "tableId"));
    if (body.contains("ids") && body["ids"].is_array()) {
      for (const auto& x : body["ids"]) {
        // Entries that are not strings are skipped, so ["a", 5, "b"] sends a and b.
        if (x.is_string()) r.add_id(x.get<std::string>());
      }
    }
    r.set_serialno(Str(body, "serialNo"));
    r.set_command(Bytes(body, "command"));
    sent = Write(batchRun_, r);
  } else if (kind == "debug") {
    ::driver::Debug r;
    r.set_request(id);
    r.set_data(Bytes(body, "data"));
    sent = Write(debug_, r);
  } else if (kind == "proxy") {
    ::driver::HttpProxyRequest r;
    r.set_request(id);
    r.set_type(Str(body, "type"));
    r.set_headers(Bytes(body, "headers"));
    r.set_data(Bytes(body, "data"));
    sent = Write(proxy_, r);
  } else {
    // sent stays false here, so the id is removed below and this message is kept in place of the
    // one about a missing stream.
    error = "unknown request kind " + kind;
  }

  std::unique_lock lock(mu_);
  if (!sent) {
    pending_.erase(id);
    if (error.empty()) error = "the driver has no open stream for " + kind;
    return nullptr;
  }
  // changed_ is also signalled for unrelated events, so the condition is checked again on each
  // wake-up. The check is made once more at the timeout, so a result that arrives just then still
  // counts.
  bool got = changed_.wait_for(lock, timeout, [&] { return pending_[id].has_value(); });
  std::optional<std::string> message = pending_[id];
  // Removed on success and on timeout alike, after the copy above, so that pending_ holds only
  // requests that are being waited for.
  pending_.erase(id);
  if (!got) {
    error = "no result for " + id + " in time";
    return nullptr;
  }
  return Json{{"request", id}, {"result", ParseOrText(*message)}};
}

// Takes no lock itself: Status and Wait call it while they hold mu_. Methods whose streams have
// closed remain in open_ with 0, so they do not change the sum.
int Peer::OpenStreams() const {
  int n = 0;
  for (const auto& [_, c] : open_) n += c;
  return n;
}

Json Peer::Status() {
  std::lock_guard lock(mu_);
  Json streams = Json::object();
  for (const auto& [m, c] : open_) streams[m] = c;
  Json md = Json::object();
  // The metadata is that of the latest opening of each method and is still shown after the stream
  // has closed.
  for (const auto& [m, kv] : md_) md[m] = kv;
  Json errors = Json::array();
  for (const auto& e : health_.errors()) {
    errors.push_back(
        {{"code", ::driver::Error::ErrorCode_Name(e.code())}, {"message", e.message()}});
  }
  return {{"open", OpenStreams()},
          {"streams", streams},
          {"metadata", md},
          {"health",
           {{"status", ::driver::HealthCheckResponse::ServingStatus_Name(health_.status())},
            {"errors", errors}}}};
}

Json Peer::Records() {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  for (const auto& [k, v] : records_) out[k] = v;
  return out;
}

// Builds the new health completely before taking the lock, so a bad status or error code leaves
// the old one in force. The whole value is replaced: a body without errors clears those set
// before.
bool Peer::SetHealth(const Json& body, std::string& error) {
  ::driver::HealthCheckResponse h;
  ::driver::HealthCheckResponse::ServingStatus s;
  if (!::driver::HealthCheckResponse::ServingStatus_Parse(Str(body, "status"), &s)) {
    error = "unknown status " + Str(body, "status");
    return false;
  }
  h.set_status(s);
  if (body.contains("errors") && body["errors"].is_array()) {
    for (const auto& e : body["errors"]) {
      ::driver::Error_ErrorCode code;
      if (!e.is_object() || !::driver::Error::ErrorCode_Parse(Str(e, "code"), &code)) {
        error = "unknown error code in " + e.dump();
        return false;
      }
      // The new entry belongs to h; the pointer is only for filling it in.
      auto* x = h.add_errors();
      x->set_code(code);
      x->set_message(Str(e, "message"));
    }
  }
  std::lock_guard lock(mu_);
  health_ = h;
  return true;
}

bool Peer::Wait(std::optional<int> streams, const std::string& kind, size_t count,
                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Both conditions must hold in the same check. The stream count must be equal, while the record
  // count is a minimum: 2 streams and 3 Event records are met by exactly two open streams and
  // three or more events. Records made before the call count too, so the wait may end at once.
  return changed_.wait_for(lock, timeout, [&] {
    if (streams && OpenStreams() != *streams) return false;
    if (!kind.empty()) {
      auto it = records_.find(kind);
      if ((it == records_.end() ? 0 : it->second.size()) < count) return false;
    }
    return true;
  });
}

void Peer::Record(const std::string& kind, Json entry) {
  // Logged before the lock is taken, so that output does not hold up other threads, and before the
  // entry is moved away.
  Log(kind + " " + entry.dump());
  std::lock_guard lock(mu_);
  records_[kind].push_back(std::move(entry));
  changed_.notify_all();
}

}  // namespace vantor::tools::dm
