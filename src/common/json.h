// JSON in the platform's wire form, and record decoding with the platform's
// key rules.
//
// Encoding: compact, map keys in sorted (byte) order, "<", ">", "&", U+2028
// and U+2029 escaped as \u003c ..., invalid UTF-8 replaced by U+FFFD, floats
// in their shortest form (plain between 1e-6 and 1e21, else exponent form
// such as 1e+21 or 1e-7), no trailing newline. NaN and infinities cannot be
// encoded.
//
// Decoding of records: an object key matches a field exactly or, failing
// that, without regard to case; absent keys and null leave the zero value;
// unknown keys are ignored; a value of the wrong type is an error (the first
// one is reported, the rest of the record is still decoded).
//
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/result.h"

namespace vantor::common {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Appends `s` as a JSON string literal.
void AppendJSONString(std::string& out, std::string_view s);
// Appends a float; false (and nothing appended) for NaN or an infinity.
bool AppendJSONFloat(std::string& out, double v, bool is_float32 = false);

// Encodes a document. Objects of `Json` come out with sorted keys, objects of
// `OrderedJson` in their insertion order (the form records use).
Result<std::string> EncodeJSON(const Json& v);
Result<std::string> EncodeJSON(const OrderedJson& v);

// Parses a document; the error reads like the platform's JSON errors.
Result<Json> ParseJSON(std::string_view text);

// The value stored under `key`: an exact match first, else the first key
// equal to it without regard to case. nullptr when there is none.
const Json* FindKey(const Json& obj, std::string_view key);

// Kind of a JSON value in the words of decoding errors ("string", "number",
// "object", "array", "bool").
const char* JsonKindName(const Json& v);

class JsonRecordReader;

// Decoding of one value into a host type. Records provide
//   Error FromJSON(const Json&, T&)   (found by argument-dependent lookup).
namespace json_detail {
Error TypeError(const Json& v, std::string_view target, std::string_view where);
}

template <class T>
Error DecodeJSON(const Json& v, T& out, std::string_view where = "");

template <class T>
Error DecodeJSON(const Json& v, T& out, std::string_view where) {
  using json_detail::TypeError;
  if (v.is_null()) return Error();  // null leaves the zero value
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return TypeError(v, "string", where);
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return TypeError(v, "bool", where);
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    const char* name = std::is_signed_v<T> ? (sizeof(T) == 8   ? "int64"
                                              : sizeof(T) == 4 ? "int32"
                                                               : "int")
                                           : (sizeof(T) == 8   ? "uint64"
                                              : sizeof(T) == 4 ? "uint32"
                                                               : "uint");
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      int64_t i = v.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
          return TypeError(v, name, where);
      } else {
        if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max())
          return TypeError(v, name, where);
      }
      out = static_cast<T>(i);
    } else if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return TypeError(v, name, where);
      out = static_cast<T>(u);
    } else {
      return TypeError(v, name, where);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return TypeError(v, sizeof(T) == 4 ? "float32" : "float64", where);
    out = v.get<T>();
  } else if constexpr (std::is_same_v<T, Json>) {
    out = v;
  } else if constexpr (requires {
                         typename T::value_type;
                         typename T::mapped_type;
                       }) {
    if (!v.is_object()) return TypeError(v, "map", where);
    Error first;
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type m{};
      Error e = DecodeJSON(it.value(), m, where);
      if (!e.ok() && first.ok()) first = e;
      out[it.key()] = std::move(m);
    }
    return first;
  } else if constexpr (requires {
                         requires std::is_same_v<T, std::vector<typename T::value_type>>;
                       }) {
    if (!v.is_array()) return TypeError(v, "slice", where);
    out.clear();
    out.reserve(v.size());
    Error first;
    for (const auto& x : v) {
      typename T::value_type m{};
      Error e = DecodeJSON(x, m, where);
      if (!e.ok() && first.ok()) first = e;
      out.push_back(std::move(m));
    }
    return first;
  } else if constexpr (requires {
                         requires std::is_same_v<T, std::optional<typename T::value_type>>;
                       }) {
    typename T::value_type m{};
    Error e = DecodeJSON(v, m, where);
    if (e.ok()) out = std::move(m);
    return e;
  } else {
    return FromJSON(v, out);
  }
  return Error();
}

// Reads the fields of one record from an object:
//   JsonRecordReader r(j, "Tag");
//   r.Field("id", tag.ID);
//   r.Field("fixed", tag.Fixed);
//   return r.Finish();
class JsonRecordReader {
 public:
  JsonRecordReader(const Json& obj, std::string_view record);

  template <class T>
  JsonRecordReader& Field(std::string_view key, T& out) {
    if (!obj_) return *this;
    const Json* v = FindKey(*obj_, key);
    if (v == nullptr) return *this;
    std::string where = record_ + "." + std::string(key);
    Error e = DecodeJSON(*v, out, where);
    if (!e.ok() && err_.ok()) err_ = e;
    return *this;
  }

  // The first error met (also when the value was not an object at all).
  Error Finish() const { return err_; }

 private:
  const Json* obj_ = nullptr;
  std::string record_;
  Error err_;
};

}  // namespace vantor::common
