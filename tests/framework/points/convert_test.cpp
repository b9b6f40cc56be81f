/*
 * Checks the two steps that turn a raw reading into a stored one. Value scales or clamps the
 * reading, rounds it and multiplies it; Range then compares a value with the configured limits,
 * and with the previous value where a rule needs it, and decides what is kept, what is reported as
 * invalid and whether the result is to be saved. Tags and ranges are decoded from JSON text, so
 * the tables also exercise the reading of that configuration. Inputs are exact decimals, which
 * lets cases sit precisely on a limit.
 */
#include "framework/points/convert.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/format.h"
#include "common/json.h"

namespace vantor::framework::convert {
namespace {

using common::Decimal;
using std::nullopt;

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that has a result.
template <class T>
T Decode(const std::string& text) {
  T out;
  auto j = common::ParseJSON(text);
  EXPECT_TRUE(j.ok()) << text;
  common::Error e = FromJSON(*j, out);
  EXPECT_TRUE(e.ok()) << text << ": " << e.Text();
  return out;
}

// Keeps "no value" apart from 0, a difference several range cases depend on.
std::optional<Decimal> Opt(std::optional<double> v) {
  if (!v) return nullopt;
  return Decimal::FromFloat64(*v);
}

// Maps raw 4..20 to 0..100, which is 6.25 per raw unit: 12 gives (12 - 4) * 6.25 = 50. It has no
// outer braces, so rows can append further members such as "fixed".
constexpr const char* kScale4To20 =
    R"("tagValue":{"minRaw":4,"maxRaw":20,"minValue":0,"maxValue":100})";

// The order is scale or clamp, then round, then multiply. With 12.34, one decimal and a multiplier
// of 0.01 that gives 12.3 and then 0.123; multiplying first would end at 0.1. Scaling needs all
// four bounds, clamping needs both raw bounds, and a single bound does nothing.
TEST(ValueTest, ScalesRoundsAndMultiplies) {
  struct Case {
    std::string tag;  // members of the tag object
    double raw;
    const char* want;
  };
  // Equal raw bounds would mean dividing by zero when scaling, so the clamped reading is returned
  // as it is. The 1.005 rows need decimal arithmetic: the nearest binary float lies slightly below
  // 1.005 and would round down to 1.
  const Case cases[] = {
      // Linear scaling extends beyond the raw bounds.
      {kScale4To20, 12, "50"},
      {kScale4To20, 24, "125"},
      {kScale4To20, 0, "-25"},
      {kScale4To20, 4, "0"},
      {R"("tagValue":{"minRaw":0,"maxRaw":3,"minValue":0,"maxValue":1})", 1, "0.3333333333333333"},
      // Without all four bounds only the clamp applies.
      {R"("tagValue":{"minRaw":0,"maxRaw":10})", -3, "0"},
      {R"("tagValue":{"minRaw":0,"maxRaw":10})", 12, "10"},
      {R"("tagValue":{"minRaw":0,"maxRaw":10})", 5.5, "5.5"},
      {R"("tagValue":{"minRaw":0,"maxRaw":10,"minValue":0})", 12, "10"},
      {R"("tagValue":{"minValue":0,"maxValue":10})", 12, "12"},
      {R"("tagValue":{"maxRaw":10})", -30, "-30"},
      // Equal raw bounds: the clamped value.
      {R"("tagValue":{"minRaw":5,"maxRaw":5,"minValue":0,"maxValue":100})", 7, "5"},
      {R"("tagValue":{"minRaw":5,"maxRaw":5,"minValue":0,"maxValue":100})", 3, "5"},
      // Rounding, halves away from zero, also to tens.
      {R"("fixed":2)", 1.005, "1.01"},
      {R"("fixed":2)", -1.005, "-1.01"},
      {R"("fixed":0)", 2.5, "3"},
      {R"("fixed":-1)", 1234, "1230"},
      {R"("fixed":-1)", 1235, "1240"},
      // Rounding comes before the multiplier.
      {R"("fixed":1,"mod":0.01)", 12.34, "0.123"},
      {R"("mod":3)", 0.1, "0.3"},
      {std::string(kScale4To20) + R"(,"fixed":0,"mod":0.5)", 5, "3"},  // 6.25 -> 6 -> 3
      {std::string(kScale4To20) + R"(,"fixed":2)", 4.1, "0.63"},       // 0.625
      {R"("tagValue":null,"fixed":null,"mod":null)", 0.1, "0.1"},
      {"", -7.25, "-7.25"},
  };
  for (const auto& c : cases) {
    // The braces are added here, so an empty member list decodes as a tag without any rule.
    entity::Tag tag = Decode<entity::Tag>("{" + c.tag + "}");
    Decimal got = Value(tag, Decimal::FromFloat64(c.raw));
    EXPECT_EQ(got.String(), c.want) << "{" << c.tag << "} raw " << c.raw;
  }
  // The result leaves as the float nearest to the exact decimal.
  EXPECT_EQ(Value(Decode<entity::Tag>(R"({"mod":3})"), Decimal::FromFloat64(0.1)).Float64(), 0.3);
}

// A range with both minValue and maxValue is a plain one and wins over any method. Otherwise
// "valid" accepts a value that meets at least one usable condition, and "invalid" rejects one that
// meets a condition. Any other method, also one in different case, lets the value through.
TEST(RangeTest, RulesGiveValueInvalidValueTypeAndSave) {
  // The expected result lists the value to keep, the value to report as invalid, the type of the
  // violation and the save flag. The flag is true in the "valid" and "invalid" modes when there is
  // a value, and false for plain ranges, unknown methods and a missing range.
  struct Case {
    const char* name;
    const char* range;  // nullptr: no range
    std::optional<double> previous;
    std::optional<double> value;
    RangeResult want;
  };
  // Outside the limits "boundary" gives the nearest limit, so 120 becomes 100 and -5 becomes 0.
  // The limits themselves count as inside.
  constexpr const char* kPlainBoundary = R"({"minValue":0,"maxValue":100,"active":"boundary"})";
  // The rate is the change in percent of the previous value. From 100 to 150 is 50 percent, above
  // the limit of 10, so "boundary" gives 100 plus 10 percent, 110; a fall to 80 gives 90. Without
  // a previous value, or with a previous value of 0, there is no rate and the condition is
  // skipped.
  constexpr const char* kRateDefault =
      R"({"method":"valid","active":"%s","conditions":[{"mode":"rate","condition":"range",
          "minValue":-10,"maxValue":10,"defaultCondition":true}]})";
  const std::string rate_latest = common::Sprintf(kRateDefault, "latest");
  const std::string rate_boundary = common::Sprintf(kRateDefault, "boundary");
  // A reading of 150 meets both conditions, and the expected "over" shows that the first match
  // names the type. The fixed value is inserted without quotes, so it decodes as JSON null or as a
  // number.
  constexpr const char* kOver =
      R"({"method":"invalid","invalidAction":"save","active":"%s","fixedValue":%s,
          "conditions":[{"mode":"number","condition":"greater","value":100,"invalidType":"over"},
                        {"mode":"number","condition":"greater","value":120,"invalidType":"far"}]})";
  const std::string over_discard = common::Sprintf(kOver, "discard", "null");
  const std::string over_boundary = common::Sprintf(kOver, "boundary", "null");
  const std::string over_latest = common::Sprintf(kOver, "latest", "null");
  // A fixed value of 0 must count as set; a test for truth instead of presence would treat it as
  // missing.
  const std::string over_fixed = common::Sprintf(kOver, "fixed", "0");

  // For "boundary" in "valid" mode the condition marked as default supplies the limit, the last
  // one if several are marked; with none marked the value is dropped. A delta limit is added to
  // the previous value: 50 with "less than 5" turns 80 into 55. If that previous value is missing,
  // the reading is kept. "latest" without a previous value drops the reading in a plain range, but
  // keeps it in "invalid" mode, where "boundary" always drops it.
  const Case cases[] = {
      {"no value", kPlainBoundary, 1, nullopt, {}},
      {"no range", nullptr, 1, 5, {5, nullopt, "", false}},
      // Plain range: never saved, never an invalid value.
      {"plain boundary above", kPlainBoundary, nullopt, 120, {100, nullopt, "", false}},
      {"plain boundary below", kPlainBoundary, nullopt, -5, {0, nullopt, "", false}},
      {"plain boundary edge", kPlainBoundary, nullopt, 100, {100, nullopt, "", false}},
      {"plain inside", kPlainBoundary, 3, 50, {50, nullopt, "", false}},
      {"plain fixed without value",
       R"({"minValue":0,"maxValue":100,"active":"fixed"})",
       nullopt,
       120,
       {120, nullopt, "", false}},
      {"plain fixed",
       R"({"minValue":0,"maxValue":100,"active":"fixed","fixedValue":7})",
       nullopt,
       120,
       {7, nullopt, "", false}},
      {"plain latest no previous",
       R"({"minValue":0,"maxValue":100,"active":"latest"})",
       nullopt,
       120,
       {nullopt, nullopt, "", false}},
      {"plain latest",
       R"({"minValue":0,"maxValue":100,"active":"latest"})",
       42,
       120,
       {42, nullopt, "", false}},
      {"plain discard", R"({"minValue":0,"maxValue":100,"active":"discard"})", 42, 120, {}},
      {"plain other active",
       R"({"minValue":0,"maxValue":100,"active":"Boundary"})",
       42,
       120,
       {120, nullopt, "", false}},
      {"plain range wins over method",
       R"({"minValue":0,"maxValue":100,"active":"discard","method":"invalid",
           "conditions":[{"mode":"number","condition":"greater","value":1,"invalidType":"x"}]})",
       nullopt,
       50,
       {50, nullopt, "", false}},
      {"one bound is no plain range",
       R"({"minValue":0,"active":"discard","method":"other"})",
       nullopt,
       -50,
       {-50, nullopt, "", false}},
      // "valid" mode.
      {"valid rate skipped without previous",
       rate_latest.c_str(),
       nullopt,
       150,
       {150, nullopt, "", true}},
      {"valid rate boundary above", rate_boundary.c_str(), 100, 150, {110, nullopt, "", true}},
      {"valid rate boundary below", rate_boundary.c_str(), 100, 80, {90, nullopt, "", true}},
      {"valid rate inside", rate_boundary.c_str(), 100, 105, {105, nullopt, "", true}},
      // (0.11 - 0.1) / 0.1 * 100 is exactly 10, on the inclusive bound.
      {"valid rate exact bound", rate_boundary.c_str(), 0.1, 0.11, {0.11, nullopt, "", true}},
      {"valid rate previous zero", rate_boundary.c_str(), 0, 150, {150, nullopt, "", true}},
      {"valid latest", rate_latest.c_str(), 100, 150, {100, nullopt, "", true}},
      {"valid delta less boundary",
       R"({"method":"valid","active":"boundary","conditions":[{"mode":"delta",
           "condition":"less","value":5,"defaultCondition":true}]})",
       50,
       80,
       {55, nullopt, "", true}},
      {"valid delta range boundary below",
       R"({"method":"valid","active":"boundary","conditions":[{"mode":"delta",
           "condition":"range","minValue":-5,"maxValue":5,"defaultCondition":true}]})",
       50,
       40,
       {45, nullopt, "", true}},
      // 0.9 - 0.7 is exactly 0.2, on the inclusive bound.
      {"valid delta exact bound",
       R"({"method":"valid","active":"discard","conditions":[{"mode":"delta",
           "condition":"range","minValue":-0.2,"maxValue":0.2}]})",
       0.7,
       0.9,
       {0.9, nullopt, "", true}},
      {"valid delta boundary without previous",
       R"({"method":"valid","active":"boundary","conditions":[{"mode":"delta",
           "condition":"less","value":5,"defaultCondition":true},
           {"mode":"number","condition":"greater","value":1000}]})",
       nullopt,
       80,
       {80, nullopt, "", true}},
      {"valid number range boundary",
       R"({"method":"valid","active":"boundary","invalidAction":"save","conditions":[
           {"mode":"number","condition":"range","minValue":0,"maxValue":10,
            "defaultCondition":true}]})",
       nullopt,
       15,
       {10, 15, "", true}},
      {"valid number greater boundary",
       R"({"method":"valid","active":"boundary","conditions":[{"mode":"number",
           "condition":"greater","value":3,"defaultCondition":true}]})",
       nullopt,
       1,
       {3, nullopt, "", true}},
      {"valid boundary without default",
       R"({"method":"valid","active":"boundary","conditions":[{"mode":"number",
           "condition":"greater","value":3}]})",
       nullopt,
       1,
       {nullopt, nullopt, "", true}},
      {"valid later default replaces earlier",
       R"({"method":"valid","active":"boundary","conditions":[
           {"mode":"number","condition":"range","minValue":0,"maxValue":10,"defaultCondition":true},
           {"mode":"number","condition":"less","value":-100,"defaultCondition":true}]})",
       nullopt,
       15,
       {-100, nullopt, "", true}},
      {"valid second condition matches",
       R"({"method":"valid","active":"discard","conditions":[
           {"mode":"delta","condition":"less","value":5},
           {"mode":"number","condition":"range","minValue":0,"maxValue":10}]})",
       nullopt,
       7,
       {7, nullopt, "", true}},
      {"valid unknown mode and condition never match",
       R"({"method":"valid","active":"discard","conditions":[
           {"mode":"Number","condition":"range","minValue":0,"maxValue":10},
           {"mode":"number","condition":"between","minValue":0,"maxValue":10}]})",
       nullopt,
       7,
       {nullopt, nullopt, "", true}},
      {"valid fixed",
       R"({"method":"valid","active":"fixed","fixedValue":0,"conditions":[
           {"mode":"number","condition":"less","value":0}]})",
       nullopt,
       7,
       {0, nullopt, "", true}},
      {"valid fixed without value",
       R"({"method":"valid","active":"fixed","conditions":[
           {"mode":"number","condition":"less","value":0}]})",
       nullopt,
       7,
       {nullopt, nullopt, "", true}},
      {"valid empty conditions",
       R"({"method":"valid","active":"discard","conditions":[]})",
       nullopt,
       7,
       {7, nullopt, "", true}},
      // "invalid" mode.
      {"invalid discard match", over_discard.c_str(), nullopt, 150, {nullopt, 150, "over", true}},
      {"invalid no match", over_discard.c_str(), nullopt, 50, {50, nullopt, "", true}},
      {"invalid boundary drops", over_boundary.c_str(), 10, 150, {nullopt, 150, "over", true}},
      {"invalid latest", over_latest.c_str(), 42, 150, {42, 150, "over", true}},
      {"invalid latest no previous", over_latest.c_str(), nullopt, 150, {150, 150, "over", true}},
      {"invalid fixed", over_fixed.c_str(), nullopt, 150, {0, 150, "over", true}},
      {"invalid rate skipped",
       R"({"method":"invalid","active":"discard","conditions":[
           {"mode":"rate","condition":"greater","value":1,"invalidType":"jump"}]})",
       0,
       150,
       {150, nullopt, "", true}},
      {"invalid rate match",
       R"({"method":"invalid","active":"discard","conditions":[
           {"mode":"rate","condition":"greater","value":1,"invalidType":"jump"}]})",
       100,
       150,
       {nullopt, nullopt, "jump", true}},
      {"invalid empty conditions",
       R"({"method":"invalid","active":"discard"})",
       nullopt,
       150,
       {150, nullopt, "", true}},
      {"other method",
       R"({"method":"Valid","active":"discard","conditions":[
           {"mode":"number","condition":"less","value":0}]})",
       nullopt,
       7,
       {7, nullopt, "", false}},
  };
  for (const auto& c : cases) {
    std::optional<entity::Range> range;
    // A null pointer leaves the range absent, which is a different case from a range decoded
    // without members.
    if (c.range != nullptr) range = Decode<entity::Range>(c.range);
    RangeResult got = Range(range, Opt(c.previous), Opt(c.value));
    // In the failure message -999999 stands for an absent value; it takes no part in the
    // comparison.
    EXPECT_EQ(got, c.want) << c.name << ": got new=" << got.New.value_or(-999999)
                           << " invalid=" << got.Invalid.value_or(-999999)
                           << " type=" << got.InvalidType << " save=" << got.Save;
  }
}

// Calls the two mode functions directly, because Range handles a missing range itself and would
// not reach them with one.
TEST(RangeTest, ModesOutsideRangeHandleMissingValueAndRange) {
  const std::optional<Decimal> seven = Decimal::FromInt(7);
  // Without a range there is nothing to violate: the value stays, and it is marked for saving,
  // unlike the result of Range for the same input. A missing value gives the empty result.
  EXPECT_EQ(conditions(nullopt, nullopt, seven), (RangeResult{7, nullopt, "", true}));
  EXPECT_EQ(invalidConditions(nullopt, nullopt, seven), (RangeResult{7, nullopt, "", true}));
  EXPECT_EQ(conditions(nullopt, seven, nullopt), RangeResult{});
  EXPECT_EQ(invalidConditions(nullopt, seven, nullopt), RangeResult{});
  // The "valid" mode's default condition plays no part in the "invalid" mode.
  auto range = Decode<entity::Range>(
      R"({"active":"boundary","conditions":[{"mode":"number","condition":"greater",
          "value":3,"defaultCondition":true,"invalidType":"big"}]})");
  // 7 is greater than 3, which here means a violation, so "boundary" drops it and only the type
  // remains. The raw value is not reported because no invalidAction asks for it.
  EXPECT_EQ(invalidConditions(range, nullopt, seven), (RangeResult{nullopt, nullopt, "big", true}));
  // The same match is a pass in this mode, so 7 is kept unchanged and the type is ignored.
  EXPECT_EQ(conditions(range, nullopt, seven), (RangeResult{7, nullopt, "", true}));
}

}  // namespace
}  // namespace vantor::framework::convert
