// Formatting of the system's messages.
//
// The system's messages are format strings with printf-style verbs ("%s", "%d", "%v",
// "%+v", "%w", "%f", "%x", "%q", "%t", "%%", with optional flags, width and
// precision). `Sprintf` renders them the way the platform's other components
// do, so message texts can be kept verbatim:
//   - records print as {v1 v2} with %v and {Name:v1 Name2:v2} with %+v;
//   - lists print as [a b], maps as map[k:v] with sorted keys;
//   - errors print their text, the empty error prints <nil>;
//   - floats print in their shortest form (%v) or with a precision (%f);
//   - durations print as 1m30s.
// Any type can take part by providing `Printable ToPrintable(const T&)` (found by
// argument-dependent lookup) or a member `Printable ToPrintable() const`.
//
// All functions are thread-safe. A `Printable` may refer to the argument it was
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

class Printable;

struct PrintRecord {
  std::vector<std::pair<std::string, Printable>> fields;
  bool pointer = false;  // prints as &{...}
};

struct PrintBytes {
  std::span<const uint8_t> data;
};

class Printable {
 public:
  struct Nil {};
  struct Duration {
    int64_t ns;
  };
  using List = std::vector<Printable>;
  using MapEntries = std::vector<std::pair<Printable, Printable>>;
  struct MapBox {
    MapEntries entries;
  };
  using Storage = std::variant<Nil, bool, int64_t, uint64_t, double, float, std::string_view,
                               std::shared_ptr<const std::string>, PrintBytes, Error, Duration,
                               std::shared_ptr<const List>, std::shared_ptr<const MapBox>,
                               std::shared_ptr<const PrintRecord>>;

  Printable() : v_(Nil{}) {}
  Printable(std::nullptr_t) : v_(Nil{}) {}
  Printable(bool b) : v_(b) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) Printable(T i)
      : v_(static_cast<int64_t>(i)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
      Printable(T i)
      : v_(static_cast<uint64_t>(i)) {}
  Printable(double d) : v_(d) {}
  Printable(float f) : v_(f) {}
  Printable(const char* s) : v_(std::string_view(s ? s : "")) {}
  Printable(std::string_view s) : v_(s) {}
  Printable(const std::string& s) : v_(std::string_view(s)) {}
  Printable(std::string&& s) : v_(std::make_shared<const std::string>(std::move(s))) {}
  // A const temporary (for example from a conditional expression) is copied:
  // a view of it would dangle once the full expression ends.
  Printable(const std::string&& s) : v_(std::make_shared<const std::string>(s)) {}
  Printable(const Error& e) : v_(e) {}
  Printable(PrintBytes b) : v_(b) {}
  template <class Rep, class Period>
  Printable(std::chrono::duration<Rep, Period> d)
      : v_(Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()}) {}
  Printable(PrintRecord r) : v_(std::make_shared<const PrintRecord>(std::move(r))) {}
  template <class T>
  Printable(const std::optional<T>& o) : v_(Nil{}) {
    if (o) *this = Printable(*o);
  }
  template <class T>
  requires(!std::is_same_v<T, uint8_t>) Printable(const std::vector<T>& list) {
    auto l = std::make_shared<List>();
    l->reserve(list.size());
    for (const auto& x : list) l->emplace_back(x);
    v_ = std::shared_ptr<const List>(std::move(l));
  }
  Printable(const std::vector<uint8_t>& b) : v_(PrintBytes{std::span<const uint8_t>(b)}) {}
  template <class K, class V, class C, class A>
  Printable(const std::map<K, V, C, A>& m) {
    auto b = std::make_shared<MapBox>();
    for (const auto& [k, v] : m) b->entries.emplace_back(Printable(k), Printable(v));
    v_ = std::shared_ptr<const MapBox>(std::move(b));
  }
  template <class K, class V, class H, class E, class A>
  Printable(const std::unordered_map<K, V, H, E, A>& m) {
    auto b = std::make_shared<MapBox>();
    for (const auto& [k, v] : m) b->entries.emplace_back(Printable(k), Printable(v));
    v_ = std::shared_ptr<const MapBox>(std::move(b));
  }
  // Records and other types that know their printed form.
  template <class T>
  requires requires(const T& t) {
    { t.ToPrintable() } -> std::convertible_to<Printable>;
  }
  Printable(const T& t) : Printable(t.ToPrintable()) {}
  template <class T>
  requires requires(const T& t) {
    { ToPrintable(t) } -> std::convertible_to<Printable>;
  }
  Printable(const T& t) : Printable(ToPrintable(t)) {}

  // An owned copy of a text (for computed values).
  static Printable Owned(std::string s) { return Printable(std::move(s)); }
  static Printable Map(MapEntries entries) {
    Printable v;
    v.v_ = std::make_shared<const MapBox>(MapBox{std::move(entries)});
    return v;
  }

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// Builds the printed form of a record field by field, in declaration order.
class PrintRecordBuilder {
 public:
  PrintRecordBuilder& Field(std::string name, Printable v) {
    r_.fields.emplace_back(std::move(name), std::move(v));
    return *this;
  }
  PrintRecordBuilder& Pointer() {
    r_.pointer = true;
    return *this;
  }
  Printable Build() { return Printable(std::move(r_)); }

 private:
  PrintRecord r_;
};

namespace detail {
std::string FormatArgs(std::string_view format, std::span<const Printable> args,
                       const Error** wrapped);
std::string JoinArgs(std::span<const Printable> args);
}  // namespace detail

// Renders `format` with `args` as the system's messages are rendered.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return detail::FormatArgs(format, {}, nullptr);
  } else {
    const Printable vals[] = {Printable(args)...};
    return detail::FormatArgs(format, vals, nullptr);
  }
}

// An error whose text is the formatted message; the argument of the first
// %w becomes its cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Error(detail::FormatArgs(format, {}, nullptr));
  } else {
    const Printable vals[] = {Printable(args)...};
    const Error* wrapped = nullptr;
    std::string text = detail::FormatArgs(format, vals, &wrapped);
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
    const Printable vals[] = {Printable(args)...};
    return detail::JoinArgs(vals);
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

// The shortest form that reads back as the same value: in exponent form for
// large and small magnitudes (%v), or always in plain decimals.
std::string FormatFloatG(double v, bool is_float32 = false);
std::string FormatFloatShortestF(double v, bool is_float32 = false);

// `s` in double quotes with escapes (%q): \", \\, \n and the like, \xNN
// for bytes that are not UTF-8 and \uNNNN for unprintable characters.
std::string QuoteText(std::string_view s);

}  // namespace vantor::common
