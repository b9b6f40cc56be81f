// The driver-manager `Client`: keeps the driver connected to the driver
// manager for the life of the process.
//
// A background connection task dials the driver manager (plain-text gRPC,
// message size `Limit` MiB both ways), starts the seven request streams
// (streams.h) and runs the health check: a `HealthCheck` call every
// `WaitTime` with `Retry` further attempts after a failure, and every
// `WaitTime` × `Retry` a check that all seven streams are open. When the
// health check gives up, the cycle closes the connection, waits `WaitTime`
// and dials again. Settings are read from the application's configuration
// (`DriverGrpc`). Nothing here ends the process; only `Stop` ends the task.
//
// Received requests run on the client's request runner (schema, start, debug,
// HTTP proxy) or in its per-table command lanes (table_lanes.h).
//
// Thread-safety: all public operations may be called from any thread. The
// current connection is replaced under `lock_` (exclusive while dialling and
// closing, shared for readers); `streamCount` is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/result.h"
#include "driver.grpc.pb.h"
#include "framework/dm/table_lanes.h"
#include "framework/dm/task_runner.h"
#include "framework/host/app.h"

namespace grpc {
class Channel;
class ClientContext;
class Status;
}  // namespace grpc

namespace vantor::framework::dm {

// The number of request streams a healthy connection keeps open.
inline constexpr int32_t kStreamNum = 7;

// "rpc error: code = Unavailable desc = ..." for a failed call.
common::Error StatusToError(const grpc::Status& s);

// One gRPC connection to the driver manager with its stub. `Close` cancels
// every call registered on it; a call registered after `Close` is refused.
class Conn {
 public:
  Conn(std::shared_ptr<grpc::Channel> channel);
  ::driver::DriverService::Stub& stub() { return *stub_; }
  // Adds a call that `Close` must end; false when the connection is closed.
  bool Register(grpc::ClientContext* call);
  void Unregister(grpc::ClientContext* call);
  void Close();
  bool closed() const;
  // Waits while the transport is being established, as a call that does not
  // wait for readiness does: an error when establishing it failed or the
  // connection is closed.
  common::Error Ready();

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::driver::DriverService::Stub> stub_;
  mutable common::Mutex mu_;
  bool closed_ VANTOR_GUARDED_BY(mu_) = false;
  std::set<grpc::ClientContext*> calls_ VANTOR_GUARDED_BY(mu_);
};

class Client : public ManagerConnection {
 public:
  // `app` must outlive the client.
  Client(App& app, std::shared_ptr<Driver> driver);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sets the stream count to 0 and starts the connection task; returns at
  // once.
  void Start() override;
  // Ends the connection task and closes the connection. The task notices at
  // once, also while it waits between attempts.
  void Stop() override;

  common::Result<ManagerResponse> Event(const common::Context& ctx, const std::string& project,
                                        const std::string& data) override;
  common::Result<ManagerResponse> CommandLog(const common::Context& ctx, const std::string& project,
                                             const std::string& data) override;
  common::Result<ManagerResponse> UpdateTableData(const common::Context& ctx,
                                                  const std::string& project,
                                                  const std::string& data) override;
  common::Result<ManagerResponse> FindTableData(const common::Context& ctx,
                                                const TableDataQuery& q) override;

  int32_t OpenStreams() const override { return streamCount_.load(); }
  int32_t StreamsWanted() const override { return kStreamNum; }

  // For the stream tasks.
  std::shared_ptr<Conn> conn() const;
  std::atomic<int32_t>& streamCount() { return streamCount_; }
  App& app() { return app_; }
  Driver& driver() { return *driver_; }
  // Schema, start, debug and HTTP proxy requests: each a task of its own,
  // never behind a command.
  TaskRunner& runner() { return runner_; }
  // Run, write-tag and batch-run requests: one lane per table.
  TableLanes& lanes() { return lanes_; }

 private:
  void run(common::Context ctx);
  common::Error cycle(const common::Context& ctx);
  common::Error dial(const common::Context& ctx);
  void close(const common::Context& ctx);
  void healthCheck(const common::Context& ctx);
  common::Result<::driver::HealthCheckResponse> check(const common::Context& ctx);
  // Runs one unary Request/Response call on the current connection.
  template <class Req, class Call>
  common::Result<ManagerResponse> unary(const common::Context& ctx, const Req& req, Call call);

  App& app_;
  std::shared_ptr<Driver> driver_;
  mutable common::SharedMutex lock_;
  std::shared_ptr<Conn> conn_ VANTOR_GUARDED_BY(lock_);  // stays after close until the next dial
  std::atomic<int32_t> streamCount_{0};
  common::Mutex task_mu_;
  common::CancelFunc clean_ VANTOR_GUARDED_BY(task_mu_);  // cancels the connection task
  std::thread task_ VANTOR_GUARDED_BY(task_mu_);
  TaskRunner runner_;
  TableLanes lanes_;
};

// The factory `AppDeps::connection` takes.
ManagerConnectionFactory NewClientFactory();

}  // namespace vantor::framework::dm
