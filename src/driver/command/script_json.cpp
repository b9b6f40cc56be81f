/*
 * Converts a script value to host JSON, to JSON text, or on into a host record. Each function
 * builds on the one before: CopyByJson encodes through ScriptToJsonText, which calls ScriptToJson.
 * That base step visits the value twice, first searching for something JSON cannot hold, then
 * exporting a copy, and it reports a runtime stop ahead of either outcome.
 */
#include "driver/command/script_json.h"

#include <cmath>
#include <optional>

#include "common/format.h"
#include "script/runtime.h"
#include "script/value.h"

namespace vantor::driver {

namespace {

// The root is depth 0, so 64 arrays nested in one another pass and a 65th is refused; a cycle ends
// at the same limit.
constexpr int kMaxDepth = 64;

// Why `v` cannot be written as JSON; empty when it can.
std::string Unencodable(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, int depth) {
  if (v.IsEmpty() || v->IsNullOrUndefined() || v->IsBoolean() || v->IsString() || v->IsBigInt()) {
    return {};
  }
  if (v->IsNumber()) {
    double d = v.As<v8::Number>()->Value();
    if (std::isnan(d)) return "json: unsupported value: NaN";
    if (std::isinf(d))
      return d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
    return {};
  }
  if (v->IsFunction()) return "json: unsupported type: function";
  if (v->IsSymbol()) return "json: unsupported type: symbol";
  // Byte buffers and dates are objects too, so they must return before the key walk below, which
  // would visit a byte view element by element.
  if (v->IsArrayBufferView() || v->IsArrayBuffer() || v->IsDate()) return {};
  if (!v->IsObject()) return {};
  if (depth >= kMaxDepth) return "json: unsupported value: encountered a cycle or too deep nesting";
  v8::Local<v8::Object> obj = v.As<v8::Object>();
  v8::Local<v8::Array> keys;
  if (!obj->GetOwnPropertyNames(ctx, v8::ONLY_ENUMERABLE, v8::KeyConversionMode::kConvertToString)
           .ToLocal(&keys)) {
    return {};
  }
  script::Runtime* rt = script::Runtime::From(ctx->GetIsolate());
  for (uint32_t i = 0; i < keys->Length(); ++i) {
    // Once the runtime is stopped the search gives no reason; ScriptToJson asks for the stop
    // itself afterwards.
    if (rt != nullptr && rt->IsStopped()) return {};
    v8::Local<v8::Value> k;
    v8::Local<v8::Value> e;
    if (!keys->Get(ctx, i).ToLocal(&k) || !obj->Get(ctx, k).ToLocal(&e)) continue;
    std::string why = Unencodable(ctx, e, depth + 1);
    if (!why.empty()) return why;
  }
  return {};
}

}  // namespace

common::Result<common::Json> ScriptToJson(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  v8::TryCatch tc(ctx->GetIsolate());
  // Walking the value runs its getters and copies it: under the limits of
  // the environment's span, whose stop is the outcome.
  script::Runtime* rt = script::Runtime::From(ctx->GetIsolate());
  std::optional<script::Runtime::Limits> limits;
  if (rt != nullptr) limits.emplace(*rt);
  std::string why = Unencodable(ctx, v, 0);
  common::Json out;
  if (why.empty()) out = script::Export(ctx, v);
  if (rt != nullptr) {
    // A stop outranks a reason found by the search, and also a copy that the stop may have cut
    // short.
    if (auto stop = rt->Stopped(); !stop.ok()) return stop;
  }
  if (!why.empty()) return common::Error(why);
  return out;
}

common::Result<std::string> ScriptToJsonText(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  auto j = ScriptToJson(ctx, v);
  VANTOR_RETURN_IF_ERROR(j);
  return common::EncodeJSON(j.value());
}

common::Error CopyByJson(v8::Local<v8::Context> ctx, v8::Local<v8::Value> src,
                         std::string_view record,
                         const std::function<void(common::JsonRecordReader&)>& read) {
  if (src.IsEmpty() || src->IsNullOrUndefined()) return common::Error("src cannot be nil");
  auto j = ScriptToJsonText(ctx, src);
  // A NaN inside src gives "unable to marshal src: json: unsupported value: NaN".
  if (!j.ok()) return common::Errorf("unable to marshal src: %s", j.error().Text());
  auto parsed = common::ParseJSON(j.value());
  if (!parsed.ok())
    return common::Errorf("unable to unmarshal into dst: %s", parsed.error().Text());
  common::JsonRecordReader reader(parsed.value(), record);
  read(reader);
  if (common::Error err = reader.Finish(); !err.ok()) {
    return common::Errorf("unable to unmarshal into dst: %s", err.Text());
  }
  return {};
}

}  // namespace vantor::driver
