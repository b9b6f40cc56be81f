// Topic helpers shared by the broker clients: joining topic parts, splitting a
// received topic per `splitN`, and the two kinds of topic matching (MQTT
// filters for routing received MQTT messages, the `mqttMatch` expression for
// Kafka subscriptions).
//
// Pure functions; `TopicPattern` is immutable after construction and safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace vantor::framework::mq {

// The parts joined with `sep` ("" for no parts).
std::string JoinParts(const std::vector<std::string>& parts, std::string_view sep);

// Splits `s` on `sep`: n > 0 gives at most n pieces (the last one holds the
// unsplit rest), n == 0 gives none, n < 0 gives all pieces.
std::vector<std::string> splitN(std::string_view s, std::string_view sep, int64_t n);

// Whether an MQTT topic matches an MQTT subscription filter ("+" one level,
// "#" the remaining levels including none).
bool MatchMQTTFilter(std::string_view filter, std::string_view topic);

// The wildcard match of Kafka subscriptions: the pattern becomes a regular
// expression by replacing "+" with "[^/]+" and "#" with ".*", anchored at both
// ends; nothing else is escaped (so "." matches any character). A pattern that
// does not compile matches nothing.
class TopicPattern {
 public:
  explicit TopicPattern(std::string_view pattern);
  ~TopicPattern();
  bool Match(std::string_view topic) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

// One-shot form of TopicPattern.
bool mqttMatch(std::string_view pattern, std::string_view topic);

}  // namespace vantor::framework::mq
