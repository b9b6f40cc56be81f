/*
 * Checks how values, errors, durations and source notes become text, mostly by comparing whole
 * strings, so that a changed blank or bracket fails a test. Inner and Outer are sample records
 * that describe themselves through ToPrintable, which lets the verbs be tried on nested values.
 * The error tests build chains with Errorf and then search them by identity with Is and by detail
 * type with As. The source note tests join both sides: a note attached to an error as its detail
 * appears under %+v.
 */
#include "common/format.h"
#include "common/source_note.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

using namespace vantor::common;

namespace {

struct Inner {
  std::string ID;
  int64_t N = 0;
  // The field names given here show up only under %+v: {ID:x N:7}, against {x 7} under %v.
  Printable ToPrintable() const {
    return PrintRecordBuilder().Field("ID", ID).Field("N", N).Build();
  }
};

// Combines a nested record, a list and an optional; an empty optional prints as <nil>.
struct Outer {
  std::string Name;
  Inner In;
  std::vector<std::string> List;
  std::optional<double> Opt;
  Printable ToPrintable() const {
    return PrintRecordBuilder()
        .Field("Name", Name)
        .Field("In", In)
        .Field("List", List)
        .Field("Opt", Opt)
        .Build();
  }
};

}  // namespace

// A verb without an operand, an operand of the wrong type and a surplus operand are all reported
// inside the resulting text. The sign counts towards a padded width, so -42 under %05d gives
// -0042. A float prints from its own precision: 0.1f is 0.1, without the digits a conversion to
// double would add.
TEST(Sprintf, VerbsRenderAsTheMessagesShowThem) {
  Outer o{"a b", {"x", 7}, {"p", "q"}, std::nullopt};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "k", 42), "k=42"},
      {Sprintf("%v %v %v", true, -3, 2.5), "true -3 2.5"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%f", 1.5), "1.500000"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("%x", std::string("hi")), "6869"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%5d|%-4s|%05d", 42, "ab", -42), "   42|ab  |-0042"},
      {Sprintf("%v", o), "{a b {x 7} [p q] <nil>}"},
      {Sprintf("%+v", o), "{Name:a b In:{ID:x N:7} List:[p q] Opt:<nil>}"},
      {Sprintf("%v", std::vector<int>{1, 2}), "[1 2]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", std::chrono::seconds(90)), "1m30s"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%s", "中文"), "中文"},
      {Sprintf("%v", std::numeric_limits<double>::infinity()), "+Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, RecordFieldFromAConstTemporaryStaysValid) {
  // A conditional of a const member and a temporary is a const prvalue: the
  // record must keep its own copy (the sanitizer build catches a dangling view).
  struct Holder {
    std::string member = "member";
    Printable ToPrintable() const {
      // member is not empty, so the temporary is chosen. Its 40 characters exceed the inline
      // buffer of the common string implementations and live on the heap, where a stale view is
      // detectable.
      return PrintRecordBuilder()
          .Field("A", member.empty() ? member : std::string(40, 'x'))
          .Build();
    }
  } h;
  EXPECT_EQ(Sprintf("%+v", h), "{A:" + std::string(40, 'x') + "}");
}

TEST(Sprintln, JoinsOperandsWithOneBlank) {
  // The separator is added even after an operand that ends in a blank, hence two blanks here. No
  // line end is appended.
  EXPECT_EQ(Sprintln("版本: ", "v4.1.6"), "版本:  v4.1.6");
  EXPECT_EQ(Sprintln("a", 1, 2.5, true), "a 1 2.5 true");
}

TEST(Errorf, WrapKeepsCauseAndItsText) {
  Error root("root cause");
  Error mid = Errorf("解析驱动配置失败, %w", root);
  Error top = Errorf("outer: %w", mid);
  EXPECT_EQ(top.Text(), "outer: 解析驱动配置失败, root cause");
  EXPECT_TRUE(top.Is(root));
  EXPECT_TRUE(top.Is(mid));
  // The search runs from the wrapper towards the cause, never back.
  EXPECT_FALSE(root.Is(top));
  // Unwrap removes one layer only, so it gives mid and not root.
  EXPECT_EQ(top.Unwrap(), mid);
  // %v does not wrap.
  EXPECT_FALSE(Errorf("x %v", root).Is(root));
  // %w of the empty error renders as %!w(<nil>) and wraps nothing.
  EXPECT_EQ(Errorf("x %w", Error()).Text(), "x %!w(<nil>)");
}

TEST(Error, AsFindsDetailAlongTheChain) {
  struct Detail {
    int code;
  };
  Error d = Error::WithDetail("detail", Detail{7});
  Error wrapped = Errorf("ctx: %w", d);
  // As looks up the detail by its type through the wrapping layer and returns a null pointer when
  // no error in the chain has one.
  ASSERT_NE(wrapped.As<Detail>(), nullptr);
  EXPECT_EQ(wrapped.As<Detail>()->code, 7);
  EXPECT_EQ(Error("plain").As<Detail>(), nullptr);
}

TEST(Duration, ParseAndFormat) {
  // Units add up: 1h2m3s is 3723 seconds, followed by 004, 005 and 006 for the smaller units. Zero
  // is accepted without a unit, whereas the 5 below is refused.
  struct {
    const char* in;
    int64_t ns;
  } ok[] = {{"1m30s", 90'000'000'000},
            {"250ms", 250'000'000},
            {"1.5h", 5'400'000'000'000},
            {"0", 0},
            {"-2s", -2'000'000'000},
            {"10us", 10'000},
            {"1h2m3s4ms5us6ns", 3'723'004'005'006}};
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->count(), c.ns) << c.in;
  }
  EXPECT_EQ(ParseDuration("5").error().Text(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("ten seconds").error().Text(), "time: invalid duration \"ten seconds\"");
  EXPECT_EQ(ParseDuration("3d").error().Text(), "time: unknown unit \"d\" in duration \"3d\"");
  EXPECT_FALSE(ParseDuration("").ok());

  // From a second upwards, the smaller units are written even when zero, as in 1h0m0s. Below a
  // second, one unit is used, with a fraction if needed.
  struct {
    int64_t ns;
    const char* want;
  } fmt[] = {{0, "0s"},
             {90'000'000'000, "1m30s"},
             {1'500'000'000, "1.5s"},
             {100'000'000, "100ms"},
             {1500, "1.5µs"},
             {3'600'000'000'000, "1h0m0s"},
             {-2'000'000'000, "-2s"},
             {600'000'000'000, "10m0s"}};
  for (const auto& c : fmt) EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(c.ns)), c.want);
}

// The source line a script error points at: shown by %+v after the error's
// text, with a caret under the column; a long line is cut to 200
// characters around the column.
TEST(SourceNotes, ShownWithACaretByPlusV) {
  // The error column is 251, the B. The cut keeps 50 characters before it and 150 from it on: 50 +
  // 3 + 147 = 200. The caret then stands after 53 blanks, three of them for the leading dots.
  const std::string long_line = std::string(250, 'a') + "BAD" + std::string(300, 'b');
  struct Case {
    const char* name;
    // Columns start at 1 and count characters, not bytes: column 4 puts three blanks before the
    // caret, although the two wide characters take six bytes in UTF-8. Tabs are repeated in the
    // caret line, so it lines up at any tab width.
    SourceNote note;
    std::string want;
  } cases[] = {
      {"plain",
       {"script", 3, 14, "  return {a: }"},
       "    3 |   return {a: }\n      |              ^"},
      {"tabs stay tabs", {"script", 2, 3, "\t\tx("}, "    2 | \t\tx(\n      | \t\t^"},
      {"wide characters count once", {"script", 1, 4, "温度=)"}, "    1 | 温度=)\n      |    ^"},
      {"a line end is left out", {"script", 12, 1, "}\r\n"}, "    12 | }\n       | ^"},
      {"a long line is cut around the column",
       {"script", 7, 251, long_line},
       "    7 | ..." + std::string(50, 'a') + "BAD" + std::string(147, 'b') + "...\n" + "      | " +
           std::string(53, ' ') + "^"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.note.Render(), c.want) << c.name;

  Error e = Error::WithDetail("SyntaxError: x at script:3:14", cases[0].note);
  // Plain %v leaves the attached note out.
  EXPECT_EQ(Sprintf("%v", e), "SyntaxError: x at script:3:14");
  EXPECT_EQ(Sprintf("%+v", e), "SyntaxError: x at script:3:14\n" + cases[0].want);
  // Wrapped with %+v, the line is in the new text once; with %w it follows.
  Error wrapped = Errorf("解析失败, %+v", e);
  EXPECT_EQ(Sprintf("%+v", wrapped), "解析失败, SyntaxError: x at script:3:14\n" + cases[0].want);
  EXPECT_EQ(Sprintf("%+v", Errorf("外层, %w", e)),
            "外层, SyntaxError: x at script:3:14\n" + cases[0].want);
}
