#include "framework/dm/streams.h"

#include <grpcpp/grpcpp.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "framework/dm/client.h"
#include "framework/dm/metadata.h"
#include "framework/host/config.h"
#include "framework/state/device_tables.h"
#include "logger/logger.h"

namespace vantor::framework::dm {

using common::Context;
using common::Error;
using common::Json;
using common::Result;

// ---- Results and the start request's instance -------------------------------

std::string GrpcResult(const Result<Json>& r) {
  std::string out = "{\"code\":";
  if (r.ok()) {
    // The encoded value is pasted in as raw JSON: the number 42 gives
    // {"code":200,"error":"","result":42}. If encoding fails, the nested call receives an error
    // and takes the 400 branch, so it recurses at most once.
    auto v = common::EncodeJSON(r.value());
    if (v.ok()) return out + "200,\"error\":\"\",\"result\":" + v.value() + "}";
    // A result JSON cannot hold is the operation's failure.
    return GrpcResult(Result<Json>(v.error()));
  }
  out += "400,\"error\":";
  // Error text is free-form, so it goes through the JSON string writer instead of being pasted
  // between quotes.
  common::AppendJSONString(out, r.error().Text());
  return out + ",\"result\":null}";
}

// The Field calls feed the reader, and the outcome comes from Finish, so its result has to be
// returned. The two overloads below follow the same pattern.
Error FromJSON(const Json& j, InstanceDevice& out) {
  common::JsonRecordReader r(j, "Device");
  r.Field("id", out.Id);
  return r.Finish();
}

Error FromJSON(const Json& j, InstanceTable& out) {
  common::JsonRecordReader r(j, "Table");
  r.Field("id", out.Id).Field("devices", out.Devices);
  return r.Finish();
}

Error FromJSON(const Json& j, Instance& out) {
  common::JsonRecordReader r(j, "Instance");
  r.Field("id", out.ID).Field("debug", out.Debug).Field("groupId", out.GroupId);
  r.Field("tables", out.Tables);
  return r.Finish();
}

Result<Instance> DecodeInstance(const std::string& config) {
  // Text that does not parse and JSON that does not fit the record both come back as an error; a
  // caller gets an Instance only when both steps succeed.
  auto doc = common::ParseJSON(config);
  VANTOR_RETURN_IF_ERROR(doc);
  Instance inst;
  VANTOR_RETURN_IF_ERROR(common::DecodeJSON(doc.value(), inst, "Instance"));
  return inst;
}

namespace {

// ---- One open stream ---------------------------------------------------------

// The client side of one bidirectional stream: the receiving loop reads, any
// number of request tasks send; sends are serialised and refused once the
// sending side is closed.
template <class W, class R>
class Stream {
 public:
  // Declared before rw and so destroyed after it: a gRPC client context must outlive the call that
  // uses it.
  grpc::ClientContext call;
  std::unique_ptr<grpc::ClientReaderWriter<W, R>> rw;

  bool Send(const W& m) {
    // gRPC allows one write at a time on a stream, though a read may run beside it. Tasks that
    // finish together therefore take turns here while the receiving loop keeps reading.
    common::MutexLock lock(mu_);
    return !closed_ && rw->Write(m);
  }
  bool CloseSend() {
    common::MutexLock lock(mu_);
    // Set under the mutex that Send takes, so no write can follow WritesDone. It is never reset,
    // because a reopened stream is a new Stream object.
    closed_ = true;
    return rw->WritesDone();
  }

 private:
  common::Mutex mu_;
  bool closed_ VANTOR_GUARDED_BY(mu_) = false;
};

// One row of the stream table.
struct Row {
  // Rows are copied into threads and tasks, but the text is not. The rows in this file point at
  // string literals, which live as long as the program; a pointer to a temporary string would
  // dangle.
  const char* module;
  const char* prefix;
  const char* sendFailure;
  bool endLine;  // log when the task ends
};

Context WithGroup(const App& app, Context ctx) {
  if (std::string g = app.GroupID(); !g.empty()) ctx = logger::NewGroupContext(ctx, g);
  return ctx;
}

// Runs the driver operation with the fault guard: an exception becomes the
// operation's failure.
Result<Json> Guarded(const Context& ctx, const std::function<Result<Json>()>& op) {
  const logger::Logger log = logger::Default();
  // The failure is returned, not rethrown, so the request still gets its answer. The worker loop
  // that runs the task catches nothing, and an exception leaving a thread function would end the
  // process.
  try {
    return op();
  } catch (const std::exception& e) {
    Error err(e.what());
    log.ErrorContext(logger::NewErrorContext(ctx, err), "%+v", err);
    return err;
  } catch (...) {
    Error err("unknown fault");
    log.WithContext(ctx).Errorln(err.Text());
    return err;
  }
}

// The result message of `request` carrying `r`.
template <class W>
W ResultMessage(const std::string& request, const Result<Json>& r) {
  W out;
  out.set_request(request);
  // Decided at compile time for each message type: one with a set_message that takes a string uses
  // it, and any other must have set_data. A new result type needs one of the two.
  if constexpr (requires { out.set_message(std::string()); }) {
    out.set_message(GrpcResult(r));
  } else {
    out.set_data(GrpcResult(r));
  }
  return out;
}

// Runs one request as a task: handler context with the row's fields and the
// `Timeout` deadline, the driver call, the result sent back on the stream.
// With a `table` the request is a command and waits in that table's lane
// (commands of one table run one after another); otherwise it runs as a task
// of its own on the request runner. Neither ever makes the receiving loop
// wait: a request that cannot be queued is answered at once with code 400.
template <class W, class R>
void Submit(Client& cli, const std::shared_ptr<Stream<W, R>>& s, const Row& row, Context fields,
            std::string request, std::function<Result<Json>(const Context&)> op,
            const std::string* table = nullptr) {
  const auto timeout = cli.app().Configuration().DriverGrpc.Timeout;
  auto task = [s, row, fields, request, timeout, op = std::move(op)] {
    auto [ctx, cancel] = common::WithTimeout(fields, timeout);
    Result<Json> r = Guarded(ctx, [&op, &ctx = ctx] { return op(ctx); });
    if (!s->Send(ResultMessage<W>(request, r))) {
      logger::Default().ErrorContext(logger::NewErrorContext(ctx, Error("EOF")), "%s",
                                     row.sendFailure);
    }
    cancel();
  };
  Error refused;
  if (table == nullptr) {
    if (!cli.runner().Submit(std::move(task))) {
      refused = common::Errorf("驱动繁忙: 已有 %d 个请求在等待执行, 请稍后重试",
                               cli.runner().max_queued());
    }
  } else {
    int64_t limit = cli.app().Configuration().DriverGrpc.CommandQueue;
    switch (cli.lanes().Submit(*table, limit > 0 ? static_cast<size_t>(limit) : 0,
                               std::move(task))) {
      case TableLanes::Outcome::kQueued:
        break;
      case TableLanes::Outcome::kFull:
        refused = common::Errorf("指令排队已满: 设备表=%s 已有 %d 条指令在等待执行, 请稍后重试",
                                 *table, limit);
        break;
      case TableLanes::Outcome::kBusy:
        refused = common::Errorf("驱动繁忙: 设备表=%s 的指令无法排队执行, 请稍后重试", *table);
        break;
    }
  }
  if (refused.ok()) return;
  logger::Default().WarnContext(fields, "%s: %v", row.prefix, refused);
  if (!s->Send(ResultMessage<W>(request, Result<Json>(refused)))) {
    logger::Default().ErrorContext(logger::NewErrorContext(fields, Error("EOF")), "%s",
                                   row.sendFailure);
  }
}

// W is the message the driver writes (a result) and R the one it reads (a request), in the order
// of ClientReaderWriter's parameters.
template <class W, class R>
using Opener = std::function<std::unique_ptr<grpc::ClientReaderWriter<W, R>>(
    ::driver::DriverService::Stub&, grpc::ClientContext*)>;

// The request is one object that the loop clears and reuses after each call, so a receiver must
// copy whatever its task needs before it returns.
template <class W, class R>
using Receiver = std::function<void(const Context&, const std::shared_ptr<Stream<W, R>>&, R&)>;

// Opens the stream, receives until it ends and returns why it ended.
template <class W, class R>
Error RunStream(Client& cli, const Context& octx, const Row& row, const Opener<W, R>& open,
                const Receiver<W, R>& receive) {
  const logger::Logger log = logger::Default();
  // Fetched again for each attempt. Without a connection the attempt ends here with an error, and
  // StreamTask tries again after its wait.
  auto conn = cli.conn();
  if (!conn) return Error("未建立驱动管理连接");
  // Opening fails at once while the driver manager cannot be reached.
  VANTOR_RETURN_IF_ERROR(conn->Ready());
  auto s = std::make_shared<Stream<W, R>>();
  const Config& c = cli.app().Configuration();
  // Metadata has to be on the call before open, because gRPC sends it when the stream starts.
  ApplyMetadata(GetGrpcContext(octx, c.ServiceID, c.Project, c.Driver.ID, c.Driver.Name), s->call);
  // The connection holds a raw pointer to the call from here until Unregister, which follows
  // Finish. Every return path after this line must keep that pairing.
  if (!conn->Register(&s->call)) return Error("grpc: the client connection is closing");
  s->rw = open(conn->stub(), &s->call);
  log.InfoContext(octx, "%s: stream连接成功", row.prefix);
  // Raised once the stream object exists and lowered as soon as reading ends, so it counts the
  // streams that are in their receiving loop.
  cli.streamCount().fetch_add(1);

  R req;
  // Blocks until a request arrives. False covers both an orderly end and a failure, including a
  // stream that never got through; Finish tells them apart.
  while (s->rw->Read(&req)) {
    receive(octx, s, req);
    req.Clear();
  }

  cli.streamCount().fetch_sub(1);
  // Closing comes before Finish so that tasks still running get false from Send instead of writing
  // to a finished call.
  bool closed = s->CloseSend();
  grpc::Status st = s->rw->Finish();
  conn->Unregister(&s->call);
  // After a broken stream the sending side is gone with it; only an orderly
  // end leaves a close that can fail.
  if (!closed && st.ok()) log.ErrorContext(octx, "%s: stream关闭错误", row.prefix);
  // An orderly end is reported as an error too, with the text EOF, so StreamTask logs it and
  // reopens the stream in the same way as after a failure.
  return st.ok() ? Error("EOF") : StatusToError(st);
}

template <class W, class R>
std::thread StreamTask(Client& cli, const Context& cycle, Row row, Opener<W, R> open,
                       Receiver<W, R> receive) {
  return std::thread([&cli, cycle, row, open = std::move(open), receive = std::move(receive)] {
    const logger::Logger log = logger::Default();
    Context octx;
    while (!cycle.Done()) {
      // The stream outlives the cycle's cancellation: closing the
      // connection ends it.
      octx = logger::NewModuleContext(WithGroup(cli.app(), cycle.WithoutCancel()), row.module);
      log.InfoContext(octx, "%s: 启动stream", row.prefix);
      if (Error e = RunStream<W, R>(cli, octx, row, open, receive); !e.ok()) {
        // A stream that ends because its cycle was ended (an orderly stop,
        // or a reconnection already logged) is no failure of its own.
        if (cycle.Done()) {
          log.InfoContext(logger::NewErrorContext(octx, e), "%s: stream随连接关闭而结束",
                          row.prefix);
        } else {
          log.ErrorContext(logger::NewErrorContext(octx, e), "%s: stream创建错误", row.prefix);
        }
      }
      cycle.WaitFor(cli.app().Configuration().DriverGrpc.WaitTime);
    }
    if (row.endLine) log.InfoContext(octx, "%s: 通过上下文关闭stream检查", row.prefix);
  });
}

// The values are matched by position, so their order is part of the meaning: table id, device id,
// serial number, command.
framework::Command ToCommand(const ::driver::RunRequest& r) {
  return framework::Command{r.tableid(), r.id(), r.serialno(), r.command()};
}

using Stub = ::driver::DriverService::Stub;

Context ModuleFields(Client& cli, const Row& row) {
  // Built on the background context, so neither the end of the stream nor the cancellation of the
  // cycle reaches a running request; its limit is the timeout set in Submit. The group id is read
  // anew on each call.
  return WithGroup(cli.app(), logger::NewModuleContext(Context::Background(), row.module));
}

std::thread SchemaStream(Client& cli, const Context& cycle) {
  using ::driver::SchemaRequest;
  using ::driver::SchemaResult;
  Row row{"Schema", "schema", "schema: 配置返回到驱动管理错误", true};
  return StreamTask<SchemaResult, SchemaRequest>(
      cli, cycle, row, [](Stub& stub, grpc::ClientContext* c) { return stub.SchemaStream(c); },
      [&cli, row](const Context&, const auto& s, SchemaRequest& req) {
        Context fields = ModuleFields(cli, row);
        logger::Default().DebugContext(fields, "schema: 接收到查询请求");
        Submit(cli, s, row, fields, req.request(), [&cli](const Context& ctx) -> Result<Json> {
          auto r = cli.driver().Schema(ctx, cli.app());
          VANTOR_RETURN_IF_ERROR(r);
          return Json(r.value());
        });
      });
}

// Part of a start request is handled in the receiving loop: the instance is
// decoded (a bad one is answered at once), "debug" sets the log level, the
// device-to-table maps are rebuilt and the group id replaced before the
// driver's Start runs as a task.
std::thread StartStream(Client& cli, const Context& cycle) {
  using ::driver::StartRequest;
  using ::driver::StartResult;
  Row row{"启动驱动", "start", "start: 启动驱动结果返回到驱动管理错误", true};
  return StreamTask<StartResult, StartRequest>(
      cli, cycle, row, [](Stub& stub, grpc::ClientContext* c) { return stub.StartStream(c); },
      [&cli, row](const Context&, const auto& s, StartRequest& req) {
        const logger::Logger log = logger::Default();
        Context fields = ModuleFields(cli, row);
        log.DebugContext(fields, "start: 接收到开始请求");
        // Decoded before anything shared is touched: a bad config returns below with the log
        // level, device maps and group id unchanged, and the driver's Start is not called.
        auto inst = DecodeInstance(req.config());
        if (!inst.ok()) {
          StartResult out;
          out.set_request(req.request());
          out.set_message(GrpcResult(Result<Json>(inst.error())));
          if (!s->Send(out)) log.ErrorContext(fields, "start: 解析配置的错误返回到驱动管理错误");
          return;
        }
        // Three cases: true selects debug level, false selects info, and an absent value keeps the
        // current level.
        if (inst->Debug) {
          logger::SetLevel(*inst->Debug ? logger::kLogLevelDebug : logger::kLogLevelInfo);
        }
        // Flattens the tree into (device id, table id) pairs: table t1 with devices d1 and d2
        // gives (d1, t1) and (d2, t1).
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& t : inst->Tables) {
          for (const auto& d : t.Devices) pairs.emplace_back(d.Id, t.Id);
        }
        cli.app().deviceTables().Replace(pairs);
        if (!inst->GroupId.empty()) cli.app().SetGroupID(inst->GroupId);
        // Built again because the group id may have changed since the first call; the task should
        // log under the new one.
        fields = ModuleFields(cli, row);
        // The driver receives the config text as it arrived, not the decoded Instance, which holds
        // only the parts used here.
        Submit(cli, s, row, fields, req.request(),
               [&cli, config = req.config()](const Context& ctx) -> Result<Json> {
                 VANTOR_RETURN_IF_ERROR(cli.driver().Start(ctx, cli.app(), config));
                 return Json();
               });
      });
}

// Run and WriteTag requests share their messages and wait in their table's
// lane; the driver accepts a run request (`Driver::Accept`) before it waits.
std::thread RunStream(Client& cli, const Context& cycle, bool write) {
  using ::driver::RunRequest;
  using ::driver::RunResult;
  Row row = write
                ? Row{"写数据点", "写数据点", "写数据点: 写数据点执行结果返回到驱动管理错误", true}
                : Row{"执行指令", "执行指令", "执行指令: 执行指令结果返回到驱动管理错误", true};
  Opener<RunResult, RunRequest> open =
      write ? Opener<RunResult, RunRequest>(
                  [](Stub& stub, grpc::ClientContext* c) { return stub.WriteTagStream(c); })
            : Opener<RunResult, RunRequest>(
                  [](Stub& stub, grpc::ClientContext* c) { return stub.RunStream(c); });
  return StreamTask<RunResult, RunRequest>(
      cli, cycle, row, std::move(open),
      [&cli, row, write](const Context&, const auto& s, RunRequest& req) {
        Context fields = WithGroup(
            cli.app(),
            logger::NewTDMContext(Context::Background(), req.tableid(), req.id(), row.module));
        logger::Default().DebugContext(fields, "%s: 设备表=%s,设备=%s,指令=%s", row.prefix,
                                       req.tableid(), req.id(), req.command());
        framework::Command cmd = ToCommand(req);
        Driver::CommandTurn turn;
        if (write) {
          turn = [&cli, cmd](const Context& ctx) { return cli.driver().WriteTag(ctx, cli.app(), cmd); };
        } else {
          // The driver takes the command in here, before it waits in the
          // lane: the commands queued behind a slow one are seen to arrive.
          Result<Json> fault = Guarded(fields, [&]() -> Result<Json> {
            turn = cli.driver().Accept(fields, cli.app(), cmd);
            return Json();
          });
          if (!fault.ok()) turn = [fault](const Context&) { return fault; };
        }
        Submit(cli, s, row, fields, req.request(), std::move(turn), &req.tableid());
      });
}

std::thread BatchRunStream(Client& cli, const Context& cycle) {
  using ::driver::BatchRunRequest;
  using ::driver::BatchRunResult;
  // The final false leaves out the closing log line when this stream's thread ends.
  Row row{"批量执行指令", "批量执行指令", "批量执行指令: 批量执行指令结果返回到驱动管理错误",
          false};
  return StreamTask<BatchRunResult, BatchRunRequest>(
      cli, cycle, row, [](Stub& stub, grpc::ClientContext* c) { return stub.BatchRunStream(c); },
      [&cli, row](const Context&, const auto& s, BatchRunRequest& req) {
        Context fields = logger::NewTableContext(ModuleFields(cli, row), req.tableid());
        std::vector<std::string> ids(req.id().begin(), req.id().end());
        logger::Default().DebugContext(fields, "批量执行指令: 设备表=%s,设备=%+v,指令=%s",
                                       req.tableid(), ids, req.command());
        framework::BatchCommand cmd{req.tableid(), ids, req.serialno(), req.command()};
        // The whole batch is one command in its table's lane, however many device ids it lists,
        // and it produces a single result.
        Submit(
            cli, s, row, fields, req.request(),
            [&cli, cmd = std::move(cmd)](const Context& ctx) -> Result<Json> {
              return cli.driver().BatchRun(ctx, cli.app(), cmd);
            },
            &req.tableid());
      });
}

std::thread DebugStream(Client& cli, const Context& cycle) {
  Row row{"调试", "调试", "调试: 调试结果返回到驱动管理错误", true};
  // Requests and results use the same message type here, so W and R are equal.
  return StreamTask<::driver::Debug, ::driver::Debug>(
      cli, cycle, row, [](Stub& stub, grpc::ClientContext* c) { return stub.DebugStream(c); },
      [&cli, row](const Context&, const auto& s, ::driver::Debug& req) {
        Context fields = ModuleFields(cli, row);
        logger::Default().DebugContext(fields, "调试: 请求数据=%s", req.data());
        // No table is passed, so a debug request goes to the runner and does not wait behind the
        // table's commands.
        Submit(cli, s, row, fields, req.request(),
               [&cli, data = req.data()](const Context& ctx) -> Result<Json> {
                 return cli.driver().Debug(ctx, cli.app(), data);
               });
      });
}

// The header map of an HTTP proxy request is decoded in its task, before the
// driver is called.
std::thread HttpProxyStream(Client& cli, const Context& cycle) {
  using ::driver::HttpProxyRequest;
  using ::driver::HttpProxyResult;
  Row row{"Http代理", "httpProxy", "httpProxy: 请求结果返回到驱动管理错误", true};
  return StreamTask<HttpProxyResult, HttpProxyRequest>(
      cli, cycle, row, [](Stub& stub, grpc::ClientContext* c) { return stub.HttpProxyStream(c); },
      [&cli, row](const Context&, const auto& s, HttpProxyRequest& req) {
        Context fields = ModuleFields(cli, row);
        logger::Default().DebugContext(fields, "httpProxy: type=%s,header=%s,请求数据=%s",
                                       req.type(), req.headers(), req.data());
        Submit(cli, s, row, fields, req.request(),
               [&cli, type = req.type(), headers = req.headers(),
                data = req.data()](const Context& ctx) -> Result<Json> {
                 std::map<std::string, std::vector<std::string>> header;
                 // Empty header text is valid and gives an empty map; parsing it would fail, since
                 // empty text is not JSON.
                 if (!headers.empty()) {
                   auto doc = common::ParseJSON(headers);
                   // Each header name maps to a list, as in {"Accept":["a","b"]}. A parse error
                   // and a wrong shape share the return below, which answers with code 400 without
                   // calling the driver.
                   Error e = doc.ok() ? common::DecodeJSON(doc.value(), header) : doc.error();
                   if (!e.ok()) return common::Errorf("httpProxy流错误:%v", e);
                 }
                 return cli.driver().HttpProxy(ctx, cli.app(), type, header, data);
               });
      });
}

}  // namespace

// Each thread starts running as soon as it is created. The caller must join them all, because
// destroying a joinable std::thread terminates the program.
std::vector<std::thread> StartStreams(Client& cli, const Context& cycle) {
  std::vector<std::thread> tasks;
  tasks.push_back(SchemaStream(cli, cycle));
  tasks.push_back(StartStream(cli, cycle));
  tasks.push_back(RunStream(cli, cycle, /*write=*/false));
  tasks.push_back(RunStream(cli, cycle, /*write=*/true));
  tasks.push_back(BatchRunStream(cli, cycle));
  tasks.push_back(DebugStream(cli, cycle));
  tasks.push_back(HttpProxyStream(cli, cycle));
  return tasks;
}

}  // namespace vantor::framework::dm
