/*
 * Decodes fields out of one JSON record with loose conversion, gathering failures instead of
 * stopping at the first. Nested readers share the outer reader's error list, so Finish on the
 * outer one reports theirs too. A typed reader looks its key up through Find, which also notes it
 * in a store, and converts by the JSON kind found. A missing or null value leaves the output as it
 * was, so callers put defaults into the fields before reading. Narrower and optional readers call
 * wider ones and compare error counts to learn of a failure.
 */
#include "settings/settings_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/duration.h"
#include "common/format.h"

namespace vantor::settings {

SettingsReader::SettingsReader(const Json* section, std::string path)
    : SettingsReader(section, std::move(path), std::make_shared<std::vector<std::string>>()) {}

// Used for nested readers: it appends to the caller's error list rather than starting one.
SettingsReader::SettingsReader(const Json* section, std::string path,
                               std::shared_ptr<std::vector<std::string>> errors)
    : section_(section), path_(std::move(path)), errors_(std::move(errors)) {
  if (section_ && !section_->is_null() && !section_->is_object()) {
    errors_->push_back(
        common::Sprintf("'%s' expected a map, got '%s'", path_, common::JsonKindName(*section_)));
    // A section of the wrong kind then reads as empty, giving one error here instead of one for
    // each field asked for later.
    section_ = nullptr;
  }
}

// Delegates with a null section because the record is fetched in the body, so the kind check of
// the other constructor saw nothing and is repeated below. The reader keeps a bare pointer to the
// store, which must outlive it.
SettingsReader::SettingsReader(const ConfigStore& store, std::string_view section, std::string path)
    : SettingsReader(nullptr, std::move(path)) {
  if (section.empty()) {
    owned_ = std::make_shared<const Json>(store.AllSettings());
  } else if (auto v = store.Get(section)) {
    owned_ = std::make_shared<const Json>(std::move(*v));
  }
  store_ = &store;
  noted_ = std::string(section);
  // Points into the copy held by owned_. With an absent section this is null: fields keep their
  // defaults, yet their keys are still noted.
  section_ = owned_.get();
  if (section_ && !section_->is_null() && !section_->is_object()) {
    errors_->push_back(
        common::Sprintf("'%s' expected a map, got '%s'", path_, common::JsonKindName(*section_)));
    section_ = nullptr;
  }
}

// Notes the key before looking it up, so a key the file leaves out also counts as known to the
// code. For the section "mq" and the key "host" the noted path is "mq.host".
const Json* SettingsReader::Find(std::string_view key) const {
  if (store_ != nullptr)
    store_->NoteRead(noted_.empty() ? std::string(key) : noted_ + "." + std::string(key));
  return FindUnnoted(key);
}

const Json* SettingsReader::FindUnnoted(std::string_view key) const {
  if (section_ == nullptr) return nullptr;
  const Json* v = common::FindKey(*section_, key);
  // An explicit null counts as absent, so "port:" with nothing after it in the file keeps the
  // default.
  return (v && !v->is_null()) ? v : nullptr;
}

std::string SettingsReader::Where(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

namespace {

std::string ValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return common::FormatFloatG(v.get<double>());
  return v.dump();
}

// Parses an integer text the way the configuration decoder does (base
// prefixes allowed, empty reads as 0).
bool ParseIntText(const std::string& s, int64_t& out, std::string& err) {
  if (s.empty()) {
    out = 0;
    return true;
  }
  char* end = nullptr;
  // strtoll sets errno on failure but does not clear it on success, so an old ERANGE would
  // otherwise look like an overflow.
  errno = 0;
  // Base 0 lets the prefix choose: "0x10" gives 16, "010" gives 8 and "10" gives 10.
  long long x = std::strtoll(s.c_str(), &end, 0);
  // The end pointer must reach the terminator: "12ms" stops at the "m" and is refused rather than
  // read as 12.
  if (end == s.c_str() || *end != '\0') {
    err = "strconv.ParseInt: parsing " + common::QuoteText(s) + ": invalid syntax";
    return false;
  }
  if (errno == ERANGE) {
    err = "strconv.ParseInt: parsing " + common::QuoteText(s) + ": value out of range";
    return false;
  }
  out = x;
  return true;
}

// Accepts just the listed spellings and the empty text, which reads as false; "yes" or "tRUE"
// makes it return false, its sign of failure. The parsed value goes through `out`.
bool ParseBoolText(const std::string& s, bool& out) {
  if (s.empty()) {
    out = false;
    return true;
  }
  static const char* t[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* f[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* x : t) {
    // The comma expression stores the value and then returns true for "parsed"; the false loop
    // below returns true as well.
    if (s == x) return out = true, true;
  }
  for (const char* x : f) {
    if (s == x) return out = false, true;
  }
  return false;
}

}  // namespace

SettingsReader& SettingsReader::Str(std::string_view key, std::string& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (v->is_string()) {
    out = v->get<std::string>();
  } else if (v->is_boolean()) {
    // Booleans become "1" or "0", not "true" or "false".
    out = v->get<bool>() ? "1" : "0";
  } else if (v->is_number_float()) {
    out = common::FormatFloatShortestF(v->get<double>());
  } else if (v->is_number()) {
    out = v->dump();
  } else {
    errors_->push_back(
        common::Sprintf("'%s' expected type 'string', got unconvertible type '%s', value: '%s'",
                        Where(key), common::JsonKindName(*v), v->dump()));
  }
  return *this;
}

SettingsReader& SettingsReader::Int(std::string_view key, int64_t& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  // Unsigned values come first because is_number_integer() is true for them too.
  // 9223372036854775808 is one above the int64 maximum and is reported here instead of turning
  // negative.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      errors_->push_back(common::Sprintf("cannot parse '%s', %d overflows int", Where(key), u));
    } else {
      out = static_cast<int64_t>(u);
    }
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else if (v->is_number_float()) {
    // The cast drops the fraction: 2.9 becomes 2 and -2.9 becomes -2.
    out = static_cast<int64_t>(v->get<double>());
  } else if (v->is_boolean()) {
    out = v->get<bool>() ? 1 : 0;
  } else if (v->is_string()) {
    int64_t x;
    std::string err;
    if (ParseIntText(v->get<std::string>(), x, err)) {
      out = x;
    } else {
      errors_->push_back(common::Sprintf("cannot parse '%s' as int: %s", Where(key), err));
    }
  } else {
    errors_->push_back(
        common::Sprintf("'%s' expected type 'int', got unconvertible type '%s', value: '%s'",
                        Where(key), common::JsonKindName(*v), v->dump()));
  }
  return *this;
}

SettingsReader& SettingsReader::Int32(std::string_view key, int32_t& out) {
  // Seeded with the current value, so a missing key passes the range check and writes the same
  // number back.
  int64_t x = out;
  size_t before = errors_->size();
  Int(key, x);
  if (errors_->size() != before) return *this;
  // Int accepts 2147483648, which is one too many for int32; it is reported here and `out` stays
  // unchanged.
  if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) {
    errors_->push_back(common::Sprintf("cannot parse '%s', %d overflows int32", Where(key), x));
    return *this;
  }
  out = static_cast<int32_t>(x);
  return *this;
}

SettingsReader& SettingsReader::Uint(std::string_view key, uint64_t& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
  } else if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    // A signed -1 cast to uint64_t would wrap to 18446744073709551615, so negatives are reported
    // before the cast.
    if (i < 0) {
      errors_->push_back(common::Sprintf("cannot parse '%s', %d overflows uint", Where(key), i));
    } else {
      out = static_cast<uint64_t>(i);
    }
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    if (d < 0) {
      errors_->push_back(
          common::Sprintf("cannot parse '%s', %s overflows uint", Where(key), ValueText(*v)));
    } else {
      out = static_cast<uint64_t>(d);
    }
  } else if (v->is_boolean()) {
    out = v->get<bool>() ? 1 : 0;
  } else if (v->is_string()) {
    const std::string s = v->get<std::string>();
    if (s.empty()) {
      out = 0;
    } else {
      char* end = nullptr;
      errno = 0;
      unsigned long long x = std::strtoull(s.c_str(), &end, 0);
      // strtoull accepts "-1" and wraps it to a huge number, hence the separate test of the first
      // character. Overflow shares the message for bad syntax.
      if (end == s.c_str() || *end != '\0' || s[0] == '-' || errno == ERANGE) {
        errors_->push_back(common::Sprintf(
            "cannot parse '%s' as uint: strconv.ParseUint: parsing %s: invalid syntax", Where(key),
            common::QuoteText(s)));
      } else {
        out = x;
      }
    }
  } else {
    errors_->push_back(
        common::Sprintf("'%s' expected type 'uint', got unconvertible type '%s', value: '%s'",
                        Where(key), common::JsonKindName(*v), v->dump()));
  }
  return *this;
}

SettingsReader& SettingsReader::Uint32(std::string_view key, uint32_t& out) {
  uint64_t x = out;
  size_t before = errors_->size();
  Uint(key, x);
  if (errors_->size() != before) return *this;
  if (x > std::numeric_limits<uint32_t>::max()) {
    errors_->push_back(common::Sprintf("cannot parse '%s', %d overflows uint32", Where(key), x));
    return *this;
  }
  out = static_cast<uint32_t>(x);
  return *this;
}

SettingsReader& SettingsReader::Bool(std::string_view key, bool& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (v->is_boolean()) {
    out = v->get<bool>();
  } else if (v->is_number()) {
    // Any number other than zero is true, 0.5 included.
    out = v->get<double>() != 0;
  } else if (v->is_string()) {
    bool b;
    if (ParseBoolText(v->get<std::string>(), b)) {
      out = b;
    } else {
      errors_->push_back(common::Sprintf(
          "cannot parse '%s' as bool: strconv.ParseBool: parsing %s: invalid syntax", Where(key),
          common::QuoteText(v->get<std::string>())));
    }
  } else {
    errors_->push_back(
        common::Sprintf("'%s' expected type 'bool', got unconvertible type '%s', value: '%s'",
                        Where(key), common::JsonKindName(*v), v->dump()));
  }
  return *this;
}

SettingsReader& SettingsReader::Duration(std::string_view key, std::chrono::nanoseconds& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (v->is_string()) {
    auto d = common::ParseDuration(v->get<std::string>());
    if (d.ok()) {
      out = d.value();
    } else {
      errors_->push_back(common::Sprintf("error decoding '%s': %s", Where(key), d.error().Text()));
    }
    return *this;
  }
  int64_t ns = out.count();
  size_t before = errors_->size();
  // A value that is no text goes through Int and counts nanoseconds: 1000000000 is one second. The
  // current duration is the seed, and an error leaves `out` alone.
  Int(key, ns);
  if (errors_->size() == before) out = std::chrono::nanoseconds(ns);
  return *this;
}

SettingsReader& SettingsReader::StrList(std::string_view key, std::vector<std::string>& out) {
  const Json* v = Find(key);
  if (!v) return *this;
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    out.clear();
    // An empty text means an empty list, not a list of one empty text.
    if (s.empty()) return *this;
    size_t start = 0;
    for (;;) {
      size_t comma = s.find(',', start);
      // Pieces are kept as they stand, without trimming: "a, b" gives "a" and " b", and "a," gives
      // "a" and an empty text. For the last piece the npos length takes the rest.
      out.push_back(s.substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return *this;
  }
  if (v->is_array()) {
    std::vector<std::string> list;
    Json holder = Json::object();
    for (size_t i = 0; i < v->size(); ++i) {
      holder["x"] = (*v)[i];
      std::string item;
      // Wrapping the item in a small record lets Str convert it by the same rules as a single
      // field. This reader has no store, so the helper key "x" is not noted. A null item reads as
      // an empty text.
      SettingsReader sub(&holder, "", errors_);
      sub.path_ = Where(key) + "[" + std::to_string(i) + "]";
      size_t before = errors_->size();
      sub.Str("x", item);
      if (errors_->size() != before) {
        // Str adds at most one error, so the last one belongs to this item. It is replaced because
        // it would name "hosts[1].x", a key the user did not write, instead of "hosts[1]".
        errors_->back() = common::Sprintf("'%s[%d]' expected type 'string', got '%s'", Where(key),
                                          static_cast<int64_t>(i), common::JsonKindName((*v)[i]));
      }
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return *this;
  }
  if (v->is_object()) {
    errors_->push_back(
        common::Sprintf("'%s': source data must be an array or slice, got map", Where(key)));
    return *this;
  }
  // A single scalar becomes a one-element list.
  std::string item;
  Str(key, item);
  out = {item};
  return *this;
}

SettingsReader& SettingsReader::OptInt32(std::string_view key, std::optional<int32_t>& out) {
  // The early return tells absent from zero: without the key the optional stays as it was, while
  // an explicit 0 sets it to 0.
  if (!Find(key)) return *this;
  int32_t x = 0;
  size_t before = errors_->size();
  Int32(key, x);
  if (errors_->size() == before) out = x;
  return *this;
}

SettingsReader& SettingsReader::OptBool(std::string_view key, std::optional<bool>& out) {
  if (!Find(key)) return *this;
  bool x = false;
  size_t before = errors_->size();
  Bool(key, x);
  if (errors_->size() == before) out = x;
  return *this;
}

SettingsReader& SettingsReader::Record(std::string_view key,
                                       const std::function<void(SettingsReader&)>& fn) {
  // The record's own key is no setting: its fields are.
  SettingsReader sub(FindUnnoted(key), Where(key), errors_);
  // The private constructor sets none of these three. Without the store and its prefix the nested
  // keys would go unnoted and show up among the unknown keys; sharing owned_ keeps the record
  // alive.
  sub.owned_ = owned_;
  sub.store_ = store_;
  sub.noted_ = noted_.empty() ? std::string(key) : noted_ + "." + std::string(key);
  // Runs even when the record is absent, so the fields in it are noted and keep their defaults.
  fn(sub);
  return *this;
}

// The result may be null. It points into the section, so with a store it stays valid only while
// this reader or one sharing its copy lives.
const Json* SettingsReader::Free(std::string_view key) {
  if (store_ != nullptr) {
    store_->NoteReadBelow(noted_.empty() ? std::string(key) : noted_ + "." + std::string(key));
  }
  return FindUnnoted(key);
}

Error SettingsReader::Finish() const {
  if (errors_->empty()) return Error();
  // Sorts a copy, so the message does not depend on the order of reads while errors() still shows
  // that order.
  std::vector<std::string> sorted = *errors_;
  std::sort(sorted.begin(), sorted.end());
  std::string text = common::Sprintf("%d error(s) decoding:\n\n", sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) text += "\n";
    text += "* " + sorted[i];
  }
  return Error(text);
}

}  // namespace vantor::settings
