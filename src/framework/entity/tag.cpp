/*
 * Converts tag definitions and their nested scaling and range rules between JSON, records and a
 * printable form for logs. FromJSON fills a record through a reader, ToJSON writes the same keys
 * back, and ToPrintable builds the log form from the member names. Tag sits at the top and uses
 * the conversions of TagValue and Range, which in turn uses those of RangeCondition. A new member
 * therefore has to be added in all three places, with the same key in both JSON directions.
 */
#include "framework/entity/tag.h"

namespace vantor::framework::entity {

using common::Json;
using common::JsonRecordReader;
using common::OrderedJson;
using common::Printable;
using common::PrintRecordBuilder;

namespace {

// An absent number is written as null, so its key stays in the output and 0 remains distinct from
// "not set".
OrderedJson OptionalJSON(const std::optional<double>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// The printed form of a record held by reference.
Printable AsPointer(const Printable& record) {
  // Works on a copy, because the stored record is shared and const. The argument must hold a
  // record, as the results of Build passed in below do; for any other kind std::get throws.
  common::PrintRecord r = *std::get<std::shared_ptr<const common::PrintRecord>>(record.storage());
  r.pointer = true;
  return Printable(std::move(r));
}

}  // namespace

Printable TagValue::ToPrintable() const {
  return PrintRecordBuilder()
      .Field("MinValue", MinValue)
      .Field("MaxValue", MaxValue)
      .Field("MinRaw", MinRaw)
      .Field("MaxRaw", MaxRaw)
      .Build();
}

Printable RangeCondition::ToPrintable() const {
  return PrintRecordBuilder()
      .Field("Mode", Mode)
      .Field("Condition", Condition)
      .Field("MinValue", MinValue)
      .Field("MaxValue", MaxValue)
      .Field("Value", Value)
      .Field("DefaultCondition", DefaultCondition)
      .Field("InvalidType", InvalidType)
      .Build();
}

Printable Range::ToPrintable() const {
  return PrintRecordBuilder()
      .Field("Method", Method)
      .Field("MinValue", MinValue)
      .Field("MaxValue", MaxValue)
      .Field("Conditions", Conditions)
      .Field("Active", Active)
      .Field("FixedValue", FixedValue)
      .Field("InvalidAction", InvalidAction)
      .Build();
}

Printable Tag::ToPrintable() const {
  // The nested rule records are held by reference and print as &{...};
  // absent ones print as <nil>.
  return PrintRecordBuilder()
      .Field("ID", ID)
      .Field("Name", Name)
      .Field("TagValue", TagValue ? AsPointer(TagValue->ToPrintable()) : Printable())
      .Field("Fixed", Fixed)
      .Field("Mod", Mod)
      .Field("Range", Range ? AsPointer(Range->ToPrintable()) : Printable())
      .Build();
}

common::Error FromJSON(const Json& j, TagValue& out) {
  JsonRecordReader r(j, "TagValue");
  // The keys must match those in ToJSON below letter for letter, or a written record would not
  // read back.
  r.Field("minValue", out.MinValue)
      .Field("maxValue", out.MaxValue)
      .Field("minRaw", out.MinRaw)
      .Field("maxRaw", out.MaxRaw);
  return r.Finish();
}

common::Error FromJSON(const Json& j, RangeCondition& out) {
  JsonRecordReader r(j, "RangeCondition");
  r.Field("mode", out.Mode)
      .Field("condition", out.Condition)
      .Field("minValue", out.MinValue)
      .Field("maxValue", out.MaxValue)
      .Field("value", out.Value)
      .Field("defaultCondition", out.DefaultCondition)
      .Field("invalidType", out.InvalidType);
  return r.Finish();
}

common::Error FromJSON(const Json& j, Range& out) {
  JsonRecordReader r(j, "Range");
  r.Field("method", out.Method)
      .Field("minValue", out.MinValue)
      .Field("maxValue", out.MaxValue)
      .Field("conditions", out.Conditions)
      .Field("active", out.Active)
      .Field("fixedValue", out.FixedValue)
      .Field("invalidAction", out.InvalidAction);
  return r.Finish();
}

common::Error FromJSON(const Json& j, Tag& out) {
  JsonRecordReader r(j, "Tag");
  // The tagValue, fixed, mod and range members can be absent, and ToJSON writes null for them in
  // that case.
  r.Field("id", out.ID)
      .Field("name", out.Name)
      .Field("tagValue", out.TagValue)
      .Field("fixed", out.Fixed)
      .Field("mod", out.Mod)
      .Field("range", out.Range);
  return r.Finish();
}

OrderedJson ToJSON(const TagValue& v) {
  OrderedJson j = OrderedJson::object();
  j["minValue"] = OptionalJSON(v.MinValue);
  j["maxValue"] = OptionalJSON(v.MaxValue);
  j["minRaw"] = OptionalJSON(v.MinRaw);
  j["maxRaw"] = OptionalJSON(v.MaxRaw);
  return j;
}

OrderedJson ToJSON(const RangeCondition& v) {
  OrderedJson j = OrderedJson::object();
  j["mode"] = v.Mode;
  j["condition"] = v.Condition;
  j["minValue"] = OptionalJSON(v.MinValue);
  j["maxValue"] = OptionalJSON(v.MaxValue);
  j["value"] = OptionalJSON(v.Value);
  j["defaultCondition"] = v.DefaultCondition;
  j["invalidType"] = v.InvalidType;
  return j;
}

OrderedJson ToJSON(const Range& v) {
  OrderedJson j = OrderedJson::object();
  j["method"] = v.Method;
  j["minValue"] = OptionalJSON(v.MinValue);
  j["maxValue"] = OptionalJSON(v.MaxValue);
  // Starts as an explicit array so that a range without conditions is written as [] and not as
  // null, which is what a default JSON value would give.
  OrderedJson conditions = OrderedJson::array();
  for (const auto& c : v.Conditions) conditions.push_back(ToJSON(c));
  j["conditions"] = std::move(conditions);
  j["active"] = v.Active;
  j["fixedValue"] = OptionalJSON(v.FixedValue);
  j["invalidAction"] = v.InvalidAction;
  return j;
}

OrderedJson ToJSON(const Tag& v) {
  OrderedJson j = OrderedJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["tagValue"] = v.TagValue ? ToJSON(*v.TagValue) : OrderedJson(nullptr);
  // Tested and unwrapped here because OptionalJSON takes only an optional double; the nested
  // records on either side are handled in the same way.
  j["fixed"] = v.Fixed ? OrderedJson(*v.Fixed) : OrderedJson(nullptr);
  j["mod"] = OptionalJSON(v.Mod);
  j["range"] = v.Range ? ToJSON(*v.Range) : OrderedJson(nullptr);
  return j;
}

}  // namespace vantor::framework::entity
