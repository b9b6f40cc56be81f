#include "common/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <boost/multiprecision/cpp_int.hpp>

namespace vantor::common {

using boost::multiprecision::cpp_int;

struct Decimal::Big {
  cpp_int v;
};

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

constexpr i128 kMax128 = static_cast<i128>(~u128(0) >> 1);
constexpr int kMaxPow128 = 38;  // 10^38 < 2^127 <= 10^39
constexpr int32_t kDivisionPlaces = 16;

constexpr auto kPow10 = [] {
  struct Table {
    i128 v[kMaxPow128 + 1];
  } t{};
  i128 p = 1;
  for (int i = 0; i <= kMaxPow128; ++i) {
    t.v[i] = p;
    if (i < kMaxPow128) p *= 10;
  }
  return t;
}();

i128 Abs(i128 v) { return v < 0 ? -v : v; }

bool FitsInt64(i128 v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// Drops trailing zeros of `c` while `exp` is below `limit` (native 64-bit
// division whenever the coefficient allows it).
void StripZeros(i128& c, int64_t& exp, int64_t limit) {
  if (c == 0) return;
  if (FitsInt64(c)) {
    int64_t n = static_cast<int64_t>(c);
    while (exp < limit && n % 10 == 0) {
      n /= 10;
      ++exp;
    }
    c = n;
    return;
  }
  while (exp < limit && c % 10 == 0) {
    c /= 10;
    ++exp;
  }
}

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The shortest decimal of a 64-bit float with few decimal places, without
// formatting it: the first scale k at which some integer c has c / 10^k
// reading back as v. While |v| * 10^k < 2^52 the float's rounding interval is
// narrower than 10^-k, so that c is the only k-place decimal reading back as
// v, and no decimal with fewer places does: it is the shortest text.
bool ShortestFast(double v, i128& coef, int32_t& exp) {
  constexpr double kLimit = 4503599627370496.0;  // 2^52
  for (int k = 0; k <= 8; ++k) {
    double scaled = v * kExactPow10[k];
    if (!(std::fabs(scaled) < kLimit - 1)) return false;
    double nearest = std::nearbyint(scaled);
    for (double c : {nearest, nearest - 1, nearest + 1}) {
      if (c / kExactPow10[k] == v) {
        coef = static_cast<int64_t>(c);
        exp = -k;
        return true;
      }
    }
  }
  return false;
}
int SignOf(i128 v) { return (v > 0) - (v < 0); }

// c * 10^n into `out`; false when it does not fit (or n is out of the table).
bool MulPow10(i128 c, int64_t n, i128& out) {
  if (n < 0 || n > kMaxPow128) return false;
  if (__builtin_mul_overflow(c, kPow10.v[n], &out)) return false;
  return out != -kMax128 - 1;
}

cpp_int Pow10Big(int64_t n) {
  return boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(n));
}

// Rounds q (the truncated quotient n / d, remainder r) half away from zero.
// `negative` is the sign of the exact quotient.
i128 RoundQuotient(i128 q, i128 r, i128 d, bool negative) {
  i128 ar = Abs(r);
  if (ar != 0 && ar >= Abs(d) - ar) q += negative ? -1 : 1;
  return q;
}

cpp_int RoundQuotientBig(cpp_int q, const cpp_int& r, const cpp_int& d, bool negative) {
  if (!r.is_zero()) {
    cpp_int ar = abs(r);
    if (ar * 2 >= abs(d)) q += negative ? -1 : 1;
  }
  return q;
}

// Appends the decimal digits of |v|.
void AppendDigits(std::string& out, u128 v) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(p, buf + sizeof buf);
}

// Decimal from a float's shortest scientific text ("-1.2345e-05").
template <class F>
void ParseShortest(F v, i128& coef, int32_t& exp) {
  coef = 0;
  exp = 0;
  if (!std::isfinite(v) || v == 0) return;
  char buf[64];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  int64_t digits = 0;
  int32_t frac = 0;
  bool after_point = false;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    digits = digits * 10 + (*p - '0');
    if (after_point) ++frac;
  }
  int e = 0;
  if (p < r.ptr) {
    ++p;  // 'e'
    if (*p == '+') ++p;
    std::from_chars(p, r.ptr, e);
  }
  coef = negative ? -digits : digits;
  exp = e - frac;
}

}  // namespace

// Helpers with access to the representation.
struct DecimalOps {
  static Decimal Small(i128 c, int64_t exp) {
    if (c == 0) return Decimal();
    return Decimal(c, static_cast<int32_t>(exp));
  }

  static Decimal FromBig(cpp_int c, int64_t exp) {
    if (c.is_zero()) return Decimal();
    if (abs(c) <= cpp_int(kMax128)) return Decimal(c.convert_to<i128>(), static_cast<int32_t>(exp));
    Decimal d;
    d.exp_ = static_cast<int32_t>(exp);
    d.big_ = std::make_shared<const Decimal::Big>(Decimal::Big{std::move(c)});
    return d;
  }

  static cpp_int Coef(const Decimal& d) { return d.big_ ? d.big_->v : cpp_int(d.small_); }
  static bool IsBig(const Decimal& d) { return d.big_ != nullptr; }
  static i128 SmallCoef(const Decimal& d) { return d.small_; }
  static int32_t Exp(const Decimal& d) { return d.exp_; }

  // Both coefficients brought to the smaller exponent, as big integers.
  static void AlignBig(const Decimal& a, const Decimal& b, cpp_int& ca, cpp_int& cb, int64_t& exp) {
    ca = Coef(a);
    cb = Coef(b);
    exp = std::min(a.exp_, b.exp_);
    if (a.exp_ > exp) ca *= Pow10Big(int64_t(a.exp_) - exp);
    if (b.exp_ > exp) cb *= Pow10Big(int64_t(b.exp_) - exp);
  }

  // Both coefficients brought to the smaller exponent in 128 bits; false
  // when either does not fit.
  static bool AlignSmall(const Decimal& a, const Decimal& b, i128& ca, i128& cb, int64_t& exp) {
    if (a.big_ || b.big_) return false;
    exp = std::min(a.exp_, b.exp_);
    return MulPow10(a.small_, int64_t(a.exp_) - exp, ca) &&
           MulPow10(b.small_, int64_t(b.exp_) - exp, cb);
  }

  // a + sign * b.
  static Decimal AddSigned(const Decimal& a, const Decimal& b, bool subtract) {
    if (b.Sign() == 0) return a;
    if (a.Sign() == 0) return subtract ? Negate(b) : b;
    i128 ca, cb, r;
    int64_t exp;
    if (AlignSmall(a, b, ca, cb, exp)) {
      bool overflow =
          subtract ? __builtin_sub_overflow(ca, cb, &r) : __builtin_add_overflow(ca, cb, &r);
      if (!overflow && r != -kMax128 - 1) return Small(r, exp);
    }
    cpp_int ba, bb;
    AlignBig(a, b, ba, bb, exp);
    return FromBig(subtract ? cpp_int(ba - bb) : cpp_int(ba + bb), exp);
  }

  static Decimal Negate(const Decimal& d) {
    if (d.big_) return FromBig(-d.big_->v, d.exp_);
    return Small(-d.small_, d.exp_);
  }
};

Decimal Decimal::FromInt(int64_t v) { return DecimalOps::Small(v, 0); }

Decimal Decimal::FromFloat32(float v) {
  i128 c;
  int32_t e;
  ParseShortest(v, c, e);
  return DecimalOps::Small(c, e);
}

Decimal Decimal::FromFloat64(double v) {
  i128 c;
  int32_t e;
  if (!ShortestFast(v, c, e)) ParseShortest(v, c, e);
  return DecimalOps::Small(c, e);
}

int Decimal::Sign() const {
  if (big_) return big_->v.sign();
  return SignOf(small_);
}

int Decimal::Cmp(const Decimal& o) const {
  int sa = Sign(), sb = o.Sign();
  if (sa != sb || sa == 0) return (sa > sb) - (sa < sb);
  i128 ca, cb;
  int64_t exp;
  if (DecimalOps::AlignSmall(*this, o, ca, cb, exp)) return (ca > cb) - (ca < cb);
  cpp_int ba, bb;
  DecimalOps::AlignBig(*this, o, ba, bb, exp);
  return ba.compare(bb) > 0 ? 1 : (ba.compare(bb) < 0 ? -1 : 0);
}

Decimal Decimal::Add(const Decimal& o) const { return DecimalOps::AddSigned(*this, o, false); }

Decimal Decimal::Sub(const Decimal& o) const { return DecimalOps::AddSigned(*this, o, true); }

Decimal Decimal::Mul(const Decimal& o) const {
  if (Sign() == 0 || o.Sign() == 0) return Decimal();
  int64_t exp = int64_t(exp_) + o.exp_;
  if (!big_ && !o.big_) {
    i128 r;
    if (!__builtin_mul_overflow(small_, o.small_, &r) && r != -kMax128 - 1) {
      return DecimalOps::Small(r, exp);
    }
  }
  return DecimalOps::FromBig(DecimalOps::Coef(*this) * DecimalOps::Coef(o), exp);
}

Decimal Decimal::Div(const Decimal& o) const {
  if (o.Sign() == 0 || Sign() == 0) return Decimal();
  bool negative = Sign() != o.Sign();
  // this / o * 10^16 = (ca / cb) * 10^k; the quotient is an integer times 10^-16.
  int64_t k = int64_t(exp_) - o.exp_ + kDivisionPlaces;
  if (!big_ && !o.big_) {
    i128 num = small_, den = o.small_;
    bool ok = k >= 0 ? MulPow10(small_, k, num) : MulPow10(o.small_, -k, den);
    if (ok) {
      i128 q, r;
      if (FitsInt64(num) && FitsInt64(den) && den != -1) {
        q = static_cast<int64_t>(num) / static_cast<int64_t>(den);
        r = static_cast<int64_t>(num) % static_cast<int64_t>(den);
      } else {
        q = num / den;
        r = num % den;
      }
      q = RoundQuotient(q, r, den, negative);
      // Trailing zeros are dropped to keep later arithmetic on the fast path.
      int64_t exp = -kDivisionPlaces;
      StripZeros(q, exp, 0);
      return DecimalOps::Small(q, exp);
    }
  }
  cpp_int num = DecimalOps::Coef(*this), den = DecimalOps::Coef(o);
  if (k >= 0) {
    num *= Pow10Big(k);
  } else {
    den *= Pow10Big(-k);
  }
  cpp_int q, r;
  boost::multiprecision::divide_qr(num, den, q, r);
  return DecimalOps::FromBig(RoundQuotientBig(std::move(q), r, den, negative), -kDivisionPlaces);
}

Decimal Decimal::Round(int32_t places) const {
  int64_t target = -int64_t(places);
  if (Sign() == 0 || exp_ >= target) return *this;
  int64_t diff = target - exp_;
  bool negative = Sign() < 0;
  if (!big_) {
    // |coefficient| < 1.8e38, so it rounds to zero for 39 or more places.
    if (diff > kMaxPow128) return Decimal();
    i128 p = kPow10.v[diff];
    return DecimalOps::Small(RoundQuotient(small_ / p, small_ % p, p, negative), target);
  }
  // A coefficient of b bits has at most b * log10(2) + 1 digits.
  int64_t digits = static_cast<int64_t>(msb(cpp_int(abs(big_->v)))) * 30103 / 100000 + 2;
  if (diff > digits) return Decimal();
  cpp_int p = Pow10Big(diff), q, r;
  boost::multiprecision::divide_qr(big_->v, p, q, r);
  return DecimalOps::FromBig(RoundQuotientBig(std::move(q), r, p, negative), target);
}

double Decimal::Float64() const {
  if (Sign() == 0) return 0.0;
  int64_t exp = exp_;
  i128 c = 0;
  if (!big_) {
    c = small_;
    // Exact fast path: a coefficient below 2^53 and a power of ten that is
    // itself exact give a correctly rounded product or quotient. The
    // stripped coefficient goes with the adjusted exponent below as well.
    StripZeros(c, exp, 0);
    if (Abs(c) <= (i128(1) << 53) && exp >= -22 && exp <= 22) {
      double m = static_cast<double>(static_cast<int64_t>(c));
      return exp >= 0 ? m * kExactPow10[exp] : m / kExactPow10[-exp];
    }
  }
  // General case: the correctly rounded reading of "<digits>e<exp>".
  std::string text = big_ ? cpp_int(abs(big_->v)).str() : std::string();
  if (!big_) AppendDigits(text, static_cast<u128>(Abs(c)));
  int64_t adjusted = int64_t(text.size()) + exp;  // value < 10^adjusted
  text.push_back('e');
  text += std::to_string(exp);
  double v = 0;
  std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    v = adjusted > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return Sign() < 0 ? -v : v;
}

std::string Decimal::String() const {
  std::string digits;
  if (big_) {
    digits = cpp_int(abs(big_->v)).str();
  } else {
    AppendDigits(digits, static_cast<u128>(Abs(small_)));
  }
  std::string out = Sign() < 0 ? "-" : "";
  if (exp_ >= 0) {
    out += digits;
    if (Sign() != 0) out.append(static_cast<size_t>(exp_), '0');
    return out;
  }
  size_t frac = static_cast<size_t>(-int64_t(exp_));
  if (digits.size() <= frac) {
    out += "0.";
    out.append(frac - digits.size(), '0');
    out += digits;
  } else {
    out.append(digits, 0, digits.size() - frac);
    out.push_back('.');
    out.append(digits, digits.size() - frac, std::string::npos);
  }
  // Trailing fractional zeros say nothing about the value.
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace vantor::common
