// Conversions between script values and host values, and script `Buffer`
// values to host bytes.
//
// Host values are JSON documents (common::Json): texts, numbers (whole
// numbers as 64-bit integers), booleans, null, lists, maps, and binary values
// for bytes, which become a `Buffer` in scripts. All functions must be called
// inside a Runtime::Scope of the environment the values belong to; they are
// as thread-safe as that environment (one thread at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <v8.h>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"
#include "common/result.h"

namespace vantor::script {

class Runtime;

// Bytes shown by a script array buffer; keeps its storage alive, so the view
// stays valid after the environment changes or ends.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::shared_ptr<v8::BackingStore> store, size_t offset, size_t length)
      : store_(std::move(store)), offset_(offset), length_(length) {}

  const uint8_t* data() const {
    return store_ ? static_cast<const uint8_t*>(store_->Data()) + offset_ : nullptr;
  }
  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  std::span<const uint8_t> span() const { return {data(), length_}; }
  std::vector<uint8_t> ToVector() const { return {data(), data() + length_}; }
  std::string_view ToStringView() const { return {reinterpret_cast<const char*>(data()), length_}; }

 private:
  std::shared_ptr<v8::BackingStore> store_;
  size_t offset_ = 0;
  size_t length_ = 0;
};

// Whether a value counts as absent: missing (empty handle), undefined, null
// or NaN.
bool IsAbsent(v8::Local<v8::Value> v);
inline bool IsValid(v8::Local<v8::Value> v) { return !IsAbsent(v); }

// Whether `v` is an object with a property named `buffer`.
bool IsBuffer(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);

// The bytes a `Buffer` (or a typed view with `buffer`, `offset` and `length`)
// shows: errors 100040007 (not an object), 100040008 (no `buffer`), 100040009
// (`buffer` not an array buffer), 100040010 (offset/length out of range, a
// missing one counting as -1).
common::Result<Bytes> BufferToBytes(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);

// A script value as a host value: undefined and null give null; numbers give
// 64-bit integers when whole, else floating point; array buffers and typed
// views give binary; dates give their ISO text; functions and symbols give
// null; objects give maps of their own enumerable string keys. Nesting deeper
// than 64 levels (cycles) gives null.
common::Json Export(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);

// A host value in the form the platform's print-line uses (maps with sorted
// keys, lists, numbers, texts, <nil> for null).
common::Printable PrintableOf(const common::Json& v);

// A host value as a script value: binary values become `Buffer`s of `rt`, maps
// become plain objects, lists arrays.
v8::Local<v8::Value> ToValue(Runtime& rt, const common::Json& v);

// The text form of a script value (String(v)); empty when conversion throws.
std::string ToText(v8::Isolate* isolate, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);

// A plain object with the given properties (the fast path for request
// objects: same-shaped objects share one hidden class).
// Names must be unique.
v8::Local<v8::Object> NewObject(Runtime& rt, std::span<const v8::Local<v8::Name>> names,
                                std::span<const v8::Local<v8::Value>> values);
// Builds plain objects of one fixed shape, {names[0]: values[0], ...}, by
// calling a script function with an object literal compiled once for the
// environment: the fastest way to hand many same-shaped objects (request
// objects) to scripts. Use inside a Scope of its environment; obtain it
// through Runtime::Factory so it lives as long as the environment.
class ObjectFactory {
 public:
  ObjectFactory(Runtime& rt, std::span<const std::string_view> names);
  // Values in the order of the names; missing ones are undefined.
  v8::Local<v8::Object> New(std::span<const v8::Local<v8::Value>> values);
  size_t size() const { return size_; }

 private:
  Runtime* rt_;
  v8::Global<v8::Function> fn_;
  size_t size_;
};

// Builds plain objects of one fixed key order whose property values are made
// on first read: each object carries one stored value per property (a value
// it owns, so an object a script keeps stays valid after the host data it was
// made from is gone), and a property with a maker turns its stored value into
// the property's value the first time anything reads it. To scripts every
// property is an ordinary own, enumerable, writable and configurable data
// property (key order, Object.keys, JSON.stringify, descriptors, assignment
// and deletion as for a literal); after its first read it is one. Use inside
// a Scope of its environment; obtain it through Runtime::Shape so it lives as
// long as the environment.
class LazyObjectShape {
 public:
  // Makes a property's value from its stored value.
  using Maker = v8::Local<v8::Value> (*)(Runtime& rt, v8::Local<v8::Value> stored);
  struct Property {
    std::string_view name;
    Maker make = nullptr;  // null: the stored value is the property's value
  };

  LazyObjectShape(Runtime& rt, std::span<const Property> props);
  // Stored values in the order of the properties; missing ones are undefined.
  v8::Local<v8::Object> New(std::span<const v8::Local<v8::Value>> stored);
  size_t size() const { return slots_.size(); }

 private:
  struct Slot {
    Runtime* rt;
    int index;
    Maker make;
  };
  static void Read(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info);

  Runtime* rt_;
  std::vector<Slot> slots_;  // fixed after construction: the getters point here
  v8::Global<v8::Object> boilerplate_;
};

// A script array of texts.
v8::Local<v8::Array> NewStringArray(v8::Isolate* isolate, std::span<const std::string> items);
v8::Local<v8::String> NewString(v8::Isolate* isolate, std::string_view s);

}  // namespace vantor::script
