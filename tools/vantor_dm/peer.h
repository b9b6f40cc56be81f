// The driver-manager side of DriverService for one driver (the latest one to
// open each stream): answers health checks with a status that can be changed
// at run time, records every unary call, sends requests down the streams the
// driver opened and matches the results to them by request id.
//
// Safe for concurrent use: gRPC handler threads and control threads share it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver.grpc.pb.h"

namespace vantor::tools::dm {

using Json = nlohmann::json;

struct PeerOptions {
  std::string instance;            // instance configuration sent when StartStream opens
  std::set<std::string> without;   // stream methods answered with UNIMPLEMENTED
  std::string health = "SERVING";  // initial HealthCheck status
};

class Peer final : public ::driver::DriverService::Service {
 public:
  explicit Peer(PeerOptions opts);

  // ---- DriverService ----
  grpc::Status HealthCheck(grpc::ServerContext*, const ::driver::HealthCheckRequest*,
                           ::driver::HealthCheckResponse*) override;
  grpc::Status Event(grpc::ServerContext*, const ::driver::Request*, ::driver::Response*) override;
  grpc::Status CommandLog(grpc::ServerContext*, const ::driver::Request*,
                          ::driver::Response*) override;
  grpc::Status UpdateTableData(grpc::ServerContext*, const ::driver::Request*,
                               ::driver::Response*) override;
  grpc::Status FindTableData(grpc::ServerContext*, const ::driver::TableDataRequest*,
                             ::driver::Response*) override;
  grpc::Status SchemaStream(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<::driver::SchemaRequest, ::driver::SchemaResult>*) override;
  grpc::Status StartStream(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<::driver::StartRequest, ::driver::StartResult>*) override;
  grpc::Status RunStream(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>*) override;
  grpc::Status WriteTagStream(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>*) override;
  grpc::Status BatchRunStream(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<::driver::BatchRunRequest, ::driver::BatchRunResult>*) override;
  grpc::Status DebugStream(grpc::ServerContext*,
                           grpc::ServerReaderWriter<::driver::Debug, ::driver::Debug>*) override;
  grpc::Status HttpProxyStream(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<::driver::HttpProxyRequest, ::driver::HttpProxyResult>*) override;

  // ---- Control ----
  // Sends one request of `kind` ("schema", "start", "run", "write-tag",
  // "batch-run", "debug", "proxy") built from `body` and waits for its
  // result. {"request": id, "result": <the result document>} or an error
  // text in `error`.
  Json Request(const std::string& kind, const Json& body, std::chrono::milliseconds timeout,
               std::string& error);
  // {"streams": {method: open count}, "metadata": {method: {key: value}}, "health": {...}}
  Json Status();
  // Everything recorded: unary calls by method, results by stream, health calls.
  Json Records();
  // Sets the HealthCheck answer; false for an unknown status or code name.
  bool SetHealth(const Json& body, std::string& error);
  // Waits until `streams` streams are open (when set) and `kind` has at
  // least `count` records (when set); false on timeout.
  bool Wait(std::optional<int> streams, const std::string& kind, size_t count,
            std::chrono::milliseconds timeout);

 private:
  template <class Out, class In>
  struct Slot {
    grpc::ServerReaderWriter<Out, In>* rw = nullptr;  // guarded by Peer::mu_
    uint64_t generation = 0;
  };

  template <class Out, class In>
  grpc::Status Serve(const std::string& method, grpc::ServerContext* ctx,
                     grpc::ServerReaderWriter<Out, In>* rw, Slot<Out, In>& slot);
  template <class Out, class In>
  bool Write(Slot<Out, In>& slot, const Out& msg);
  void Record(const std::string& kind, Json entry);
  void SendInstance();
  int OpenStreams() const;  // requires mu_

  const PeerOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, int> open_;                               // guarded by mu_
  std::map<std::string, std::map<std::string, std::string>> md_;  // guarded by mu_
  std::map<std::string, std::vector<Json>> records_;              // guarded by mu_
  std::map<std::string, std::optional<std::string>> pending_;     // guarded by mu_
  ::driver::HealthCheckResponse health_;                          // guarded by mu_
  uint64_t next_id_ = 0;                                          // guarded by mu_
  Slot<::driver::SchemaRequest, ::driver::SchemaResult> schema_;
  Slot<::driver::StartRequest, ::driver::StartResult> start_;
  Slot<::driver::RunRequest, ::driver::RunResult> run_;
  Slot<::driver::RunRequest, ::driver::RunResult> writeTag_;
  Slot<::driver::BatchRunRequest, ::driver::BatchRunResult> batchRun_;
  Slot<::driver::Debug, ::driver::Debug> debug_;
  Slot<::driver::HttpProxyRequest, ::driver::HttpProxyResult> proxy_;
  std::mutex write_mu_;  // one write at a time on any stream
};

}  // namespace vantor::tools::dm
