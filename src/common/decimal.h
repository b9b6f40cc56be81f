// Exact decimal numbers for data point values.
//
// A `Decimal` is an integer coefficient times a power of ten. Addition,
// subtraction, multiplication and comparison are exact; division is rounded
// to 16 decimal places and `Round` to any number of places, both with halves
// away from zero. Floats enter through their shortest decimal text that reads
// back as the same float of their width (so 0.1 is exactly one tenth) and
// leave as the nearest 64-bit float.
//
// Coefficients that fit in 128 bits are kept inline and computed with native
// arithmetic; larger ones move to an arbitrary-precision integer held behind
// an immutable shared pointer, so copies stay cheap either way.
//
// A `Decimal` is an immutable value: concurrent use of one value from many
// threads is safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vantor::common {

class Decimal {
 public:
  // Zero.
  Decimal() = default;

  static Decimal FromInt(int64_t v);
  // Through the shortest text of the float's own width. The float must be
  // finite; a NaN or an infinity gives zero.
  static Decimal FromFloat32(float v);
  static Decimal FromFloat64(double v);

  // -1, 0 or 1 as this is below, equal to or above `o`.
  int Cmp(const Decimal& o) const;
  // -1, 0 or 1 by the sign of the value.
  int Sign() const;

  Decimal Add(const Decimal& o) const;
  Decimal Sub(const Decimal& o) const;
  Decimal Mul(const Decimal& o) const;
  // The quotient rounded to 16 decimal places, halves away from zero. The
  // divisor must not be zero; a zero divisor gives zero.
  Decimal Div(const Decimal& o) const;
  // Rounded to `places` decimal places, halves away from zero; 0 rounds to
  // units, -1 to tens and so on.
  Decimal Round(int32_t places) const;

  // The nearest 64-bit float (ties to even, overflow to an infinity).
  double Float64() const;

  // Plain decimal notation without an exponent ("-12.5", "0.003", "1200").
  std::string String() const;

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend bool operator<(const Decimal& a, const Decimal& b) { return a.Cmp(b) < 0; }
  friend bool operator>(const Decimal& a, const Decimal& b) { return a.Cmp(b) > 0; }
  friend bool operator<=(const Decimal& a, const Decimal& b) { return a.Cmp(b) <= 0; }
  friend bool operator>=(const Decimal& a, const Decimal& b) { return a.Cmp(b) >= 0; }

  struct Big;  // the arbitrary-precision coefficient

 private:
  Decimal(__int128 coef, int32_t exp) : small_(coef), exp_(exp) {}

  // value = (big_ ? *big_ : small_) * 10^exp_. When `big_` is set, its value
  // does not fit in `small_` (strictly between the 128-bit limits).
  __int128 small_ = 0;
  int32_t exp_ = 0;
  std::shared_ptr<const Big> big_;

  friend struct DecimalOps;
};

}  // namespace vantor::common
