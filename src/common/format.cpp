/*
 * Turns format strings with percent verbs and a span of `Printable` arguments into text, and
 * offers the float and quoting helpers that work rests on. `FormatArgs` scans the format, fills a
 * `Directive` for each verb, lets `Printer` append the argument to the output string and then lets
 * `Pad` widen what was just appended. `Printer` picks an overload by the type held in the argument
 * and calls itself for the members of lists, maps and records. A verb that does not fit, a missing
 * argument or a spare one yields a "%!" marker in the text, so formatting carries on and reports
 * no error. Floats without a precision go through `ShortestDigits`, which the `FmtE` and `FmtF`
 * layouts then read.
 */
#include "common/format.h"
#include "common/source_note.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <variant>

#include "common/duration.h"
#include "common/utf8.h"

namespace vantor::common {

// The result reads as 0.DIGITS times 10^point: 12.5 gives digits "125" and point 2, 0.003 gives
// "3" and point -2. `v` must be finite, since the parsing below relies on an 'e' in the text; the
// callers here filter out NaN and infinities first.
ShortestDecimal ShortestDigits(double v, bool is_float32) {
  ShortestDecimal d;
  d.negative = std::signbit(v);
  double a = std::fabs(v);
  // Zero gets the point 1, as any one-digit number has, so the layouts need no special branch for
  // it. The sign was taken with `signbit`, so -0.0 keeps its minus.
  if (a == 0) {
    d.digits = "0";
    d.point = 1;
    return d;
  }
  char buf[64];
  // The cast picks the `float` overload, whose shortest text has to read back only as a 32-bit
  // float. Without it 0.1f would come out with the digits of its widened value,
  // 0.10000000149011612.
  std::to_chars_result r =
      is_float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(a),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // `from_chars` accepts a minus but no plus, so the '+' of "1.25e+01" has to be stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant) {
    if (c != '.') d.digits.push_back(c);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific form has one digit before the point, so the point sits one place further right than
  // the exponent says: "1.25e+01" has exponent 1 and point 2.
  d.point = exp + 1;
  return d;
}

namespace {

// The exponent has a sign and at least two digits: 7 gives "e+07", -12 gives "e-12", 100 gives
// "e+100".
void AppendExp(std::string& out, int exp, bool upper) {
  out.push_back(upper ? 'E' : 'e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// %e with `prec` digits after the point, from shortest digits.
std::string FmtE(const ShortestDecimal& d, int prec, bool upper) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Missing digits are filled with zeros, but surplus ones are cut without rounding. The
      // caller therefore passes one less than the digit count: 15000000 has digits "15" and point
      // 8, and `prec` 1 gives "1.5e+07".
      out.push_back(i < static_cast<int>(d.digits.size()) ? d.digits[i] : '0');
    }
  }
  int exp = d.digits == "0" ? 0 : d.point - 1;
  AppendExp(out, exp, upper);
  return out;
}

// %f with `prec` digits after the point, from shortest digits.
std::string FmtF(const ShortestDecimal& d, int prec) {
  std::string out;
  if (d.negative) out.push_back('-');
  int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    // Places between the last digit and the point are zeros: digits "12" with point 4 give "1200".
    for (int i = 0; i < d.point; ++i) out.push_back(i < nd ? d.digits[i] : '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      // `j` is negative for zeros that stand between the point and the first digit. For 0.003 the
      // point is -2, so `j` runs -2, -1, 0 and yields "003". As in `FmtE`, nothing is rounded, so
      // `prec` must cover all the digits.
      int j = d.point + i;
      out.push_back(j >= 0 && j < nd ? d.digits[j] : '0');
    }
  }
  return out;
}

std::string SpecialFloat(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

// The exponent is that of the first digit and alone decides the layout: 999999 has exponent 5 and
// stays plain, 1000000 has 6 and gives "1e+06", 0.0001 has -4 and stays plain.
std::string FormatFloatG(double v, bool is_float32) {
  if (std::isnan(v) || std::isinf(v)) return SpecialFloat(v);
  ShortestDecimal d = ShortestDigits(v, is_float32);
  int exp = d.point - 1;
  int nd = static_cast<int>(d.digits.size());
  if (d.digits == "0") exp = 0;
  // Shortest %g switches to the exponent form outside [1e-4, 1e6).
  if (exp < -4 || exp >= 6) {
    return FmtE(d, nd - 1, false);
  }
  // The digits right of the point are what remains after `point` of them: 12.5 has 3 - 2 = 1. For
  // 1200 the difference is 2 - 4, and the clamp to 0 drops the point altogether.
  return FmtF(d, std::max(nd - d.point, 0));
}

// Has no switch to the exponent form, so the text grows with the magnitude: 1e21 comes out as a 1
// and 21 zeros.
std::string FormatFloatShortestF(double v, bool is_float32) {
  if (std::isnan(v) || std::isinf(v)) return SpecialFloat(v);
  ShortestDecimal d = ShortestDigits(v, is_float32);
  int nd = static_cast<int>(d.digits.size());
  return FmtF(d, std::max(nd - d.point, 0));
}

// Valid runes are copied whole or escaped, and bytes that do not decode are shown as hex, so any
// input, also one that is not UTF-8, gives a quoted text.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    size_t n = DecodeRune(s.substr(i), &r);
    if (n == 0) {  // invalid byte
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      // The cast to an unsigned byte comes before the shift because `char` may be signed, and a
      // byte such as 0xff would otherwise give a negative index.
      out.push_back(hex[static_cast<uint8_t>(s[i]) >> 4]);
      out.push_back(hex[static_cast<uint8_t>(s[i]) & 15]);
      // Exactly one byte is skipped, so the loop moves on and decoding resumes at the next byte,
      // which may start a valid rune.
      ++i;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0)) {
          char buf[16];
          if (r < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", r);
          } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", r);
          }
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {

// One parsed verb with its flags. A width or precision of -1 means not given, which differs from
// 0: "%.0f" asks for no decimals, "%f" for the default six. A default-built value is a plain %v,
// and the error markers and `JoinArgs` rely on that.
struct Directive {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// A visitor made of lambdas, one per alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets `Overloaded{...}` take its template arguments from the lambdas, whose types cannot be
// written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using StringPtr = std::shared_ptr<const std::string>;
using ListPtr = std::shared_ptr<const Printable::List>;
using MapPtr = std::shared_ptr<const Printable::MapBox>;
using RecordPtr = std::shared_ptr<const PrintRecord>;

// The name of the value's type in the "%!verb(type=value)" form.
const char* TypeName(const Printable& v) {
  // `std::visit` needs a lambda for every alternative of the storage, and all of them must return
  // the same type, so a new alternative that none accepts stops the build here.
  return std::visit(Overloaded{
                        [](const Printable::Nil&) { return "<nil>"; },
                        [](const bool&) { return "bool"; },
                        [](const int64_t&) { return "int"; },
                        [](const uint64_t&) { return "uint"; },
                        [](const double&) { return "float64"; },
                        [](const float&) { return "float32"; },
                        [](const std::string_view&) { return "string"; },
                        [](const StringPtr&) { return "string"; },
                        [](const PrintBytes&) { return "[]uint8"; },
                        [](const Error&) { return "*errors.errorString"; },
                        [](const Printable::Duration&) { return "time.Duration"; },
                        [](const ListPtr&) { return "[]interface {}"; },
                        [](const MapPtr&) { return "map[string]interface {}"; },
                        [](const RecordPtr&) { return "struct"; },
                    },
                    v.storage());
}

// Whether the value prints as "<nil>" in the "%!verb(...)" form: nil, or
// the empty error.
bool IsNil(const Printable& v) {
  if (std::holds_alternative<Printable::Nil>(v.storage())) return true;
  const Error* e = std::get_if<Error>(&v.storage());
  return e != nullptr && e->ok();
}

// The text of a text value (viewed or owned); nullptr for any other.
std::optional<std::string_view> TextOf(const Printable::Storage& s) {
  // No characters are copied. The view is good only as long as the text that `s` holds or refers
  // to.
  if (auto p = std::get_if<std::string_view>(&s)) return *p;
  if (auto p = std::get_if<StringPtr>(&s)) return std::string_view(**p);
  return std::nullopt;
}

// Reads `i` when `is_signed` is set and `u` otherwise. Verbs other than x, X, o and b fall through
// to base 10, which is how %v and %d share this path.
std::string IntText(int64_t i, uint64_t u, bool is_signed, const Directive& sp) {
  bool neg = is_signed && i < 0;
  // The negation is done in unsigned arithmetic because the smallest `int64_t` has no positive
  // counterpart; it gives 9223372036854775808 instead of overflowing.
  uint64_t mag = is_signed ? (neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i)) : u;
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      upper = true;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  // Base 2 is the longest case with 64 digits, so the conversion cannot run out of room.
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) std::transform(digits.begin(), digits.end(), digits.begin(), ::toupper);
  // Precision is a minimum number of digits, counted without sign and prefix: 5 with precision 3
  // gives "005".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, sp.prec - digits.size(), '0');
  }
  std::string prefix;
  if (sp.sharp && base == 16) prefix = upper ? "0X" : "0x";
  if (sp.sharp && base == 8) prefix = "0";
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  // The sign goes before the prefix, so -255 under "%#x" reads "-0xff". A plus flag wins over a
  // space flag.
  return sign + prefix + digits;
}

// An empty result means that the verb does not suit a float; `PrintFloat` turns it into the "%!"
// marker.
std::string FloatText(double v, bool f32, const Directive& sp) {
  std::string s;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  switch (sp.verb) {
    case 'v':
    case 'g':
    case 'G':
      if (sp.prec < 0) {
        s = FormatFloatG(v, f32);
      } else {
        char buf[512];
        std::snprintf(buf, sizeof buf, sp.verb == 'G' ? "%.*G" : "%.*g", sp.prec == 0 ? 1 : sp.prec,
                      v);
        s = buf;
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E': {
      char buf[512];
      // Builds "%.*f" or its sibling at run time. The case labels limit the verb to four letters
      // that all take an `int` precision and a `double`, so the arguments match the format.
      char f[8] = {'%', '.', '*', sp.verb, 0};
      std::snprintf(buf, sizeof buf, f, sp.prec < 0 ? 6 : sp.prec, v);
      s = buf;
      break;
    }
    default:
      return "";
  }
  if (sp.plus && s[0] != '-')
    s.insert(0, "+");
  else if (sp.space && s[0] != '-')
    s.insert(0, " ");
  return s;
}

// Appends to a string owned by the caller, which must outlive the printer and may be written to
// directly between calls, as `FormatArgs` does. Members of lists, maps and records get the same
// directive as their container, so "%x" on a list puts each element in hex. Width is not applied
// here.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  // Appends `v` formatted with `sp`; `depth` is 0 for an argument itself
  // and counts the lists, maps and records it sits in.
  void Print(const Printable& v, const Directive& sp, int depth = 0) {
    // Overload resolution picks the `PrintValue` for the held type; `v` goes along so that a
    // mismatch can still name and print the whole value.
    std::visit([&](const auto& x) { PrintValue(x, v, sp, depth); }, v.storage());
  }

 private:
  // One overload per alternative of the storage; `v` is the whole value
  // (for the "%!verb(...)" form).
  void PrintValue(const Printable::Nil&, const Printable& v, const Directive& sp, int) {
    if (sp.verb == 'v') {
      out_ += "<nil>";
    } else {
      Bad(v, sp);
    }
  }

  void PrintValue(const bool& b, const Printable& v, const Directive& sp, int) {
    if (sp.verb == 'v' || sp.verb == 't') {
      out_ += b ? "true" : "false";
    } else {
      Bad(v, sp);
    }
  }

  void PrintValue(const int64_t& i, const Printable& v, const Directive& sp, int) {
    PrintInteger(i, 0, true, v, sp);
  }
  void PrintValue(const uint64_t& u, const Printable& v, const Directive& sp, int) {
    PrintInteger(0, u, false, v, sp);
  }

  void PrintValue(const double& d, const Printable& v, const Directive& sp, int) {
    PrintFloat(d, false, v, sp);
  }
  void PrintValue(const float& f, const Printable& v, const Directive& sp, int) {
    // Widening a float to double is exact, and the `true` flag makes the shortest-digits path
    // narrow it again, so 0.1f prints as 0.1.
    PrintFloat(static_cast<double>(f), true, v, sp);
  }

  void PrintValue(const std::string_view& str, const Printable& v, const Directive& sp, int) {
    PrintString(str, v, sp);
  }
  void PrintValue(const StringPtr& str, const Printable& v, const Directive& sp, int) {
    PrintString(*str, v, sp);
  }

  void PrintValue(const PrintBytes& bytes, const Printable& v, const Directive& sp, int) {
    auto b = bytes.data;
    // Under these verbs the bytes are treated as text; otherwise they print as a list of numbers,
    // so the bytes of "hi" give "[104 105]" under %v.
    if (sp.verb == 's' || sp.verb == 'q' || sp.verb == 'x' || sp.verb == 'X') {
      PrintString(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), v, sp);
      return;
    }
    out_.push_back('[');
    for (size_t i = 0; i < b.size(); ++i) {
      if (i) out_.push_back(' ');
      Directive q = sp;
      if (q.verb == 'v') q.verb = 'd';
      out_ += IntText(0, b[i], false, q);
    }
    out_.push_back(']');
  }

  void PrintValue(const Error& e, const Printable& v, const Directive& sp, int) {
    if (e.ok()) {
      if (sp.verb == 'v') {
        out_ += "<nil>";
      } else {
        Bad(v, sp);
      }
      return;
    }
    if (sp.verb == 'v' || sp.verb == 's' || sp.verb == 'w') {
      out_ += e.Text();
      // %+v adds the source line a script error points at.
      if (sp.verb == 'v' && sp.plus) {
        // `As` searches the whole cause chain, so a note attached to a wrapped cause is found as
        // well.
        if (const SourceNote* note = e.As<SourceNote>()) out_ += "\n" + note->Render();
      }
    } else if (sp.verb == 'q' || sp.verb == 'x' || sp.verb == 'X') {
      PrintString(e.Text(), v, sp);
    } else {
      Bad(v, sp);
    }
  }

  void PrintValue(const Printable::Duration& d, const Printable&, const Directive& sp, int) {
    if (sp.verb == 'v' || sp.verb == 's') {
      out_ += FormatDuration(std::chrono::nanoseconds(d.ns));
    } else if (sp.verb == 'q') {
      out_ += QuoteText(FormatDuration(std::chrono::nanoseconds(d.ns)));
    } else {
      // Other verbs see the plain count of nanoseconds: 1.5 seconds is "1.5s" under %v and
      // "1500000000" under %d.
      out_ += IntText(d.ns, 0, true, sp);
    }
  }

  void PrintValue(const ListPtr& list, const Printable&, const Directive& sp, int depth) {
    const Printable::List& l = *list;
    out_.push_back('[');
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) out_.push_back(' ');
      Print(l[i], sp, depth + 1);
    }
    out_.push_back(']');
  }

  void PrintValue(const MapPtr& map, const Printable&, const Directive& sp, int depth) {
    // Sorts a copy, because the map is shared and const. Sorting makes the output independent of
    // insertion order for keys that `Less` can tell apart, as in "map[a:1 b:2]".
    auto entries = map->entries;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return Less(a.first, b.first); });
    out_ += "map[";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) out_.push_back(' ');
      Print(entries[i].first, sp, depth + 1);
      out_.push_back(':');
      Print(entries[i].second, sp, depth + 1);
    }
    out_.push_back(']');
  }

  // %+v names the fields. A pointer prints as "&" and its record, also when
  // nested (never as an address).
  void PrintValue(const RecordPtr& record, const Printable&, const Directive& sp, int depth) {
    const PrintRecord& r = *record;
    const bool plusv = sp.verb == 'v' && sp.plus;
    if (r.pointer) out_.push_back('&');
    out_.push_back('{');
    for (size_t i = 0; i < r.fields.size(); ++i) {
      if (i) out_.push_back(' ');
      if (plusv) {
        out_ += r.fields[i].first;
        out_.push_back(':');
      }
      // The directive is passed on unchanged, so %+v names the fields of nested records too: "{A:1
      // B:{C:2}}" against "{1 {2}}" for %v.
      Print(r.fields[i].second, sp, depth + 1);
    }
    out_.push_back('}');
  }

  // Signed (`i`) or unsigned (`u`) integers: in a base, as a character (%c)
  // or as a quoted character (%q).
  void PrintInteger(int64_t i, uint64_t u, bool is_signed, const Printable& v,
                    const Directive& sp) {
    char verb = sp.verb;
    if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
      Directive q = sp;
      // Under %+v the plus asks for field names and notes, not for signs, so it is cleared before
      // the number is built: 5 stays "5" under %+v but is "+5" under %+d.
      if (verb == 'v' && sp.plus) q.plus = false;
      out_ += IntText(i, u, is_signed, q);
    } else if (verb == 'c' || verb == 'q') {
      int64_t c = is_signed ? i : static_cast<int64_t>(u);
      if (verb == 'c') {
        AppendRune(out_, static_cast<uint32_t>(c));
        return;
      }
      std::string r;
      AppendRune(r, static_cast<uint32_t>(c));
      std::string q = QuoteText(r);
      // `QuoteText` supplies the escapes; its outer double quotes are cut off and single ones put
      // in their place, so 10 gives '\n'.
      out_ += "'" + q.substr(1, q.size() - 2) + "'";
    } else {
      Bad(v, sp);
    }
  }

  void PrintFloat(double d, bool f32, const Printable& v, const Directive& sp) {
    Directive q = sp;
    // As for integers, %+v must not put a sign on the number, while "%+.1f" still turns 1.5 into
    // "+1.5".
    if (sp.verb == 'v' && sp.plus) q.plus = false;
    std::string t = FloatText(d, f32, q);
    if (t.empty()) {
      Bad(v, sp);
    } else {
      out_ += t;
    }
  }

  // The order of map keys: texts by their bytes, signed and unsigned
  // integers and 64-bit floats by value among their own kind; keys of
  // different kinds by the order of the storage's alternatives.
  static bool Less(const Printable& a, const Printable& b) {
    const auto& sa = a.storage();
    const auto& sb = b.storage();
    std::optional<std::string_view> ta = TextOf(sa), tb = TextOf(sb);
    // Viewed and owned texts are different alternatives of the storage, so they are compared as
    // texts before any look at the index; otherwise equal keys could sort apart.
    if (ta && tb) return *ta < *tb;
    if (ta || tb) return sa.index() < sb.index();
    if (auto x = std::get_if<int64_t>(&sa), y = std::get_if<int64_t>(&sb); x && y) return *x < *y;
    if (auto x = std::get_if<uint64_t>(&sa), y = std::get_if<uint64_t>(&sb); x && y) {
      return *x < *y;
    }
    if (auto x = std::get_if<double>(&sa), y = std::get_if<double>(&sb); x && y) return *x < *y;
    // Two keys of one kind that is not handled above, such as two bools, count as equal here, and
    // the stable sort leaves them in their stored order.
    return sa.index() < sb.index();
  }

  void PrintString(std::string_view str, const Printable& v, const Directive& sp) {
    switch (sp.verb) {
      case 'v':
      case 's':
        if (sp.prec >= 0) {
          // Precision counts runes.
          size_t i = 0;
          int n = 0;
          while (i < str.size() && n < sp.prec) {
            uint32_t r;
            size_t k = DecodeRune(str.substr(i), &r);
            // A byte that does not decode counts as one rune and moves on by one, so the loop
            // ends. For "héllo" with precision 2 the cut falls after three bytes and keeps "hé".
            i += k ? k : 1;
            ++n;
          }
          out_.append(str.substr(0, i));
        } else {
          out_.append(str);
        }
        return;
      case 'q':
        out_ += QuoteText(str);
        return;
      case 'x':
      case 'X': {
        const char* hex = sp.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        // Iterating as `unsigned char` keeps bytes from 0x80 up from becoming negative indexes.
        // "hi" gives "6869".
        for (unsigned char c : str) {
          out_.push_back(hex[c >> 4]);
          out_.push_back(hex[c & 15]);
        }
        return;
      }
      default:
        Bad(v, sp);
    }
  }

  // Writes markers such as "%!d(string=hi)", or "%!d(<nil>)" for nil and the empty error.
  void Bad(const Printable& v, const Directive& sp) {
    out_ += "%!";
    out_.push_back(sp.verb);
    out_.push_back('(');
    if (IsNil(v)) {
      out_ += "<nil>";
    } else {
      out_ += TypeName(v);
      out_.push_back('=');
      Directive q;
      // The value is printed again with a default directive. Each `PrintValue` overload accepts
      // %v, so this call cannot come back to `Bad` and recurse without end.
      Print(v, q, 1);
    }
    out_.push_back(')');
  }

  std::string& out_;
};

// Runs after the value has been appended and changes only the text from `start` on. Width counts
// runes, not bytes, so non-ASCII text is not padded short, and a longer value is left uncut.
void Pad(std::string& out, size_t start, const Directive& sp) {
  if (sp.width < 0) return;
  size_t len = RuneCount(std::string_view(out).substr(start));
  if (static_cast<int>(len) >= sp.width) return;
  size_t n = sp.width - len;
  if (sp.minus) {
    out.append(n, ' ');
  } else if (sp.zero && sp.verb != 's' && sp.verb != 'v' && sp.verb != 'q') {
    // Zeros go between the sign and the digits: -42 under "%06d" is three runes, so three zeros
    // are inserted and give "-00042". The minus flag, tested first, overrides zero padding.
    size_t at = start;
    if (at < out.size() && (out[at] == '-' || out[at] == '+' || out[at] == ' ')) ++at;
    out.insert(at, n, '0');
  } else {
    out.insert(start, n, ' ');
  }
}

}  // namespace

namespace detail {

// When `wrapped` is given, `*wrapped` must be null on entry and receives the first non-empty error
// printed with %w. It points into `args`, so it is valid only while those arguments live.
std::string FormatArgs(std::string_view f, std::span<const Printable> args, const Error** wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  Printer pr(out);
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, which is why
    // the width below starts with 1 to 9: "%05d" is the zero flag and width 5.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '+')
        sp.plus = true;
      else if (c == '-')
        sp.minus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = true;
      else
        break;
    }
    if (i < f.size() && f[i] >= '1' && f[i] <= '9') {
      sp.width = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.width = sp.width * 10 + (f[i++] - '0');
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.f" and "%.0f" are the same.
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.prec = sp.prec * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Decode the verb as a rune so that a non-ASCII character after % stays whole.
    uint32_t vr;
    size_t vn = DecodeRune(f.substr(i), &vr);
    // A byte that does not decode is taken as a one-byte verb, so the scan moves past it.
    if (vn == 0) vn = 1;
    std::string_view verb_text = f.substr(i, vn);
    i += vn;
    // Tested before an argument is taken, so "%%" uses none up.
    if (verb_text == "%") {
      out.push_back('%');
      continue;
    }
    // The scan goes on after the marker, so the rest of the format's literal text still comes out.
    if (argi >= args.size()) {
      out += "%!";
      out.append(verb_text);
      out += "(MISSING)";
      continue;
    }
    const Printable& a = args[argi++];
    // `Directive::verb` is a single `char` and cannot hold a multi-byte verb, so the marker is
    // written here and not by `Bad`.
    if (vn != 1) {
      out += "%!";
      out.append(verb_text);
      out += "(";
      out += TypeName(a);
      out += "=";
      Directive q;
      pr.Print(a, q, 1);
      out += ")";
      continue;
    }
    sp.verb = verb_text[0];
    if (sp.verb == 'w') {
      const auto* e = std::get_if<Error>(&a.storage());
      if (wrapped == nullptr || e == nullptr || e->ok()) {
        // %w outside an error constructor, or with something that is no error.
        if (e && !e->ok()) {
          out += e->Text();
        } else {
          out += "%!w(";
          if (e || std::holds_alternative<Printable::Nil>(a.storage())) {
            out += "<nil>";
          } else {
            out += TypeName(a);
            out += "=";
            Directive d;
            pr.Print(a, d, 1);
          }
          out += ")";
        }
        continue;
      }
      // Later %w errors are printed but leave the first one in place.
      if (*wrapped == nullptr) *wrapped = e;
      // From here the error prints as with %v, flags included, so "%+w" also adds a source note.
      sp.verb = 'v';
    }
    // Remembering where this argument begins lets `Pad` leave the earlier output alone.
    size_t start = out.size();
    pr.Print(a, sp);
    Pad(out, start, sp);
  }
  // Arguments without a verb are listed, not dropped: the format "a" with 1 and "b" gives
  // "a%!(EXTRA int=1, string=b)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]);
      out += "=";
      Directive q;
      pr.Print(args[k], q, 1);
    }
    out += ")";
  }
  return out;
}

// Prints each argument as plain %v with one space between neighbours, also between two texts.
// Nothing is read as a format, so a percent sign in an argument stays as it is.
std::string JoinArgs(std::span<const Printable> args) {
  std::string out;
  Printer pr(out);
  Directive sp;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k) out.push_back(' ');
    pr.Print(args[k], sp);
  }
  return out;
}

}  // namespace detail
}  // namespace vantor::common
