// The command path of a model handler: the command processing script turns a
// platform command into a request, the request goes to the device, the
// script's optional `callback` turns the answer into the command's result.
#include "driver/command/command.h"

#include <mutex>
#include <optional>

#include "driver/command/script_json.h"
#include "driver/table/model_handler.h"
#include "logger/logger.h"
#include "script/runtime.h"
#include "script/value.h"

namespace vantor::driver {

using common::Errorf;

common::Printable CommandResult::ToPrintable() const {
  return common::PrintRecordBuilder().Field("State", State).Field("Result", Result).Build();
}

common::OrderedJson CommandResult::ToJSON() const {
  common::OrderedJson j;
  j["state"] = State;
  j["result"] = Result;
  return j;
}

common::Result<CommandResult> ModelHandler::sendCommand(const common::Context& ctx,
                                                        const std::string& deviceId,
                                                        const std::string& serialNo,
                                                        const std::string& tableId,
                                                        const Command& cmd) {
  CommandRun run = runCommand(ctx, deviceId, serialNo, tableId, cmd);
  if (run.err) return run.err;
  return std::move(*run.result);
}

CommandRun ModelHandler::runCommand(const common::Context& ctx, const std::string& deviceId,
                                    const std::string& serialNo, const std::string& tableId,
                                    const Command& cmd, bool send) {
  // One command of a model at a time: the executor is single-threaded and
  // the script's top-level state is shared between commands.
  std::unique_lock lock(commandVMLock_);
  CommandRun run = runCommandLocked(ctx, deviceId, serialNo, tableId, cmd, send);
  // A run stopped by the time or heap limit leaves the executor unfit for
  // the next command: it is replaced (outside its scope) before the lock is
  // given up.
  if (commandVM_->Broken()) {
    if (auto err = renewCommandVM()) {
      logger::Default().ErrorContext(ctx, "执行指令: 设备表=%s,设备=%s,serialNo=%s. %+v", tableId,
                                     deviceId, serialNo, err);
    }
  }
  return run;
}

CommandRun ModelHandler::runCommandLocked(const common::Context& ctx, const std::string& deviceId,
                                          const std::string& serialNo, const std::string& tableId,
                                          const Command& cmd, bool send) {
  const logger::Logger log = logger::Default();
  CommandRun run;
  auto failed = [&](std::string state_text, common::Error err) {
    run.result = CommandResult{CommandState(kCommandFailure), std::move(state_text)};
    run.err = std::move(err);
    return std::move(run);
  };

  std::optional<std::string> customId = deviceMgr_.GetCustomId(deviceId);
  if (!customId) {
    common::Error err = Errorf("未找到设备编号 '%s' 对应的自定义设备标识", deviceId);
    log.WarnContext(ctx, "执行指令: 设备表=%s,设备=%s,serialNo=%s. %v", tableId, deviceId, serialNo,
                    err);
    run.err = std::move(err);
    return run;
  }

  script::CommandScriptVM& vm = *commandVM_;
  script::ScriptVM::Scope scope(vm.runtime());
  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Context> v8ctx = vm.context();
  // The handler's run and the reading of its answer share one span of the
  // executor's limits, and so do the callback and the reading of its result;
  // sending the request to the device lies between the two.
  std::optional<script::Runtime::Limits> limits;
  limits.emplace(vm.runtime());

  // The command object: the command through JSON, so the script sees exactly
  // "name", "showName", "ops" and "params".
  v8::Local<v8::Value> command;
  {
    auto text = common::EncodeJSON(ToJSON(cmd));
    if (!text.ok()) {
      run.err = Errorf("解析指令参数失败, command = %+v, %+v", cmd,
                       Errorf("unable to marshal src: %s", text.error().Text()));
      return run;
    }
    v8::TryCatch tc(iso);
    if (!v8::JSON::Parse(v8ctx, script::NewString(iso, text.value())).ToLocal(&command)) {
      run.err = Errorf("解析指令参数失败, command = %+v, %+v", cmd,
                       Errorf("unable to unmarshal into dst: %s", script::ExceptionText(iso, tc)));
      return run;
    }
  }
  auto show = [&](v8::Local<v8::Value> v) { return script::PrintableOf(script::Export(v8ctx, v)); };

  std::optional<ScriptTimer> timer;
  timer.emplace(scriptMetrics_.get(), ScriptKind::kCommand);
  auto ret = vm.Call({modelCtx_->ToObject(vm), serialNo, tableId, *customId, command});
  common::Printable params = show(command);
  if (!ret.ok()) {
    timer->Failed(vm.runtime(), ScriptFailure::kThrow);
    log.ErrorContext(ctx,
                     "执行指令处理脚本失败, serialNo = %s, table = %s, customId = %s, params = %s, "
                     "%+v",
                     serialNo, tableId, *customId, params, ret.error());
    run.err = Errorf("执行指令处理脚本失败, %+v", ret.error());
    return run;
  }
  v8::Local<v8::Value> value = ret.value();
  common::Printable shown = show(value);
  const char* kScriptResult =
      "指令处理脚本执行结果, serialNo = %s, table = %s, customId = %s, params = %s, result = %+v";
  log.InfoContext(ctx, kScriptResult, serialNo, tableId, *customId, params, shown);
  if (value.IsEmpty() || !value->IsObject()) {
    timer->Failed(vm.runtime(), ScriptFailure::kBadAnswer);
    log.WarnContext(ctx, kScriptResult, serialNo, tableId, *customId, params, shown);
    run.err = Errorf("执行指令处理脚本返回结果不正确, 请参照驱动配置文档修改, result = %+v", shown);
    return run;
  }

  auto request = NewCommand(vm, value.As<v8::Object>());
  limits.reset();
  if (!request.ok()) {
    timer->Failed(vm.runtime(), ScriptFailure::kBadAnswer);
    log.WarnContext(ctx,
                    "根据指令执行结果构建指令发送请求失败, serialNo = %s, table = %s, customId = "
                    "%s, params = %s, result = %+v, %+v",
                    serialNo, tableId, *customId, params, shown, request.error());
    run.err = Errorf("构建指令下发请求失败, %+v", request.error());
    return run;
  }
  timer->Done();
  run.request = std::move(request.value());
  if (!send) return run;
  const CommandSender& sender = *run.request;

  auto response = sender.Send(ctx, *commandClient_);
  if (!response.ok()) {
    log.WarnContext(ctx,
                    "指令请求发送失败, serialNo = %s, table = %s, customId = %s, params = %s, "
                    "result = %+v, request = %+v, %+v",
                    serialNo, tableId, *customId, params, shown, sender, response.error());
    return failed(response.error().Text(), response.error());
  }
  run.response = std::move(response.value());
  const CommandResponse& res = *run.response;
  log.InfoContext(ctx, "指令请求结果, serialNo = %s, request = %+v, response = %+v", serialNo,
                  sender, res);

  if (!vm.HasCallback()) {
    log.DebugContext(ctx, "指令脚本中未包含 callback");
    run.result = CommandResult{CommandState(kCommandSuccess), res.body};
    return run;
  }

  log.InfoContext(ctx, "执行指令脚本中的 callback");
  limits.emplace(vm.runtime());
  timer.emplace(scriptMetrics_.get(), ScriptKind::kCommand);
  auto back = vm.Callback(
      {modelCtx_->ToObject(vm), serialNo, tableId, deviceId, command, res.ToObject(vm)});
  if (!back.ok()) {
    timer->Failed(vm.runtime(), ScriptFailure::kThrow);
    log.WarnContext(ctx,
                    "执行指令的 callback 函数失败, serialNo = %s, table = %s, customId = %s, "
                    "params = %s, request = %+v, response = %+v, %+v",
                    serialNo, tableId, *customId, params, sender, res, back.error());
    return failed(
        back.error().Text(),
        Errorf("执行指令脚本中的 callback 函数失败, response = %+v, %+v", res, back.error()));
  }
  const char* kCallbackResult = "指令的 callback 函数执行结果, serialNo = %s, response = %+v, %+v";
  log.InfoContext(ctx, kCallbackResult, serialNo, res, show(back.value()));

  CommandResult result;
  common::Error copied =
      CopyByJson(v8ctx, back.value(), "CommandResult", [&](common::JsonRecordReader& r) {
        r.Field("state", result.State).Field("result", result.Result);
      });
  if (copied) {
    timer->Failed(vm.runtime(), ScriptFailure::kBadAnswer);
    log.WarnContext(ctx,
                    "指令的 callback 函数执行结果不是有效的对象, serialNo = %s, response = %+v, "
                    "result = %+v, %+v",
                    serialNo, res, show(back.value()), copied);
    return failed(copied.Text(),
                  Errorf("执行指令脚本中的 callback 函数失败, response = %+v, %+v", res, copied));
  }
  log.InfoContext(ctx, kCallbackResult, serialNo, res, result);

  if (result.State == kCommandFailure || result.State == kCommandSuccess ||
      result.State == kCommandPending) {
    timer->Done();
    run.result = std::move(result);
    return run;
  }
  timer->Failed(vm.runtime(), ScriptFailure::kBadAnswer);
  log.WarnContext(ctx,
                  "指令执行失败, 指令响应状态为 **%s**, 不是个有效的状态, 必须为 'failure'、"
                  "'success' 或 'pending'. serialNo = %s, response = %+v, result = %+v",
                  result.State, serialNo, res, result);
  return failed("", Errorf("指令脚本中的 callback 函数返回的 state 不正确, 必须为 failure、success "
                           "或 pending, state = %s",
                           result.State));
}

}  // namespace vantor::driver
