// Data point definitions (`Tag`) and their rule records.
//
// A `Tag` names one data point of a device table and may carry the rules that
// turn a raw device number into the stored value: linear scaling bounds
// (`TagValue`), decimal places (`Fixed`), a multiplier (`Mod`) and a validity
// rule (`Range` with its `RangeCondition` list). Every optional field is
// absent when its JSON key is missing or null. The rule texts (method, active,
// mode, condition, invalid action) are kept as given, so texts this system does
// not know stay distinguishable and behave as "other" where they are used.
//
// Plain value records: no internal synchronisation; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"

namespace vantor::framework::entity {

// Texts of `Range::Method`.
using RangeMethod = std::string;
inline constexpr const char* kRangeMethodValid = "valid";
inline constexpr const char* kRangeMethodInvalid = "invalid";

// Texts of `Range::Active`: what to store for an invalid value.
using Active = std::string;
inline constexpr const char* kActiveFixed = "fixed";
inline constexpr const char* kActiveLatest = "latest";
inline constexpr const char* kActiveDiscard = "discard";
inline constexpr const char* kActiveBoundary = "boundary";

// Texts of `Range::InvalidAction`.
using InvalidAction = std::string;
inline constexpr const char* kInvalidActionSave = "save";

// Texts of `RangeCondition::Mode`: the tested quantity.
using ConditionMode = std::string;
inline constexpr const char* kConditionModeNumber = "number";
inline constexpr const char* kConditionModeDelta = "delta";
inline constexpr const char* kConditionModeRate = "rate";

// Texts of `RangeCondition::Condition`: how the quantity is tested.
using Condition = std::string;
inline constexpr const char* kConditionRange = "range";
inline constexpr const char* kConditionGreater = "greater";
inline constexpr const char* kConditionLess = "less";

// Linear scaling bounds: raw range [MinRaw, MaxRaw] onto [MinValue, MaxValue].
struct TagValue {
  std::optional<double> MinValue;  // "minValue"
  std::optional<double> MaxValue;  // "maxValue"
  std::optional<double> MinRaw;    // "minRaw"
  std::optional<double> MaxRaw;    // "maxRaw"

  common::Printable ToPrintable() const;
  bool operator==(const TagValue&) const = default;
};

// One condition of a validity rule.
struct RangeCondition {
  ConditionMode Mode;              // "mode"
  entity::Condition Condition;     // "condition"
  std::optional<double> MinValue;  // "minValue"
  std::optional<double> MaxValue;  // "maxValue"
  std::optional<double> Value;     // "value"
  bool DefaultCondition = false;   // "defaultCondition"
  std::string InvalidType;         // "invalidType"

  common::Printable ToPrintable() const;
  bool operator==(const RangeCondition&) const = default;
};

// Validity rule of a data point.
struct Range {
  RangeMethod Method;                      // "method"
  std::optional<double> MinValue;          // "minValue"
  std::optional<double> MaxValue;          // "maxValue"
  std::vector<RangeCondition> Conditions;  // "conditions"
  entity::Active Active;                   // "active"
  std::optional<double> FixedValue;        // "fixedValue"
  entity::InvalidAction InvalidAction;     // "invalidAction"

  common::Printable ToPrintable() const;
  bool operator==(const Range&) const = default;
};

// A data point definition.
struct Tag {
  std::string ID;                            // "id"
  std::string Name;                          // "name"
  std::optional<entity::TagValue> TagValue;  // "tagValue"
  std::optional<int32_t> Fixed;              // "fixed"
  std::optional<double> Mod;                 // "mod"
  std::optional<entity::Range> Range;        // "range"

  common::Printable ToPrintable() const;
  bool operator==(const Tag&) const = default;
};

// JSON decoding: keys matched without regard to case; missing keys and null
// leave a field absent (or empty); a value of the wrong type is an error.
common::Error FromJSON(const common::Json& j, TagValue& out);
common::Error FromJSON(const common::Json& j, RangeCondition& out);
common::Error FromJSON(const common::Json& j, Range& out);
common::Error FromJSON(const common::Json& j, Tag& out);

// JSON encoding with the keys in declaration order; absent optional parts are
// written as null. Encode with common::EncodeJSON for the wire form.
common::OrderedJson ToJSON(const TagValue& v);
common::OrderedJson ToJSON(const RangeCondition& v);
common::OrderedJson ToJSON(const Range& v);
common::OrderedJson ToJSON(const Tag& v);

}  // namespace vantor::framework::entity
