// The configuration centre read and the completion of the client settings.
#include <algorithm>
#include <cctype>

#include "apiclient/client.h"
#include "common/format.h"

// Builds one nested record from the etcd documents and the environment, and fills gaps in a Config
// from the store's "App.API" record. Loading runs in a fixed order: documents are decoded and
// merged, environment entries are laid over them, and placeholders are resolved last, so they can
// refer to values from either source. Completion turns the Config into JSON, fills its empty
// entries and reads it back.
extern char** environ;

namespace vantor::apiclient {

namespace {

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes of non-ASCII text can be.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Decodes one document in the format named by its key's extension.
common::Result<common::Json> DecodeDocument(const std::string& key, const std::string& value) {
  std::string ext;
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  // A dot counts only after the last slash: "/a.b/c" has no extension and ends in the
  // unsupported-key error.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    ext = Lower(key.substr(dot + 1));
  }
  common::Result<common::Json> doc = common::Error("");
  if (ext == "json") {
    doc = common::ParseJSON(value);
  } else if (ext == "yaml" || ext == "yml") {
    doc = settings::YAMLToJson(value);
  } else {
    return common::Errorf("unsupported key: %s format: %s", key, ext);
  }
  if (!doc.ok()) return common::Errorf("key %s: %w", key, doc.error());
  // LoadConfigCenter merges by top-level key, so a list or scalar cannot be used.
  if (!doc->is_object()) {
    return common::Errorf("key %s: document is a %s, not a record", key,
                          common::JsonKindName(*doc));
  }
  return doc;
}

// The value at a dotted path (keys without regard to case), or nullptr.
const common::Json* Lookup(const common::Json& root, const std::string& path) {
  // A key that itself contains the dots wins over the nested path.
  if (const common::Json* whole = common::FindKey(root, path)) return whole;
  const common::Json* cur = &root;
  size_t start = 0;
  while (cur != nullptr) {
    size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? dot : dot - start);
    if (!cur->is_object()) return nullptr;
    cur = common::FindKey(*cur, part);
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
  return nullptr;
}

// Replaces each ${name} or ${name:default}. With no "host" in `root`, "${host:localhost}:80" gives
// "localhost:80"; with host "db" it gives "db:80". An unknown name without a default gives
// nothing. Inserted text is not scanned again.
std::string Resolve(const common::Json& root, const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("${", i);
    if (open == std::string::npos) break;
    size_t close = text.find('}', open + 2);
    // An unclosed "${" ends the loop, and the rest of the text is appended unchanged below.
    if (close == std::string::npos) break;
    out += text.substr(i, open - i);
    std::string inner = text.substr(open + 2, close - open - 2);
    std::string name = inner, def;
    bool has_def = false;
    // The first colon splits, so "${a:b:c}" has the default "b:c".
    if (auto c = inner.find(':'); c != std::string::npos) {
      name = inner.substr(0, c);
      def = inner.substr(c + 1);
      has_def = true;
    }
    const common::Json* v = Lookup(root, name);
    if (v != nullptr && !v->is_null()) {
      out += v->is_string() ? v->get<std::string>() : v->dump();
    } else if (has_def) {
      out += def;
    }
    i = close + 1;
  }
  out += text.substr(i);
  return out;
}

void ResolveAll(const common::Json& root, common::Json& node) {
  if (node.is_object() || node.is_array()) {
    for (auto& x : node) ResolveAll(root, x);
  } else if (node.is_string()) {
    const std::string& s = node.get_ref<const std::string&>();
    // The result is text even when the value found is a number. `s` refers into `node`, so Resolve
    // must finish before the assignment replaces it.
    if (s.find("${") != std::string::npos) node = Resolve(root, s);
  }
}

// False and zero count as empty, so in Fill a timeout of 0 or debug false gives way to the other
// record's value.
bool IsEmpty(const common::Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_object() || v.is_array()) return v.empty();
  return false;
}

// Adds each entry of `from` whose key is absent from `into` (without regard
// to case) or empty there; records are completed entry by entry.
void Fill(common::Json& into, const common::Json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    std::string key = it.key();
    for (auto jt = into.begin(); jt != into.end(); ++jt) {
      if (Lower(jt.key()) == Lower(key)) {
        // Keeps the spelling used in `into`: "Timeout" fills the existing "timeout" instead of
        // adding a second key.
        key = jt.key();
        break;
      }
    }
    auto at = into.find(key);
    if (at == into.end() || IsEmpty(*at)) {
      into[key] = it.value();
    } else if (at->is_object() && it.value().is_object()) {
      Fill(*at, it.value());
    }
  }
}

}  // namespace

common::Result<common::Json> LoadConfigCenter(etcd::Client& etcd, const std::string& prefix,
                                              const std::vector<std::string>& env) {
  auto r = etcd.GetPrefix(common::Context::Background(), prefix);
  VANTOR_RETURN_IF_ERROR(r);
  common::Json merged = common::Json::object();
  for (const auto& kv : r->kvs) {
    auto doc = DecodeDocument(kv.key, kv.value);
    VANTOR_RETURN_IF_ERROR(doc);
    // A later document replaces a top-level entry whole; nested records are not merged.
    for (auto it = doc->begin(); it != doc->end(); ++it) merged[it.key()] = it.value();
  }
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    // One leading underscore is dropped, so "_App.API.ak=x" sets ak inside API inside App, as
    // "App.API.ak=x" does.
    if (!name.empty() && name[0] == '_') name.erase(0, 1);
    if (name.empty()) continue;
    common::Json* cur = &merged;
    size_t start = 0;
    for (;;) {
      size_t dot = name.find('.', start);
      std::string part = name.substr(start, dot == std::string::npos ? dot : dot - start);
      if (dot == std::string::npos) {
        (*cur)[part] = value;
        break;
      }
      common::Json& next = (*cur)[part];
      // A scalar or list in the way of a dotted name gives way to a record.
      if (!next.is_object()) next = common::Json::object();
      cur = &next;
      start = dot + 1;
    }
  }
  common::Json resolved = merged;
  // Lookups go to the untouched `merged`, so the result does not depend on the order in which
  // nodes are visited.
  ResolveAll(merged, resolved);
  return resolved;
}

common::Error CompleteFromAppAPI(const settings::ConfigStore& store, Config& cfg) {
  store.NoteReadBelow("App.API");
  std::optional<common::Json> api = store.Get("App.API");
  if (!api || !api->is_object() || api->empty()) return common::Error();
  common::Json m = cfg.ToJson();
  if (!m.is_object()) return common::Errorf("复制配置错误, %w", common::Error("not a record"));
  Fill(m, *api);
  Config out;
  // Read into a fresh Config, so a failure leaves `cfg` unchanged.
  if (common::Error e = FromJSON(m, out); !e.ok()) return common::Errorf("复制结构配置错误, %w", e);
  cfg = std::move(out);
  return common::Error();
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace vantor::apiclient
