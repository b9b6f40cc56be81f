/*
 * Checks that decimals are exact where binary floats are not. Values enter as floats or integers
 * through two short helpers, pass through arithmetic, rounding or comparison, and are mostly
 * judged by their text, which shows each digit. Tables hold the chosen edge cases, and generators
 * with fixed seeds add many more, so a failure can be repeated. The last test goes the other way
 * and checks the conversion back to a double.
 */
#include "common/decimal.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/format.h"

namespace vantor::common {
namespace {

// The literal is already a rounded double when it arrives here. F(0.1) still means one tenth
// because the conversion goes by the shortest text that identifies the float.
Decimal F(double v) { return Decimal::FromFloat64(v); }
Decimal I(int64_t v) { return Decimal::FromInt(v); }

TEST(DecimalTest, FloatsEnterThroughTheirShortestText) {
  EXPECT_EQ(F(0.1).String(), "0.1");
  EXPECT_EQ(F(-1.005).String(), "-1.005");
  EXPECT_EQ(F(1e21).String(), "1000000000000000000000");
  EXPECT_EQ(F(1.5e-7).String(), "0.00000015");
  EXPECT_EQ(F(-0.0).String(), "0");
  // The width decides the text: 0.1f is one tenth as a 32-bit float, but its
  // 64-bit widening is a different number.
  EXPECT_EQ(Decimal::FromFloat32(0.1f).String(), "0.1");
  EXPECT_EQ(F(static_cast<double>(0.1f)).String(), "0.10000000149011612");
  EXPECT_EQ(Decimal::FromFloat32(16777216.0f).String(), "16777216");
  // The lowest int64 has no positive counterpart in 64 bits, so its sign cannot be split off by
  // plain negation.
  EXPECT_EQ(I(std::numeric_limits<int64_t>::min()).String(), "-9223372036854775808");
}

// Cases where binary floating point gives a different answer.
// Short decimals take a path that skips formatting; both paths must agree
// with the shortest text of the float.
TEST(DecimalTest, FromFloat64MatchesTheShortestText) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    double v;
    switch (i % 4) {
      case 0: {  // few decimal places
        // n lies between -10^10 and 10^10 and is divided by up to 10^9. For example, n = 12345
        // with a divisor of 100 gives 123.45.
        int64_t n = static_cast<int64_t>(rng() % 20000000000ULL) - 10000000000LL;
        v = static_cast<double>(n) / std::pow(10.0, static_cast<double>(rng() % 10));
        break;
      }
      case 1: {  // any bit pattern
        // Random bits also produce NaN, infinities, subnormals and extreme exponents. The
        // non-finite ones are dropped below.
        uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
        break;
      }
      case 2:  // near the limit of the short path
        v = std::ldexp(static_cast<double>(rng() % (1ULL << 53)), -static_cast<int>(rng() % 40));
        break;
      default:  // sums that binary arithmetic leaves inexact
        // With 3 and 0 drawn this is 0.1 * 3 = 0.30000000000000004, whose shortest text needs 17
        // digits and not one.
        v = 0.1 * static_cast<double>(rng() % 1000) + 0.01 * static_cast<double>(rng() % 100);
    }
    // NaN and infinity have no decimal text. Zero is left out because Decimal drops the sign of
    // -0.0, as the test above shows.
    if (!std::isfinite(v) || v == 0) continue;
    ASSERT_EQ(F(v).String(), FormatFloatShortestF(v)) << std::hexfloat << v;
  }
}

TEST(DecimalTest, ArithmeticIsExact) {
  struct Case {
    const char* name;
    std::function<Decimal()> op;
    const char* want;
  };
  const Case cases[] = {
      {"0.1+0.2", [] { return F(0.1).Add(F(0.2)); }, "0.3"},
      {"0.3-0.1", [] { return F(0.3).Sub(F(0.1)); }, "0.2"},
      {"0.1*3", [] { return F(0.1).Mul(I(3)); }, "0.3"},
      {"1.1*1.1", [] { return F(1.1).Mul(F(1.1)); }, "1.21"},
      {"12.3*0.01", [] { return F(12.3).Mul(F(0.01)); }, "0.123"},
      {"0.7+0.1+0.2-1", [] { return F(0.7).Add(F(0.1)).Add(F(0.2)).Sub(I(1)); }, "0"},
      {"1e16+1", [] { return F(1e16).Add(I(1)); }, "10000000000000001"},
      {"1e30+1e-30", [] { return F(1e30).Add(F(1e-30)); },
       "1000000000000000000000000000000.000000000000000000000000000001"},
      {"(2^63-1)^3", [] { return I(INT64_MAX).Mul(I(INT64_MAX)).Mul(I(INT64_MAX)); },
       "784637716923335095224261902710254454442933591094742482943"},
      {"(2^63-1)^3-(2^63-1)^3",
       [] {
         // The difference of two equal coefficients far beyond 128 bits must come back as a plain
         // "0", without leftover digits or a sign.
         Decimal c = I(INT64_MAX).Mul(I(INT64_MAX)).Mul(I(INT64_MAX));
         return c.Sub(c);
       },
       "0"},
      {"-(2^63)*(2^63)", [] { return I(INT64_MIN).Mul(I(INT64_MIN)).Mul(I(-1)); },
       "-85070591730234615865843651857942052864"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.op().String(), c.want) << c.name;
}

// The 17th decimal place decides. 2/3 has a 6 there, so the 16th goes up to 7; 5e-17 is exactly
// half of the last place and becomes 1e-16, while 4.9e-17 becomes 0. The sign plays no part:
// halves move away from zero on both sides.
TEST(DecimalTest, DivisionRoundsTo16PlacesHalfAwayFromZero) {
  struct Case {
    Decimal a, b;
    const char* want;
  };
  const Case cases[] = {
      {I(1), I(3), "0.3333333333333333"},
      {I(2), I(3), "0.6666666666666667"},
      {I(-2), I(3), "-0.6666666666666667"},
      {I(2), I(-3), "-0.6666666666666667"},
      {I(1), I(8), "0.125"},
      {I(8), I(16), "0.5"},
      {F(5e-17), I(1), "0.0000000000000001"},
      {F(-5e-17), I(1), "-0.0000000000000001"},
      {F(4.9e-17), I(1), "0"},
      {F(1e-20), F(1e-40), "100000000000000000000"},
      {I(50), I(100), "0.5"},
      // Beyond 128 bits: the coefficient and the scale both grow.
      {I(INT64_MAX).Mul(I(INT64_MAX)).Mul(I(INT64_MAX)), I(INT64_MAX).Mul(I(INT64_MAX)),
       "9223372036854775807"},
      {I(1), I(INT64_MAX).Mul(I(INT64_MAX)), "0"},
      {I(10), I(7), "1.4285714285714286"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Div(c.b).String(), c.want) << c.a.String() << " / " << c.b.String();
  }
}

// Negative places round to the left of the point: at -1, 1235 becomes 1240, and at -2, 50 becomes
// 100 while 49 becomes 0. More places than the value has leave it alone, so 1.2 at 5 stays "1.2"
// without added zeros.
TEST(DecimalTest, RoundHalvesAwayFromZero) {
  struct Case {
    Decimal v;
    int32_t places;
    const char* want;
  };
  const Case cases[] = {
      {F(1.005), 2, "1.01"},  // std::round(1.005 * 100) / 100 gives 1
      {F(-1.005), 2, "-1.01"},
      {F(2.5), 0, "3"},
      {F(-2.5), 0, "-3"},
      {F(2.4999), 0, "2"},
      {I(1234), -1, "1230"},
      {I(1235), -1, "1240"},
      {I(-1235), -1, "-1240"},
      {I(49), -2, "0"},
      {I(50), -2, "100"},
      {F(0.5), -1, "0"},
      {F(1.2), 5, "1.2"},
      {F(0.000123456), 4, "0.0001"},
      {I(7), -40, "0"},
      {I(INT64_MAX).Mul(I(INT64_MAX)).Mul(I(10)), -38, "900000000000000000000000000000000000000"},
      {I(INT64_MAX).Mul(I(INT64_MAX)).Mul(I(INT64_MAX)), -60, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.Round(c.places).String(), c.want) << c.v.String() << " @" << c.places;
  }
}

TEST(DecimalTest, CompareAcrossScales) {
  struct Case {
    Decimal a, b;
    int want;
  };
  const Case cases[] = {
      {F(0.1).Add(F(0.2)), F(0.3), 0},
      {F(1.0), I(1), 0},
      {F(1e300), I(1), 1},
      {F(-1e-300), I(0), -1},
      {F(-1e-300), F(-1e-301), -1},
      {I(0), F(-0.0), 0},
      {I(INT64_MAX).Mul(I(INT64_MAX)).Mul(I(3)), I(INT64_MAX).Mul(I(INT64_MAX)).Mul(I(2)), 1},
      {F(12.5), I(125).Div(I(10)), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Cmp(c.b), c.want) << c.a.String() << " vs " << c.b.String();
    // Swapping the operands must flip the sign, which catches a comparison that aligns the scale
    // of one side only.
    EXPECT_EQ(c.b.Cmp(c.a), -c.want) << c.b.String() << " vs " << c.a.String();
  }
  EXPECT_EQ(F(-3).Sign(), -1);
  EXPECT_EQ(F(0.0).Sign(), 0);
}

TEST(DecimalTest, Float64IsTheNearestFloat) {
  EXPECT_EQ(F(0.1).Add(F(0.2)).Float64(), 0.3);
  EXPECT_EQ(I(1).Div(I(3)).Float64(), 1.0 / 3.0);
  EXPECT_EQ(I(INT64_MAX).Float64(), 9223372036854775807.0);
  EXPECT_EQ(I(INT64_MAX).Mul(I(INT64_MAX)).Mul(I(INT64_MAX)).Float64(), 7.846377169233351e56);
  // Decimal itself has no such limit: the product is held exactly, and only the conversion to
  // double overflows to infinity.
  EXPECT_EQ(F(1e308).Mul(I(10)).Float64(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(F(-1e308).Mul(I(10)).Float64(), -std::numeric_limits<double>::infinity());
  // The quotient is already 0 here, because division keeps 16 places and 5e-324 lies far below
  // them.
  EXPECT_EQ(F(5e-324).Div(I(4)).Float64(), 0.0);
  // Coefficients with trailing zeros and more than 53 bits without them.
  EXPECT_EQ(I(5501343101343101100).Float64(), 5501343101343101100.0);
  EXPECT_EQ(I(55013431013431011).Mul(F(0.1)).Mul(I(100)).Float64(), 550134310134310110.0);
  EXPECT_EQ(I(-55013431013431011).Mul(I(100)).Div(I(1000)).Float64(), -5501343101343101.1);
  // Halfway between 1 and the next float rounds to even.
  EXPECT_EQ(F(1).Add(F(1.1102230246251565e-16)).Float64(), 1.0);

  // Every finite float survives the round trip, fast path or not.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    static_assert(sizeof v == sizeof bits);
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    ASSERT_EQ(F(v).Float64(), v) << bits;
    float f = static_cast<float>(rng() % 2000000) / 1000.0f;
    // The expected value is the double nearest to the decimal text, not the widened float:
    // 1234.567f must give 1234.567, without the digits that widening would add.
    ASSERT_EQ(Decimal::FromFloat32(f).Float64(), std::stod(Decimal::FromFloat32(f).String()));
  }
  // The smallest subnormal, the smallest normal and the largest finite double, then a short value
  // that binary holds exactly.
  for (double v : {5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 123456789012.25}) {
    EXPECT_EQ(F(v).Float64(), v);
    EXPECT_EQ(F(-v).Float64(), -v);
  }
}

}  // namespace
}  // namespace vantor::common
