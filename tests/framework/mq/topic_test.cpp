/*
 * Checks how topics are split into levels, joined again and compared with patterns, with a table
 * of inputs and expected results for most functions. The two matchers are covered apart because
 * they disagree on purpose-built inputs: mqttMatch works through a regular expression,
 * MatchMQTTFilter follows the levels of an MQTT filter.
 */
#include "framework/mq/topic.h"

#include <gtest/gtest.h>

namespace vantor::framework::mq {
namespace {

using Parts = std::vector<std::string>;

// A count of 0 gives no parts and a negative one gives all of them. A positive count is an upper
// limit whose last part keeps the rest unsplit: with 2, "data/p1/t1/d1" becomes "data" and
// "p1/t1/d1". Empty parts are kept.
TEST(SplitN, FollowsTheCountRules) {
  struct Case {
    std::string s;
    int64_t n;
    Parts want;
  };
  const Case cases[] = {
      {"data/p1/t1/d1", 2, {"data", "p1/t1/d1"}},
      {"data/p1/t1/d1", 0, {}},
      {"data/p1/t1/d1", -1, {"data", "p1", "t1", "d1"}},
      {"data/p1/t1/d1", 1, {"data/p1/t1/d1"}},
      {"data/p1/t1/d1", 9, {"data", "p1", "t1", "d1"}},
      {"data/", -1, {"data", ""}},
      {"", -1, {""}},
      {"a//b", -1, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitN(c.s, "/", c.n), c.want) << c.s << " n=" << c.n;
  }
  EXPECT_EQ(splitN("data.p1.t1", ".", 2), (Parts{"data", "p1.t1"}));
}

TEST(JoinParts, JoinsWithTheSeparator) {
  EXPECT_EQ(JoinParts({"data", "p1", "t1", "d1"}, "/"), "data/p1/t1/d1");
  EXPECT_EQ(JoinParts({"data", "p1", "t1", "d1"}, "."), "data.p1.t1.d1");
  EXPECT_EQ(JoinParts({}, "/"), "");
  EXPECT_EQ(JoinParts({"a", "", "b"}, "/"), "a//b");
}

// Here "+" needs at least one character, so "data//t1/d1" fails, while "#" may match nothing. An
// unescaped "." matches any character.
TEST(MqttMatch, BuildsAnAnchoredExpressionWithoutEscaping) {
  struct Case {
    std::string pattern, topic;
    bool want;
  };
  const Case cases[] = {
      {"data/+/t1/#", "data/p1/t1/d1", true},
      {"data/+/t1/#", "data/p1/t1/", true},
      {"data/+/t1/#", "data//t1/d1", false},
      {"a.b", "axb", true},
      {"data", "data/", false},
      {"data", "data", true},
      {"data/p1", "xdata/p1", false},
      {"data/p1", "data/p1x", false},
      {"data/(", "data/(", false},  // does not compile: matches nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mqttMatch(c.pattern, c.topic), c.want) << c.pattern << " ~ " << c.topic;
  }
}

// Unlike mqttMatch, "+" accepts an empty level, and "data/#" also matches its parent "data".
TEST(MatchMQTTFilter, FollowsMqttWildcards) {
  struct Case {
    std::string filter, topic;
    bool want;
  };
  const Case cases[] = {
      {"data/p1/t1/d1", "data/p1/t1/d1", true},
      {"data/+/t1/+", "data/p1/t1/d1", true},
      {"data/#", "data/p1/t1/d1", true},
      {"data/#", "data", true},
      {"#", "data/p1", true},
      {"data/+", "data/p1/t1", false},
      {"data/p1", "data/p2", false},
      {"data/+/t1", "data//t1", true},
      {"data/p1/t1/d1", "data/p1/t1", false},
      {"data/p1", "data/p1/t1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchMQTTFilter(c.filter, c.topic), c.want) << c.filter << " ~ " << c.topic;
  }
}

}  // namespace
}  // namespace vantor::framework::mq
