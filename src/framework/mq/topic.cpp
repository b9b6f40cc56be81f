/*
 * Joins, splits and matches topic strings. The two matchers share no code and can disagree: one
 * walks filter and topic level by level, the other compiles its pattern to an RE2 expression, so
 * "a/#" matches "a" in the first but not in the second. A TopicPattern compiles once and can be
 * reused, while the one-shot function compiles on each call.
 */
#include "framework/mq/topic.h"

#include <re2/re2.h>

namespace vantor::framework::mq {

std::string JoinParts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  size_t n = 0;
  for (const auto& p : parts) n += p.size() + sep.size();
  out.reserve(n);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string> splitN(std::string_view s, std::string_view sep, int64_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // The unsplit rest counts as a piece, hence the + 1: with n = 2, "a/b/c" is cut once, into "a"
  // and "b/c".
  while (n < 0 || static_cast<int64_t>(out.size()) + 1 < n) {
    size_t pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  out.emplace_back(s);
  return out;
}

bool MatchMQTTFilter(std::string_view filter, std::string_view topic) {
  while (true) {
    size_t fpos = filter.find('/');
    std::string_view flevel = filter.substr(0, fpos);
    if (flevel == "#") return true;
    size_t tpos = topic.find('/');
    std::string_view tlevel = topic.substr(0, tpos);
    if (flevel != "+" && flevel != tlevel) return false;
    // One side has run out of levels; a filter that ends first, such as "a" against "a/b", does
    // not match.
    if (fpos == std::string_view::npos || tpos == std::string_view::npos) {
      if (fpos == std::string_view::npos && tpos == std::string_view::npos) return true;
      // "a/#" also matches "a".
      return tpos == std::string_view::npos && filter.substr(fpos + 1) == "#";
    }
    filter.remove_prefix(fpos + 1);
    topic.remove_prefix(tpos + 1);
  }
}

TopicPattern::TopicPattern(std::string_view pattern) {
  std::string expr = "^";
  for (char c : pattern) {
    if (c == '+') {
      expr += "[^/]+";
    } else if (c == '#') {
      expr += ".*";
    } else {
      expr += c;
    }
  }
  expr += "$";
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(expr, opts);
  if (re->ok()) re_ = std::move(re);
}

// Defined here because unique_ptr needs the complete RE2 type to delete it, and the header only
// declares it.
TopicPattern::~TopicPattern() = default;

bool TopicPattern::Match(std::string_view topic) const {
  return re_ != nullptr && RE2::FullMatch(topic, *re_);
}

bool mqttMatch(std::string_view pattern, std::string_view topic) {
  return TopicPattern(pattern).Match(topic);
}

}  // namespace vantor::framework::mq
