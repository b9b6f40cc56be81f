/*
 * Turns one table's HTTP requests into data points and answers: an executor runs the data script
 * on the request, its result is matched to devices, the points are written through the app, and
 * the script's status, headers and body go back to the device. NewHandler must assemble the parts
 * first; a request then enters through ServeHTTP, on the calling thread, or ServeAsync, which runs
 * it on the spot or queues it in the table's lane. Both check the method before going on to serve.
 * The executor is held only while runScript runs, because point writing and the answer work on
 * host values.
 */
#include "driver/table/model_handler.h"

#include <algorithm>
#include <cctype>

#include "common/blocking.h"
#include "common/cores.h"
#include "driver/capture/run_tap.h"
#include "driver/config/text.h"
#include "framework/host/config.h"
#include "framework/mq/mq.h"
#include "framework/observability/metrics_registry.h"
#include "framework/points/writer.h"
#include "logger/logger.h"
#include "script/runtime.h"
#include "script/value.h"

namespace vantor::driver {

using common::Errorf;
namespace entity = framework::entity;

common::Printable LogPrintable(const framework::entity::Log& log) {
  return common::PrintRecordBuilder()
      .Field("SerialNo", log.SerialNo)
      .Field("Status", log.Status)
      .Field("UnixTime", log.UnixTime)
      .Field("Desc", log.Desc)
      .Build();
}

ModelHandler::~ModelHandler() {
  // The metrics source goes first because its callback holds a plain pointer to this handler and
  // reads lane_, which is null after the reset below.
  executorsSource_.Reset();
  // Requests still queued finish before the pool and the rest go.
  lane_.reset();
}

// Eight threads per core with a floor of 32: 2 cores give 32, since 8 * 2 = 16 is below the floor,
// and 8 cores give 64.
size_t DefaultStageThreads() { return std::max<size_t>(32, 8 * common::Cores()); }

namespace {

// The answer to a request with a point that was neither sent nor kept: the
// device should send it again once the broker (or room in the outage
// buffer) is back.
constexpr std::string_view kUnstoredAnswer = "数据点未能发送也未能缓存, 请稍后重发";
// Handed to RetryLater with the 503 for unstored points; a request turned away by a full lane gets
// 1 second instead.
constexpr int64_t kUnstoredRetryAfterSeconds = 10;

// Picks the print form by the alternative the value holds and calls itself for a nested value.
common::Printable ValuePrintable(const framework::numberx::Value& v) {
  return std::visit(
      [](const auto& x) -> common::Printable {
        using T = std::decay_t<decltype(x)>;
        // This alternative has no print form of its own, so it shows as an empty printable.
        if constexpr (std::is_same_v<T, framework::numberx::Value::Other>) {
          return common::Printable();
        } else if constexpr (std::is_same_v<T, const framework::numberx::Value*>) {
          // A nested value is followed through its pointer; a null pointer prints as empty instead
          // of being dereferenced.
          return x ? ValuePrintable(*x) : common::Printable();
        } else {
          return common::Printable(x);
        }
      },
      v.storage());
}

// The %+v form of a point.
common::Printable PointPrintable(const entity::Point& p) {
  std::vector<common::Printable> fields;
  for (const entity::Field& f : p.Fields) {
    // A field holds nothing, bytes or a numeric value. The first two are dealt with here, so that
    // ValuePrintable sees only the type it accepts.
    common::Printable value = std::visit(
        [](const auto& x) -> common::Printable {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return common::Printable();
          } else if constexpr (std::is_same_v<T, entity::Bytes>) {
            return common::Printable(common::PrintBytes{std::span<const uint8_t>(x)});
          } else {
            return ValuePrintable(x);
          }
        },
        f.Value);
    fields.push_back(
        common::PrintRecordBuilder().Field("Tag", f.Tag).Field("Value", std::move(value)).Build());
  }
  return common::PrintRecordBuilder()
      .Field("Table", p.Table)
      .Field("ID", p.ID)
      .Field("CID", p.CID)
      .Field("Fields", fields)
      .Field("UnixTime", p.UnixTime)
      .Field("FieldTypes", p.FieldTypes)
      .Build();
}

}  // namespace

// The executor pool and the command program come first: an error in either script returns before
// the handler has a lane or a metrics source, so a failed build leaves nothing registered.
common::Result<std::shared_ptr<ModelHandler>> NewHandler(framework::App* app, const Model& model,
                                                         ClientAttacher client,
                                                         const HandlerOptions& opts) {
  const std::string group = app->GroupID();
  const std::string project = app->GetProjectId();
  std::shared_ptr<ModelHandler> h(new ModelHandler());

  script::PoolOptions pool = opts.Pool;
  // `pool` is a copy, so the group and the client are set for this table alone. Its Executor
  // options are used again for the command runner at the end.
  pool.Executor.GroupID = group;
  // The client is copied here, because the command runner takes it over later. Without one, an
  // AttachClient already in the options stays in force.
  if (client) pool.AttachClient = client;
  auto vmPool =
      script::newVmPool(model.Id, "请求处理脚本", model.Config.Settings.ParseScript, pool);
  if (!vmPool.ok()) return Errorf("创建数据处理脚本执行器失败, %+v", vmPool.error());

  auto program = script::CompileProgram("command", model.Config.Settings.CommandScript);
  if (!program.ok()) return Errorf("解析命令处理脚本失败, %+v", program.error());

  for (const std::string& m : model.Config.Settings.Method) {
    std::string up = m;
    // check compares r.Method exactly, so a configured "post" must become "POST" here. The lambda
    // takes an unsigned char because std::toupper is undefined for negative values.
    std::transform(up.begin(), up.end(), up.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    h->methods_.insert(std::move(up));
  }

  // One copy of the model serves both owners: the device manager's pointer aliases `config`, so it
  // points at the device list but keeps the whole model alive, and no second list is made.
  auto config = std::make_shared<const Model>(model);
  h->deviceMgr_ = NewDeviceMgr(std::shared_ptr<const std::vector<Device>>(config, &config->Devices),
                               group, project);
  h->modelCtx_ = NewModelContext(app, model.Id);

  common::Context ctx = logger::NewModuleContext(common::Context::Background(), "请求处理");
  ctx = logger::NewGroupContext(ctx, group);
  h->handlerLoggerCtx_ = logger::NewTableContext(ctx, model.Id);
  // A plain pointer: the app must outlive the handler, as serve writes points through it.
  h->app_ = app;
  // Read once, so a later change of the configuration does not reach a handler that already
  // exists.
  h->refuseUnstored_ = app->Configuration().MQ.Buffer.RefusesUnstored();
  h->config_ = std::move(config);
  h->parseVmPool_ = std::move(vmPool.value());
  if (opts.Captures) h->capture_ = opts.Captures->For(model.Id);
  // A table runs at most as many requests at once as it may hold executors;
  // the rest of the stage's workers stay for the other tables.
  size_t queue = opts.QueueSize > 0 ? opts.QueueSize : kDefaultQueueSize;
  // With a pool size of 4, a handler without a shared stage makes its own with 8 workers, while on
  // a shared stage its lane is limited to 4 requests at a time.
  h->stage_ = opts.Stage;
  if (!h->stage_) {
    // Twice as many workers as executors: a worker that writes points or an
    // answer no longer holds its executor, and another worker can use it.
    h->stage_ = std::make_shared<WorkPool>(2 * h->parseVmPool_->Size(), 0);
    h->lane_ = h->stage_->AddLane(queue, 0);
  } else {
    h->lane_ = h->stage_->AddLane(queue, h->parseVmPool_->Size());
  }
  // Without a registry the metrics members stay null, so ScriptTimer and CommandRunner are given a
  // null metrics pointer and have to cope with it.
  if (framework::metrics::Registry* registry = app->Metrics()) {
    h->requestCounts_ = std::make_unique<RequestCounts>(*registry, model.Id);
    h->scriptMetrics_ = std::make_unique<ScriptMetrics>(*registry, model.Id);
    // The callback captures a plain pointer on purpose. A shared_ptr would make the handler own
    // itself through executorsSource_, and its destructor would never run.
    h->executorsSource_ = registry->AddSource([handler = h.get()] {
      namespace metrics = framework::metrics;
      const std::string& table = handler->config_->Id;
      script::VmPool::Usage usage = handler->parseVmPool_->usage();
      // The counts are unsigned, so idle above live must give 0 and not wrap to a huge number; 5
      // live and 2 idle give 3 busy.
      size_t busy = usage.live > usage.idle ? usage.live - usage.idle : 0;
      size_t queued = handler->lane_->Queued();
      return std::vector<prometheus::MetricFamily>{
          metrics::GaugeFamily("vantor_script_executors",
                               "Data script executors of a table, by state: idle, or busy "
                               "(taken by a request or being built).",
                               {{{{"table", table}, {"state", "idle"}}, double(usage.idle)},
                                {{{"table", table}, {"state", "busy"}}, double(busy)}}),
          metrics::GaugeFamily("vantor_request_queue_length",
                               "Requests of a table waiting for a worker of its stage.",
                               {{{{"table", table}}, double(queued)}})};
    });
  }
  // Built last because it takes the address of deviceMgr_ and the metrics pointer, both owned by
  // the handler. `program` and `client` are moved out here and must not be used afterwards.
  h->commands_ = std::make_unique<CommandRunner>(CommandRunner::Parts{
      .table = model.Id,
      .vm = nullptr,
      .program = std::move(program.value()),
      .options = pool.Executor,
      .client = std::move(client),
      .sender = opts.Commands ? opts.Commands : std::make_shared<DeviceClient>(opts.Device),
      .devices = &h->deviceMgr_,
      .modelCtx = h->modelCtx_,
      .metrics = h->scriptMetrics_.get(),
  });
  return h;
}

// A failure is only logged, so the table still comes up; if building an executor fails again for a
// request, runScript answers that device with 500 and the reason.
void ModelHandler::Warm(size_t n) {
  if (common::Error err = parseVmPool_->Warm(n); !err.ok()) {
    logger::Default().ErrorContext(handlerLoggerCtx_, "创建数据处理脚本执行器失败, %+v", err);
  }
}

// An empty method set lets every method through. Otherwise a method outside the set gets 405
// without a body: with only POST configured, a GET is refused.
bool ModelHandler::check(ResponseWriter& w, const HttpRequest& r) const {
  if (methods_.empty() || methods_.count(r.Method) > 0) return true;
  w.WriteHeader(405);
  return false;
}

// The answer is complete in `w` on return. The calling thread does all the work, including taking
// an executor from the pool, and an exception from serve goes on to the caller.
void ModelHandler::ServeHTTP(ResponseWriter& w, HttpRequest& r) {
  if (!checkLogged(w, r)) return;
  serve(w, r);
}

// The debug line comes before the check, so refused requests appear in the log as well.
bool ModelHandler::checkLogged(ResponseWriter& w, const HttpRequest& r) const {
  const logger::Logger& log = logger::Default();
  log.DebugContext(handlerLoggerCtx_, "处理请求: 设备表=%s,客户端=%s. %s %s %s", config_->Id,
                   r.RemoteAddr, r.Method, r.RequestURI, r.Proto);
  if (check(w, r)) return true;
  log.WarnContext(handlerLoggerCtx_,
                  "处理请求: 设备表=%s,客户端=%s.不支持的请求方式 %s, 当前设置为仅支持 %s 请求方式",
                  config_->Id, r.RemoteAddr, r.Method,
                  std::vector<std::string>(methods_.begin(), methods_.end()));
  return false;
}

// Each way out hands `reply` an answer: after a refused method, after serving here, from a worker
// of the stage, or when the lane is full. The request is taken by value because a queued job
// outlives this call.
void ModelHandler::ServeAsync(HttpRequest r, WorkPool&, Reply reply) {
  {
    ResponseWriter w;
    if (!checkLogged(w, r)) {
      if (capturing()) recordRefused(r, w, "");
      // A refused method is an ordinary answer and therefore kServed; kFault is kept for
      // exceptions.
      reply(std::move(w), Dispatched::kServed);
      return;
    }
  }
  // On an event loop whose waits are taken over by a spare thread, a request
  // that finds an executor idle is served right here: no hand-over to the
  // stage and back, which costs more than a short script run. Otherwise it
  // waits in the table's lane of the request stage.
  if (common::ThreadWaitsAreCompensated()) {
    // The executor taken here travels down to runScript, whose guard gives it back to the pool.
    if (std::unique_ptr<script::ScriptVM> vm = parseVmPool_->TryGet()) {
      serveAndReply(r, reply, std::move(vm));
      return;
    }
  }
  // The request and the reply travel with the job; when the stage refuses
  // it they are still here to answer with.
  auto job = std::make_shared<std::pair<HttpRequest, Reply>>(std::move(r), std::move(reply));
  // The job carries no executor, so queued requests do not hold any; the worker takes one in
  // runScript. Capturing `this` relies on the destructor draining the lane before the other
  // members go.
  bool queued = lane_->TryPost([this, job] { serveAndReply(job->first, job->second, nullptr); });
  if (!queued) {
    const HttpRequest& req = job->first;
    logger::Default().WarnContext(handlerLoggerCtx_,
                                  "处理请求: 设备表=%s,客户端=%s. 请求处理繁忙, 排队已满, %s %s",
                                  config_->Id, req.RemoteAddr, req.Method, req.RequestURI);
    ResponseWriter w = RetryLater(503, "503 Service Unavailable", 1);
    if (capturing()) recordRefused(req, w, "busy");
    job->second(std::move(w), Dispatched::kServed);
  }
}

// Whether to capture is decided once, when the request starts to run, not when it was queued.
// Without a capture nobody reads the failure kind, hence the null pointer.
void ModelHandler::serveAndReply(HttpRequest& r, const Reply& reply,
                                 std::unique_ptr<script::ScriptVM> vm) {
  if (capturing()) {
    serveCaptured(r, reply, std::move(vm));
    return;
  }
  ResponseWriter w;
  Dispatched how = serveGuarded(w, r, std::move(vm), nullptr);
  reply(std::move(w), how);
}

// Keeps an exception from leaving the worker or event loop thread that runs the request, and turns
// it into an answer with the exception's text.
Dispatched ModelHandler::serveGuarded(ResponseWriter& w, HttpRequest& r,
                                      std::unique_ptr<script::ScriptVM> vm,
                                      std::optional<ScriptFailure>* failure) {
  try {
    serve(w, r, std::move(vm), failure);
    return Dispatched::kServed;
  } catch (const std::exception& e) {
    // A fault of one request ends only that request.
    logger::Default().ErrorContext(handlerLoggerCtx_, "处理请求: 设备表=%s,客户端=%s. %s",
                                   config_->Id, r.RemoteAddr, e.what());
    // Drops whatever serve had already written, so that half an answer does not mix with the error
    // text. The status is not set here: kFault carries the outcome, and serveCaptured puts 500
    // into its record by itself.
    w = ResponseWriter();
    w.mutable_body() = e.what();
    return Dispatched::kFault;
  }
}

namespace {

// The request's side of a captured exchange.
Exchange BeginExchange(const HttpRequest& r) {
  Exchange e;
  e.time = std::chrono::system_clock::now();
  e.method = r.Method;
  e.target = r.RequestURI;
  e.client = r.RemoteAddr;
  e.requestHeaders = MaskSecrets(r.Header);
  // The host is a field of its own in the request, so it is added to the header list by hand; an
  // empty one is left out.
  if (!r.Host.empty()) e.requestHeaders["Host"] = {r.Host};
  return e;
}

// The answer's side: status, headers, the body cut at `limit`.
void EndExchange(Exchange& e, ResponseWriter& w, size_t limit) {
  e.status = w.status();
  e.answerHeaders = MaskSecrets(w.Header());
  e.answerBody = w.body().substr(0, limit);
  // A body of exactly `limit` bytes counts as whole. With a limit of 4, "abcd" is kept unflagged,
  // and "abcde" becomes "abcd" with the flag set.
  e.answerBodyTruncated = w.body().size() > limit;
}

}  // namespace

// Records a request that never reached the script, so the exchange has no request body, logs or
// points. Call it only while capturing, because capture_ is dereferenced without a check.
void ModelHandler::recordRefused(const HttpRequest& r, ResponseWriter& w, std::string failure) {
  Exchange e = BeginExchange(r);
  EndExchange(e, w, capture_->options().BodyLimit);
  e.failure = std::move(failure);
  // An empty failure marks a refused method, which is recorded without an error; "busy" also keeps
  // the answer's text as the error.
  if (!e.failure.empty()) e.error = e.answerBody;
  try {
    capture_->Record(std::move(e));
  } catch (const std::exception&) {
    // The capture is for the console; the device gets its answer anyway.
  }
}

// Serves the request like the plain path, but watches it: the body reader is wrapped, logs and
// points are tapped, and the masked exchange is recorded. The reply comes last because it takes
// `w` away, and the record still reads from it.
void ModelHandler::serveCaptured(HttpRequest& r, const Reply& reply,
                                 std::unique_ptr<script::ScriptVM> vm) {
  const size_t limit = capture_->options().BodyLimit;
  Exchange e = BeginExchange(r);
  const auto start = std::chrono::steady_clock::now();
  // The body the script reads is kept as well, up to the limit.
  // Its fields named in console.maskBodyKeys show as "***" (and their
  // values nowhere else in the exchange either).
  struct Body {
    std::string text;
    bool truncated = false;
    std::vector<std::string> masked;
  };
  auto body = std::make_shared<Body>();
  const std::vector<std::string>& maskKeys = capture_->options().MaskBodyKeys;
  if (r.ReadBody) {
    // The script gets `out` unchanged; only the copy for the record is masked. Masking comes
    // before the cut, so that a field crossing the limit is still seen whole. If the script never
    // reads the body, the recorded one stays empty.
    r.ReadBody = [inner = std::move(r.ReadBody), body, limit, &maskKeys](std::string& out) {
      common::Error err = inner(out);
      std::string shown = MaskBodyFields(out, maskKeys, &body->masked);
      body->text.assign(shown, 0, std::min(limit, shown.size()));
      body->truncated = shown.size() > limit;
      return err;
    };
  }
  ResponseWriter w;
  std::optional<ScriptFailure> failure;
  Dispatched how;
  {
    // The taps cover this run alone: their contents are taken before the scope ends, and lines
    // logged further down stay out of the exchange.
    logger::LogTap logs;
    framework::PublishTap points;
    how = serveGuarded(w, r, std::move(vm), &failure);
    e.logs = logs.Take();
    for (auto& p : points.Take()) e.points.push_back({std::move(p.topic), std::move(p.payload)});
  }
  e.durationMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  e.requestBody = std::move(body->text);
  e.requestBodyTruncated = body->truncated;
  e.status = w.status();
  e.answerHeaders = MaskSecrets(w.Header());
  e.answerBody = MaskBodyFields(w.body(), maskKeys, &body->masked);
  // The flag must be set before the cut below, or it would always be false: with a limit of 10, a
  // masked body of 12 bytes is flagged and then shortened to 10.
  e.answerBodyTruncated = e.answerBody.size() > limit;
  e.answerBody.resize(std::min(limit, e.answerBody.size()));
  // Has to follow the filling of logs, points and both bodies, since it works on the exchange as a
  // whole. By now `masked` has been passed through the masking of request and answer alike, and
  // r.Header still holds the unmasked values.
  ScrubSecrets(e, r.Header, body->masked);
  // A fault takes precedence over a script failure noted earlier in the same run. The error texts
  // below are copied from the recorded answer, which is already masked and cut.
  if (how == Dispatched::kFault) {
    e.status = 500;
    e.failure = "fault";
    e.error = e.answerBody;
  } else if (failure) {
    e.failure = std::string(FailureName(*failure));
    e.error = e.answerBody;
  } else if (e.status >= 500) {
    // Reached by a 5xx without a script failure: a status the script chose, an executor that could
    // not be built, or the 503 for unstored points. The failure name stays empty.
    e.error = e.answerBody;
  }
  try {
    capture_->Record(std::move(e));
  } catch (const std::exception& ex) {
    // The capture is for the console; the device gets its answer anyway.
    logger::Default().WarnContext(handlerLoggerCtx_, "处理请求: 设备表=%s. 记录请求失败, %s",
                                  config_->Id, ex.what());
  }
  reply(std::move(w), how);
}

// Returns true only with `res` filled. On false serve stops at once, and whatever stands in `w` is
// the answer: 500 with the reason after a failed run, or an untouched one when the script returned
// no value.
bool ModelHandler::runScript(ResponseWriter& w, HttpRequest& r, Response& res,
                             std::unique_ptr<script::ScriptVM> taken,
                             std::optional<ScriptFailure>* failure) {
  const logger::Logger& log = logger::Default();
  const common::Context& lctx = handlerLoggerCtx_;
  const std::string& table = config_->Id;
  const std::string& client = r.RemoteAddr;

  // An executor passed in is wrapped as a successful result, so that both ways share the check and
  // the guard below.
  auto got = taken ? common::Result<std::unique_ptr<script::ScriptVM>>(std::move(taken))
                   : parseVmPool_->Get(r.ctx);
  RunTap* tap = RunTap::Current();
  if (!got.ok()) {
    if (tap != nullptr) tap->error = got.error();
    // No executor can be built (the script's top-level code throws or it has
    // no handler): the device learns why.
    log.ErrorContext(lctx, "处理请求: 设备表=%s,客户端=%s. 创建数据处理脚本执行器失败, %+v", table,
                     client, got.error());
    w.WriteHeader(500);
    (void)w.Write(got.error().Text());  // a 500 answer always takes a body
    return false;
  }
  // Puts the executor back on every way out (after the scope below is left).
  struct PutBack {
    script::VmPool& pool;
    std::unique_ptr<script::ScriptVM> vm;
    // Once the pool has the executor another thread may take it, so the guard is declared outside
    // the block whose scope and handles must be gone by then.
    ~PutBack() { pool.Put(std::move(vm)); }
  } guard{*parseVmPool_, std::move(got.value())};
  script::ScriptVM& vm = *guard.vm;

  {
    script::ScriptVM::Scope scope(vm.runtime());
    v8::Local<v8::Context> ctx = vm.context();

    auto request = newRequest(vm, r);
    if (!request.ok()) {
      log.ErrorContext(lctx, "处理请求: 设备表=%s,客户端=%s. 解析请求信息失败, %+v, %+v", table,
                       client, r, request.error());
      return false;
    }

    // The run and everything that reads its answer share the executor's
    // time and heap limits: the answer's getters are script code too.
    script::Runtime::Limits limits(vm.runtime());
    ScriptTimer timer(scriptMetrics_.get(), ScriptKind::kData);
    v8::Local<v8::Object> ctxObj = modelCtx_->ToObject(vm);
    auto ret = vm.Call({ctxObj, request.value()});
    if (tap != nullptr) {
      tap->returned = ret.ok();
      tap->error = ret.ok() ? common::Error() : ret.error();
      if (ret.ok()) {
        tap->absent = script::IsAbsent(ret.value());
        // Exported because the V8 handle is valid only inside this scope, while the tap is read
        // later.
        tap->answer = script::Export(ctx, ret.value());
      }
    }
    if (!ret.ok()) {
      // The kind that Failed returns is passed on, not the kThrow given to it, so the metrics and
      // the captured exchange agree.
      ScriptFailure f = timer.Failed(vm.runtime(), ScriptFailure::kThrow);
      if (failure != nullptr) *failure = f;
      log.ErrorContext(
          lctx, "处理请求: 设备表=%s,客户端=%s. 执行数据处理脚本出错, 请求信息 %+v, %+v", table,
          client, script::PrintableOf(script::Export(ctx, request.value())), ret.error());
      w.WriteHeader(500);
      (void)w.Write(ret.error().Text());  // a 500 answer always takes a body
      return false;
    }
    v8::Local<v8::Value> value = ret.value();
    // Exporting the request and the result walks both objects, so it is done only when the line
    // will be written.
    if (log.Enabled(logger::Level::Debug)) {
      log.DebugContext(
          lctx, "处理请求: 设备表=%s,客户端=%s. 数据脚本执行结果, 请求信息 %+v, 脚本返回结果 %+v",
          table, client, script::PrintableOf(script::Export(ctx, request.value())),
          script::PrintableOf(script::Export(ctx, value)));
    }
    if (script::IsAbsent(value)) {
      log.WarnContext(lctx, "处理请求: 设备表=%s,客户端=%s. 数据脚本执行结果不是有效的值, %+v",
                      table, client, script::PrintableOf(script::Export(ctx, value)));
      return false;
    }

    auto read = ReadResponse(vm, value);
    if (!read.ok()) {
      if (tap != nullptr) tap->error = read.error();
      ScriptFailure f = timer.Failed(vm.runtime(), ScriptFailure::kBadAnswer);
      if (failure != nullptr) *failure = f;
      log.ErrorContext(
          lctx, "处理请求: 设备表=%s,客户端=%s. 解析脚本返回结果失败, 脚本返回结果为 %+v, %+v",
          table, client, script::PrintableOf(script::Export(ctx, value)), read.error());
      log.ErrorContext(lctx,
                       "处理请求: 设备表=%s,客户端=%s. 请求处理失败, 请求响应码为 %d, 响应体 '%s'",
                       table, client, 500, read.error().Text());
      w.WriteHeader(500);
      if (auto err = w.Write(read.error().Text()); !err.ok()) {
        log.ErrorContext(lctx, "处理请求: 设备表=%s,客户端=%s. 请求处理失败, 返回请求结果失败, %+v",
                         table, client, err);
      }
      return false;
    }
    // Settled only after ReadResponse, because an answer that cannot be read counts as a failed
    // run even though the call itself succeeded.
    timer.Done();
    res = std::move(read.value());
  }
  return true;
}

// Points are written before the answer is built, because a lost point can replace the script's
// answer with a 503. Until then nothing from the script goes into `w`.
void ModelHandler::serve(ResponseWriter& w, HttpRequest& r, std::unique_ptr<script::ScriptVM> vm,
                         std::optional<ScriptFailure>* failure) {
  const logger::Logger& log = logger::Default();
  const common::Context& lctx = handlerLoggerCtx_;
  const std::string& table = config_->Id;
  const std::string& client = r.RemoteAddr;

  Response res;
  if (!runScript(w, r, res, std::move(vm), failure)) return;
  // The executor is not needed any more: the rest works on host values.

  log.DebugContext(lctx, "处理请求: 设备表=%s,客户端=%s. 数据处理脚本返回结果, %+v", table, client,
                   res);

  // Points that could be neither sent nor kept for sending later.
  size_t unstored = 0;
  if (!res.Result.empty()) {
    auto points = parsePoints(lctx, res);
    if (!points.ok()) {
      // Only logged: the device still gets the answer its script chose.
      log.ErrorContext(
          lctx, "处理请求: 设备表=%s,客户端=%s. 解析数据处理脚本返回值中的数据点信息失败, %+v, %+v",
          table, client, res.Result, points.error());
    } else {
      for (const entity::Point& p : points.value()) {
        common::Error err = app_->WritePoints(lctx, p);
        if (!err.ok()) {
          // A failed write does not stop the remaining points, and it counts only when the point
          // was not kept either. Of three points with one buffered and one lost, `unstored` is 1,
          // and with refuseUnstored_ the 503 then covers the whole request, including the point
          // already sent.
          if (framework::mq::IsNotKept(err)) unstored++;
          log.WarnContext(lctx, "处理请求: 设备表=%s,客户端=%s. 上报实时数据失败, %+v, %+v", table,
                          client, PointPrintable(p), err);
        }
      }
    }
  } else {
    log.WarnContext(
        lctx, "处理请求: 设备表=%s,客户端=%s. 数据处理脚本返回值中的 result 字段值无效, %+v, %+v",
        table, client, res.Result, common::Error());
  }

  if (unstored > 0 && refuseUnstored_) {
    // A success would promise points that are gone: the device is told to
    // send them again instead of getting the script's answer.
    log.WarnContext(
        lctx,
        "处理请求: 设备表=%s,客户端=%s. %d 个数据点未能发送也未能缓存, 以 503 代替脚本的"
        "响应, 请设备稍后重发 (mq.buffer.refuseUnstored)",
        table, client, unstored);
    w = RetryLater(503, kUnstoredAnswer, kUnstoredRetryAfterSeconds);
    return;
  }

  // This is only a warning; a valid status other than 200 is still sent to the device as the
  // script set it.
  if (res.StatusCode != 200) {
    log.WarnContext(lctx,
                    "处理请求: 设备表=%s,客户端=%s. 数据处理脚本返回的响应码不是 200, 响应码 %d, "
                    "响应头 %+v, 响应体 %s",
                    table, client, res.StatusCode, res.Headers, res.Message);
  }

  HttpHeader& header = w.Header();
  for (const auto& [name, values] : res.Headers) {
    // Names that differ only in case share one entry, so values given under "x-a" and "X-A" both
    // go out under a single name.
    std::vector<std::string>& dst = header[CanonicalHeaderKey(name)];
    if (values.empty()) {
      // An empty list is sent as one empty value, and it replaces values collected earlier under
      // another spelling of the name.
      dst = {""};
      continue;
    }
    dst.insert(dst.end(), values.begin(), values.end());
  }

  log.DebugContext(lctx,
                   "处理请求: 设备表=%s,客户端=%s. 请求响应信息, 响应码 %d, 响应头 %+v, 响应体 %s",
                   table, client, res.StatusCode, header, res.Message);

  // Checked before the cast to int below, so an oversized number cannot turn into a valid status.
  // 99 and 1000 both end here; points written earlier stay written.
  if (res.StatusCode < 100 || res.StatusCode > 999) {
    // Not a status HTTP can carry: the device gets 500 and the reason.
    std::string text = common::Sprintf(
        "数据处理脚本返回的响应码 %d 无效, 响应码应在 100 到 999 之间", res.StatusCode);
    log.ErrorContext(lctx, "处理请求: 设备表=%s,客户端=%s. %s", table, client, text);
    // The script's headers, such as a Content-Type, described its own body and not this error
    // text.
    header.clear();
    w.WriteHeader(500);
    (void)w.Write(text);  // a 500 answer always takes a body
    return;
  }
  w.WriteHeader(static_cast<int>(res.StatusCode));
  // An empty message skips Write, so a status that takes no body, such as 204, passes without an
  // error.
  if (!res.Message.empty()) {
    if (auto err = w.Write(res.Message); !err.ok()) {
      log.ErrorContext(
          lctx,
          "处理请求: 设备表=%s,客户端=%s. 返回请求结果失败,响应码 %d, 响应头 %+v, 响应体 %s, %+v",
          table, client, res.StatusCode, header, res.Message, err);
    }
  }
}

// Judges each entry by itself: one without an id, a known device or a usable value is logged and
// skipped. Three entries with one unknown id give two points; an error comes back only when no
// entry is left, so a good result is never empty.
common::Result<std::vector<entity::Point>> ModelHandler::parsePoints(const common::Context& ctx,
                                                                     const Response& res) const {
  const logger::Logger& log = logger::Default();
  const std::string& model = config_->Id;
  std::vector<entity::Point> points;
  for (const ParseResult& entry : res.Result) {
    std::string id(TrimSpace(entry.ID));
    if (id.empty()) {
      log.WarnContext(ctx, "处理请求: 设备表=%s. 数据处理脚本返回结果中 id 字段为空, %+v", model,
                      entry);
      continue;
    }
    const Device* device = deviceMgr_.GetDevice(id);
    if (device == nullptr) {
      log.WarnContext(ctx, "处理请求: 设备表=%s. 未找到自定义标识 '%s' 对应的设备, %+v", model, id,
                      entry);
      continue;
    }
    if (entry.Values.empty()) {
      log.WarnContext(
          ctx, "处理请求: 设备表=%s,设备=%s. 数据处理脚本返回结果中 values 字段的值为空, %+v",
          model, id, entry);
      continue;
    }
    log.DebugContext(ctx, "处理请求: 设备表=%s,设备=%s. %+v", model, id, entry);
    entity::Point p;
    // Goes through the device's tags, not the script's values, so a value under an unknown tag is
    // ignored. With tags a and b and values for b and c, the point gets the single field b.
    for (const auto& tag : device->Config.Tags) {
      auto it = entry.Values.find(tag.ID);
      if (it == entry.Values.end()) {
        log.DebugContext(ctx,
                         "处理请求: 设备表=%s,设备=%s. 未在数据处理脚本中 values 字段中找到数据点 "
                         "'%s' 的值",
                         model, id, tag.ID);
        continue;
      }
      entity::Field f;
      f.Tag = tag;
      if (entry.Dates.count(tag.ID) > 0) {
        f.Value = framework::numberx::Value();  // no storable kind: conversion fails
      } else if (it->second.is_binary()) {
        // Binary data is copied byte for byte and does not pass through the numeric value type.
        const auto& b = it->second.get_binary();
        f.Value = entity::Bytes(b.begin(), b.end());
      } else {
        f.Value = framework::numberx::Value(it->second);
      }
      p.Fields.push_back(std::move(f));
    }
    std::string tableId(TrimSpace(entry.Table));
    // An entry may name another table for its point, and a blank name means this one. The device
    // itself was looked up in this table's list either way.
    if (tableId.empty()) tableId = model;
    if (p.Fields.empty()) {
      log.WarnContext(ctx, "处理请求: 设备表=%s,设备=%s. 未从 values 字段中解析出有效数据, %+v",
                      tableId, id, entry);
      continue;
    }
    p.Table = std::move(tableId);
    // The script's id only finds the device; the point carries the device's own Id, which can
    // differ from it.
    p.ID = device->Id;
    p.UnixTime = entry.Time;
    p.FieldTypes = std::map<std::string, std::string>();
    points.push_back(std::move(p));
  }
  if (points.empty()) return common::Error("返回结果全部解析失败");
  return points;
}

}  // namespace vantor::driver
