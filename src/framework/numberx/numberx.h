// Conversion of loosely typed values into the types the platform stores.
//
// A `Value` holds one value of the kinds a device or a script hands over: a
// text, a boolean, a signed or unsigned integer of 8, 16, 32 or 64 bits, a
// 32- or 64-bit float, a reference to another value, or something else (a
// null, a list, a map, bytes). Values decoded from JSON (the fields of a
// script's result) convert implicitly: strings, booleans, signed and unsigned
// integers and floats keep their kind, everything else is "something else".
//
// `GetFloat`, `GetInt`, `GetString` and `GetBool` convert to one target type;
// `GetValueByType` picks the converter by a field type name. Failures are
// returned, never logged.
//
// All functions are pure and may run concurrently. A `Value` made with `Ref`
// refers to another value, which must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/json.h"
#include "common/result.h"

namespace vantor::framework::numberx {

// Names of the target types of `GetValueByType`.
using FieldType = std::string_view;
inline constexpr FieldType kFieldTypeFloat = "float";
inline constexpr FieldType kFieldTypeInteger = "integer";
inline constexpr FieldType kFieldTypeString = "string";
inline constexpr FieldType kFieldTypeBoolean = "boolean";

// The text form of a field type: the name itself, or "UNKNOWN".
std::string FieldTypeString(FieldType t);

class Value {
 public:
  // Any kind the converters do not know.
  struct Other {};
  using Storage = std::variant<Other, std::string, bool, int8_t, int16_t, int32_t, int64_t, uint8_t,
                               uint16_t, uint32_t, uint64_t, float, double, const Value*>;

  Value() = default;
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T i) : v_(Fixed(i)) {}
  Value(float f) : v_(f) {}
  Value(double d) : v_(d) {}
  Value(const common::Json& j);

  // A reference to `target` (nullptr: a null reference).
  static Value Ref(const Value* target) {
    Value v;
    v.v_ = target;
    return v;
  }

  const Storage& storage() const { return v_; }

 private:
  // The fixed-width integer type of the same width and signedness.
  template <class T>
  static auto Fixed(T i) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1)
        return static_cast<int8_t>(i);
      else if constexpr (sizeof(T) == 2)
        return static_cast<int16_t>(i);
      else if constexpr (sizeof(T) == 4)
        return static_cast<int32_t>(i);
      else
        return static_cast<int64_t>(i);
    } else {
      if constexpr (sizeof(T) == 1)
        return static_cast<uint8_t>(i);
      else if constexpr (sizeof(T) == 2)
        return static_cast<uint16_t>(i);
      else if constexpr (sizeof(T) == 4)
        return static_cast<uint32_t>(i);
      else
        return static_cast<uint64_t>(i);
    }
  }

  Storage v_;
};

// By field type: "float" gives a 64-bit float, "integer" a signed integer,
// "string" a text and "boolean" the integer 1 or 0. Any other field type
// keeps a text and turns a boolean or a number into a 64-bit float. A
// reference is followed first.
common::Result<common::Json> GetValueByType(FieldType field_type, const Value& value);

common::Result<double> GetFloat(const Value& value);
// Floats are truncated toward zero; outside the signed 64-bit range (and for
// NaN) the result is the smallest signed 64-bit integer.
common::Result<int64_t> GetInt(const Value& value);
common::Result<std::string> GetString(const Value& value);
// 1 or 0.
common::Result<int64_t> GetBool(const Value& value);

}  // namespace vantor::framework::numberx
