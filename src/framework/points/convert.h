// Conversion of a raw device number into the value stored for a data point.
//
// `Value` applies a tag's scaling, rounding and multiplier; `Range` applies
// its validity rule, given the data point's previously saved value. All
// arithmetic is exact decimal arithmetic (common::Decimal); bounds and other
// float settings of the tag enter through their shortest 64-bit text, and
// results leave as the nearest 64-bit float.
//
// All functions are pure: they may run concurrently without locking. The
// caller keeps the previous value of each data point.
#pragma once

#include <optional>
#include <string>

#include "common/decimal.h"
#include "framework/entity/tag.h"

namespace vantor::framework::convert {

// Outcome of a validity rule.
struct RangeResult {
  // The value to store; none when nothing is stored.
  std::optional<double> New;
  // The invalid value to keep beside it ("save" invalid action).
  std::optional<double> Invalid;
  // Label of the condition that marked the value invalid ("invalid" mode).
  std::string InvalidType;
  // Whether the caller keeps `New` as the data point's previous value.
  bool Save = false;

  bool operator==(const RangeResult&) const = default;
};

// Scales `raw` by the tag's `TagValue`, rounds it to `Fixed` places and
// multiplies it by `Mod`, each step only when the tag has it.
common::Decimal Value(const entity::Tag& tag, const common::Decimal& raw);

// Checks `value` against `range`: a plain range when both of its bounds are
// present, else the conditions of its method ("valid" or "invalid").
RangeResult Range(const std::optional<entity::Range>& range,
                  const std::optional<common::Decimal>& previous,
                  const std::optional<common::Decimal>& value);

// The "valid" mode: the conditions describe valid values. No invalid type.
RangeResult conditions(const std::optional<entity::Range>& range,
                       const std::optional<common::Decimal>& previous,
                       const std::optional<common::Decimal>& value);

// The "invalid" mode: the conditions describe invalid values.
RangeResult invalidConditions(const std::optional<entity::Range>& range,
                              const std::optional<common::Decimal>& previous,
                              const std::optional<common::Decimal>& value);

}  // namespace vantor::framework::convert
