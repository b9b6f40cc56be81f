/*
 * Keeps the driver connected to its manager over gRPC and sends unary requests to it. The thread
 * begun by Start repeats one cycle: dial, start the streams, run health checks until they give up
 * or the context ends, then close the connection and join the streams. Callers take a shared
 * pointer to the current Conn under a reader lock and register their ClientContext with it for the
 * length of the call, which lets a close cancel calls in flight. Stop ends the cycle from outside
 * and waits for the thread.
 */
#include "framework/dm/client.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "common/grpc_util.h"
#include "common/mutex.h"
#include "framework/dm/streams.h"
#include "framework/host/config.h"
#include "logger/logger.h"

namespace vantor::framework::dm {

using common::Context;
using common::Error;
using common::Result;

namespace {

// Requests other than commands that may run at once, and that may wait for
// a worker.
constexpr size_t kMaxRequestTasks = 64;
constexpr size_t kMaxQueuedRequests = 1024;
// Tables whose commands may run at once (as many more wait for a worker).
constexpr size_t kMaxCommandTables = 256;

// Starts from the background context, so the result carries only log fields and no caller's
// cancellation or deadline.
Context TaskContext(const App& app, const char* module) {
  Context ctx = logger::NewModuleContext(Context::Background(), module);
  if (std::string g = app.GroupID(); !g.empty()) ctx = logger::NewGroupContext(ctx, g);
  return ctx;
}

}  // namespace

Error StatusToError(const grpc::Status& s) { return Error(common::GrpcStatusText(s)); }

// ---- Conn --------------------------------------------------------------------

Conn::Conn(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(::driver::DriverService::NewStub(channel_)) {}

// The closed test and the insert share one lock hold, so a call is either refused here or seen by
// Close and cancelled. After true, the caller must call Unregister before the ClientContext is
// destroyed, because the set keeps a bare pointer.
bool Conn::Register(grpc::ClientContext* call) {
  common::MutexLock lock(mu_);
  if (closed_) return false;
  calls_.insert(call);
  return true;
}

void Conn::Unregister(grpc::ClientContext* call) {
  common::MutexLock lock(mu_);
  calls_.erase(call);
}

// The lock is held while cancelling, so Unregister has to wait and no context in the set can be
// destroyed under the loop. A closed Conn is not reopened; dial makes a new one.
void Conn::Close() {
  common::MutexLock lock(mu_);
  closed_ = true;
  for (grpc::ClientContext* c : calls_) c->TryCancel();
}

bool Conn::closed() const {
  common::MutexLock lock(mu_);
  return closed_;
}

// Blocks until the channel is connected, and gives up at the first transient failure instead of
// waiting for gRPC's own reconnect. Passing true to GetState makes an idle channel start
// connecting; without it the loop could wait on a channel that nobody has asked to connect.
Error Conn::Ready() {
  for (;;) {
    grpc_connectivity_state st = channel_->GetState(true);
    if (closed() || st == GRPC_CHANNEL_SHUTDOWN) {
      return StatusToError(
          grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
    }
    if (st == GRPC_CHANNEL_READY) return {};
    if (st == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      return StatusToError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection unavailable"));
    }
    // Short steps, so that a close is noticed soon.
    channel_->WaitForStateChange(st,
                                 std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  }
}

// ---- Client ------------------------------------------------------------------

Client::Client(App& app, std::shared_ptr<Driver> driver)
    : app_(app), driver_(std::move(driver)), runner_(kMaxRequestTasks, kMaxQueuedRequests),
      lanes_(kMaxCommandTables) {}

// A std::thread destroyed while still joinable ends the process, so the task is stopped and joined
// first.
Client::~Client() { Stop(); }

// A second call while the task exists changes nothing. The stream count and the cancel function
// are set before the thread starts, so the new run counts from zero and Stop has something to
// cancel.
void Client::Start() {
  common::MutexLock lock(task_mu_);
  if (task_.joinable()) return;
  streamCount_.store(0);
  auto [ctx, cancel] = common::WithCancel(TaskContext(app_, "运行驱动"));
  clean_ = cancel;
  task_ = std::thread([this, ctx = ctx] { run(ctx); });
}

// Cancelling ends the loop and its waits, while closing the connection breaks off registered
// calls. Without a running task it returns at once.
void Client::Stop() {
  std::thread task;
  {
    common::MutexLock lock(task_mu_);
    if (!task_.joinable()) return;
    Context ctx = TaskContext(app_, "运行驱动");
    logger::Default().InfoContext(ctx, "停止驱动管理连接");
    clean_();
    close(ctx);
    // The thread is moved out under the lock and joined after it is released, so task_mu_ is not
    // held while the cycle winds down.
    task.swap(task_);
  }
  task.join();
}

void Client::run(Context ctx) {
  const logger::Logger log = logger::Default();
  while (!ctx.Done()) {
    auto wait = app_.Configuration().DriverGrpc.WaitTime;
    if (Error e = cycle(ctx); !e.ok()) log.Errorln(e);
    // The pause follows failed and finished cycles alike, which keeps an unreachable manager from
    // being dialled in a tight loop.
    ctx.WaitFor(wait);
  }
}

// healthCheck blocks for as long as the connection is good, so its return is what ends a cycle.
// Cancelling and closing must come before the joins, since a stream thread may be blocked in a
// call. If Stop runs during the dial, healthCheck sees the cancelled context, returns without
// checking, and the new connection is closed here.
Error Client::cycle(const Context& ctx) {
  VANTOR_RETURN_IF_ERROR(dial(ctx));
  auto [cctx, cancel] = common::WithCancel(ctx);
  std::vector<std::thread> streams = StartStreams(*this, cctx);
  healthCheck(cctx);
  cancel();
  close(cctx);
  for (auto& t : streams) t.join();
  return {};
}

Error Client::dial(const Context& ctx) {
  common::WriterLock lock(lock_);
  const DriverGrpcConfig c = app_.Configuration().DriverGrpc;
  logger::Default().InfoContext(ctx, "连接driver: 配置=%+v", c);
  std::string target = common::Sprintf("%s:%d", c.Host, c.Port);
  grpc::ChannelArguments args;
  // The limit is configured in MiB and clamped to what gRPC's int takes: 4 gives 4194304, 2048
  // would be 2147483648 and becomes INT32_MAX, and a negative value becomes -1, which gRPC reads
  // as no limit.
  int64_t limit = c.Limit * 1048576;
  int max = limit > INT32_MAX ? INT32_MAX : limit < 0 ? -1 : static_cast<int>(limit);
  args.SetMaxReceiveMessageSize(max);
  args.SetMaxSendMessageSize(max);
  // A new dial makes a new transport rather than reusing one another
  // channel still holds.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The transport is created lazily; the first stream or call establishes it.
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel) return common::Errorf("grpc.Dial error: %w", Error("cannot create channel"));
  conn_ = std::make_shared<Conn>(std::move(channel));
  return {};
}

void Client::close(const Context&) {
  common::WriterLock lock(lock_);
  if (conn_) conn_->Close();
}

std::shared_ptr<Conn> Client::conn() const {
  common::ReaderLock lock(lock_);
  return conn_;
}

Result<::driver::HealthCheckResponse> Client::check(const Context& ctx) {
  // The local shared pointer keeps this connection alive for the whole call, even if a new dial
  // replaces conn_ meanwhile.
  auto conn = this->conn();
  if (!conn) return Error("未建立驱动管理连接");
  auto [hctx, cancel] =
      common::WithTimeout(ctx, app_.Configuration().DriverGrpc.Health.RequestTime);
  ::driver::HealthCheckRequest req;
  req.set_service(app_.Configuration().ServiceID);
  req.set_projectid(app_.Configuration().Project);
  req.set_driverid(app_.Configuration().Driver.ID);
  ::driver::HealthCheckResponse resp;
  grpc::ClientContext call;
  grpc::Status st;
  {
    common::GrpcCallBinding scope(hctx, call);
    if (!conn->Register(&call)) {
      cancel();
      return StatusToError(
          grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
    }
    st = conn->stub().HealthCheck(&call, req, &resp);
    conn->Unregister(&call);
  }
  cancel();
  if (!st.ok()) return StatusToError(st);
  return resp;
}

// Returns when the connection should be given up or the context ends; the caller then tears the
// cycle down. The wait time and retry count are read once on entry, so a change to them takes
// effect in the next cycle.
void Client::healthCheck(const Context& ctx) {
  const logger::Logger log = logger::Default();
  log.InfoContext(ctx, "健康检查: 启动");
  auto cfg = app_.Configuration().DriverGrpc;
  // With a wait of 5 s and 3 retries, the streams get 15 s to come up before their number is first
  // compared.
  auto nextCheck = common::Clock::now() + cfg.WaitTime * cfg.Health.Retry;
  while (!ctx.Done()) {
    auto wait = cfg.WaitTime;
    int64_t retry = cfg.Health.Retry;
    Context pctx = logger::NewModuleContext(ctx, "健康检查");
    if (std::string g = app_.GroupID(); !g.empty()) pctx = logger::NewGroupContext(pctx, g);
    log.DebugContext(pctx, "健康检查: 开始");

    bool end = false;
    // The first try comes on top of the retries: a retry count of 3 allows four attempts, numbered
    // 1 to 4, with a wait after each failure, and the fourth failure sets `end`. An answer of any
    // status leaves this loop at once.
    for (int64_t left = retry, attempt = 1; left >= 0; --left, ++attempt) {
      auto r = check(ctx);
      if (!r.ok()) {
        log.ErrorContext(logger::NewErrorContext(pctx, r.error()), "健康检查: 健康检查第 %d 次错误",
                         attempt);
        ctx.WaitFor(wait);
        if (ctx.Done()) break;
        if (left == 0) end = true;
        continue;
      }
      switch (r->status()) {
        case ::driver::HealthCheckResponse::SERVING:
          log.DebugContext(pctx, "健康检查: 正常");
          for (const auto& e : r->errors()) {
            log.ErrorContext(pctx, "健康检查: code=%s,错误=%s",
                             ::driver::Error::ErrorCode_Name(e.code()), e.message());
          }
          break;
        // The manager answered but does not know this driver, so the connection is given up
        // without using the retries.
        case ::driver::HealthCheckResponse::SERVICE_UNKNOWN:
          log.ErrorContext(pctx, "健康检查: 服务端未找到本驱动服务");
          end = true;
          break;
        default:
          break;
      }
      break;
    }
    if (end) return;

    if (common::Clock::now() > nextCheck) {
      nextCheck = common::Clock::now() + wait * retry;
      int32_t n = streamCount_.load();
      log.DebugContext(pctx, "健康检查: 找到流数量=%d", n);
      // Health checks can succeed while a stream has died, so too few streams also end the cycle,
      // and the next one starts them all again.
      if (n < kStreamNum) {
        log.ErrorContext(pctx, "健康检查: 找到流数量不匹配,应为=%d,实际为=%d", kStreamNum, n);
        return;
      }
    }
    ctx.WaitFor(wait);
  }
  log.InfoContext(ctx, "健康检查: 停止");
}

// Shared path of the unary requests: `call` picks the stub method, and the request type is a
// parameter because FindTableData sends a different message. An Error means there was no
// connection or the RPC failed. A refusal by the manager itself comes back as a value, so callers
// must look at the response's status too.
template <class Req, class Call>
Result<ManagerResponse> Client::unary(const Context& ctx, const Req& req, Call call) {
  auto conn = this->conn();
  if (!conn) return Error("未建立驱动管理连接");
  grpc::ClientContext cc;
  ::driver::Response resp;
  grpc::Status st;
  {
    common::GrpcCallBinding scope(ctx, cc);
    if (!conn->Register(&cc)) {
      return StatusToError(
          grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
    }
    st = call(conn->stub(), &cc, req, &resp);
    conn->Unregister(&cc);
  }
  if (!st.ok()) return StatusToError(st);
  return ManagerResponse{resp.status(), resp.code(), resp.info(), resp.detail(), resp.result()};
}

namespace {
::driver::Request MakeRequest(const std::string& project, const std::string& data) {
  ::driver::Request r;
  r.set_project(project);
  r.set_data(data);
  return r;
}
}  // namespace

Result<ManagerResponse> Client::Event(const Context& ctx, const std::string& project,
                                      const std::string& data) {
  return unary(ctx, MakeRequest(project, data), [](auto& stub, auto* cc, auto& req, auto* resp) {
    return stub.Event(cc, req, resp);
  });
}

Result<ManagerResponse> Client::CommandLog(const Context& ctx, const std::string& project,
                                           const std::string& data) {
  return unary(ctx, MakeRequest(project, data), [](auto& stub, auto* cc, auto& req, auto* resp) {
    return stub.CommandLog(cc, req, resp);
  });
}

Result<ManagerResponse> Client::UpdateTableData(const Context& ctx, const std::string& project,
                                                const std::string& data) {
  return unary(ctx, MakeRequest(project, data), [](auto& stub, auto* cc, auto& req, auto* resp) {
    return stub.UpdateTableData(cc, req, resp);
  });
}

Result<ManagerResponse> Client::FindTableData(const Context& ctx, const TableDataQuery& q) {
  ::driver::TableDataRequest req;
  req.set_projectid(q.projectId);
  req.set_service(q.service);
  req.set_driverid(q.driverId);
  req.set_tableid(q.tableId);
  req.set_tabledataid(q.tableDataId);
  return unary(ctx, req, [](auto& stub, auto* cc, auto& r, auto* resp) {
    return stub.FindTableData(cc, r, resp);
  });
}

ManagerConnectionFactory NewClientFactory() {
  return [](App& app, std::shared_ptr<Driver> driver) -> std::unique_ptr<ManagerConnection> {
    return std::make_unique<Client>(app, std::move(driver));
  };
}

}  // namespace vantor::framework::dm
