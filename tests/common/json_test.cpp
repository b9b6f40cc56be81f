/*
 * Checks JSON encoding, decoding into records and parsing. Encoding is compared as exact text,
 * since number form, escapes and key order are all part of the output. Decoding goes through a
 * record type whose FromJSON names its fields to a reader, which collects problems and reports at
 * the end. Failures come back as errors, also for numbers that a double cannot hold.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <limits>

using namespace vantor::common;

// The exponent form starts at 1e21 and at 1e-7; 1e20 and 0.000001 are still written out. Keys are
// sorted by bytes, so the upper-case "C" comes before "a".
TEST(JsonEncode, MatchesThePlatformWireForm) {
  struct {
    Json in;
    const char* want;
  } cases[] = {
      {Json(5.0), "5"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e-7), "1e-7"},
      {Json(0.000001), "0.000001"},
      {Json(0.1), "0.1"},
      {Json(-2.5), "-2.5"},
      {Json(123456789.125), "123456789.125"},
      {Json(int64_t{-7}), "-7"},
      {Json("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {Json("line\u2028sep\u2029"), R"("line\u2028sep\u2029")"},
      {Json("tab\t\"q\"\\"), R"("tab\t\"q\"\\")"},
      {Json(std::string("\x01", 1)), R"("\u0001")"},
      {Json("中文"), R"("中文")"},
      {Json::parse(R"({"b":1,"a":[true,null],"C":{}})"), R"({"C":{},"a":[true,null],"b":1})"},
  };
  for (const auto& c : cases) {
    auto r = EncodeJSON(c.in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.want);
  }
}

TEST(JsonEncode, InvalidUtf8BecomesReplacementAndNaNFails) {
  std::string out;
  // The explicit length matters little here but keeps the raw 0xff byte clearly part of the
  // string. As it is not valid UTF-8, it becomes one replacement character.
  AppendJSONString(out, std::string("a\xff", 2));
  EXPECT_EQ(out, R"("a\ufffd")");
  EXPECT_FALSE(EncodeJSON(Json(std::numeric_limits<double>::quiet_NaN())).ok());
  std::string f;
  EXPECT_FALSE(AppendJSONFloat(f, std::numeric_limits<double>::infinity()));
  // A refused number must leave the output untouched, so the caller is not left with half a
  // document.
  EXPECT_TRUE(f.empty());
}

TEST(JsonEncode, OrderedKeepsInsertionOrder) {
  OrderedJson o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(EncodeJSON(o).value(), R"({"z":1,"a":2})");
}

namespace {
struct Rec {
  std::string Name;
  int32_t Count = 0;
  std::optional<double> Scale;
  std::vector<std::string> Tags;
};
// Gives DecodeJSON its way into Rec. The fields are read one after another, and only Finish
// returns the error, so an early problem does not stop the later fields.
Error FromJSON(const Json& j, Rec& r) {
  JsonRecordReader rd(j, "Rec");
  rd.Field("name", r.Name).Field("count", r.Count).Field("scale", r.Scale).Field("tags", r.Tags);
  return rd.Finish();
}
}  // namespace

TEST(JsonDecode, KeysMatchWithoutCaseAndTypesAreChecked) {
  Rec r;
  ASSERT_TRUE(
      DecodeJSON(Json::parse(R"({"NAME":"n","Count":3,"scale":null,"extra":1,"tags":["a"]})"), r)
          .ok());
  EXPECT_EQ(r.Name, "n");
  EXPECT_EQ(r.Count, 3);
  EXPECT_FALSE(r.Scale.has_value());
  EXPECT_EQ(r.Tags, std::vector<std::string>{"a"});

  // An exact key wins over a case-insensitive one.
  Rec e;
  ASSERT_TRUE(DecodeJSON(Json::parse(R"({"Name":"folded","name":"exact"})"), e).ok());
  EXPECT_EQ(e.Name, "exact");

  // A wrong type is reported; the other fields are still decoded.
  Rec bad;
  Error err = DecodeJSON(Json::parse(R"({"name":"x","count":"3"})"), bad);
  EXPECT_EQ(err.Text(),
            "json: cannot unmarshal string into Go struct field Rec.count of type int32");
  EXPECT_EQ(bad.Name, "x");
  Rec frac;
  // Numbers must fit the field exactly. 1.5 is not cut to 1, and 4294967296, which is 2^32, is
  // refused where a plain cast to 32 bits would leave 0.
  EXPECT_FALSE(DecodeJSON(Json::parse(R"({"count":1.5})"), frac).ok());
  Rec over;
  EXPECT_FALSE(DecodeJSON(Json::parse(R"({"count":4294967296})"), over).ok());
  Rec notobj;
  EXPECT_FALSE(DecodeJSON(Json::parse(R"([1])"), notobj).ok());
}

TEST(JsonParse, InvalidDocumentsFail) {
  EXPECT_FALSE(ParseJSON("{").ok());
  EXPECT_FALSE(ParseJSON("").ok());
  EXPECT_TRUE(ParseJSON(R"({"a":1})").ok());
  // A number beyond the float range fails the document instead of throwing.
  for (const char* text : {"[1e400]", R"({"raw": 1.797976931348623157e+308})", "-1e99999"}) {
    auto r = ParseJSON(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Text(), "invalid JSON: number out of range") << text;
  }
}
