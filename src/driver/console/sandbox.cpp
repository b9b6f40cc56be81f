/*
 * Runs one table's data and command scripts against a private server and returns the outcome as
 * JSON. New must succeed first, as it registers the table that later runs use. RunData turns a
 * sample into a request, dispatches it, and joins the written answer, the recorded messages and
 * the tapped script result in one document; RunCommand calls the table's handler directly. Both
 * hold the same mutex from start to end, as they share the server and the script's stored context.
 */
#include "driver/console/sandbox.h"

#include "common/source_note.h"
#include "driver/capture/capture.h"
#include "driver/capture/run_tap.h"
#include "driver/config/text.h"
#include "driver/console/lint.h"
#include "framework/state/device_tables.h"
#include "logger/logger.h"

namespace vantor::driver {

namespace {

HttpRequest BuildRequest(const SampleRequest& s, const std::string& remote, std::string* raw_path) {
  HttpRequest r;
  r.Method = s.Method;
  r.RequestURI = s.Target;
  r.Proto = s.Proto;
  r.RemoteAddr = remote;
  std::string_view target = s.Target;
  // For "/a/b?x=1" the path is "/a/b" and the query "x=1". With no '?', q is npos and the whole
  // target is the path.
  size_t q = target.find('?');
  *raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.RawQuery = std::string(target.substr(q + 1));
  r.ContentLength = static_cast<int64_t>(s.Body.size());
  for (const auto& [name, value] : s.Headers) {
    std::string key = CanonicalHeaderKey(name);
    if (key == "Host") {
      // Host goes into its own field and not into the header map; if it is given more than once,
      // the first non-empty value counts.
      if (r.Host.empty()) r.Host = value;
      continue;
    }
    r.Header[key].push_back(value);
  }
  if (r.Host.empty()) r.Host = "localhost";
  std::string body = s.Body;
  // The reader owns a copy of the body, so it does not depend on `s`, and reading again gives the
  // full body again.
  r.ReadBody = [body](std::string& out) {
    out = body;
    return common::Error();
  };
  return r;
}

common::OrderedJson Document(ResponseWriter& w, const std::vector<CaptureMQ::Message>& messages) {
  common::OrderedJson doc;
  int status = w.status();
  // A status outside 100 to 999, such as 0 or 1200, is shown as 500.
  doc["status"] = status >= 100 && status <= 999 ? status : 500;
  doc["headers"] = HeadersJSON(w.Header());
  doc["body"] = w.body();
  common::OrderedJson list = common::OrderedJson::array();
  for (const auto& m : messages) {
    std::string topic;
    for (size_t i = 0; i < m.parts.size(); ++i) {
      if (i) topic += "/";
      topic += m.parts[i];
    }
    common::OrderedJson one;
    one["topic"] = topic;
    one["payload"] = MaybeJSON(m.payload);
    list.push_back(std::move(one));
  }
  doc["messages"] = list;
  return doc;
}

}  // namespace

common::Result<std::unique_ptr<ScriptSandbox>> ScriptSandbox::New(
    std::shared_ptr<framework::App> app, std::shared_ptr<CaptureMQ> mq, const Model& merged,
    const std::vector<std::pair<std::string, std::string>>& device_tables, HandlerOptions handler) {
  std::unique_ptr<ScriptSandbox> s(new ScriptSandbox());
  s->app_ = std::move(app);
  s->mq_ = std::move(mq);
  s->merged_ = merged;
  s->app_->deviceTables().Replace(device_tables);
  ServerOptions sopts;
  sopts.Handler = std::move(handler);
  sopts.Handler.Pool.Size = 1;  // one run at a time
  // The options may come from a live driver; without its capture hub, sandbox runs stay out of the
  // live traffic record.
  sopts.Handler.Captures = nullptr;
  // The server gets a plain pointer to the application. app_ is declared before server_, so it is
  // destroyed after it.
  s->server_ = std::make_unique<HttpServer>(s->app_.get(), 0, nullptr, sopts);
  common::Context ctx = logger::NewModuleContext(common::Context(), "启动驱动");
  if (common::Error e = s->server_->Register(ctx, s->merged_); !e.ok()) {
    return common::Errorf("设备表 %s 初始化失败: %s", s->merged_.Id, e.Text());
  }
  return s;
}

common::OrderedJson ScriptSandbox::RunData(const SampleRequest& req, const std::string& remote,
                                           common::Json* answer) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string raw_path;
  HttpRequest r = BuildRequest(req, remote, &raw_path);
  ResponseWriter w;
  // Must be in place before Dispatch: it is not passed on, yet its fields are read afterwards for
  // what the handler returned or how it failed.
  RunTap tap;
  server_->Dispatch(w, r, raw_path);
  common::OrderedJson doc = Document(w, mq_->Take());
  // When the tap saw no return, the hint list is empty and `answer` becomes null; a failure then
  // shows in scriptError.
  doc["hints"] =
      tap.returned ? LintAnswer(tap.answer, tap.absent, merged_) : std::vector<std::string>();
  doc["scriptError"] = ScriptErrorJSON(tap.error);
  if (answer != nullptr) *answer = tap.returned ? tap.answer : common::Json();
  return doc;
}

common::OrderedJson ScriptErrorJSON(const common::Error& err) {
  if (err.ok()) return common::OrderedJson();
  common::OrderedJson j;
  j["text"] = err.Text();
  if (const common::SourceNote* note = err.As<common::SourceNote>()) {
    j["script"] = note->name;
    j["line"] = note->line;
    j["column"] = note->column;
    j["excerpt"] = note->Render();
  }
  return j;
}

common::Result<common::OrderedJson> ScriptSandbox::RunCommand(const std::string& device_id,
                                                              const std::string& serial,
                                                              const std::string& command,
                                                              bool send) {
  std::lock_guard<std::mutex> lk(mu_);
  const Device* device = nullptr;
  for (const auto& d : merged_.Devices) {
    if (TrimSpace(d.Config.Settings.CustomId) == TrimSpace(device_id)) device = &d;
  }
  // A device without a custom id is named by its id.
  for (const auto& d : merged_.Devices) {
    // The null test makes a custom id win over an equal plain id, and keeps the first plain match.
    if (device == nullptr && d.Id == device_id) device = &d;
  }
  if (device == nullptr) {
    return common::Errorf("设备表 %s 中未找到自定义标识为 '%s' 的设备", merged_.Id, device_id);
  }
  auto decoded = DecodeCommand(command);
  if (!decoded.ok()) return common::Errorf("解析指令参数失败, %+v", decoded.error());

  // at() throws on an unknown key, so this relies on New having registered the table.
  auto handler = server_->handlers().at(merged_.Id);
  common::Context ctx = logger::NewModuleContext(common::Context(), "执行指令");
  ctx = logger::NewTableContext(ctx, merged_.Id);
  CommandRun run = handler->runCommand(ctx, merged_.Id, device->Id, serial, decoded.value(), send);

  common::OrderedJson doc;
  doc["request"] = run.request ? run.request->ToJSON() : common::OrderedJson();
  if (send) {
    doc["response"] = run.response ? run.response->ToJSON() : common::OrderedJson();
    doc["result"] = run.result ? run.result->ToJSON() : common::OrderedJson();
  }
  doc["error"] = !run.err.ok() ? common::OrderedJson(run.err.Text()) : common::OrderedJson();
  common::OrderedJson context = common::OrderedJson::object();
  // Read after the run, so it shows what the script left behind. If it cannot be read, the run's
  // results are still returned, with the error text as "context".
  auto entries = handler->modelCtx()->Entries();
  if (!entries.ok()) {
    doc["context"] = "error: " + entries.error().Text();
    return doc;
  }
  for (const auto& [key, value] : *entries) {
    // undefined has no JSON form: it shows as null, like a stored null.
    context[key] =
        value.undefined ? common::OrderedJson() : common::OrderedJson::parse(value.data.dump());
  }
  doc["context"] = std::move(context);
  return doc;
}

}  // namespace vantor::driver
