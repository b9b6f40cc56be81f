/*
 * Wraps V8 property access so that host code gets a plain result even where a getter or proxy trap
 * throws, and lists an object's own keys. OwnEnumerableKeys tries the index walk of ArrayIndices
 * first and falls back to V8's listing. Both yield OwnKey entries, whose Text and Get hide which
 * form a key has.
 */
#include "script/object_reader.h"

#include "script/value.h"

namespace vantor::script {

Property GetProperty(v8::Local<v8::Context> ctx, v8::Local<v8::Object> obj,
                     v8::Local<v8::String> key) {
  Property p;
  // A `has` trap that throws counts as absent.
  p.present = obj->Has(ctx, key).FromMaybe(false);
  if (p.present && !obj->Get(ctx, key).ToLocal(&p.value)) p.value = v8::Local<v8::Value>();
  return p;
}

v8::Local<v8::Value> Prop(v8::Local<v8::Context> ctx, v8::Local<v8::Object> obj,
                          v8::Local<v8::String> key) {
  v8::Local<v8::Value> v;
  if (!obj->Get(ctx, key).ToLocal(&v)) return v8::Undefined(ctx->GetIsolate());
  return v;
}

bool IsPlainObject(v8::Local<v8::Value> v) {
  // Works by exclusion, so a Map, a Set or a class instance passes too.
  return !v.IsEmpty() && v->IsObject() && !v->IsArray() && !v->IsFunction() && !v->IsDate() &&
         !v->IsArrayBufferView() && !v->IsArrayBuffer() && !v->IsRegExp();
}

std::string OwnKey::Text(v8::Isolate* iso, v8::Local<v8::Context> ctx) const {
  return key.IsEmpty() ? std::to_string(index) : ToText(iso, ctx, key);
}

v8::MaybeLocal<v8::Value> OwnKey::Get(v8::Local<v8::Context> ctx,
                                      v8::Local<v8::Object> obj) const {
  return key.IsEmpty() ? obj->Get(ctx, index) : obj->Get(ctx, key);
}

namespace {

// The indices of a plain array without other enumerable own keys; false
// when the array is not one such (the listing decides then). Nothing here
// runs script code: a plain array has no interceptors and is no proxy.
bool ArrayIndices(v8::Local<v8::Context> ctx, v8::Local<v8::Array> arr, std::vector<OwnKey>& out) {
  const uint32_t length = arr->Length();
  // Bounds the length, not the number of elements: a sparse array of length 1025 goes to the
  // listing even if it holds one element.
  if (length > kIndexWalkLimit) return false;
  v8::Local<v8::Array> others;
  if (!arr->GetPropertyNames(ctx, v8::KeyCollectionMode::kOwnOnly, v8::ONLY_ENUMERABLE,
                             v8::IndexFilter::kSkipIndices, v8::KeyConversionMode::kConvertToString)
           .ToLocal(&others) ||
      others->Length() != 0) {
    return false;
  }
  v8::Isolate* iso = ctx->GetIsolate();
  for (uint32_t i = 0; i < length; ++i) {
    // Skips holes: `[1,,3]` gives the indices 0 and 2.
    if (!arr->HasRealIndexedProperty(ctx, i).FromMaybe(false)) continue;
    v8::PropertyAttribute attrs;
    if (!arr->GetPropertyAttributes(ctx, v8::Integer::NewFromUnsigned(iso, i)).To(&attrs)) {
      return false;
    }
    if ((attrs & v8::DontEnum) != 0) continue;
    out.push_back(OwnKey{i, {}});
  }
  return true;
}

}  // namespace

bool OwnEnumerableKeys(v8::Local<v8::Context> ctx, v8::Local<v8::Object> obj,
                       std::vector<OwnKey>& out) {
  out.clear();
  if (obj->IsArray() && ArrayIndices(ctx, obj.As<v8::Array>(), out)) return true;
  // ArrayIndices can give up after adding some indices, which would otherwise appear twice once
  // the listing is appended.
  out.clear();
  v8::Local<v8::Array> keys;
  if (!obj->GetOwnPropertyNames(ctx, v8::ONLY_ENUMERABLE, v8::KeyConversionMode::kConvertToString)
           .ToLocal(&keys)) {
    return false;
  }
  const uint32_t n = keys->Length();
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    v8::Local<v8::Value> key;
    // On this failure `out` keeps the keys gathered so far, so its content is complete only when
    // the result is true.
    if (!keys->Get(ctx, i).ToLocal(&key)) return false;
    out.push_back(OwnKey{0, key});
  }
  return true;
}

}  // namespace vantor::script
