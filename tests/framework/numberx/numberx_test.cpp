/*
 * Checks the conversion of loosely typed values to float, integer, string and boolean, including
 * the exact error texts. GetValueByType picks a conversion from a type name and follows a
 * reference one step, while the single converters refuse references. Results are turned into text
 * starting with "ok" or "err", so that success and failure fit in one table and are compared as
 * strings. A last test feeds values taken from parsed JSON through the same path.
 */
#include "framework/numberx/numberx.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/format.h"

namespace vantor::framework::numberx {
namespace {

using common::Json;

// A JSON array stands for any value that is no scalar; each conversion tried on it must fail.
const Json kList = Json::array({1, 2});

constexpr const char* kUnsupported =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
    "float64, string, bool";

// Renders a result as "ok <json>" or "err <text>" so one table can hold both.
template <class T>
std::string Show(const common::Result<T>& r) {
  // Dumping as JSON makes the kind of the result visible: a float prints as 1.0, an integer as 1
  // and a text in quotes, so a right value of the wrong kind still fails.
  if (!r.ok()) return "err " + r.error().Text();
  return "ok " + Json(*r).dump();
}

// Type names are case-sensitive, and an unknown name acts like the empty type: "other" turns 7
// into 7.0, and "Float" leaves "2.5" a text where "float" parses it. The largest uint64 has no
// exact 64-bit float and is rounded to 1.8446744073709552e+19. "integer" cuts 2.9 down to 2, and
// "boolean" gives 0 or 1.
TEST(NumberxTest, GetValueByType) {
  const Value text("abc");
  const Value null_ref = Value::Ref(nullptr);
  const Value ref_to_text = Value::Ref(&text);
  // Only one step of reference is followed: ref_to_text yields "abc", but this one leads to
  // another reference and counts as unsupported, as the null reference does.
  const Value ref_to_ref = Value::Ref(&ref_to_text);
  const std::string unsupported = std::string("err ") + kUnsupported;
  struct Case {
    std::string_view type;
    Value value;
    std::string want;
  };
  const Case cases[] = {
      // The empty type: texts stay, booleans and numbers become 64-bit floats.
      {"", Value("abc"), R"(ok "abc")"},
      {"", Value(true), "ok 1.0"},
      {"", Value(false), "ok 0.0"},
      {"", Value(uint8_t{200}), "ok 200.0"},
      {"", Value(int16_t{-3}), "ok -3.0"},
      {"", Value(1.5f), "ok 1.5"},
      {"", Value(std::numeric_limits<uint64_t>::max()), "ok 1.8446744073709552e+19"},
      {"", Value(kList), unsupported},
      {"", Value(Json()), unsupported},
      {"", null_ref, unsupported},
      {"", ref_to_text, R"(ok "abc")"},
      {"", ref_to_ref, unsupported},
      {"other", Value(int64_t{7}), "ok 7.0"},
      // Named types.
      {"float", Value("2.5"), "ok 2.5"},
      {"float", null_ref, "err 不能转浮点数,数据类型未知或错误"},
      {"integer", Value(2.9), "ok 2"},
      {"integer", Value("x"),
       R"(err 转换值 x 到 integer 错误,strconv.ParseInt: parsing "x": invalid syntax)"},
      {"string", Value(int32_t{-42}), R"(ok "-42")"},
      {"string", ref_to_text, R"(ok "abc")"},
      {"boolean", Value("false"), "ok 0"},
      {"boolean", Value(0.25), "ok 1"},
      {"Float", Value("2.5"), R"(ok "2.5")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(GetValueByType(c.type, c.value)), c.want) << "type '" << c.type << "'";
  }
}

// Runs each value through all four converters, since the same input can pass one and fail another.
// "1_000" and "-0x1p-2" are valid floats but not valid integers, and "0x1" is not even a float
// because a hexadecimal float needs a p exponent. For texts, GetBool takes the word "true" in
// lower case and otherwise parses a float and compares it with zero, so "TRUE" fails.
TEST(NumberxTest, Converters) {
  const Value text("abc");
  auto flt = [](const Value& v) {
    auto r = GetFloat(v);
    return r.ok() ? common::Sprintf("ok %v", *r) : "err " + r.error().Text();
  };
  auto integer = [](const Value& v) {
    auto r = GetInt(v);
    return r.ok() ? common::Sprintf("ok %d", *r) : "err " + r.error().Text();
  };
  // The quotes from %q show that a result is text and keep the empty string visible.
  auto str = [](const Value& v) {
    auto r = GetString(v);
    return r.ok() ? common::Sprintf("ok %q", *r) : "err " + r.error().Text();
  };
  auto boolean = [](const Value& v) {
    auto r = GetBool(v);
    return r.ok() ? common::Sprintf("ok %d", *r) : "err " + r.error().Text();
  };
  struct Case {
    Value value;
    const char* flt;
    const char* integer;
    const char* str;
    const char* boolean;
  };
  // Range edges differ by kind. The text "1e400" overflows and is an error, while "1e-400"
  // underflows to 0 and so is false. The largest uint64 wraps to -1 as an integer; 1e21 and NaN
  // give the lowest int64. The 32-bit 0.1 shows its widened digits as a float but prints as "0.1"
  // as a string.
  const Case cases[] = {
      {Value("12.5"), "ok 12.5",
       R"(err 转换值 12.5 到 integer 错误,strconv.ParseInt: parsing "12.5": invalid syntax)",
       R"(ok "12.5")", "ok 1"},
      {Value("-0x1p-2"), "ok -0.25",
       R"(err 转换值 -0x1p-2 到 integer 错误,strconv.ParseInt: parsing "-0x1p-2": invalid syntax)",
       R"(ok "-0x1p-2")", "ok 1"},
      {Value("0x1"),
       R"(err 转换值 0x1 到 float 错误,strconv.ParseFloat: parsing "0x1": invalid syntax)",
       R"(err 转换值 0x1 到 integer 错误,strconv.ParseInt: parsing "0x1": invalid syntax)",
       R"(ok "0x1")",
       R"(err 转换值 0x1 解析浮点到 boolean 错误,strconv.ParseFloat: parsing "0x1": invalid syntax)"},
      {Value("+17"), "ok 17", "ok 17", R"(ok "+17")", "ok 1"},
      {Value("-Inf"), "ok -Inf",
       R"(err 转换值 -Inf 到 integer 错误,strconv.ParseInt: parsing "-Inf": invalid syntax)",
       R"(ok "-Inf")", "ok 1"},
      {Value("1_000"), "ok 1000",
       R"(err 转换值 1_000 到 integer 错误,strconv.ParseInt: parsing "1_000": invalid syntax)",
       R"(ok "1_000")", "ok 1"},
      {Value("1__0"),
       R"(err 转换值 1__0 到 float 错误,strconv.ParseFloat: parsing "1__0": invalid syntax)",
       R"(err 转换值 1__0 到 integer 错误,strconv.ParseInt: parsing "1__0": invalid syntax)",
       R"(ok "1__0")",
       R"(err 转换值 1__0 解析浮点到 boolean 错误,strconv.ParseFloat: parsing "1__0": invalid syntax)"},
      {Value("9223372036854775808"), "ok 9.223372036854776e+18",
       "err 转换值 9223372036854775808 到 integer 错误,strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range",
       R"(ok "9223372036854775808")", "ok 1"},
      {Value("-9223372036854775808"), "ok -9.223372036854776e+18", "ok -9223372036854775808",
       R"(ok "-9223372036854775808")", "ok 1"},
      {Value("1e400"),
       R"(err 转换值 1e400 到 float 错误,strconv.ParseFloat: parsing "1e400": value out of range)",
       R"(err 转换值 1e400 到 integer 错误,strconv.ParseInt: parsing "1e400": invalid syntax)",
       R"(ok "1e400")",
       R"(err 转换值 1e400 解析浮点到 boolean 错误,strconv.ParseFloat: parsing "1e400": value out of range)"},
      {Value("1e-400"), "ok 0",
       R"(err 转换值 1e-400 到 integer 错误,strconv.ParseInt: parsing "1e-400": invalid syntax)",
       R"(ok "1e-400")", "ok 0"},
      {Value("TRUE"),
       R"(err 转换值 TRUE 到 float 错误,strconv.ParseFloat: parsing "TRUE": invalid syntax)",
       R"(err 转换值 TRUE 到 integer 错误,strconv.ParseInt: parsing "TRUE": invalid syntax)",
       R"(ok "TRUE")",
       R"(err 转换值 TRUE 解析浮点到 boolean 错误,strconv.ParseFloat: parsing "TRUE": invalid syntax)"},
      {Value("0.0"), "ok 0",
       R"(err 转换值 0.0 到 integer 错误,strconv.ParseInt: parsing "0.0": invalid syntax)",
       R"(ok "0.0")", "ok 0"},
      {Value("true"),
       R"(err 转换值 true 到 float 错误,strconv.ParseFloat: parsing "true": invalid syntax)",
       R"(err 转换值 true 到 integer 错误,strconv.ParseInt: parsing "true": invalid syntax)",
       R"(ok "true")", "ok 1"},
      {Value(""), R"(err 转换值  到 float 错误,strconv.ParseFloat: parsing "": invalid syntax)",
       R"(err 转换值  到 integer 错误,strconv.ParseInt: parsing "": invalid syntax)", R"(ok "")",
       R"(err 转换值  解析浮点到 boolean 错误,strconv.ParseFloat: parsing "": invalid syntax)"},
      {Value(true), "ok 1", "ok 1", R"(ok "1")", "ok 1"},
      {Value(false), "ok 0", "ok 0", R"(ok "0")", "ok 0"},
      {Value(int8_t{-128}), "ok -128", "ok -128", R"(ok "-128")", "ok 1"},
      {Value(uint8_t{200}), "ok 200", "ok 200", R"(ok "200")", "ok 1"},
      {Value(uint64_t{18446744073709551615u}), "ok 1.8446744073709552e+19", "ok -1",
       R"(ok "18446744073709551615")", "ok 1"},
      {Value(0u), "ok 0", "ok 0", R"(ok "0")", "ok 0"},
      {Value(-2.7), "ok -2.7", "ok -2", R"(ok "-2.7")", "ok 1"},
      {Value(1e21), "ok 1e+21", "ok -9223372036854775808", R"(ok "1000000000000000000000")",
       "ok 1"},
      {Value(0.1f), "ok 0.10000000149011612", "ok 0", R"(ok "0.1")", "ok 1"},
      {Value(-0.0), "ok -0", "ok 0", R"(ok "-0")", "ok 0"},
      {Value(std::nan("")), "ok NaN", "ok -9223372036854775808", R"(ok "NaN")", "ok 1"},
      {Value(kList), "err 不能转浮点数,数据类型未知或错误", "err 不能转整型,数据类型未知或错误",
       "err 不能转字符串,数据类型未知或错误", "err 不能转布尔类型,数据类型未知或错误"},
      {Value::Ref(&text), "err 不能转浮点数,数据类型未知或错误",
       "err 不能转整型,数据类型未知或错误", "err 不能转字符串,数据类型未知或错误",
       "err 不能转布尔类型,数据类型未知或错误"},
  };
  for (const auto& c : cases) {
    // Serves as the label of a failing row; for a value without a string form it is the error
    // text.
    std::string name = str(c.value);
    EXPECT_EQ(flt(c.value), c.flt) << name;
    EXPECT_EQ(integer(c.value), c.integer) << name;
    EXPECT_EQ(str(c.value), c.str) << name;
    EXPECT_EQ(boolean(c.value), c.boolean) << name;
  }
}

// Values decoded from a script's JSON result keep their kind.
TEST(NumberxTest, JsonValuesKeepTheirKind) {
  // The number under "big" fits only an unsigned 64-bit integer, so a detour through a float would
  // lose its last digits.
  const Json doc = Json::parse(
      R"({"neg":-5,"pos":5,"big":18446744073709551615,"frac":2.5,"on":true,"txt":"x",
          "obj":{},"nul":null})");
  struct Case {
    const char* key;
    const char* want;
  };
  // Objects and null are no scalars and fail; the boolean becomes "1", not "true".
  const Case cases[] = {
      {"neg", R"(ok "-5")"},
      {"pos", R"(ok "5")"},
      {"big", R"(ok "18446744073709551615")"},
      {"frac", R"(ok "2.5")"},
      {"on", R"(ok "1")"},
      {"txt", R"(ok "x")"},
      {"obj", "err 不能转字符串,数据类型未知或错误"},
      {"nul", "err 不能转字符串,数据类型未知或错误"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(GetValueByType(kFieldTypeString, Value(doc.at(c.key)))), c.want) << c.key;
  }
  // Binary JSON cannot come from parsed text, so it is built by hand; it is refused like an array.
  EXPECT_EQ(Show(GetValueByType("", Value(Json::binary({1, 2})))),
            std::string("err ") + kUnsupported);
  // The name lookup is case-sensitive as well and answers "UNKNOWN" instead of failing.
  EXPECT_EQ(FieldTypeString(kFieldTypeBoolean), "boolean");
  EXPECT_EQ(FieldTypeString("Boolean"), "UNKNOWN");
}

}  // namespace
}  // namespace vantor::framework::numberx
