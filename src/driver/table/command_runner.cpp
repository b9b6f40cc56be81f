#include "driver/table/command_runner.h"

#include <optional>

#include "driver/command/script_json.h"
#include "logger/logger.h"
#include "script/runtime.h"
#include "script/value.h"

namespace vantor::driver {

using common::Errorf;

common::Result<std::unique_ptr<script::CommandScriptVM>> NewCommandVM(
    const std::string& table, const script::Program& program, const script::ExecutorOptions& opts,
    const ClientAttacher& client) {
  auto commandVM = script::NewCommandScriptVM(table, "指令处理脚本", program, opts);
  if (!commandVM.ok()) return Errorf("创建指令处理脚本执行器失败, %+v", commandVM.error());

  script::ScriptVM::Scope scope((*commandVM)->runtime());
  script::Runtime& rt = (*commandVM)->runtime();
  v8::Local<v8::Object> obj = v8::Object::New(rt.isolate());
  common::Context ctx = logger::NewModuleContext(common::Context::Background(), "平台客户端");
  ctx = logger::NewGroupContext(ctx, opts.GroupID);
  ctx = logger::NewTableContext(ctx, table);
  common::Error err;
  if (client) err = client(**commandVM, obj, ctx);
  if (!err.ok()) return Errorf("初始化脚本指令内置平台客户端对象失败, %+v", err);
  if (auto e = rt.SetGlobal("client", obj); !e.ok()) {
    return Errorf("初始化脚本指令内置平台客户端对象失败, %+v", e);
  }
  if (auto e = rt.SetGlobal("clients", obj); !e.ok()) {
    return Errorf("初始化脚本指令内置平台客户端对象失败, %+v", e);
  }
  return commandVM;
}

namespace {

// The command as the script sees it: through JSON, so exactly "name",
// "showName", "ops" and "params". Empty, with `err` set, when it cannot be.
v8::Local<v8::Value> CommandObject(script::ScriptVM& vm, const Command& cmd, common::Error& err) {
  v8::Isolate* iso = vm.isolate();
  auto text = common::EncodeJSON(ToJSON(cmd));
  if (!text.ok()) {
    err = Errorf("解析指令参数失败, command = %+v, %+v", cmd,
                 Errorf("unable to marshal src: %s", text.error().Text()));
    return {};
  }
  v8::TryCatch tc(iso);
  v8::Local<v8::Value> command;
  if (!v8::JSON::Parse(vm.context(), script::NewString(iso, text.value())).ToLocal(&command)) {
    err = Errorf("解析指令参数失败, command = %+v, %+v", cmd,
                 Errorf("unable to unmarshal into dst: %s", script::ExceptionText(iso, tc)));
    return {};
  }
  return command;
}

// A script value as the log lines show it.
common::Printable Shown(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  return script::PrintableOf(script::Export(ctx, v));
}

// Ends `run` in failure, with `state_text` as the result's text.
void Fail(CommandRun& run, std::string state_text, common::Error err) {
  run.result = CommandResult{CommandState(kCommandFailure), std::move(state_text)};
  run.err = std::move(err);
}

}  // namespace

common::Result<CommandResult> CommandRunner::Send(const common::Context& ctx,
                                                  const std::string& tableId,
                                                  const std::string& deviceId,
                                                  const std::string& serialNo, const Command& cmd) {
  CommandRun run = Run(ctx, tableId, deviceId, serialNo, cmd);
  if (!run.err.ok()) return run.err;
  return std::move(*run.result);
}

CommandRun CommandRunner::Run(const common::Context& ctx, const std::string& tableId,
                              const std::string& deviceId, const std::string& serialNo,
                              const Command& cmd, bool send) {
  std::lock_guard lock(mu_);
  // The executor is built by the first command that needs it, and again
  // after one that broke it.
  if (!p_.vm) {
    if (common::Error err = renew(); !err.ok()) {
      logger::Default().ErrorContext(ctx, "执行指令: 设备表=%s,设备=%s,serialNo=%s. %+v", tableId,
                                     deviceId, serialNo, err);
      CommandRun run;
      run.err = std::move(err);
      return run;
    }
  }
  CommandRun run = runLocked(ctx, tableId, deviceId, serialNo, cmd, send);
  // A run stopped by the time or heap limit leaves the executor unfit for
  // the next command: it goes (outside its scope) before the lock is given
  // up, and the next command builds a new one.
  if (p_.vm->Broken()) p_.vm.reset();
  return run;
}

common::Error CommandRunner::renew() {
  auto vm = NewCommandVM(p_.table, *p_.program, p_.options, p_.client);
  VANTOR_RETURN_IF_ERROR(vm);
  p_.vm = std::move(vm.value());
  return {};
}

CommandRun CommandRunner::runLocked(const common::Context& ctx, const std::string& tableId,
                                    const std::string& deviceId, const std::string& serialNo,
                                    const Command& cmd, bool send) {
  const logger::Logger log = logger::Default();
  CommandRun run;

  std::optional<std::string> customId = p_.devices->GetCustomId(deviceId);
  if (!customId) {
    common::Error err = Errorf("未找到设备编号 '%s' 对应的自定义设备标识", deviceId);
    log.WarnContext(ctx, "执行指令: 设备表=%s,设备=%s,serialNo=%s. %v", tableId, deviceId, serialNo,
                    err);
    run.err = std::move(err);
    return run;
  }

  script::CommandScriptVM& vm = *p_.vm;
  script::ScriptVM::Scope scope(vm.runtime());
  v8::Local<v8::Context> v8ctx = vm.context();
  v8::Local<v8::Value> command;
  common::Printable params;
  {
    // The handler's run and the reading of its answer share one span of the
    // executor's limits; sending the request to the device comes after it.
    std::optional<script::Runtime::Limits> limits;
    limits.emplace(vm.runtime());
    command = CommandObject(vm, cmd, run.err);
    if (!run.err.ok()) return run;

    ScriptTimer timer(p_.metrics, ScriptKind::kCommand);
    auto ret = vm.Call({p_.modelCtx->ToObject(vm), serialNo, tableId, *customId, command});
    params = Shown(v8ctx, command);
    if (!ret.ok()) {
      timer.Failed(vm.runtime(), ScriptFailure::kThrow);
      log.ErrorContext(
          ctx,
          "执行指令处理脚本失败, serialNo = %s, table = %s, customId = %s, params = %s, "
          "%+v",
          serialNo, tableId, *customId, params, ret.error());
      run.err = Errorf("执行指令处理脚本失败, %+v", ret.error());
      return run;
    }
    v8::Local<v8::Value> value = ret.value();
    common::Printable shown = Shown(v8ctx, value);
    const char* kScriptResult =
        "指令处理脚本执行结果, serialNo = %s, table = %s, customId = %s, params = %s, result = %+v";
    log.InfoContext(ctx, kScriptResult, serialNo, tableId, *customId, params, shown);
    if (value.IsEmpty() || !value->IsObject()) {
      timer.Failed(vm.runtime(), ScriptFailure::kBadAnswer);
      log.WarnContext(ctx, kScriptResult, serialNo, tableId, *customId, params, shown);
      run.err =
          Errorf("执行指令处理脚本返回结果不正确, 请参照驱动配置文档修改, result = %+v", shown);
      return run;
    }

    auto request = NewCommand(vm, value.As<v8::Object>());
    limits.reset();
    if (!request.ok()) {
      timer.Failed(vm.runtime(), ScriptFailure::kBadAnswer);
      log.WarnContext(ctx,
                      "根据指令执行结果构建指令发送请求失败, serialNo = %s, table = %s, customId = "
                      "%s, params = %s, result = %+v, %+v",
                      serialNo, tableId, *customId, params, shown, request.error());
      run.err = Errorf("构建指令下发请求失败, %+v", request.error());
      return run;
    }
    timer.Done();
    run.request = std::move(request.value());
    if (!send) return run;

    const CommandSender& sender = *run.request;
    auto response = sender.Send(ctx, *p_.sender);
    if (!response.ok()) {
      log.WarnContext(ctx,
                      "指令请求发送失败, serialNo = %s, table = %s, customId = %s, params = %s, "
                      "result = %+v, request = %+v, %+v",
                      serialNo, tableId, *customId, params, shown, sender, response.error());
      Fail(run, response.error().Text(), response.error());
      return run;
    }
    run.response = std::move(response.value());
  }
  log.InfoContext(ctx, "指令请求结果, serialNo = %s, request = %+v, response = %+v", serialNo,
                  *run.request, *run.response);
  readAnswer(ctx, run, tableId, deviceId, serialNo, *customId, command, params);
  return run;
}

void CommandRunner::readAnswer(const common::Context& ctx, CommandRun& run,
                               const std::string& tableId, const std::string& deviceId,
                               const std::string& serialNo, const std::string& customId,
                               v8::Local<v8::Value> command, const common::Printable& params) {
  const logger::Logger log = logger::Default();
  script::CommandScriptVM& vm = *p_.vm;
  v8::Local<v8::Context> v8ctx = vm.context();
  const CommandSender& sender = *run.request;
  const CommandResponse& res = *run.response;
  if (!vm.HasCallback()) {
    log.DebugContext(ctx, "指令脚本中未包含 callback");
    run.result = CommandResult{CommandState(kCommandSuccess), res.body};
    return;
  }

  log.InfoContext(ctx, "执行指令脚本中的 callback");
  // The callback's run and the reading of its result share one span of the
  // executor's limits.
  script::Runtime::Limits limits(vm.runtime());
  ScriptTimer timer(p_.metrics, ScriptKind::kCommand);
  auto back = vm.Callback(
      {p_.modelCtx->ToObject(vm), serialNo, tableId, deviceId, command, res.ToObject(vm)});
  if (!back.ok()) {
    timer.Failed(vm.runtime(), ScriptFailure::kThrow);
    log.WarnContext(ctx,
                    "执行指令的 callback 函数失败, serialNo = %s, table = %s, customId = %s, "
                    "params = %s, request = %+v, response = %+v, %+v",
                    serialNo, tableId, customId, params, sender, res, back.error());
    Fail(run, back.error().Text(),
         Errorf("执行指令脚本中的 callback 函数失败, response = %+v, %+v", res, back.error()));
    return;
  }
  const char* kCallbackResult = "指令的 callback 函数执行结果, serialNo = %s, response = %+v, %+v";
  log.InfoContext(ctx, kCallbackResult, serialNo, res, Shown(v8ctx, back.value()));

  CommandResult result;
  common::Error copied =
      CopyByJson(v8ctx, back.value(), "CommandResult", [&](common::JsonRecordReader& r) {
        r.Field("state", result.State).Field("result", result.Result);
      });
  if (!copied.ok()) {
    timer.Failed(vm.runtime(), ScriptFailure::kBadAnswer);
    log.WarnContext(ctx,
                    "指令的 callback 函数执行结果不是有效的对象, serialNo = %s, response = %+v, "
                    "result = %+v, %+v",
                    serialNo, res, Shown(v8ctx, back.value()), copied);
    Fail(run, copied.Text(),
         Errorf("执行指令脚本中的 callback 函数失败, response = %+v, %+v", res, copied));
    return;
  }
  log.InfoContext(ctx, kCallbackResult, serialNo, res, result);

  if (result.State == kCommandFailure || result.State == kCommandSuccess ||
      result.State == kCommandPending) {
    timer.Done();
    run.result = std::move(result);
    return;
  }
  timer.Failed(vm.runtime(), ScriptFailure::kBadAnswer);
  log.WarnContext(ctx,
                  "指令执行失败, 指令响应状态为 **%s**, 不是个有效的状态, 必须为 'failure'、"
                  "'success' 或 'pending'. serialNo = %s, response = %+v, result = %+v",
                  result.State, serialNo, res, result);
  Fail(run, "",
       Errorf("指令脚本中的 callback 函数返回的 state 不正确, 必须为 failure、success 或 pending, "
              "state = %s",
              result.State));
}

}  // namespace vantor::driver
