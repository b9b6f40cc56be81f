/*
 * Converts a value of one of several kinds to a float, an integer, a text or a 0/1 truth value.
 * The converters visit the stored variant and choose a branch by its type at compile time; texts
 * go to parsers that accept the whole string or fail, and kinds without a branch give an error.
 * GetValueByType follows one reference, picks a converter by name and wraps its result as JSON.
 * The one thing kept between calls is a "C" locale, created on first use.
 */
#include "framework/numberx/numberx.h"

#include <locale.h>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/format.h"

namespace vantor::framework::numberx {

using common::Error;
using common::Errorf;
using common::Json;
using common::Result;

namespace {

constexpr const char* kParseError = "转换值 %s 到 %s 错误,%s";
constexpr const char* kParseBoolError = "转换值 %s 解析浮点到 %s 错误,%s";
constexpr const char* kUnsupported =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
    "float64, string, bool";

// The error of the platform's number parsers: strconv.<fn>: parsing "<text>": <reason>.
Error NumError(std::string_view fn, std::string_view text, std::string_view reason) {
  return Error(common::Sprintf("strconv.%s: parsing %s: %s", fn, common::QuoteText(text), reason));
}

// Sets bit 0x20, which lowers an ASCII upper-case letter. Other bytes can change too, so the
// result is meaningful only when compared with a letter: just "I" and "i" give "i".
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Underscores may only stand between digits, or between a base prefix and a
// digit.
bool UnderscoreOK(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or a base prefix, '_' for an
  // underscore, '!' for anything else. "0x_1" and "1_000" pass; "_1", "1__0" and "1_.5" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Whether `s` is a floating-point literal in the platform's syntax: an
// optional sign, decimal digits with an optional point and "e" exponent, or
// "0x" hexadecimal digits with a mandatory "p" exponent; underscores between
// digits. `clean` receives the text without underscores.
bool ReadFloatSyntax(std::string_view s, std::string& clean) {
  size_t i = 0;
  clean.clear();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
  bool hex = false;
  // Something must follow the prefix: in a bare "0x" the "0" is read as a decimal digit, and the
  // "x" left over fails the length check at the end.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    clean.append("0x");
    i += 2;
  }
  bool underscores = false, saw_dot = false, saw_digits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      clean.push_back(c);
      continue;
    }
    bool digit = (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (!digit) break;
    saw_digits = true;
    clean.push_back(c);
  }
  if (!saw_digits) return false;
  char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    clean.push_back(exp_char);
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    bool exp_digits = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '_') {
        underscores = true;
        continue;
      }
      if (c < '0' || c > '9') break;
      exp_digits = true;
      clean.push_back(c);
    }
    if (!exp_digits) return false;
  } else if (hex) {
    return false;
  }
  if (i != s.size()) return false;
  // The scan dropped the underscores without looking at their neighbours, so their places are
  // checked on the original text.
  return !underscores || UnderscoreOK(s);
}

// Created once and kept for the life of the process. With it strtod_l reads "." as the decimal
// point even where the process locale uses a comma.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Parses a 64-bit float the way the platform does: decimal or hexadecimal
// literals, "inf", "infinity" (with a sign) and "nan" in any case; the
// nearest float, with a range error beyond the largest float.
Result<double> ParseFloat(std::string_view s) {
  constexpr std::string_view kFn = "ParseFloat";
  std::string_view body = s;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    if (body[0] == '-') sign = -1;
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // Equal sizes mean that no sign was removed: "nan" is accepted, while "+nan" goes on to the
  // syntax check and fails for want of digits.
  if (body.size() == s.size() && EqualFold(body, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  std::string clean;
  if (!ReadFloatSyntax(s, clean)) return NumError(kFn, s, "invalid syntax");
  errno = 0;
  double v = strtod_l(clean.c_str(), nullptr, CLocale());
  // ERANGE can also mean a result too small to represent, which is accepted: "1e400" is an error,
  // "1e-400" gives 0.
  if (errno == ERANGE && std::isinf(v)) return NumError(kFn, s, "value out of range");
  return v;
}

// Parses a signed decimal 64-bit integer: an optional sign and digits.
Result<int64_t> ParseInt(std::string_view s) {
  constexpr std::string_view kFn = "ParseInt";
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return NumError(kFn, s, "invalid syntax");
  uint64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return NumError(kFn, s, "invalid syntax");
    // The bound is 1844674407370955160, the largest n for which n * 10 + 9 fits in 64 bits. The
    // loop goes on after an overflow, so a bad character further on is still reported as invalid
    // syntax rather than as out of range.
    if (n > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
      overflow = true;
    } else {
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  const uint64_t limit = uint64_t(1) << 63;
  if (overflow || (!negative && n >= limit) || (negative && n > limit)) {
    return NumError(kFn, s, "value out of range");
  }
  // Negating as unsigned avoids signed overflow: for "-9223372036854775808" n is 2^63, 0 - n is
  // 2^63 again, and the cast gives the smallest integer.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// C++ counts bool as arithmetic; it is left out so that it needs a branch of its own in the
// converters.
template <class T>
constexpr bool kIsNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// Truncation toward zero; the smallest integer when out of range.
int64_t Truncate(double f) {
  // Written as a negation so that NaN, which fails both comparisons, is caught too. The upper
  // bound is strict because 2^63 itself does not fit, and casting a float that does not fit is
  // undefined.
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(f);
}

}  // namespace

std::string FieldTypeString(FieldType t) {
  if (t == kFieldTypeFloat || t == kFieldTypeInteger || t == kFieldTypeString ||
      t == kFieldTypeBoolean) {
    return std::string(t);
  }
  return "UNKNOWN";
}

// Texts are copied, so `j` need not outlive the value. The JSON parser stores 5 as unsigned and -5
// as signed, so plain integers arrive as either kind.
Value::Value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      v_ = j.get_ref<const std::string&>();
      break;
    case Json::value_t::boolean:
      v_ = j.get<bool>();
      break;
    case Json::value_t::number_integer:
      v_ = j.get<int64_t>();
      break;
    case Json::value_t::number_unsigned:
      v_ = j.get<uint64_t>();
      break;
    case Json::value_t::number_float:
      v_ = j.get<double>();
      break;
    default:
      v_ = Other{};
  }
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. A reference is
// not followed here and ends in the error branch, as in the other converters.
Result<double> GetFloat(const Value& value) {
  return std::visit(
      [](const auto& v) -> Result<double> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          Result<double> r = ParseFloat(v);
          if (!r.ok()) return Errorf(kParseError, v, "float", r.error());
          return r;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? 1.0 : 0.0;
        } else if constexpr (kIsNumber<T>) {
          return static_cast<double>(v);
        } else {
          return Error("不能转浮点数,数据类型未知或错误");
        }
      },
      value.storage());
}

// A text must be a whole decimal number, so "1.5" fails although the double 1.5 gives 1.
Result<int64_t> GetInt(const Value& value) {
  return std::visit(
      [](const auto& v) -> Result<int64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          Result<int64_t> r = ParseInt(v);
          if (!r.ok()) return Errorf(kParseError, v, "integer", r.error());
          return r;
        } else if constexpr (std::is_same_v<T, bool>) {
          return int64_t(v ? 1 : 0);
        } else if constexpr (std::is_floating_point_v<T>) {
          return Truncate(v);
        } else if constexpr (kIsNumber<T>) {
          // Unsigned 64-bit values keep their bits.
          return static_cast<int64_t>(v);
        } else {
          return Error("不能转整型,数据类型未知或错误");
        }
      },
      value.storage());
}

Result<std::string> GetString(const Value& value) {
  return std::visit(
      [](const auto& v) -> Result<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(v ? "1" : "0");
        } else if constexpr (std::is_floating_point_v<T>) {
          return common::FormatFloatShortestF(v, std::is_same_v<T, float>);
        } else if constexpr (kIsNumber<T>) {
          // std::to_string promotes 8-bit integers to int, so an int8_t of 65 gives "65" and not
          // "A".
          return std::to_string(v);
        } else {
          return Error("不能转字符串,数据类型未知或错误");
        }
      },
      value.storage());
}

// Only the lower-case words are recognised; other texts must parse as a float. "0.5" gives 1, "0"
// gives 0 and "TRUE" fails.
Result<int64_t> GetBool(const Value& value) {
  return std::visit(
      [](const auto& v) -> Result<int64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (v == "true") return int64_t(1);
          if (v == "false") return int64_t(0);
          Result<double> r = ParseFloat(v);
          if (!r.ok()) return Errorf(kParseBoolError, v, "boolean", r.error());
          return int64_t(*r != 0 ? 1 : 0);
        } else if constexpr (std::is_same_v<T, bool>) {
          return int64_t(v ? 1 : 0);
        } else if constexpr (kIsNumber<T>) {
          return int64_t(v != 0 ? 1 : 0);  // NaN differs from 0
        } else {
          return Error("不能转布尔类型,数据类型未知或错误");
        }
      },
      value.storage());
}

Result<Json> GetValueByType(FieldType field_type, const Value& value) {
  const Value* v = &value;
  // Declared at function scope because `v` may point to it until the end.
  Value null_ref;  // a null reference is a value of unknown kind
  if (const auto* ref = std::get_if<const Value*>(&value.storage())) {
    // One level is followed. A reference to a reference is still a reference afterwards, and the
    // conversion fails.
    v = *ref != nullptr ? *ref : &null_ref;
  }
  if (field_type == kFieldTypeFloat) {
    Result<double> r = GetFloat(*v);
    VANTOR_RETURN_IF_ERROR(r);
    return Json(*r);
  }
  if (field_type == kFieldTypeInteger) {
    Result<int64_t> r = GetInt(*v);
    VANTOR_RETURN_IF_ERROR(r);
    return Json(*r);
  }
  if (field_type == kFieldTypeString) {
    Result<std::string> r = GetString(*v);
    VANTOR_RETURN_IF_ERROR(r);
    return Json(std::move(*r));
  }
  if (field_type == kFieldTypeBoolean) {
    Result<int64_t> r = GetBool(*v);
    VANTOR_RETURN_IF_ERROR(r);
    return Json(*r);
  }
  // Any other field type name ends here. Texts must return before the kind check, which would
  // refuse them; true becomes 1.0 and the integer 5 becomes 5.0.
  if (const auto* s = std::get_if<std::string>(&v->storage())) return Json(*s);
  bool known = std::visit(
      [](const auto& x) {
        return kIsNumber<std::decay_t<decltype(x)>> ||
               std::is_same_v<std::decay_t<decltype(x)>, bool>;
      },
      v->storage());
  if (!known) return Error(kUnsupported);
  Result<double> r = GetFloat(*v);
  VANTOR_RETURN_IF_ERROR(r);
  return Json(*r);
}

}  // namespace vantor::framework::numberx
