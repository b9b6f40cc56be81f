/*
 * Reads a script's answer and words what looks wrong in it as hints, leaving the answer untouched.
 * LintAnswer works from the outside in: an absent answer ends the check with one hint, then come
 * the top-level keys, then the entries of `result` against the tags of the device they name.
 * Unknown names go through NearestName, which picks a likely correction by the edit count from
 * Distance. The functions share no state beyond a constant table of common misnomers, so calls may
 * come in any order.
 */
#include "driver/console/lint.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "driver/config/text.h"

namespace vantor::driver {

namespace {

std::string LowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keeps three rows of the edit table: `before` is row i-2, `prev` row i-1 and `cur` the row being
// filled. For "ab" and "ba" the swap case reads before[0] = 0 and gives 1, where plain edits would
// give 2.
size_t Distance(const std::string& a, const std::string& b) {
  // Optimal string alignment distance: insertions, deletions, changes and
  // swaps of two neighbours.
  std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      // Two neighbours swapped count as one edit.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      }
    }
    // Copied before the swap, because the swap hands the old `prev` row to `cur`, where the next
    // pass overwrites it.
    before = prev;
    std::swap(prev, cur);
  }
  // The swap left the last finished row in `prev`; with an empty `a` this is row 0, so the result
  // is b.size().
  return prev[b.size()];
}

// The four fields the driver reads from an answer.
const char* const kAnswerFields[] = {"statusCode", "headers", "message", "result"};

// Keys authors write for an answer field, and where their content goes.
const std::map<std::string, std::string>& Misnamed() {
  // Keys here must be lower case, as LintAnswer looks up the lower-cased key: "Body" is found as
  // "body".
  static const std::map<std::string, std::string> m = {
      {"status", "statusCode"},     {"code", "statusCode"},       {"status_code", "statusCode"},
      {"statuscode", "statusCode"}, {"httpstatus", "statusCode"}, {"body", "message"},
      {"msg", "message"},           {"response", "message"},      {"text", "message"},
      {"content", "message"},       {"payload", "message"},       {"points", "result"},
      {"data", "result"},           {"results", "result"},        {"values", "result"},
      {"records", "result"},        {"items", "result"},          {"header", "headers"},
  };
  return m;
}

std::string What(const std::string& field) {
  if (field == "statusCode") return "the status";
  if (field == "headers") return "headers";
  if (field == "message") return "the body";
  return "points";
}

// Whether a tag's rules make it a number tag.
bool NumberTag(const Tag& t) {
  return t.TagValue.has_value() || t.Fixed.has_value() || t.Mod.has_value() || t.Range.has_value();
}

std::string Quote(const std::string& s) {
  std::string cut = s.size() > 40 ? s.substr(0, 40) + "..." : s;
  return common::Json(cut).dump();
}

// An empty id matches no device, even one whose custom id is empty, and of several equal custom
// ids the first wins. The pointer leads into `model` and is valid no longer than it.
const Device* FindDevice(const Model& model, const std::string& id) {
  for (const auto& d : model.Devices) {
    if (TrimSpace(d.Config.Settings.CustomId) == id && !id.empty()) return &d;
  }
  return nullptr;
}

}  // namespace

std::string NearestName(const std::string& name, const std::vector<std::string>& names) {
  std::string best;
  size_t best_d = std::string::npos;
  const std::string n = LowerCase(name);
  for (const auto& candidate : names) {
    size_t d = Distance(n, LowerCase(candidate));
    // Strictly less, so of equally near names the first in the list is kept.
    if (d < best_d) {
      best_d = d;
      best = candidate;
    }
  }
  // A third of the name's length, at least one and at most three edits.
  size_t allowed = std::clamp<size_t>(name.size() / 3, 1, 3);
  return best_d <= allowed ? best : "";
}

std::vector<std::string> LintAnswer(const common::Json& answer, bool absent, const Model& model) {
  std::vector<std::string> hints;
  if (absent) {
    hints.push_back(answer.is_null()
                        ? "the handler returned nothing usable (undefined or null): a missing "
                          "`return`? The device gets 200 with an empty body and no point is "
                          "published"
                        : "the handler returned an absent value");
    return hints;
  }
  if (!answer.is_object()) return hints;  // an error the run reports itself

  std::vector<std::string> fields(std::begin(kAnswerFields), std::end(kAnswerFields));
  for (const auto& [key, value] : answer.items()) {
    // Exact match, letter case included: "Result" falls through and gets `result` from NearestName
    // at distance 0.
    if (std::find(fields.begin(), fields.end(), key) != fields.end()) continue;
    std::string to;
    // The table comes first, since a word like "code" is 6 edits from "statusCode" and NearestName
    // would not link them.
    if (auto it = Misnamed().find(LowerCase(key)); it != Misnamed().end()) {
      to = it->second;
    } else {
      to = NearestName(key, fields);
    }
    if (!to.empty()) {
      hints.push_back("`" + key + "`: not an answer field; " + What(to) + " go" +
                      (to == "headers" || to == "result" ? "" : "es") + " in `" + to + "`");
    } else {
      hints.push_back("`" + key +
                      "`: not an answer field (the driver reads statusCode, headers, message "
                      "and result)");
    }
  }

  auto result = answer.find("result");
  // Content under a misnamed key such as "points" gets its hint above and no further check.
  if (result == answer.end() || !result->is_array()) return hints;
  for (size_t i = 0; i < result->size(); ++i) {
    const common::Json& entry = (*result)[i];
    if (!entry.is_object()) continue;
    const std::string at = "result[" + std::to_string(i) + "]";
    std::string id;
    if (auto it = entry.find("id"); it != entry.end()) {
      // A number id is compared by its JSON text, so 17 matches the custom id "17"; null counts as
      // no id.
      id = it->is_string() ? it->get<std::string>() : (it->is_null() ? "" : it->dump());
    }
    id = std::string(TrimSpace(id));
    const Device* device = FindDevice(model, id);
    if (!id.empty() && device == nullptr) {
      hints.push_back(at + ".id " + Quote(id) + ": no device of table " + model.Id +
                      " has this custom id; the entry is skipped");
    }
    // With no id or an unknown one, the table's own tags are the measure.
    const std::vector<Tag>& tags = device != nullptr ? device->Config.Tags : model.Config.Tags;
    std::vector<std::string> names;
    for (const auto& t : tags) names.push_back(t.ID);
    auto values = entry.find("values");
    if (values == entry.end() || !values->is_object()) continue;
    for (const auto& item : values->items()) {
      const std::string& key = item.key();
      const common::Json& value = item.value();
      if (value.is_null()) continue;  // skipped by the driver anyway
      auto tag = std::find_if(tags.begin(), tags.end(), [&](const Tag& t) { return t.ID == key; });
      if (tag == tags.end()) {
        std::string near = NearestName(key, names);
        std::string hint = at + ".values." + key + ": not a tag of " +
                           (device != nullptr ? "device " + id : "table " + model.Id) +
                           ", the value is ignored";
        if (!near.empty()) hint += "; nearest tag: `" + near + "`";
        hints.push_back(std::move(hint));
        continue;
      }
      if (value.is_string() && NumberTag(*tag)) {
        hints.push_back(at + ".values." + key + ": the text " + Quote(value.get<std::string>()) +
                        " for a number tag (it has scaling, decimal places, a multiplier or a "
                        "range): it is stored as a text, without the tag's rules; give a number");
      }
    }
  }
  return hints;
}

}  // namespace vantor::driver
