/*
 * Resolves dotted, case-insensitive keys against layered sources: set flags, the environment, the
 * file tree, defaults and flag defaults, in that order. Keys are lower-cased on the way in, so the
 * layers can be compared by plain string equality. YAML text becomes a nested JSON tree; Get walks
 * the known leaf keys and resolves them one by one, so a section can mix values from several
 * layers. The typed getters convert what Get returns and also note the key as read, which
 * UnknownKeys later compares with the keys the file wrote. It is therefore useful only after the
 * program has read its settings.
 */
#include "settings/config_store.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "common/duration.h"
#include "common/format.h"

namespace vantor::settings {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Cuts at each dot and lower-cases the parts: "Server.Port" gives {"server", "port"}. There is at
// least one part even for an empty key, which Insert relies on when it calls parts.back().
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    parts.push_back(Lower(key.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Returns a pointer into `tree`, valid only while the tree is unchanged, or null when a part is
// missing or the path runs through a non-object. A key that is present with a JSON null gives a
// non-null pointer, so callers can tell it from an absent one.
const Json* Lookup(const Json& tree, const std::vector<std::string>& parts) {
  const Json* cur = &tree;
  for (const auto& p : parts) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(p);
    if (it == cur->end()) return nullptr;
    cur = &it.value();
  }
  return cur;
}

// Creates the missing levels. A scalar or array standing where a section is needed is replaced by
// an object, so inserting "a.b" over {"a": 1} leaves {"a": {"b": ...}}.
void Insert(Json& tree, const std::vector<std::string>& parts, Json value) {
  Json* cur = &tree;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Json& next = (*cur)[parts[i]];
    if (!next.is_object()) next = Json::object();
    cur = &next;
  }
  (*cur)[parts.back()] = std::move(value);
}

void LeafKeys(const Json& tree, const std::string& prefix, std::set<std::string>& out) {
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    std::string k = prefix.empty() ? it.key() : prefix + "." + it.key();
    // An empty object counts as a leaf; otherwise a section written without keys would vanish from
    // the key list.
    if (it.value().is_object() && !it.value().empty()) {
      LeafKeys(it.value(), k, out);
    } else {
      out.insert(k);
    }
  }
}

// Checks the shape only. The digits after 0x, 0o or 0b are all tested against the hex set, so
// "0b12" passes here; PlainScalar then finds that strtoull stops at the 2 and keeps the text.
bool IsInt(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X' || s[1] == 'o' || s[1] == 'b')) {
    return s.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
  }
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts "1.", ".5" and "1e5", but not "." (no digit) or "1.5e" (no exponent digits). Plain
// integers match too, so PlainScalar must try IsInt first to keep them integral.
bool IsFloat(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "-.inf" || s == ".nan" ||
      s == ".NaN" || s == ".NAN") {
    return true;
  }
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  size_t i = 0;
  bool digits = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// Gives an unquoted scalar its type, trying null, booleans, integers and floats in turn and
// falling back to the text itself. Words such as "yes" and "on" match none of these and stay
// strings.
Json PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (IsInt(s)) {
    std::string t = s;
    bool neg = false;
    if (t[0] == '-' || t[0] == '+') {
      neg = t[0] == '-';
      t.erase(0, 1);
    }
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
      base = 16, t.erase(0, 2);
    else if (t.size() > 2 && t[0] == '0' && t[1] == 'o')
      base = 8, t.erase(0, 2);
    else if (t.size() > 2 && t[0] == '0' && t[1] == 'b')
      base = 2, t.erase(0, 2);
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    unsigned long long u = std::strtoull(t.c_str(), &end, base);
    if (errno == 0 && end && *end == '\0') {
      if (!neg && u <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(u);
      }
      // The negative side reaches one further than the positive: for -9223372036854775808 the
      // magnitude is 2^63, and the unsigned 0 - u avoids the signed overflow that negating it
      // would cause.
      if (neg && u <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1) {
        return static_cast<int64_t>(0 - u);
      }
      // Positive values above the int64 range, up to 18446744073709551615, are kept as unsigned.
      // Anything larger, or a negative below the int64 minimum, ends up as text instead of losing
      // digits.
      if (!neg) return static_cast<uint64_t>(u);
    }
    return s;
  }
  if (IsFloat(s)) {
    if (s.find("inf") != std::string::npos || s.find("Inf") != std::string::npos ||
        s.find("INF") != std::string::npos) {
      return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity();
    }
    if (s.find("nan") != std::string::npos || s.find("NaN") != std::string::npos ||
        s.find("NAN") != std::string::npos) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return std::strtod(s.c_str(), nullptr);
  }
  return s;
}

// Every key path of a YAML document as written, by its lower-cased form.
void SpelledKeys(const YAML::Node& n, const std::string& prefix,
                 std::map<std::string, std::string>& out) {
  if (!n.IsMap()) {
    if (!prefix.empty()) out.emplace(Lower(prefix), prefix);
    return;
  }
  // Mirrors LeafKeys, which also lists an empty mapping as a key, so that its spelling can be
  // found. emplace keeps the first spelling when two differ only in case.
  if (n.size() == 0 && !prefix.empty()) out.emplace(Lower(prefix), prefix);
  for (const auto& kv : n) {
    std::string k = kv.first.as<std::string>();
    SpelledKeys(kv.second, prefix.empty() ? k : prefix + "." + k, out);
  }
}

Json Convert(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Json();
    case YAML::NodeType::Scalar:
      // Quoted scalars carry the non-specific tag "!": they stay texts.
      if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return n.Scalar();
      return PlainScalar(n.Scalar());
    case YAML::NodeType::Sequence: {
      Json a = Json::array();
      for (const auto& x : n) a.push_back(Convert(x));
      return a;
    }
    case YAML::NodeType::Map: {
      Json o = Json::object();
      // Keys that differ only in case collapse into one entry, and the later one wins.
      for (const auto& kv : n) o[Lower(kv.first.as<std::string>())] = Convert(kv.second);
      return o;
    }
  }
  return Json();
}

}  // namespace

// A variable that is set but empty counts as unset, so it cannot blank out a value from the file
// or the defaults.
EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
}

common::Result<Json> YAMLToJson(std::string_view text) {
  try {
    YAML::Node n = YAML::Load(std::string(text));
    Json j = Convert(n);
    // An empty document converts to null and is treated as a file without settings, not as an
    // error.
    if (j.is_null()) return Json::object();
    if (!j.is_object()) return Error("While parsing config: yaml: the document is not a mapping");
    return j;
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from zero, hence the + 1.
    return Error(common::Sprintf("While parsing config: yaml: line %d: %s",
                                 static_cast<int64_t>(e.mark.line + 1), e.msg));
  }
}

void ConfigStore::SetDefault(std::string_view key, Json value) {
  Insert(defaults_, SplitKey(key), std::move(value));
}

// Flag values and their defaults sit in flat maps under the whole dotted key, not nested like the
// file and the defaults; Resolve looks them up without splitting.
void ConfigStore::SetFlagDefault(std::string_view key, std::string value) {
  flag_defaults_[Lower(key)] = std::move(value);
}

void ConfigStore::SetFlag(std::string_view key, std::string value) {
  flags_[Lower(key)] = std::move(value);
}

// Replaces the file layer rather than merging into it. On a parse error it returns before touching
// file_, so the earlier settings stay in force.
Error ConfigStore::ReadYAML(std::string_view text) {
  auto r = YAMLToJson(text);
  VANTOR_RETURN_IF_ERROR(r);
  file_ = std::move(r.value());
  std::set<std::string> keys;
  LeafKeys(file_, "", keys);
  // The file's own spelling of each key, for naming it.
  std::map<std::string, std::string> spelt;
  try {
    SpelledKeys(YAML::Load(std::string(text)), "", spelt);
  } catch (const YAML::Exception&) {
  }
  file_keys_.clear();
  for (const std::string& k : keys) {
    auto it = spelt.find(k);
    file_keys_.push_back({k, it == spelt.end() ? k : it->second});
  }
  return Error();
}

// Keeps the caller's first spelling as the value, so that suggestions show the key as the program
// writes it while comparisons use the lower-cased form.
void ConfigStore::NoteRead(std::string_view key) const {
  common::MutexLock lock(read_mu_);
  read_.emplace(Lower(key), std::string(key));
}

void ConfigStore::NoteReadBelow(std::string_view prefix) const {
  common::MutexLock lock(read_mu_);
  read_below_.emplace(Lower(prefix), std::string(prefix));
}

namespace {

// Levenshtein distance with a single row: before each update row[j] still holds the value for the
// previous letter of `a`, and diag the one to its left. Swapped letters cost two, so "prot" to
// "port" is 2.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Requires the dot, so "server.port" is below "server" but "serverless" is not.
bool Below(const std::string& key, const std::string& prefix) {
  return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
         key[prefix.size()] == '.';
}

}  // namespace

std::vector<std::string> ConfigStore::ReadKeys() const {
  common::MutexLock lock(read_mu_);
  std::vector<std::string> out;
  for (const auto& [k, spelt] : read_) out.push_back(spelt);
  return out;
}

std::vector<std::string> ConfigStore::ReadBelow() const {
  common::MutexLock lock(read_mu_);
  std::vector<std::string> out;
  for (const auto& [k, spelt] : read_below_) out.push_back(spelt);
  return out;
}

std::vector<ConfigStore::UnknownKey> ConfigStore::UnknownKeys() const {
  common::MutexLock lock(read_mu_);
  std::vector<UnknownKey> out;
  for (const auto& [k, written] : file_keys_) {
    if (read_.count(k)) continue;
    // A section the file leaves empty ("server:") whose keys are read.
    auto after = read_.lower_bound(k + ".");
    if (after != read_.end() && Below(after->first, k)) continue;
    bool free = false;
    for (const auto& [p, spelt] : read_below_) free = free || k == p || Below(k, p);
    if (free) continue;
    // The nearest read key, when it is near enough to be the one meant: a
    // few letters off, fewer for short keys.
    UnknownKey u{written, ""};
    // One more than the largest accepted distance, since the test below is strict. An 11-letter
    // key allows 2 edits and a 24-letter one 4; with no read key that near, `nearest` stays empty.
    size_t best = std::max<size_t>(2, k.size() / 6) + 1;
    for (const auto& [r, spelt] : read_) {
      size_t d = EditDistance(k, r);
      if (d < best) best = d, u.nearest = spelt;
    }
    out.push_back(std::move(u));
  }
  return out;
}

Error ConfigStore::ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return common::Errorf("open %s: %s", file.string(), std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ReadYAML(ss.str());
}

namespace {

// Objects merge key by key; scalars, arrays and nulls from `src` replace what was there. Merging
// {"a": {"c": 2}} into {"a": {"b": 1}} keeps both b and c.
void MergeInto(Json& dst, const Json& src) {
  for (auto it = src.begin(); it != src.end(); ++it) {
    std::string key = Lower(it.key());
    if (it.value().is_object()) {
      Json& d = dst[key];
      if (!d.is_object()) d = Json::object();
      MergeInto(d, it.value());
    } else {
      dst[key] = it.value();
    }
  }
}

}  // namespace

// Merged values override those already in the file layer but still rank below flags and the
// environment. file_keys_ is left as it is, so UnknownKeys does not consider keys that arrive
// here.
Error ConfigStore::MergeConfigMap(const Json& nested) {
  if (!nested.is_object()) {
    return common::Errorf("cannot merge a %s into the settings", nested.type_name());
  }
  if (!file_.is_object()) file_ = Json::object();
  MergeInto(file_, nested);
  return Error();
}

// Lists the keys of the defaults, the file and the flag defaults, sorted and without duplicates. A
// key present only in flags_ or the environment is not included, and Get will not find it.
std::vector<std::string> ConfigStore::KnownKeys() const {
  std::set<std::string> keys;
  LeafKeys(defaults_, "", keys);
  LeafKeys(file_, "", keys);
  for (const auto& [k, v] : flag_defaults_) keys.insert(k);
  return {keys.begin(), keys.end()};
}

// Expects `key` already lower-cased, as the flat maps are searched by exact match. The first layer
// that has the key wins, even with a null. Flags and environment values come back as strings,
// which is why the typed getters also parse text.
std::optional<Json> ConfigStore::Resolve(const std::string& key) const {
  if (auto it = flags_.find(key); it != flags_.end()) return Json(it->second);
  if (env_) {
    // The variable name is the upper-cased key with its dots kept: "server.port" is looked up as
    // "SERVER.PORT".
    if (auto v = env_(Upper(key))) return Json(*v);
  }
  auto parts = SplitKey(key);
  if (const Json* v = Lookup(file_, parts)) return *v;
  if (const Json* v = Lookup(defaults_, parts)) return *v;
  if (auto it = flag_defaults_.find(key); it != flag_defaults_.end()) return Json(it->second);
  return std::nullopt;
}

Json ConfigStore::AllSettings() const {
  Json all = Json::object();
  for (const auto& k : KnownKeys()) {
    if (auto v = Resolve(k)) Insert(all, SplitKey(k), std::move(*v));
  }
  return all;
}

// Keys below `key` take precedence over a value at `key` itself. With server.host in the file and
// server.port set by a flag, Get("server") returns an object holding both. Nothing is noted as
// read here; a direct caller has to use NoteRead or NoteReadBelow for UnknownKeys to know of it.
std::optional<Json> ConfigStore::Get(std::string_view key) const {
  std::string k = Lower(key);
  // A whole section: resolve every known key below it.
  std::string prefix = k + ".";
  Json section = Json::object();
  bool any = false;
  const std::vector<std::string> keys = KnownKeys();
  for (const auto& known : keys) {
    if (known.rfind(prefix, 0) == 0) {
      if (auto v = Resolve(known)) {
        Insert(section, SplitKey(known.substr(prefix.size())), std::move(*v));
        any = true;
      }
    }
  }
  if (any) return section;
  if (std::find(keys.begin(), keys.end(), k) != keys.end()) return Resolve(k);
  return std::nullopt;
}

// An unknown key, a null or an unrecognised text such as "yes" reads as false; numbers are true
// unless zero.
bool ConfigStore::GetBool(std::string_view key) const {
  NoteRead(key);
  auto v = Get(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
  }
  return false;
}

uint16_t ConfigStore::GetUint16(std::string_view key) const {
  NoteRead(key);
  auto v = Get(key);
  if (!v) return 0;
  int64_t i = 0;
  if (v->is_number_integer()) {
    i = v->get<int64_t>();
  } else if (v->is_number_float()) {
    i = static_cast<int64_t>(v->get<double>());
  } else if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the text carry its own prefix, so "0x1F90" from a flag gives 8080. Trailing
    // characters, as in "8080x", make the whole value 0.
    long long x = std::strtoll(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0') return 0;
    i = x;
  } else if (v->is_boolean()) {
    i = v->get<bool>() ? 1 : 0;
  }
  // Out-of-range values become 0 rather than wrapping or being clamped: 70000 gives 0, not 4464. A
  // caller cannot tell this from a missing key or a real 0.
  if (i < 0 || i > 65535) return 0;
  return static_cast<uint16_t>(i);
}

std::string ConfigStore::GetString(std::string_view key) const {
  NoteRead(key);
  auto v = Get(key);
  // Sections, arrays and nulls have no text form here and read like a missing key.
  if (!v || v->is_null() || v->is_object() || v->is_array()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number_float()) return common::FormatFloatShortestF(v->get<double>());
  return v->dump();
}

}  // namespace vantor::settings
