/*
 * Checks that a failed Error or Result leaves a function early through the return macro and that a
 * good one lets it continue, using small helpers that fail on chosen inputs.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <string>

#include "common/result.h"

using vantor::common::Error;
using vantor::common::Result;

namespace {

Result<int> Parse(const std::string& s) {
  if (s.empty()) return Error("empty");
  return static_cast<int>(s.size());
}

Error Check(const std::string& s) { return s == "bad" ? Error("bad input") : Error(); }

// Passes on the error of an Error and of a Result; otherwise carries on.
Result<int> Twice(const std::string& s) {
  // Check comes first, so "bad" stops here. The empty string passes and fails in Parse instead,
  // while "abc" gives 3 and then 6.
  VANTOR_RETURN_IF_ERROR(Check(s));
  auto n = Parse(s);
  VANTOR_RETURN_IF_ERROR(n);
  return n.value() * 2;
}

// The same checks in reverse order. No input fails both, so Twice and CheckBoth report the same
// text in each case.
Error CheckBoth(const std::string& s) {
  VANTOR_RETURN_IF_ERROR(Parse(s));
  VANTOR_RETURN_IF_ERROR(Check(s));
  return {};
}

}  // namespace

TEST(Error, OkMeansEmptyForBothErrorsAndResults) {
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(Error("x").ok());
  EXPECT_TRUE(Parse("ab").ok());
  EXPECT_FALSE(Parse("").ok());
  EXPECT_TRUE(vantor::common::ErrorOf(Parse("ab")).ok());
  EXPECT_EQ(vantor::common::ErrorOf(Parse("")).Text(), "empty");
}

TEST(Error, ReturnIfErrorPassesTheFirstErrorUp) {
  struct Case {
    std::string in;
    bool ok;
    std::string text;
  } cases[] = {
      {"abc", true, ""},
      {"bad", false, "bad input"},
      {"", false, "empty"},
  };
  for (const Case& c : cases) {
    Result<int> r = Twice(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    // error() is also read on success, where it must be the empty error with empty text.
    EXPECT_EQ(r.error().Text(), c.text) << c.in;
    Error e = CheckBoth(c.in);
    EXPECT_EQ(e.ok(), c.ok) << c.in;
    EXPECT_EQ(e.Text(), c.text) << c.in;
  }
  EXPECT_EQ(Twice("abc").value(), 6);
}
