#include "framework/entity/tag.h"

#include <string>

#include <gtest/gtest.h>

#include "common/format.h"
#include "common/json.h"

namespace vantor::framework::entity {
namespace {

common::Error DecodeTag(const std::string& text, Tag& tag) {
  auto j = common::ParseJSON(text);
  EXPECT_TRUE(j.ok()) << text;
  return FromJSON(*j, tag);
}

TEST(TagTest, DecodesEveryFieldWithKeysMatchedWithoutCase) {
  Tag tag;
  ASSERT_TRUE(DecodeTag(R"({"id":"temp","Name":"温度","TAGVALUE":{"minRaw":4,"maxRaw":20,
      "minValue":0,"maxvalue":100},"fixed":2,"mod":0.5,"range":{"method":"valid",
      "minValue":null,"maxValue":9,"active":"boundary","fixedValue":1.5,"invalidAction":"save",
      "conditions":[{"mode":"rate","condition":"range","minValue":-10,"maxValue":10,
      "value":null,"defaultCondition":true,"invalidType":"jump"}],"unknown":1}})",
                        tag)
                  .ok());
  EXPECT_EQ(tag.ID, "temp");
  EXPECT_EQ(tag.Name, "温度");
  ASSERT_TRUE(tag.TagValue);
  EXPECT_EQ(*tag.TagValue, (TagValue{0, 100, 4, 20}));
  EXPECT_EQ(tag.Fixed, 2);
  EXPECT_EQ(tag.Mod, 0.5);
  ASSERT_TRUE(tag.Range);
  const Range& r = *tag.Range;
  EXPECT_EQ(r.Method, "valid");
  EXPECT_FALSE(r.MinValue);
  EXPECT_EQ(r.MaxValue, 9);
  EXPECT_EQ(r.Active, "boundary");
  EXPECT_EQ(r.FixedValue, 1.5);
  EXPECT_EQ(r.InvalidAction, "save");
  ASSERT_EQ(r.Conditions.size(), 1u);
  EXPECT_EQ(r.Conditions[0],
            (RangeCondition{"rate", "range", -10, 10, std::nullopt, true, "jump"}));
}

TEST(TagTest, MissingOrNullFieldsAreAbsent) {
  for (const char* text : {R"({"id":"a"})",
                           R"({"id":"a","name":null,"tagValue":null,"fixed":null,"mod":null,
                               "range":null})"}) {
    Tag tag;
    ASSERT_TRUE(DecodeTag(text, tag).ok()) << text;
    EXPECT_EQ(tag, (Tag{"a", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt})) << text;
  }
}

TEST(TagTest, WrongTypesFail) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"fixed":"2"})",
       "json: cannot unmarshal string into Go struct field Tag.fixed of type int32"},
      {R"({"fixed":2.5})",
       "json: cannot unmarshal number 2.5 into Go struct field Tag.fixed of type int32"},
      {R"({"mod":true})",
       "json: cannot unmarshal bool into Go struct field Tag.mod of type float64"},
      {R"({"range":{"conditions":[{"defaultCondition":"yes"}]}})",
       "json: cannot unmarshal string into Go struct field RangeCondition.defaultCondition of type "
       "bool"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Tag"},
  };
  for (const auto& c : cases) {
    Tag tag;
    EXPECT_EQ(DecodeTag(c.text, tag).Text(), c.want) << c.text;
  }
}

TEST(TagTest, PrintsAndEncodesInDeclarationOrder) {
  Tag tag{"t",
          "n",
          TagValue{0, 100, std::nullopt, 20},
          1,
          std::nullopt,
          Range{"invalid",
                std::nullopt,
                5,
                {RangeCondition{"number", "greater", {}, {}, 3, false, "x"}},
                "discard",
                std::nullopt,
                "save"}};
  EXPECT_EQ(common::Sprintf("%+v", tag),
            "{ID:t Name:n TagValue:&{MinValue:0 MaxValue:100 MinRaw:<nil> MaxRaw:20} Fixed:1 "
            "Mod:<nil> Range:&{Method:invalid MinValue:<nil> MaxValue:5 Conditions:[{Mode:number "
            "Condition:greater MinValue:<nil> MaxValue:<nil> Value:3 DefaultCondition:false "
            "InvalidType:x}] Active:discard FixedValue:<nil> InvalidAction:save}}");
  auto text = common::EncodeJSON(ToJSON(tag));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"id":"t","name":"n","tagValue":{"minValue":0,"maxValue":100,"minRaw":null,)"
            R"("maxRaw":20},"fixed":1,"mod":null,"range":{"method":"invalid","minValue":null,)"
            R"("maxValue":5,"conditions":[{"mode":"number","condition":"greater","minValue":null,)"
            R"("maxValue":null,"value":3,"defaultCondition":false,"invalidType":"x"}],)"
            R"("active":"discard","fixedValue":null,"invalidAction":"save"}})");
  // Decoding the encoding gives the record back.
  Tag back;
  ASSERT_TRUE(DecodeTag(*text, back).ok());
  EXPECT_EQ(back, tag);
}

}  // namespace
}  // namespace vantor::framework::entity
