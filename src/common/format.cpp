#include "common/format.h"
#include "common/source_note.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/duration.h"
#include "common/utf8.h"

namespace vantor::common {

ShortestDecimal ShortestDigits(double v, bool is_float32) {
  ShortestDecimal d;
  d.negative = std::signbit(v);
  double a = std::fabs(v);
  if (a == 0) {
    d.digits = "0";
    d.point = 1;
    return d;
  }
  char buf[64];
  std::to_chars_result r =
      is_float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(a),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant) {
    if (c != '.') d.digits.push_back(c);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  return d;
}

namespace {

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
    for (int i = 0; i < d.point; ++i) out.push_back(i < nd ? d.digits[i] : '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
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
  return FmtF(d, std::max(nd - d.point, 0));
}

std::string FormatFloatShortestF(double v, bool is_float32) {
  if (std::isnan(v) || std::isinf(v)) return SpecialFloat(v);
  ShortestDecimal d = ShortestDigits(v, is_float32);
  int nd = static_cast<int>(d.digits.size());
  return FmtF(d, std::max(nd - d.point, 0));
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    size_t n = DecodeRune(s.substr(i), &r);
    if (n == 0) {  // invalid byte
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[static_cast<uint8_t>(s[i]) >> 4]);
      out.push_back(hex[static_cast<uint8_t>(s[i]) & 15]);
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

struct Directive {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

const char* TypeName(const Printable& v) {
  switch (v.storage().index()) {
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "uint";
    case 4:
      return "float64";
    case 5:
      return "float32";
    case 6:
    case 7:
      return "string";
    case 8:
      return "[]uint8";
    case 9:
      return "*errors.errorString";
    case 10:
      return "time.Duration";
    case 11:
      return "[]interface {}";
    case 12:
      return "map[string]interface {}";
    case 13:
      return "struct";
  }
  return "<nil>";
}

std::string_view StringOf(const Printable::Storage& s) {
  if (auto p = std::get_if<std::string_view>(&s)) return *p;
  return **std::get_if<std::shared_ptr<const std::string>>(&s);
}

std::string IntText(int64_t i, uint64_t u, bool is_signed, const Directive& sp) {
  bool neg = is_signed && i < 0;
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
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) std::transform(digits.begin(), digits.end(), digits.begin(), ::toupper);
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, sp.prec - digits.size(), '0');
  }
  std::string prefix;
  if (sp.sharp && base == 16) prefix = upper ? "0X" : "0x";
  if (sp.sharp && base == 8) prefix = "0";
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  return sign + prefix + digits;
}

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

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  // Appends `v` formatted with `sp`. `plusv` is the %+v record form.
  void Print(const Printable& v, const Directive& sp, int depth = 0) {
    const auto& s = v.storage();
    bool plusv = sp.verb == 'v' && sp.plus;
    switch (s.index()) {
      case 0:  // nil
        if (sp.verb == 'v') {
          out_ += "<nil>";
        } else {
          Bad(v, sp);
        }
        return;
      case 1:
        if (sp.verb == 'v' || sp.verb == 't') {
          out_ += std::get<bool>(s) ? "true" : "false";
        } else {
          Bad(v, sp);
        }
        return;
      case 2:
      case 3: {
        char verb = sp.verb;
        if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' ||
            verb == 'b') {
          Directive q = sp;
          if (plusv) q.plus = false;
          out_ += s.index() == 2 ? IntText(std::get<int64_t>(s), 0, true, q)
                                 : IntText(0, std::get<uint64_t>(s), false, q);
        } else if (verb == 'c') {
          int64_t c =
              s.index() == 2 ? std::get<int64_t>(s) : static_cast<int64_t>(std::get<uint64_t>(s));
          AppendRune(out_, static_cast<uint32_t>(c));
        } else if (verb == 'q') {
          int64_t c =
              s.index() == 2 ? std::get<int64_t>(s) : static_cast<int64_t>(std::get<uint64_t>(s));
          std::string r;
          AppendRune(r, static_cast<uint32_t>(c));
          std::string q = QuoteText(r);
          out_ += "'" + q.substr(1, q.size() - 2) + "'";
        } else {
          Bad(v, sp);
        }
        return;
      }
      case 4:
      case 5: {
        double d = s.index() == 4 ? std::get<double>(s) : static_cast<double>(std::get<float>(s));
        Directive q = sp;
        if (plusv) q.plus = false;
        std::string t = FloatText(d, s.index() == 5, q);
        if (t.empty()) {
          Bad(v, sp);
        } else {
          out_ += t;
        }
        return;
      }
      case 6:
      case 7: {
        std::string_view str = StringOf(s);
        PrintString(str, v, sp);
        return;
      }
      case 8: {
        auto b = std::get<PrintBytes>(s).data;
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
        return;
      }
      case 9: {
        const Error& e = std::get<Error>(s);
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
            if (const SourceNote* note = e.As<SourceNote>()) out_ += "\n" + note->Render();
          }
        } else if (sp.verb == 'q' || sp.verb == 'x' || sp.verb == 'X') {
          PrintString(e.Text(), v, sp);
        } else {
          Bad(v, sp);
        }
        return;
      }
      case 10: {
        int64_t ns = std::get<Printable::Duration>(s).ns;
        if (sp.verb == 'v' || sp.verb == 's') {
          out_ += FormatDuration(std::chrono::nanoseconds(ns));
        } else if (sp.verb == 'q') {
          out_ += QuoteText(FormatDuration(std::chrono::nanoseconds(ns)));
        } else {
          Directive q = sp;
          out_ += IntText(ns, 0, true, q);
        }
        return;
      }
      case 11: {
        const auto& l = *std::get<std::shared_ptr<const Printable::List>>(s);
        out_.push_back('[');
        for (size_t i = 0; i < l.size(); ++i) {
          if (i) out_.push_back(' ');
          Print(l[i], sp, depth + 1);
        }
        out_.push_back(']');
        return;
      }
      case 12: {
        auto entries = std::get<std::shared_ptr<const Printable::MapBox>>(s)->entries;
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
        return;
      }
      case 13: {
        const PrintRecord& r = *std::get<std::shared_ptr<const PrintRecord>>(s);
        if (r.pointer && depth == 0) out_.push_back('&');
        if (r.pointer && depth > 0) {
          // A nested pointer prints as its record, not as an address.
          out_.push_back('&');
        }
        out_.push_back('{');
        for (size_t i = 0; i < r.fields.size(); ++i) {
          if (i) out_.push_back(' ');
          if (plusv) {
            out_ += r.fields[i].first;
            out_.push_back(':');
          }
          Print(r.fields[i].second, sp, depth + 1);
        }
        out_.push_back('}');
        return;
      }
    }
  }

 private:
  static bool Less(const Printable& a, const Printable& b) {
    const auto& sa = a.storage();
    const auto& sb = b.storage();
    bool astr = sa.index() == 6 || sa.index() == 7;
    bool bstr = sb.index() == 6 || sb.index() == 7;
    if (astr && bstr) return StringOf(sa) < StringOf(sb);
    if (sa.index() == 2 && sb.index() == 2) return std::get<int64_t>(sa) < std::get<int64_t>(sb);
    if (sa.index() == 3 && sb.index() == 3) return std::get<uint64_t>(sa) < std::get<uint64_t>(sb);
    if (sa.index() == 4 && sb.index() == 4) return std::get<double>(sa) < std::get<double>(sb);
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

  void Bad(const Printable& v, const Directive& sp) {
    out_ += "%!";
    out_.push_back(sp.verb);
    out_.push_back('(');
    if (v.storage().index() == 0 ||
        (v.storage().index() == 9 && std::get<Error>(v.storage()).ok())) {
      out_ += "<nil>";
    } else {
      out_ += TypeName(v);
      out_.push_back('=');
      Directive q;
      Print(v, q, 1);
    }
    out_.push_back(')');
  }

  std::string& out_;
};

void Pad(std::string& out, size_t start, const Directive& sp) {
  if (sp.width < 0) return;
  size_t len = RuneCount(std::string_view(out).substr(start));
  if (static_cast<int>(len) >= sp.width) return;
  size_t n = sp.width - len;
  if (sp.minus) {
    out.append(n, ' ');
  } else if (sp.zero && sp.verb != 's' && sp.verb != 'v' && sp.verb != 'q') {
    size_t at = start;
    if (at < out.size() && (out[at] == '-' || out[at] == '+' || out[at] == ' ')) ++at;
    out.insert(at, n, '0');
  } else {
    out.insert(start, n, ' ');
  }
}

}  // namespace

namespace detail {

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
    if (vn == 0) vn = 1;
    std::string_view verb_text = f.substr(i, vn);
    i += vn;
    if (verb_text == "%") {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.append(verb_text);
      out += "(MISSING)";
      continue;
    }
    const Printable& a = args[argi++];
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
          if (e || a.storage().index() == 0) {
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
      if (*wrapped == nullptr) *wrapped = e;
      sp.verb = 'v';
    }
    size_t start = out.size();
    pr.Print(a, sp);
    Pad(out, start, sp);
  }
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
