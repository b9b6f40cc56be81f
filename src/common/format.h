// Go-style formatting of messages.
//
// The system's messages are format strings with Go verbs ("%s", "%d", "%v",
// "%+v", "%w", "%f", "%x", "%q", "%t", "%%", with optional flags, width and
// precision). `Sprintf` renders them the way the platform's other components
// do, so message texts can be kept verbatim:
//   - records print as {v1 v2} with %v and {Name:v1 Name2:v2} with %+v;
//   - lists print as [a b], maps as map[k:v] with sorted keys;
//   - errors print their text, the empty error prints <nil>;
//   - floats print in their shortest form (%v) or with a precision (%f);
//   - durations print as 1m30s.
// Any type can take part by providing `GoValue ToGo(const T&)` (found by
// argument-dependent lookup) or a member `GoValue ToGo() const`.
//
// All functions are thread-safe. A `GoValue` may refer to the argument it was
// made from: it must not outlive it (arguments live for the whole call).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace vantor::common {

class GoValue;

struct GoRecord {
  std::vector<std::pair<std::string, GoValue>> fields;
  bool pointer = false;  // prints as &{...}
};

struct GoBytes {
  std::span<const uint8_t> data;
};

class GoValue {
 public:
  struct Nil {};
  struct Duration {
    int64_t ns;
  };
  using List = std::vector<GoValue>;
  using MapEntries = std::vector<std::pair<GoValue, GoValue>>;
  struct MapBox {
    MapEntries entries;
  };
  using Storage = std::variant<Nil, bool, int64_t, uint64_t, double, float, std::string_view,
                               std::shared_ptr<const std::string>, GoBytes, Error, Duration,
                               std::shared_ptr<const List>, std::shared_ptr<const MapBox>,
                               std::shared_ptr<const GoRecord>>;

  GoValue() : v_(Nil{}) {}
  GoValue(std::nullptr_t) : v_(Nil{}) {}
  GoValue(bool b) : v_(b) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) GoValue(T i)
      : v_(static_cast<int64_t>(i)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) GoValue(T i)
      : v_(static_cast<uint64_t>(i)) {}
  GoValue(double d) : v_(d) {}
  GoValue(float f) : v_(f) {}
  GoValue(const char* s) : v_(std::string_view(s ? s : "")) {}
  GoValue(std::string_view s) : v_(s) {}
  GoValue(const std::string& s) : v_(std::string_view(s)) {}
  GoValue(std::string&& s) : v_(std::make_shared<const std::string>(std::move(s))) {}
  // A const temporary (for example from a conditional expression) is copied:
  // a view of it would dangle once the full expression ends.
  GoValue(const std::string&& s) : v_(std::make_shared<const std::string>(s)) {}
  GoValue(const Error& e) : v_(e) {}
  GoValue(GoBytes b) : v_(b) {}
  template <class Rep, class Period>
  GoValue(std::chrono::duration<Rep, Period> d)
      : v_(Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()}) {}
  GoValue(GoRecord r) : v_(std::make_shared<const GoRecord>(std::move(r))) {}
  template <class T>
  GoValue(const std::optional<T>& o) : v_(Nil{}) {
    if (o) *this = GoValue(*o);
  }
  template <class T>
  requires(!std::is_same_v<T, uint8_t>) GoValue(const std::vector<T>& list) {
    auto l = std::make_shared<List>();
    l->reserve(list.size());
    for (const auto& x : list) l->emplace_back(x);
    v_ = std::shared_ptr<const List>(std::move(l));
  }
  GoValue(const std::vector<uint8_t>& b) : v_(GoBytes{std::span<const uint8_t>(b)}) {}
  template <class K, class V, class C, class A>
  GoValue(const std::map<K, V, C, A>& m) {
    auto b = std::make_shared<MapBox>();
    for (const auto& [k, v] : m) b->entries.emplace_back(GoValue(k), GoValue(v));
    v_ = std::shared_ptr<const MapBox>(std::move(b));
  }
  template <class K, class V, class H, class E, class A>
  GoValue(const std::unordered_map<K, V, H, E, A>& m) {
    auto b = std::make_shared<MapBox>();
    for (const auto& [k, v] : m) b->entries.emplace_back(GoValue(k), GoValue(v));
    v_ = std::shared_ptr<const MapBox>(std::move(b));
  }
  // Records and other types that know their Go form.
  template <class T>
  requires requires(const T& t) {
    { t.ToGo() } -> std::convertible_to<GoValue>;
  }
  GoValue(const T& t) : GoValue(t.ToGo()) {}
  template <class T>
  requires requires(const T& t) {
    { ToGo(t) } -> std::convertible_to<GoValue>;
  }
  GoValue(const T& t) : GoValue(ToGo(t)) {}

  // An owned copy of a text (for computed values).
  static GoValue Owned(std::string s) { return GoValue(std::move(s)); }
  static GoValue Map(MapEntries entries) {
    GoValue v;
    v.v_ = std::make_shared<const MapBox>(MapBox{std::move(entries)});
    return v;
  }

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// Builds the Go form of a record field by field, in declaration order.
class GoRecordBuilder {
 public:
  GoRecordBuilder& Field(std::string name, GoValue v) {
    r_.fields.emplace_back(std::move(name), std::move(v));
    return *this;
  }
  GoRecordBuilder& Pointer() {
    r_.pointer = true;
    return *this;
  }
  GoValue Build() { return GoValue(std::move(r_)); }

 private:
  GoRecord r_;
};

namespace detail {
std::string FormatGo(std::string_view format, std::span<const GoValue> args, const Error** wrapped);
std::string JoinGo(std::span<const GoValue> args);
}  // namespace detail

// Formats like Go's fmt.Sprintf.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return detail::FormatGo(format, {}, nullptr);
  } else {
    const GoValue vals[] = {GoValue(args)...};
    return detail::FormatGo(format, vals, nullptr);
  }
}

// Formats like Go's fmt.Errorf: the result's text is the formatted message;
// the argument of the first %w becomes the cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Error(detail::FormatGo(format, {}, nullptr));
  } else {
    const GoValue vals[] = {GoValue(args)...};
    const Error* wrapped = nullptr;
    std::string text = detail::FormatGo(format, vals, &wrapped);
    return wrapped ? Error(std::move(text), *wrapped) : Error(std::move(text));
  }
}

// Joins the operands the way a print-line does (one blank between operands,
// each in its %v form), without the closing line break.
template <class... A>
std::string Sprintln(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string();
  } else {
    const GoValue vals[] = {GoValue(args)...};
    return detail::JoinGo(vals);
  }
}

// Shortest decimal digits of a float that read back as the same value:
// value = 0.d1d2d3... * 10^point. `digits` is "0" for zero.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};
ShortestDecimal ShortestDigits(double v, bool is_float32 = false);

// Go's strconv.FormatFloat(v, 'g', -1, bits) / (v, 'f', -1, bits) / the %v form.
std::string FormatFloatG(double v, bool is_float32 = false);
std::string FormatFloatShortestF(double v, bool is_float32 = false);

// Go's strconv.Quote.
std::string GoQuote(std::string_view s);

}  // namespace vantor::common
