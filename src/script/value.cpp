#include "script/value.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platformerrors/response_error.h"
#include "script/runtime.h"

namespace vantor::script {
namespace {

// Depth starts at 0 and only lists and maps are cut off, so an object that refers to itself
// unrolls into 64 nested maps with null inside the last; a text or number at depth 64 is still
// exported.
constexpr int kMaxExportDepth = 64;

// A script string as UTF-8, written straight into the result.
std::string Utf8Of(v8::Isolate* iso, v8::Local<v8::String> s) {
  std::string out;
  int len = s->Utf8Length(iso);
  if (len <= 0) return out;
  out.resize(static_cast<size_t>(len));
  // The buffer has exactly the measured size, so no terminator may be written. A lone surrogate
  // becomes the three-byte replacement character, which matches what `Utf8Length` counted for it.
  s->WriteUtf8(iso, out.data(), len, nullptr,
               v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  return out;
}

// Reads a property the way script arithmetic would: "12.7" gives 12, and undefined or NaN gives 0.
// A property that does not exist gives -1 and still succeeds; false means that the getter or the
// conversion to a number threw.
bool ReadIntProperty(v8::Local<v8::Context> ctx, v8::Local<v8::Object> obj, const char* name,
                     int64_t* out) {
  v8::Isolate* iso = ctx->GetIsolate();
  v8::Local<v8::String> key =
      v8::String::NewFromUtf8(iso, name, v8::NewStringType::kInternalized).ToLocalChecked();
  if (!obj->Has(ctx, key).FromMaybe(false)) {
    *out = -1;
    return true;
  }
  v8::Local<v8::Value> v;
  if (!obj->Get(ctx, key).ToLocal(&v)) return false;
  double d = 0;
  if (!v->NumberValue(ctx).To(&d)) return false;
  if (std::isnan(d)) d = 0;
  d = std::trunc(d);
  // Casting a double outside the 64-bit range is undefined in C++, so large values saturate before
  // the cast. The bounds sit just inside the real limits of about 9.223e18, and both infinities
  // end up here.
  if (d >= 9.2e18) {
    *out = std::numeric_limits<int64_t>::max();
  } else if (d <= -9.2e18) {
    *out = std::numeric_limits<int64_t>::min();
  } else {
    *out = static_cast<int64_t>(d);
  }
  return true;
}

// Host memory of one exported node, as counted against the heap limit: the
// value itself, and the heap block and bytes of a text or binary.
constexpr size_t kNodeBytes = sizeof(common::Json);
// Added to the length of a text or binary: a text of 100 characters is charged as one node plus
// 132 bytes.
constexpr size_t kBlockBytes = 32;
// A member of a map: the node of the map's tree and the key.
constexpr size_t kMemberBytes = 64;

// Whether exporting may go on: the environment's run was not stopped and the
// host copy stays within its heap limit. Values of isolates without an
// environment (none in practice) are not limited.
bool Charge(Runtime* rt, size_t bytes) {
  if (rt == nullptr) return true;
  return !rt->IsStopped() && rt->ChargeHost(bytes);
}

// The order of the type tests matters. Views, array buffers, dates and arrays are all objects in
// V8, so they must be recognized before the general object branch, which would export them as maps
// of their keys. A null result can mean a script null, an unsupported type, the depth limit or a
// stopped run.
common::Json ExportAt(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, int depth) {
  v8::Isolate* iso = ctx->GetIsolate();
  Runtime* rt = Runtime::From(iso);
  // Charged before the value is looked at, so nulls cost memory too; this is what makes the holes
  // of a sparse array count.
  if (!Charge(rt, kNodeBytes)) return nullptr;
  if (v.IsEmpty() || v->IsNullOrUndefined()) return nullptr;
  if (v->IsBoolean()) return v->IsTrue();
  if (v->IsInt32()) return static_cast<int64_t>(v.As<v8::Int32>()->Value());
  if (v->IsNumber()) {
    double d = v.As<v8::Number>()->Value();
    // Whole numbers become integers only where the cast is defined: 3.0 gives 3, while 2^63 and
    // 1e300 stay floating point. The lower bound is inclusive because -2^63 itself fits.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 &&
        d < 9.2233720368547758e18) {
      return static_cast<int64_t>(d);
    }
    return d;
  }
  if (v->IsString()) {
    auto str = v.As<v8::String>();
    // At least one byte per character; measured exactly only once copied.
    if (!Charge(rt, kBlockBytes + static_cast<size_t>(str->Length()))) return nullptr;
    return Utf8Of(iso, str);
  }
  // Only the low 64 bits are kept: 2n ** 64n + 5n gives 5.
  if (v->IsBigInt()) return v.As<v8::BigInt>()->Int64Value();
  if (v->IsSymbol() || v->IsFunction()) return nullptr;
  if (v->IsArrayBufferView()) {
    auto view = v.As<v8::ArrayBufferView>();
    // Charged before the vector is allocated, so a view too big for the limit is refused without
    // taking the memory. `CopyContents` copies just the window the view shows, not the whole
    // buffer behind it.
    if (!Charge(rt, kBlockBytes + view->ByteLength())) return nullptr;
    std::vector<uint8_t> bytes(view->ByteLength());
    if (!bytes.empty()) view->CopyContents(bytes.data(), bytes.size());
    return common::Json::binary(std::move(bytes));
  }
  if (v->IsArrayBuffer()) {
    auto store = v.As<v8::ArrayBuffer>()->GetBackingStore();
    if (!Charge(rt, kBlockBytes + store->ByteLength())) return nullptr;
    const auto* p = static_cast<const uint8_t*>(store->Data());
    return common::Json::binary(std::vector<uint8_t>(p, p + store->ByteLength()));
  }
  if (v->IsDate()) {
    double t = v.As<v8::Date>()->ValueOf();
    // An invalid date has a NaN time value, and `toISOString` throws for it, so it becomes null
    // here.
    if (std::isnan(t)) return nullptr;
    v8::Local<v8::Value> iso_text;
    v8::Local<v8::Value> fn;
    auto obj = v.As<v8::Object>();
    if (obj->Get(ctx, v8::String::NewFromUtf8Literal(iso, "toISOString")).ToLocal(&fn) &&
        fn->IsFunction() && fn.As<v8::Function>()->Call(ctx, obj, 0, nullptr).ToLocal(&iso_text)) {
      return ExportAt(ctx, iso_text, depth + 1);
    }
    return nullptr;
  }
  if (depth >= kMaxExportDepth) return nullptr;
  if (v->IsArray()) {
    auto arr = v.As<v8::Array>();
    common::Json out = common::Json::array();
    // The length is read once. If a getter shortens the array during the loop, the remaining
    // indexes read as undefined and are exported as null.
    uint32_t n = arr->Length();
    // A sparse array exports its holes too: the limits bound a huge length.
    for (uint32_t i = 0; i < n; i++) {
      v8::Local<v8::Value> e;
      // Reading an element may run a getter that stops the run, so the state is checked again for
      // each index. What was gathered so far is returned.
      if (!Charge(rt, 0) || !arr->Get(ctx, i).ToLocal(&e)) return out;
      out.push_back(ExportAt(ctx, e, depth + 1));
    }
    return out;
  }
  if (v->IsObject()) {
    auto obj = v.As<v8::Object>();
    common::Json out = common::Json::object();
    v8::Local<v8::Array> keys;
    // Index keys are included and converted to text, so `new String("ab")` gives a map with "0"
    // and "1". The filter lets symbols through, but ordinary objects list them after their string
    // keys, so returning at the first one still leaves a full map.
    if (!obj->GetOwnPropertyNames(ctx, v8::ONLY_ENUMERABLE, v8::KeyConversionMode::kConvertToString)
             .ToLocal(&keys)) {
      return out;
    }
    uint32_t n = keys->Length();
    for (uint32_t i = 0; i < n; i++) {
      v8::Local<v8::Value> k;
      v8::Local<v8::Value> e;
      if (!keys->Get(ctx, i).ToLocal(&k) || !k->IsString() ||
          !Charge(rt, kMemberBytes + static_cast<size_t>(k.As<v8::String>()->Length())) ||
          !obj->Get(ctx, k).ToLocal(&e)) {
        return out;
      }
      out[Utf8Of(iso, k.As<v8::String>())] = ExportAt(ctx, e, depth + 1);
    }
    return out;
  }
  return nullptr;
}

}  // namespace

// Zero, false and the empty text count as present. Nothing is converted, so no script code runs
// here.
bool IsAbsent(v8::Local<v8::Value> v) {
  if (v.IsEmpty() || v->IsNullOrUndefined()) return true;
  return v->IsNumber() && std::isnan(v.As<v8::Number>()->Value());
}

// `Has` also searches the prototype chain, which is needed because typed arrays inherit `buffer`
// from their prototype. A throwing proxy trap reads as false.
bool IsBuffer(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  if (IsAbsent(v) || !v->IsObject()) return false;
  v8::Isolate* iso = ctx->GetIsolate();
  return v.As<v8::Object>()
      ->Has(ctx, v8::String::NewFromUtf8Literal(iso, "buffer"))
      .FromMaybe(false);
}

common::Result<Bytes> BufferToBytes(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  v8::Isolate* iso = ctx->GetIsolate();
  if (v.IsEmpty() || !v->IsObject()) {
    return platformerrors::New400Response(100040007, "参数格式非Object");
  }
  auto obj = v.As<v8::Object>();
  // Getters and conversions below may throw; the exceptions are swallowed here and show up as one
  // of the error results instead.
  v8::TryCatch tc(iso);
  v8::Local<v8::String> key = v8::String::NewFromUtf8Literal(iso, "buffer");
  v8::Local<v8::Value> buf;
  if (!obj->Has(ctx, key).FromMaybe(false) || !obj->Get(ctx, key).ToLocal(&buf)) {
    return platformerrors::New400Response(100040008, "未找到buffer");
  }
  if (!buf->IsArrayBuffer()) {
    return platformerrors::New400Response(100040009, "参数格式非arrayBuffer");
  }
  int64_t offset = -1;
  int64_t length = -1;
  if (!ReadIntProperty(ctx, obj, "offset", &offset)) offset = -1;
  if (!ReadIntProperty(ctx, obj, "length", &length)) length = -1;
  // Taken after the property reads, since their getters can run script code that detaches the
  // buffer. The store is shared rather than copied, so later script writes show through the
  // returned `Bytes`.
  auto store = buf.As<v8::ArrayBuffer>()->GetBackingStore();
  auto size = static_cast<int64_t>(store->ByteLength());
  // Comparing with `size - offset` avoids the overflow that `offset + length` could have with
  // saturated values. With 10 bytes and offset 4, a length of 6 passes and 7 fails; offset 10 with
  // length 0 is a valid empty view.
  if (offset >= 0 && length >= 0 && offset <= size && length <= size - offset) {
    return Bytes(std::move(store), static_cast<size_t>(offset), static_cast<size_t>(length));
  }
  common::Json data = {{"offset", offset}, {"length", length}};
  return platformerrors::NewResponseWithField(400, "", 100040010, std::move(data),
                                              "offset %d 或 length %d 超出 buffer 大小", offset,
                                              length);
}

common::Json Export(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  // Keeps exceptions from getters and proxy traps away from the caller, who sees only a null or a
  // shortened container.
  v8::TryCatch tc(ctx->GetIsolate());
  return ExportAt(ctx, v, 0);
}

common::Printable PrintableOf(const common::Json& v) {
  switch (v.type()) {
    case common::Json::value_t::null:
      return common::Printable();
    case common::Json::value_t::boolean:
      return common::Printable(v.get<bool>());
    case common::Json::value_t::number_integer:
      return common::Printable(v.get<int64_t>());
    case common::Json::value_t::number_unsigned:
      return common::Printable(v.get<uint64_t>());
    case common::Json::value_t::number_float:
      return common::Printable(v.get<double>());
    case common::Json::value_t::string:
      return common::Printable::Owned(v.get<std::string>());
    case common::Json::value_t::binary: {
      std::vector<common::Printable> items;
      // Bytes are printed as a list of numbers, not as text.
      for (uint8_t b : v.get_binary()) items.emplace_back(static_cast<uint64_t>(b));
      return common::Printable(items);
    }
    case common::Json::value_t::array: {
      std::vector<common::Printable> items;
      items.reserve(v.size());
      for (const auto& e : v) items.push_back(PrintableOf(e));
      return common::Printable(items);
    }
    case common::Json::value_t::object: {
      common::Printable::MapEntries entries;
      for (const auto& [k, e] : v.items()) {
        entries.emplace_back(common::Printable::Owned(k), PrintableOf(e));
      }
      return common::Printable::Map(std::move(entries));
    }
    default:
      return common::Printable();
  }
}

// Handles made during the recursion belong to the caller's handle scope, so a large document keeps
// them all alive until that scope closes.
v8::Local<v8::Value> ToValue(Runtime& rt, const common::Json& v) {
  v8::Isolate* iso = rt.isolate();
  switch (v.type()) {
    case common::Json::value_t::null:
    case common::Json::value_t::discarded:
      return v8::Null(iso);
    case common::Json::value_t::boolean:
      return v8::Boolean::New(iso, v.get<bool>());
    case common::Json::value_t::number_integer:
      // Script numbers are doubles, so integers beyond 2^53 are rounded: 9007199254740993 arrives
      // as 9007199254740992.
      return v8::Number::New(iso, static_cast<double>(v.get<int64_t>()));
    case common::Json::value_t::number_unsigned:
      return v8::Number::New(iso, static_cast<double>(v.get<uint64_t>()));
    case common::Json::value_t::number_float:
      return v8::Number::New(iso, v.get<double>());
    case common::Json::value_t::string:
      return NewString(iso, v.get_ref<const std::string&>());
    case common::Json::value_t::binary: {
      const auto& b = v.get_binary();
      auto r = rt.NewBuffer(std::span<const uint8_t>(b.data(), b.size()));
      return r.ok() ? r.value() : v8::Local<v8::Value>(v8::Null(iso));
    }
    case common::Json::value_t::array: {
      std::vector<v8::Local<v8::Value>> items;
      items.reserve(v.size());
      for (const auto& e : v) items.push_back(ToValue(rt, e));
      return v8::Array::New(iso, items.data(), items.size());
    }
    case common::Json::value_t::object: {
      v8::Local<v8::Context> ctx = rt.context();
      v8::Local<v8::Object> obj = v8::Object::New(iso);
      for (const auto& [k, e] : v.items()) {
        // Defines an own property without running setters, so a key such as "__proto__" becomes
        // ordinary data and leaves the prototype alone.
        obj->CreateDataProperty(ctx, NewString(iso, k), ToValue(rt, e)).Check();
      }
      return obj;
    }
  }
  return v8::Null(iso);
}

std::string ToText(v8::Isolate* isolate, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  if (v.IsEmpty()) return "";
  v8::TryCatch tc(isolate);
  v8::Local<v8::String> s;
  // The conversion may run a script's `toString`; it throws for symbols, which therefore give an
  // empty text.
  if (!v->ToString(ctx).ToLocal(&s)) return "";
  if (!Charge(Runtime::From(isolate), kBlockBytes + static_cast<size_t>(s->Length()))) return "";
  return Utf8Of(isolate, s);
}

v8::Local<v8::Object> NewObject(Runtime& rt, std::span<const v8::Local<v8::Name>> names,
                                std::span<const v8::Local<v8::Value>> values) {
  // Properties added one by one keep the object in V8's fast mode: objects
  // of the same shape share their hidden class, so script code reading them
  // uses inline caches (a bulk-created object would be a dictionary).
  v8::Local<v8::Context> ctx = rt.context();
  v8::Local<v8::Object> obj = v8::Object::New(rt.isolate());
  // The shorter span decides: surplus names are left out of the object, whereas
  // `ObjectFactory::New` sets them to undefined.
  size_t n = std::min(names.size(), values.size());
  for (size_t i = 0; i < n; i++) obj->CreateDataProperty(ctx, names[i], values[i]).Check();
  return obj;
}

// Generates the function's source from the names: "id" and "name" give (function(v0,v1){return
// {"id":v0,"name":v1};}). Values are passed as arguments and never become part of the source.
ObjectFactory::ObjectFactory(Runtime& rt, std::span<const std::string_view> names)
    : rt_(&rt), size_(names.size()) {
  std::string src = "(function(";
  for (size_t i = 0; i < names.size(); i++) src += (i ? ",v" : "v") + std::to_string(i);
  src += "){return {";
  for (size_t i = 0; i < names.size(); i++) {
    // The JSON dump quotes and escapes the name, so names that are not identifiers still form a
    // valid key.
    src += (i ? "," : "") + common::Json(std::string(names[i])).dump() + ":v" + std::to_string(i);
  }
  src += "};})";
  v8::Isolate* iso = rt.isolate();
  v8::Local<v8::Context> ctx = rt.context();
  v8::TryCatch tc(iso);
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> fn;
  // If compiling or running fails, `fn_` stays empty and `New` hands out objects without
  // properties.
  if (v8::Script::Compile(ctx, NewString(iso, src)).ToLocal(&script) &&
      script->Run(ctx).ToLocal(&fn) && fn->IsFunction()) {
    fn_.Reset(iso, fn.As<v8::Function>());
  }
}

v8::Local<v8::Object> ObjectFactory::New(std::span<const v8::Local<v8::Value>> values) {
  v8::Isolate* iso = rt_->isolate();
  v8::Local<v8::Value> out;
  // Surplus values are cut off, and missing arguments become undefined by the rules of a script
  // call. A failed call, for instance while the run is being terminated, also falls through to the
  // empty object.
  if (!fn_.IsEmpty() &&
      fn_.Get(iso)
          ->Call(rt_->context(), v8::Undefined(iso),
                 static_cast<int>(std::min(values.size(), size_)),
                 const_cast<v8::Local<v8::Value>*>(values.data()))
          .ToLocal(&out) &&
      out->IsObject()) {
    return out.As<v8::Object>();
  }
  return v8::Object::New(iso);
}

LazyObjectShape::LazyObjectShape(Runtime& rt, std::span<const Property> props) : rt_(&rt) {
  v8::Isolate* iso = rt.isolate();
  slots_.reserve(props.size());
  for (size_t i = 0; i < props.size(); ++i) {
    slots_.push_back(Slot{&rt, static_cast<int>(i), props[i].make});
  }
  v8::Local<v8::ObjectTemplate> t = v8::ObjectTemplate::New(iso);
  t->SetInternalFieldCount(static_cast<int>(props.size()));
  // Every property is a lazy data property: a template puts its native
  // properties before its plain ones, so a mix could not keep the key order.
  // V8 installs them in the reverse order of their definition.
  for (size_t i = props.size(); i-- > 0;) {
    t->SetLazyDataProperty(rt.Name(props[i].name), &LazyObjectShape::Read,
                           v8::External::New(iso, &slots_[i]));
  }
  // One instance with the environment's Object.prototype (a template's own
  // instances get another one) is the boilerplate every object copies.
  v8::Local<v8::Context> ctx = rt.context();
  v8::Local<v8::Object> boilerplate;
  if (t->NewInstance(ctx).ToLocal(&boilerplate) &&
      boilerplate->SetPrototype(ctx, v8::Object::New(iso)->GetPrototype()).FromMaybe(false)) {
    boilerplate_.Reset(iso, boilerplate);
  }
}

void LazyObjectShape::Read(v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info) {
  const auto* slot = static_cast<const Slot*>(info.Data().As<v8::External>()->Value());
  v8::Local<v8::Object> holder = info.Holder();
  if (holder->InternalFieldCount() <= slot->index) return;
  v8::Local<v8::Value> stored = holder->GetInternalField(slot->index);
  info.GetReturnValue().Set(slot->make ? slot->make(*slot->rt, stored) : stored);
}

v8::Local<v8::Object> LazyObjectShape::New(std::span<const v8::Local<v8::Value>> stored) {
  v8::Isolate* iso = rt_->isolate();
  if (boilerplate_.IsEmpty()) return v8::Object::New(iso);
  v8::Local<v8::Object> obj = boilerplate_.Get(iso)->Clone();
  v8::Local<v8::Value> undefined = v8::Undefined(iso);
  for (size_t i = 0; i < slots_.size(); ++i) {
    obj->SetInternalField(static_cast<int>(i), i < stored.size() ? stored[i] : undefined);
  }
  return obj;
}

v8::Local<v8::Array> NewStringArray(v8::Isolate* isolate, std::span<const std::string> items) {
  // Short lists (a header's values, nearly always one) are gathered on the
  // stack; only longer ones take a vector.
  constexpr size_t kOnStack = 8;
  if (items.size() <= kOnStack) {
    v8::Local<v8::Value> values[kOnStack];
    for (size_t i = 0; i < items.size(); ++i) values[i] = NewString(isolate, items[i]);
    return v8::Array::New(isolate, values, items.size());
  }
  std::vector<v8::Local<v8::Value>> values;
  values.reserve(items.size());
  for (const auto& s : items) values.push_back(NewString(isolate, s));
  return v8::Array::New(isolate, values.data(), values.size());
}

// The length is passed explicitly, so the text needs no terminator and may contain zero bytes. It
// must fit V8's maximum string length, because `ToLocalChecked` ends the process on an empty
// result.
v8::Local<v8::String> NewString(v8::Isolate* isolate, std::string_view s) {
  return v8::String::NewFromUtf8(isolate, s.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(s.size()))
      .ToLocalChecked();
}

}  // namespace vantor::script
