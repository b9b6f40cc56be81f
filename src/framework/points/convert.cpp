/*
 * Scales raw device numbers and applies a tag's validity rule, using decimals inside and floats at
 * the edges. Range settles a plain range itself and otherwise hands the value to conditions or
 * invalidConditions, which turn it into a tested quantity with Quantity and compare it with
 * Matches. The two modes read a match in opposite ways: in the first it accepts the value, in the
 * second it rejects it. No state is kept between calls, so the previous value comes in as an
 * argument and Save tells the caller whether to remember New.
 */
#include "framework/points/convert.h"

namespace vantor::framework::convert {

using common::Decimal;
using entity::RangeCondition;

namespace {

// Going through the shortest text makes a setting of 0.1 exactly the decimal 0.1, so a value equal
// to a bound compares as equal.
Decimal D(double v) { return Decimal::FromFloat64(v); }

const Decimal& Hundred() {
  static const Decimal kHundred = Decimal::FromInt(100);
  return kHundred;
}

std::optional<double> Float(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return d->Float64();
}

// The quantity a condition tests; none when it cannot be formed.
std::optional<Decimal> Quantity(const RangeCondition& c, const std::optional<Decimal>& previous,
                                const Decimal& value) {
  if (c.Mode == entity::kConditionModeNumber) return value;
  if (c.Mode == entity::kConditionModeDelta) {
    if (!previous) return std::nullopt;
    return value.Sub(*previous);
  }
  // Relative change in percent: previous 50 and value 60 give 10 / 50 * 100 = 20. A zero previous
  // value would be a divisor of zero, so no quantity is formed and the condition cannot match.
  if (c.Mode == entity::kConditionModeRate) {
    if (!previous || previous->Sign() == 0) return std::nullopt;
    return value.Sub(*previous).Div(*previous).Mul(Hundred());
  }
  return std::nullopt;
}

// Range bounds are inclusive, while greater and less are strict: with a limit of 10, a quantity of
// 10 matches neither. A condition that lacks a needed bound never matches.
bool Matches(const RangeCondition& c, const Decimal& q) {
  if (c.Condition == entity::kConditionRange) {
    return c.MinValue && c.MaxValue && D(*c.MinValue) <= q && q <= D(*c.MaxValue);
  }
  if (c.Condition == entity::kConditionGreater) return c.Value && q > D(*c.Value);
  if (c.Condition == entity::kConditionLess) return c.Value && q < D(*c.Value);
  return false;
}

// previous * (1 + percent / 100), the division rounded to 16 places.
Decimal ApplyRate(const Decimal& previous, double percent) {
  // For previous 50 and percent 20 this is 50 * 1.2 = 60, the inverse of the rate formed in
  // Quantity.
  return previous.Mul(Decimal::FromInt(1).Add(D(percent).Div(Hundred())));
}

bool IsBoundedRange(const RangeCondition& c) {
  return c.Condition == entity::kConditionRange && c.MinValue && c.MaxValue;
}

// Does not look at Value, so callers must test it before dereferencing it.
bool IsThreshold(const RangeCondition& c) {
  return c.Condition == entity::kConditionGreater || c.Condition == entity::kConditionLess;
}

// The "boundary" value of the "valid" mode, from the default condition.
std::optional<double> Boundary(const RangeCondition* def, const std::optional<Decimal>& previous,
                               const Decimal& value) {
  if (def == nullptr) return std::nullopt;
  const RangeCondition& c = *def;
  if (c.Mode == entity::kConditionModeNumber) {
    if (IsBoundedRange(c)) {
      if (value < D(*c.MinValue)) return *c.MinValue;
      if (value > D(*c.MaxValue)) return *c.MaxValue;
      return std::nullopt;
    }
    if (IsThreshold(c)) return c.Value;
    return std::nullopt;
  }
  if (c.Mode == entity::kConditionModeDelta) {
    // Without a previous value there is no base to add a limit to, so the current value is kept,
    // whatever the limits are.
    if (!previous) return value.Float64();
    if (IsBoundedRange(c)) {
      // The limit applies to the step, not the value: previous 50, limits -5 to 5 and value 70
      // give a step of 20, so the result is 55.
      Decimal d = value.Sub(*previous);
      if (d < D(*c.MinValue)) return previous->Add(D(*c.MinValue)).Float64();
      if (d > D(*c.MaxValue)) return previous->Add(D(*c.MaxValue)).Float64();
      return std::nullopt;
    }
    if (IsThreshold(c) && c.Value) return previous->Add(D(*c.Value)).Float64();
    return std::nullopt;
  }
  if (c.Mode == entity::kConditionModeRate) {
    if (!previous || previous->Sign() == 0) return value.Float64();
    if (IsBoundedRange(c)) {
      // With previous 200, limits -10 to 10 and value 250 the rate is 25, so the result is 200 *
      // 1.1 = 220.
      Decimal r = value.Sub(*previous).Div(*previous).Mul(Hundred());
      if (r < D(*c.MinValue)) return ApplyRate(*previous, *c.MinValue).Float64();
      if (r > D(*c.MaxValue)) return ApplyRate(*previous, *c.MaxValue).Float64();
      return std::nullopt;
    }
    if (IsThreshold(c) && c.Value) return ApplyRate(*previous, *c.Value).Float64();
    return std::nullopt;
  }
  return std::nullopt;
}

RangeResult Unchanged(const Decimal& value, bool save) {
  return RangeResult{value.Float64(), std::nullopt, std::string(), save};
}

}  // namespace

Decimal Value(const entity::Tag& tag, const Decimal& raw) {
  Decimal v = raw;
  if (tag.TagValue) {
    const entity::TagValue& tv = *tag.TagValue;
    std::optional<Decimal> min_raw, max_raw;
    if (tv.MinRaw) {
      min_raw = D(*tv.MinRaw);
      // This clamp shows in the result only when the linear scaling below does not run, since that
      // starts again from raw.
      if (v < *min_raw) v = *min_raw;
    }
    if (tv.MaxRaw) {
      max_raw = D(*tv.MaxRaw);
      if (v > *max_raw) v = *max_raw;
    }
    // Scaling needs all four bounds, and equal raw bounds would divide by zero; otherwise the
    // clamped value stands. Raw 4 to 20 mapped to 0 to 100 turns raw 24 into 20 / 16 * 100 = 125,
    // not 100.
    if (min_raw && max_raw && tv.MinValue && tv.MaxValue && max_raw->Cmp(*min_raw) != 0) {
      // The line through the two raw bounds, extended beyond them.
      Decimal min_value = D(*tv.MinValue);
      v = raw.Sub(*min_raw)
              .Div(max_raw->Sub(*min_raw))
              .Mul(D(*tv.MaxValue).Sub(min_value))
              .Add(min_value);
    }
  }
  // Rounding comes before the multiplier, so the result can have more places than Fixed: 1.26 with
  // Fixed 1 and Mod 0.5 becomes 1.3, then 0.65.
  if (tag.Fixed) v = v.Round(*tag.Fixed);
  if (tag.Mod) v = v.Mul(D(*tag.Mod));
  return v;
}

RangeResult Range(const std::optional<entity::Range>& range, const std::optional<Decimal>& previous,
                  const std::optional<Decimal>& value) {
  if (!value) return RangeResult{};
  if (!range) return Unchanged(*value, false);
  const entity::Range& r = *range;

  // Two present bounds take precedence over Method, and the conditions are then not looked at.
  // Save stays false on this path.
  if (r.MinValue && r.MaxValue) {
    Decimal min = D(*r.MinValue), max = D(*r.MaxValue);
    if (min <= *value && *value <= max) return Unchanged(*value, false);
    RangeResult out;
    if (r.Active == entity::kActiveFixed) {
      // A missing fixed value falls back to the current value here, whereas the condition modes
      // then leave New empty.
      out.New = r.FixedValue ? r.FixedValue : std::optional<double>(value->Float64());
    } else if (r.Active == entity::kActiveLatest) {
      // With no previous value nothing is stored, unlike the condition modes, which fall back to
      // the current value.
      out.New = Float(previous);
    } else if (r.Active == entity::kActiveDiscard) {
      // nothing stored
    } else if (r.Active == entity::kActiveBoundary) {
      out.New = *value < min ? *r.MinValue : *r.MaxValue;
    } else {
      out.New = value->Float64();
    }
    return out;
  }

  if (r.Method == entity::kRangeMethodValid) {
    RangeResult out = conditions(range, previous, value);
    out.InvalidType.clear();
    return out;
  }
  if (r.Method == entity::kRangeMethodInvalid) return invalidConditions(range, previous, value);
  return Unchanged(*value, false);
}

RangeResult conditions(const std::optional<entity::Range>& range,
                       const std::optional<Decimal>& previous,
                       const std::optional<Decimal>& value) {
  if (!value) return RangeResult{};
  if (!range || range->Conditions.empty()) return Unchanged(*value, true);
  const entity::Range& r = *range;

  const RangeCondition* def = nullptr;
  for (const RangeCondition& c : r.Conditions) {
    // The default is recorded before its own test and does not end the loop, so the last one
    // marked wins. It matters only once no condition has matched, as the source for Boundary.
    if (c.DefaultCondition) def = &c;
    std::optional<Decimal> q = Quantity(c, previous, *value);
    if (q && Matches(c, *q)) return Unchanged(*value, true);
  }

  RangeResult out;
  // Save is set even where New stays empty; the point writer hands a value to its cache only when
  // both are present.
  out.Save = true;
  if (r.InvalidAction == entity::kInvalidActionSave) out.Invalid = value->Float64();
  if (r.Active == entity::kActiveFixed) {
    out.New = r.FixedValue;
  } else if (r.Active == entity::kActiveLatest) {
    out.New = previous ? previous->Float64() : value->Float64();
  } else if (r.Active == entity::kActiveBoundary) {
    out.New = Boundary(def, previous, *value);
  }
  // "discard" and any other text store nothing.
  return out;
}

RangeResult invalidConditions(const std::optional<entity::Range>& range,
                              const std::optional<Decimal>& previous,
                              const std::optional<Decimal>& value) {
  if (!value) return RangeResult{};
  if (!range || range->Conditions.empty()) return Unchanged(*value, true);
  const entity::Range& r = *range;

  const RangeCondition* hit = nullptr;
  for (const RangeCondition& c : r.Conditions) {
    std::optional<Decimal> q = Quantity(c, previous, *value);
    if (q && Matches(c, *q)) {
      // The first match ends the search, so the order of the conditions decides which InvalidType
      // is reported when several match.
      hit = &c;
      break;
    }
  }
  if (hit == nullptr) return Unchanged(*value, true);

  RangeResult out;
  out.Save = true;
  out.InvalidType = hit->InvalidType;
  if (r.InvalidAction == entity::kInvalidActionSave) out.Invalid = value->Float64();
  if (r.Active == entity::kActiveFixed) {
    out.New = r.FixedValue;
  } else if (r.Active == entity::kActiveLatest) {
    out.New = previous ? previous->Float64() : value->Float64();
  }
  // "discard", "boundary" and any other text store nothing.
  return out;
}

}  // namespace vantor::framework::convert
