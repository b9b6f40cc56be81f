#include "driver/table/request.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "script/object_reader.h"
#include "script/value.h"

namespace vantor::driver {

using common::Errorf;
using common::Json;

// Dates is not printed, so a date value shows here only as its exported form in Values.
common::Printable ParseResult::ToPrintable() const {
  common::Printable::MapEntries values;
  for (const auto& [k, v] : Values) {
    values.emplace_back(common::Printable(k), script::PrintableOf(v));
  }
  return common::PrintRecordBuilder()
      .Field("ID", ID)
      .Field("Table", Table)
      .Field("CID", CID)
      .Field("Time", Time)
      .Field("Values", common::Printable::Map(std::move(values)))
      .Build();
}

common::Printable Response::ToPrintable() const {
  return common::PrintRecordBuilder()
      .Field("StatusCode", StatusCode)
      .Field("Headers", Headers)
      .Field("Message", common::Printable::Owned(Message))
      .Field("Result", Result)
      .Build();
}

namespace {

// The type name of an exported value, as the header messages show it.
std::string TypeName(const Json& v) {
  // The spellings are Go's names for these types. The default gives kinds not listed the same name
  // as null.
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
      return "int64";
    case Json::value_t::number_unsigned:
      return "uint64";
    case Json::value_t::number_float:
      return "float64";
    case Json::value_t::string:
      return "string";
    case Json::value_t::binary:
      return "[]uint8";
    case Json::value_t::array:
      return "[]interface {}";
    case Json::value_t::object:
      return "map[string]interface {}";
    default:
      return "<nil>";
  }
}

// Header, query and cookie names repeat from request to request; as
// internalized strings (Runtime::Name) they are found in V8's string table
// instead of being built anew and then looked up as property keys.
v8::Local<v8::Object> StringListObject(const script::Runtime& rt, v8::Local<v8::Context> ctx,
                                       const std::map<std::string, std::vector<std::string>>& m) {
  v8::Isolate* iso = rt.isolate();
  v8::Local<v8::Object> obj = v8::Object::New(iso);
  for (const auto& [k, values] : m) {
    // CreateDataProperty defines an own property without running setters, so a client's header
    // named "__proto__" becomes plain data and does not change the prototype. Check ends the
    // process on failure, which is acceptable only because obj is a new ordinary object.
    obj->CreateDataProperty(ctx, rt.Name(k), script::NewStringArray(iso, values)).Check();
  }
  return obj;
}

v8::Local<v8::Object> StringObject(const script::Runtime& rt, v8::Local<v8::Context> ctx,
                                   const std::map<std::string, std::string>& m) {
  v8::Isolate* iso = rt.isolate();
  v8::Local<v8::Object> obj = v8::Object::New(iso);
  for (const auto& [k, v] : m) {
    obj->CreateDataProperty(ctx, rt.Name(k), script::NewString(iso, v)).Check();
  }
  return obj;
}

// "headers", "query", "pathVariables" and "cookies" are made when a script
// first reads them (most read only "body" and perhaps one query parameter).
// Until then the request object holds what each needs as one byte string of
// its own, the exact bytes of the host data in length-prefixed records, so
// an object a script keeps past its request makes them from its own copy.
// An empty source is stored as undefined and makes an empty object.
void AppendCount(std::string& out, size_t n) {
  const uint32_t v = static_cast<uint32_t>(n);
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.append(b, 4);
}

void AppendText(std::string& out, std::string_view s) {
  AppendCount(out, s.size());
  out.append(s);
}

// Reads the records back; a short record reads as empty (never happens for
// what the request object stored itself).
class Records {
 public:
  explicit Records(std::string_view bytes) : rest_(bytes) {}
  bool empty() const { return rest_.size() < 4; }
  uint32_t Count() {
    if (rest_.size() < 4) {
      rest_ = {};
      return 0;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(rest_.data());
    uint32_t v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    rest_.remove_prefix(4);
    return v;
  }
  std::string Text() {
    size_t n = std::min<size_t>(Count(), rest_.size());
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view rest_;
};

v8::Local<v8::Value> StoreBytes(v8::Isolate* iso, std::string_view bytes) {
  if (bytes.empty()) return v8::Undefined(iso);
  v8::Local<v8::String> s;
  if (!v8::String::NewFromOneByte(iso, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  v8::NewStringType::kNormal, static_cast<int>(bytes.size()))
           .ToLocal(&s)) {
    return v8::Undefined(iso);
  }
  return s;
}

std::string StoredBytes(v8::Isolate* iso, v8::Local<v8::Value> stored) {
  std::string out;
  if (stored.IsEmpty() || !stored->IsString()) return out;
  v8::Local<v8::String> s = stored.As<v8::String>();
  out.resize(static_cast<size_t>(s->Length()));
  s->WriteOneByte(iso, reinterpret_cast<uint8_t*>(out.data()), 0, static_cast<int>(out.size()),
                  v8::String::NO_NULL_TERMINATION);
  return out;
}

HttpHeader ReadHeaders(std::string_view bytes) {
  HttpHeader out;
  Records rec(bytes);
  while (!rec.empty()) {
    std::string name = rec.Text();
    std::vector<std::string>& values = out[std::move(name)];
    for (uint32_t n = rec.Count(); n > 0 && !rec.empty(); --n) values.push_back(rec.Text());
  }
  return out;
}

void StoreHeaders(std::string& out, const HttpHeader& header) {
  for (const auto& [name, values] : header) {
    AppendText(out, name);
    AppendCount(out, values.size());
    for (const std::string& v : values) AppendText(out, v);
  }
}

v8::Local<v8::Value> MakeHeaders(script::Runtime& rt, v8::Local<v8::Value> stored) {
  return StringListObject(rt, rt.context(), ReadHeaders(StoredBytes(rt.isolate(), stored)));
}

v8::Local<v8::Value> MakeCookies(script::Runtime& rt, v8::Local<v8::Value> stored) {
  return StringObject(rt, rt.context(),
                      ParseCookies(ReadHeaders(StoredBytes(rt.isolate(), stored))));
}

v8::Local<v8::Value> MakeQuery(script::Runtime& rt, v8::Local<v8::Value> stored) {
  return StringListObject(rt, rt.context(), ParseQuery(StoredBytes(rt.isolate(), stored)));
}

v8::Local<v8::Value> MakePathVariables(script::Runtime& rt, v8::Local<v8::Value> stored) {
  std::map<std::string, std::string> vars;
  const std::string bytes = StoredBytes(rt.isolate(), stored);
  Records rec(bytes);
  while (!rec.empty()) {
    std::string name = rec.Text();
    vars[std::move(name)] = rec.Text();
  }
  return StringObject(rt, rt.context(), vars);
}

}  // namespace

common::Result<v8::Local<v8::Object>> newRequest(script::ScriptVM& vm, HttpRequest& r) {
  script::Runtime& rt = vm.runtime();
  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Context> ctx = vm.context();

  std::string body;
  common::Error read_err = r.ReadBody ? r.ReadBody(body) : common::Error();
  // The body as read, a chunked one included (its length is not declared).
  if (!read_err.ok()) return Errorf("读取请求体失败, %+v", read_err);

  // The shape is made once per executor; every request object is one
  // instance of it.
  // An HTTPS request also carries `tls`: what its handshake agreed on, and
  // the client certificate's fields when there is one.
  using P = script::LazyObjectShape::Property;
  script::LazyObjectShape& shape =
      r.Tls ? rt.Shape("requestTls",
                       {P{"url"}, P{"remoteAddr"}, P{"method"}, P{"headers", MakeHeaders},
                        P{"query", MakeQuery}, P{"rawQuery"}, P{"path"},
                        P{"pathVariables", MakePathVariables}, P{"cookies", MakeCookies},
                        P{"body"}, P{"tls"}})
            : rt.Shape("request",
                       {P{"url"}, P{"remoteAddr"}, P{"method"}, P{"headers", MakeHeaders},
                        P{"query", MakeQuery}, P{"rawQuery"}, P{"path"},
                        P{"pathVariables", MakePathVariables}, P{"cookies", MakeCookies},
                        P{"body"}});
  // One buffer per thread for the stored records: no allocation once warm.
  thread_local std::string records;
  records.clear();
  StoreHeaders(records, r.Header);
  v8::Local<v8::Value> headers = StoreBytes(iso, records);
  records.clear();
  if (auto cookie = r.Header.find("Cookie"); cookie != r.Header.end()) {
    StoreHeaders(records, HttpHeader{{cookie->first, cookie->second}});
  }
  v8::Local<v8::Value> cookies = StoreBytes(iso, records);
  records.clear();
  for (const auto& [name, value] : r.PathVariables) {
    AppendText(records, name);
    AppendText(records, value);
  }
  v8::Local<v8::Value> path_variables = StoreBytes(iso, records);
  v8::Local<v8::Value> values[] = {
      script::NewString(iso, r.RequestURI),
      script::NewString(iso, r.RemoteAddr),
      script::NewString(iso, r.Method),
      headers,
      StoreBytes(iso, r.RawQuery),
      script::NewString(iso, r.RawQuery),
      script::NewString(iso, r.Path),
      path_variables,
      cookies,
      script::NewString(iso, body),
      v8::Undefined(iso),
  };
  if (!r.Tls) return shape.New(values);
  std::map<std::string, std::string> tls{{"version", r.Tls->Version}, {"cipher", r.Tls->Cipher}};
  if (r.Tls->ClientCert) {
    tls["subject"] = r.Tls->Subject;
    tls["issuer"] = r.Tls->Issuer;
    tls["serial"] = r.Tls->Serial;
    tls["notAfter"] = r.Tls->NotAfter;
    tls["fingerprint"] = r.Tls->Fingerprint;
  }
  values[10] = StringObject(rt, ctx, tls);
  return shape.New(values);
}

namespace {

// A missing property gives an empty map, while a property that is present but undefined is an
// error, because undefined is not an object. For example, {"A": "1", "B": ["2", "3"]} gives A one
// value and B two.
common::Result<std::map<std::string, std::vector<std::string>>> convertToHeaders(
    script::ScriptVM& vm, v8::Local<v8::Value> value, bool present) {
  std::map<std::string, std::vector<std::string>> out;
  if (!present) return out;
  v8::Local<v8::Context> ctx = vm.context();
  // Arrays, functions, dates and buffers are objects to V8 too. They are refused here by their V8
  // type, whatever Export makes of them.
  const bool plain = !value.IsEmpty() && value->IsObject() && !value->IsArray() &&
                     !value->IsFunction() && !value->IsDate() && !value->IsArrayBufferView() &&
                     !value->IsArrayBuffer();
  Json exported = script::Export(ctx, value);
  if (!plain || !exported.is_object()) {
    return Errorf("请求头格式不正确, headers = %+v", script::PrintableOf(exported));
  }
  for (const auto& [key, v] : exported.items()) {
    if (v.is_string()) {
      out[key] = {v.get<std::string>()};
    } else if (v.is_array()) {
      std::vector<std::string> list;
      list.reserve(v.size());
      // One element that is not a string fails the whole conversion, with its index counted from
      // 0: ["a", 5] is reported at values[1]. An empty array keeps the header name with no values.
      for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) {
          return Errorf("请求头格式不正确, 不支持的类型, key = %s, values[%d] = %+v, type = %s",
                        key, i, script::PrintableOf(v[i]), TypeName(v[i]));
        }
        list.push_back(v[i].get<std::string>());
      }
      out[key] = std::move(list);
    } else {
      return Errorf("请求头格式不正确, 不支持的类型, key = %s, values = %+v, type = %s", key,
                    script::PrintableOf(v), TypeName(v));
    }
  }
  return out;
}

common::Result<std::vector<ParseResult>> parseEntries(script::ScriptVM& vm,
                                                      v8::Local<v8::Value> value) {
  std::vector<ParseResult> out;
  if (script::IsAbsent(value)) return out;
  v8::Isolate* iso = vm.isolate();
  v8::Local<v8::Context> ctx = vm.context();
  script::Runtime& rt = vm.runtime();

  v8::Local<v8::Object> arr;
  if (!value->ToObject(ctx).ToLocal(&arr) || !arr->IsArray()) {
    return common::Error("不是有效的数组");
  }
  // A plain array is walked by index; anything else (extra keys, a very
  // long sparse array) by its key listing, whose order and keys the walk
  // gives too.
  std::vector<script::OwnKey> keys;
  if (!script::OwnEnumerableKeys(ctx, arr, keys)) return common::Error("不是有效的数组");
  std::vector<script::OwnKey> vkeys;
  v8::Local<v8::String> kId = rt.Name("id"), kTable = rt.Name("table"), kTime = rt.Name("time"),
                        kCid = rt.Name("cid"), kValues = rt.Name("values");
  for (size_t i = 0; i < keys.size() && !rt.IsStopped(); ++i) {
    const script::OwnKey& key = keys[i];
    // The index as messages show it; only an error needs it.
    auto index = [&] { return key.Text(iso, ctx); };
    v8::Local<v8::Value> elem;
    if (!key.Get(ctx, arr).ToLocal(&elem) || !elem->IsObject()) {
      return common::Error("数组内的元素不是有效的对象");
    }
    v8::Local<v8::Object> obj = elem.As<v8::Object>();
    v8::Local<v8::Value> id = script::Prop(ctx, obj, kId), table = script::Prop(ctx, obj, kTable),
                         time = script::Prop(ctx, obj, kTime), cid = script::Prop(ctx, obj, kCid),
                         values = script::Prop(ctx, obj, kValues);
    if (script::IsAbsent(id)) return Errorf("数组内的元素 [%s] 缺少 id 字段", index());
    if (script::IsAbsent(values)) return Errorf("数组内的元素 [%s] 缺少 values 字段", index());
    ParseResult entry;
    v8::Local<v8::Object> vobj;
    if (!values->ToObject(ctx).ToLocal(&vobj)) {
      return Errorf("数组内的元素 [%s] 缺少 values 字段", index());
    }
    if (script::IsValid(cid)) entry.CID = script::ToText(iso, ctx, cid);
    if (script::IsValid(time)) {
      Json t = script::Export(ctx, time);
      if (t.is_number_integer()) {
        entry.Time = t.get<int64_t>();
      } else if (t.is_number_float() && std::isfinite(t.get<double>()) &&
                 std::fabs(t.get<double>()) < 9.2e18) {
        entry.Time = static_cast<int64_t>(std::trunc(t.get<double>()));
      } else {
        return Errorf("数组内的元素 [%s] 的 time 字段不是有效的时间戳(ms)", index());
      }
    }
    if (script::OwnEnumerableKeys(ctx, vobj, vkeys)) {
      for (size_t k = 0; k < vkeys.size() && !rt.IsStopped(); ++k) {
        const script::OwnKey& vk = vkeys[k];
        std::string name = vk.Text(iso, ctx);
        v8::Local<v8::Value> member;
        if (!vk.Get(ctx, vobj).ToLocal(&member) || script::IsAbsent(member)) continue;
        if (script::IsBuffer(ctx, member)) {
          auto bytes = script::BufferToBytes(ctx, member);
          if (!bytes.ok()) {
            return Errorf("数组内的元素 [%s] 的 values 字段的 [%s] 字段不是有效的 Buffer", index(),
                          name);
          }
          entry.Values[name] = Json::binary(bytes->ToVector());
        } else {
          entry.Values[name] = script::Export(ctx, member);
          if (member->IsDate()) entry.Dates.insert(name);
        }
      }
    }
    if (script::IsValid(table)) {
      Json t = script::Export(ctx, table);
      if (!t.is_string()) {
        return Errorf("数组内的元素 [%s] 的 table 字段不是有效的字符串", index());
      }
      entry.Table = t.get<std::string>();
    }
    entry.ID = script::ToText(iso, ctx, id);
    out.push_back(std::move(entry));
  }
  return out;
}

common::Result<Response> readResponse(script::ScriptVM& vm, v8::Local<v8::Value> value) {
  v8::Local<v8::Context> ctx = vm.context();
  script::Runtime& rt = vm.runtime();
  if (value.IsEmpty() || !value->IsObject()) {
    return Errorf("数据处理脚本返回结果不正确, %+v",
                  script::PrintableOf(script::Export(ctx, value)));
  }
  v8::Local<v8::Object> obj = value.As<v8::Object>();
  Response res;

  v8::Local<v8::String> kStatus = rt.Name("statusCode");
  if (obj->Has(ctx, kStatus).FromMaybe(false)) {
    v8::Local<v8::Value> sc = script::Prop(ctx, obj, kStatus);
    double d = sc->NumberValue(ctx).FromMaybe(0);
    if (std::isnan(d)) d = 0;
    d = std::trunc(d);
    if (d >= 9.2e18) {
      res.StatusCode = std::numeric_limits<int64_t>::max();
    } else if (d <= -9.2e18) {
      res.StatusCode = std::numeric_limits<int64_t>::min();
    } else {
      res.StatusCode = static_cast<int64_t>(d);
    }
  }

  v8::Local<v8::Value> message = script::Prop(ctx, obj, rt.Name("message"));
  if (script::IsValid(message)) {
    if (message->IsObject()) {
      Json exported = script::Export(ctx, message);
      common::Result<std::string> encoded =
          message->IsFunction()
              ? common::Result<std::string>(common::Error("json: unsupported type: function"))
              : common::EncodeJSON(exported);
      if (!encoded.ok()) {
        return Errorf("解析数据处理脚本返回值中的 message 字段失败, message = %+v %+v",
                      script::PrintableOf(exported), encoded.error());
      }
      res.Message = std::move(encoded.value());
    } else {
      res.Message = script::ToText(vm.isolate(), ctx, message);
    }
  }

  v8::Local<v8::String> kHeaders = rt.Name("headers");
  const bool has_headers = obj->Has(ctx, kHeaders).FromMaybe(false);
  auto headers = convertToHeaders(vm, script::Prop(ctx, obj, kHeaders), has_headers);
  VANTOR_RETURN_IF_ERROR(headers);
  res.Headers = std::move(headers.value());

  v8::Local<v8::Value> result = script::Prop(ctx, obj, rt.Name("result"));
  auto entries = parseEntries(vm, result);
  if (!entries.ok()) {
    return Errorf("解析数据处理脚本返回值中的 result 字段失败, result = %+v %+v",
                  script::PrintableOf(script::Export(ctx, result)), entries.error());
  }
  res.Result = std::move(entries.value());
  return res;
}

}  // namespace

namespace {

// Reading an answer runs the script's getters, toString methods and proxy
// traps and copies its values into host memory: it happens in a span of the
// executor's limits (the caller's span when there is one), and a stop of the
// span is the outcome whatever the reading got to. An exception thrown by
// that script code is caught here and is the outcome too, with its text and
// script stack as a throw of the call has them; uncaught, V8 would report it
// on standard error and the reading would go on with the property as
// undefined.
template <typename Read>
auto ReadGuarded(script::ScriptVM& vm, Read read) -> decltype(read()) {
  script::Runtime::Limits limits(vm.runtime());
  v8::TryCatch tc(vm.isolate());
  auto out = read();
  if (auto stop = vm.runtime().Stopped(); !stop.ok()) return stop;
  if (tc.HasTerminated()) return common::Error("脚本执行被终止");
  if (tc.HasCaught()) return script::ExceptionError(vm.isolate(), tc);
  return out;
}

}  // namespace

common::Result<std::map<std::string, std::vector<std::string>>> ConvertToHeaders(
    script::ScriptVM& vm, v8::Local<v8::Value> value, bool present) {
  return ReadGuarded(vm, [&] { return convertToHeaders(vm, value, present); });
}

common::Result<std::vector<ParseResult>> parseResult(script::ScriptVM& vm,
                                                     v8::Local<v8::Value> value) {
  return ReadGuarded(vm, [&] { return parseEntries(vm, value); });
}

// The guard spans all fields, so the time and copying of headers and result count against the same
// limits.
common::Result<Response> ReadResponse(script::ScriptVM& vm, v8::Local<v8::Value> value) {
  return ReadGuarded(vm, [&] { return readResponse(vm, value); });
}

}  // namespace vantor::driver
