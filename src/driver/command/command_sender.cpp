#include "driver/command/command_sender.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "driver/command/script_json.h"
#include "driver/table/request.h"
#include "script/object_reader.h"
#include "script/runtime.h"
#include "script/value.h"

namespace vantor::driver {

using common::Errorf;

namespace {

// The longest part of a partly read body quoted in a message.
constexpr size_t kQuotedBody = 4096;

// The lambda takes `unsigned char` because `std::tolower` is undefined for negative values, which
// bytes of non-ASCII text would be where `char` is signed.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Works byte by byte, so a multi-byte UTF-8 character gives one escape per byte: "é" is C3 A9 and
// becomes %C3%A9 (0xC3 >> 4 is 12, "C"; 0xC3 & 15 is 3, "3"). "&" and "=" inside a key or value
// are escaped as well, which keeps them apart from the separators `EncodeForm` writes.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// Gives each field a list of values: { a: "1", b: ["2", "3"] } becomes a → {"1"}, b → {"2", "3"}.
// Numbers, booleans and null are refused rather than converted, and one bad field fails the whole
// body.
common::Result<HeaderMap> FormFields(script::ScriptVM& vm, v8::Local<v8::Object> obj) {
  v8::Local<v8::Context> ctx = vm.context();
  v8::Isolate* iso = vm.isolate();
  HeaderMap out;
  v8::Local<v8::Array> keys;
  if (!obj->GetOwnPropertyNames(ctx, v8::ONLY_ENUMERABLE, v8::KeyConversionMode::kConvertToString)
           .ToLocal(&keys)) {
    return out;
  }
  for (uint32_t i = 0; i < keys->Length(); ++i) {
    v8::Local<v8::Value> key;
    v8::Local<v8::Value> value;
    if (!keys->Get(ctx, i).ToLocal(&key) || !obj->Get(ctx, key).ToLocal(&value)) continue;
    std::string name = script::ToText(iso, ctx, key);
    // Captures `name` and `value` by reference, so it is to be called within the same pass of the
    // loop.
    auto bad = [&] {
      return Errorf(
          "无效的 body 字段值, 请求类型为 form 时, body[%s] 的值 %+v 必须为 string 或 "
          "Array<string> 类型",
          name, script::PrintableOf(script::Export(ctx, value)));
    };
    if (value->IsString()) {
      out[name] = {script::ToText(iso, ctx, value)};
    } else if (value->IsArray()) {
      auto arr = value.As<v8::Array>();
      std::vector<std::string> list;
      // The length is the script's to choose (a sparse array can claim
      // billions); the elements read are bounded by the limits.
      list.reserve(std::min<uint32_t>(arr->Length(), 1024));
      // The length is read again on each pass because an element's getter can change the array. A
      // hole reads as undefined and is refused as a non-string. When the runtime is stopped the
      // loop ends early, and `NewCommand` then checks for the stop before returning the partial
      // list.
      for (uint32_t j = 0; j < arr->Length() && !vm.runtime().IsStopped(); ++j) {
        v8::Local<v8::Value> e;
        if (!arr->Get(ctx, j).ToLocal(&e) || !e->IsString()) return bad();
        list.push_back(script::ToText(iso, ctx, e));
      }
      out[name] = std::move(list);
    } else {
      return bad();
    }
  }
  return out;
}

}  // namespace

common::Printable CommandOptions::ToPrintable() const {
  return common::PrintRecordBuilder().Field("Timeout", Timeout).Build();
}

// `newCommand` already replaces a limit of 0 or less; the check here covers a `CommandSender`
// filled in some other way, whose `Options.Timeout` starts at 0.
std::chrono::milliseconds CommandSender::Timeout() const {
  return std::chrono::milliseconds(Options.Timeout > 0 ? Options.Timeout : kDefaultCommandTimeout);
}

// For example, a → {"1", "2"} and b → {"x y"} give "a=1&a=2&b=x+y". A field with an empty list
// adds nothing, so it vanishes from the body.
std::string EncodeForm(const HeaderMap& fields) {
  std::string out;
  for (const auto& [key, values] : fields) {
    for (const std::string& v : values) {
      // Testing `out` is enough to find the first pair, since a written pair contains at least
      // "=".
      if (!out.empty()) out.push_back('&');
      AppendQueryEscaped(out, key);
      out.push_back('=');
      AppendQueryEscaped(out, v);
    }
  }
  return out;
}

// An empty form text or field map still yields a body, of zero length, whereas empty JSON text
// yields none. `Send` and `ToJSON` both use this, so what is shown matches what is sent.
std::optional<std::string> CommandSender::WireBody() const {
  if (const auto* t = std::get_if<FormText>(&Body)) return t->text;
  if (const auto* m = std::get_if<HeaderMap>(&Body)) return EncodeForm(*m);
  if (const auto* j = std::get_if<JsonBody>(&Body)) {
    if (!j->text.empty()) return j->text;
  }
  return std::nullopt;
}

common::Printable CommandSender::ToPrintable() const {
  // Form fields are printed as the map, before encoding, unlike in `ToJSON`, which shows the
  // encoded text. The last branch relies on the remaining alternatives having a `text` member; a
  // new body type without one will not compile.
  common::Printable body = std::visit(
      [](const auto& b) -> common::Printable {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return common::Printable();
        } else if constexpr (std::is_same_v<T, HeaderMap>) {
          return common::Printable(b);
        } else {
          return common::Printable(b.text);
        }
      },
      Body);
  return common::PrintRecordBuilder()
      .Field("Url", Url)
      .Field("Method", Method)
      .Field("Headers", Headers)
      .Field("Options", Options)
      .Field("IsForm", IsForm)
      .Field("Body", std::move(body))
      .Build();
}

common::OrderedJson CommandSender::ToJSON() const {
  common::OrderedJson j;
  j["url"] = Url;
  j["method"] = Method;
  common::OrderedJson headers = common::OrderedJson::object();
  for (const auto& [k, v] : Headers) headers[k] = v;
  j["headers"] = std::move(headers);
  // The limit in effect, not the raw option: an `Options.Timeout` of 0 appears as 15000.
  j["timeout"] = Timeout().count();
  j["form"] = IsForm;
  auto wire = WireBody();
  j["body"] = wire ? common::OrderedJson(*wire) : common::OrderedJson();
  return j;
}

// An HTTP error status is not a failure here: the device client returns a reply for a 404 or 500
// too, and the caller sees it in `statusCode`. An error means that no complete reply was obtained.
common::Result<CommandResponse> CommandSender::Send(const common::Context& ctx,
                                                    DeviceClient& client) const {
  DeviceRequest req;
  req.Method = Method;
  req.Url = Url;
  for (const auto& [name, values] : Headers) {
    // A header with several values goes out as several lines of the same name, not as one joined
    // line.
    for (const std::string& v : values) req.Headers.emplace_back(name, v);
  }
  req.Body = WireBody();
  req.Timeout = Timeout();
  auto reply = client.Do(ctx, req);
  if (!reply.ok()) {
    // The client wraps its cause together with a `DeviceFailure` detail. The messages below quote
    // the cause and add their own prefix for the stage; an error without that detail is quoted
    // whole.
    const common::Error cause = reply.error().Unwrap();
    const DeviceFailure* failure = reply.error().As<DeviceFailure>();
    if (failure == nullptr) return Errorf("请求失败, %+v", reply.error());
    switch (failure->stage) {
      case DeviceFailure::Stage::Build:
        return Errorf("构建指令请求失败, %+v", cause);
      case DeviceFailure::Stage::Send:
        return Errorf("请求失败, %+v", cause);
      case DeviceFailure::Stage::Read: {
        std::string part = failure->Partial;
        // A partial body of 5000 bytes is cut to its first 4096 and "..." is added, so a large
        // answer does not swell the message.
        if (part.size() > kQuotedBody) {
          part.resize(kQuotedBody);
          part += "...";
        }
        return Errorf("读取请求响应内容失败, statusCode = %d, body = %s, %+v", failure->StatusCode,
                      part, cause);
      }
    }
  }
  CommandResponse res;
  res.statusCode = reply->StatusCode;
  res.headers = std::move(reply->Headers);
  res.body = std::move(reply->Body);
  return res;
}

// The returned handle belongs to the caller's handle scope, as none is opened here. Every header
// becomes an array, even with a single value, so a callback reads headers.X[0].
v8::Local<v8::Object> CommandResponse::ToObject(script::ScriptVM& vm) const {
  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Context> ctx = vm.context();
  script::Runtime& rt = vm.runtime();
  v8::Local<v8::Object> h = v8::Object::New(iso);
  for (const auto& [name, values] : headers) {
    // `CreateDataProperty` defines an own property without running setters, so a header named
    // "__proto__" stays plain data instead of changing the object's prototype.
    h->CreateDataProperty(ctx, script::NewString(iso, name), script::NewStringArray(iso, values))
        .Check();
  }
  v8::Local<v8::Object> obj = v8::Object::New(iso);
  obj->CreateDataProperty(ctx, rt.Name("statusCode"),
                          v8::Number::New(iso, static_cast<double>(statusCode)))
      .Check();
  obj->CreateDataProperty(ctx, rt.Name("headers"), h).Check();
  // Invalid UTF-8 becomes U+FFFD on the way in.
  obj->CreateDataProperty(ctx, rt.Name("body"), script::NewString(iso, body)).Check();
  return obj;
}

common::Printable CommandResponse::ToPrintable() const {
  return common::PrintRecordBuilder()
      .Field("StatusCode", statusCode)
      .Field("Headers", headers)
      .Field("Body", body)
      .Build();
}

common::OrderedJson CommandResponse::ToJSON() const {
  common::OrderedJson j;
  j["statusCode"] = statusCode;
  common::OrderedJson h = common::OrderedJson::object();
  for (const auto& [k, v] : headers) h[k] = v;
  j["headers"] = std::move(h);
  j["body"] = body;
  return j;
}

namespace {

common::Result<CommandSender> newCommand(script::ScriptVM& vm, v8::Local<v8::Object> desc) {
  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Context> ctx = vm.context();
  script::Runtime& rt = vm.runtime();
  v8::TryCatch tc(iso);
  CommandSender cmd;

  script::Property url = script::GetProperty(ctx, desc, rt.Name("url"));
  if (!url.present) return common::Error("未提供 url 字段");
  if (url.value.IsEmpty() || !url.value->IsString()) {
    return common::Error("url 字段类型不正确, 必须为字符串");
  }
  cmd.Url = script::ToText(iso, ctx, url.value);

  script::Property method = script::GetProperty(ctx, desc, rt.Name("method"));
  if (!method.present) return common::Error("未提供 method 字段");
  if (method.value.IsEmpty() || !method.value->IsString()) {
    return common::Error("method 字段类型不正确, 必须为字符串");
  }
  cmd.Method = Upper(script::ToText(iso, ctx, method.value));
  if (cmd.Method != "GET" && cmd.Method != "PUT" && cmd.Method != "POST" && cmd.Method != "PATCH") {
    return Errorf("不支持的请求请求方式 %s, 只支持 GET, POST, PUT, PATCH", cmd.Method);
  }

  script::Property headers = script::GetProperty(ctx, desc, rt.Name("headers"));
  auto converted = ConvertToHeaders(vm, headers.value, headers.present);
  VANTOR_RETURN_IF_ERROR(converted);
  cmd.Headers = std::move(converted.value());

  script::Property form = script::GetProperty(ctx, desc, rt.Name("form"));
  if (form.present) {
    if (form.value.IsEmpty() || !form.value->IsBoolean()) {
      return common::Error("form 字段类型不正确, 必须为布尔值. 用于表示是否发送 form 请求");
    }
    cmd.IsForm = form.value->IsTrue();
  } else {
    for (const auto& [name, values] : cmd.Headers) {
      if (Lower(name) != "content-type") continue;
      for (const std::string& v : values) {
        std::string l = Lower(v);
        if (l.find("x-www-form-urlencoded") != std::string::npos ||
            l.find("multipart/form-data") != std::string::npos) {
          cmd.IsForm = true;
        }
      }
    }
  }

  script::Property body = script::GetProperty(ctx, desc, rt.Name("body"));
  if (body.present) {
    v8::Local<v8::Value> b = body.value.IsEmpty() ? v8::Undefined(iso).As<v8::Value>() : body.value;
    if (cmd.IsForm) {
      if (b->IsString()) {
        cmd.Body = FormText{script::ToText(iso, ctx, b)};
      } else if (script::IsPlainObject(b)) {
        auto fields = FormFields(vm, b.As<v8::Object>());
        VANTOR_RETURN_IF_ERROR(fields);
        cmd.Body = std::move(fields.value());
      } else {
        return common::Error(
            "无效的 body 字段, 请求类型为 form 时, body 类型必须为 object 或 string. 如果为 object "
            "时, key 必须为 string 类型, value 为 string 或 Array<string> 类型");
      }
    } else {
      auto text = ScriptToJsonText(ctx, b);
      if (!text.ok()) return common::Error("无效的 body 字段, 类型必须为 string, array 或 object");
      cmd.Body = JsonBody{std::move(text.value())};
    }
  }

  script::Property options = script::GetProperty(ctx, desc, rt.Name("options"));
  if (options.present) {
    v8::Local<v8::Value> o =
        options.value.IsEmpty() ? v8::Undefined(iso).As<v8::Value>() : options.value;
    auto copied = CopyByJson(ctx, o, "CommandOptions", [&](common::JsonRecordReader& r) {
      r.Field("timeout", cmd.Options.Timeout);
    });
    if (!copied.ok()) return Errorf("解析 options 失败, %+v", copied);
  }
  if (cmd.Options.Timeout <= 0) cmd.Options.Timeout = kDefaultCommandTimeout;
  return cmd;
}

}  // namespace

common::Result<CommandSender> NewCommand(script::ScriptVM& vm, v8::Local<v8::Object> desc) {
  // Reading the description runs its getters: under the executor's limits,
  // whose stop is the outcome.
  script::Runtime::Limits limits(vm.runtime());
  auto cmd = newCommand(vm, desc);
  // Checked before `cmd` is returned because a stop makes property reads fail, and `newCommand`
  // could then report a misleading missing or mistyped field, or succeed with part of the data.
  VANTOR_RETURN_IF_ERROR(vm.runtime().Stopped());
  return cmd;
}

}  // namespace vantor::driver
