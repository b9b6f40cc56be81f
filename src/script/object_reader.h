// Reading script objects from the host: a property with whether the object
// has it, a property or undefined, whether a value is a plain key/value
// object, and the own enumerable keys of an object in the order V8's own
// key listing (GetOwnPropertyNames with ONLY_ENUMERABLE, keys as texts)
// gives them, without building that listing for a plain array.
//
// The request path and the command path read script answers through these.
// All functions must be called inside a Runtime::Scope of the environment
// the values belong to and are as thread-safe as that environment (one
// thread at a time). Reading may run script code (getters, proxy traps).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <v8.h>

namespace vantor::script {

struct Property {
  bool present = false;
  v8::Local<v8::Value> value;  // empty when reading it threw
};

// `key` of `obj`: whether `obj` has it (own or inherited) and its value.
Property GetProperty(v8::Local<v8::Context> ctx, v8::Local<v8::Object> obj,
                     v8::Local<v8::String> key);

// `key` of `obj`, or undefined when reading it throws.
v8::Local<v8::Value> Prop(v8::Local<v8::Context> ctx, v8::Local<v8::Object> obj,
                          v8::Local<v8::String> key);

// A plain key/value object: not an array, function, date, regular
// expression or byte view.
bool IsPlainObject(v8::Local<v8::Value> v);

// One own enumerable key of an object: an array index of a plain array, or
// the key as the listing gives it.
struct OwnKey {
  uint32_t index = 0;
  v8::Local<v8::Value> key;  // empty: the key is `index`

  // The key as text ("0", "1", ... for an index).
  std::string Text(v8::Isolate* iso, v8::Local<v8::Context> ctx) const;
  // The key's value in `obj`.
  v8::MaybeLocal<v8::Value> Get(v8::Local<v8::Context> ctx, v8::Local<v8::Object> obj) const;
};

// The own enumerable keys of `obj` into `out` (cleared first), in the order
// of the key listing: the indices in ascending order, then the other keys
// in the order they were added. An array (not a proxy) of at most
// kIndexWalkLimit elements with no other enumerable own key is walked by
// index: its own enumerable elements (holes and what its prototypes hold at
// them are not among them). Every key is gathered before any value is read,
// as with the listing, so getters that change the object see the same keys
// visited. False when listing the keys threw.
inline constexpr uint32_t kIndexWalkLimit = 1024;
bool OwnEnumerableKeys(v8::Local<v8::Context> ctx, v8::Local<v8::Object> obj,
                       std::vector<OwnKey>& out);

}  // namespace vantor::script
