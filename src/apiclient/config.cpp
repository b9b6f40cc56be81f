/*
 * Moves the client settings between four forms: the structs, a masked printable, a JSON record and
 * a section of the settings store. ToJson and the strict FromJSON mirror each other, and
 * CompleteFromAppAPI sends a Config through both. DecodeConfig is the lenient way in: it goes on
 * past a bad entry, gathers the messages and returns them as one error.
 */
#include "apiclient/config.h"

#include <algorithm>

#include "logger/logger.h"

namespace vantor::apiclient {

common::Printable Service::ToPrintable() const {
  return common::PrintRecordBuilder().Field("Metadata", Metadata).Build();
}

// This is the form for logs: SK goes through logger::Mask here, while ToJson carries it in clear.
common::Printable Config::ToPrintable() const {
  return common::PrintRecordBuilder()
      .Field("EtcdConfig", EtcdConfig)
      .Field("Metadata", Metadata)
      .Field("Services", Services)
      .Field("Type", Type)
      .Field("ProjectId", ProjectId)
      .Field("AK", AK)
      .Field("SK", common::Printable::Owned(logger::Mask(SK)))
      .Field("Timeout", Timeout)
      .Field("Limit", Limit)
      .Field("Debug", Debug)
      .Build();
}

// Writes all the fields, empty ones too. CompleteFromAppAPI rebuilds a Config from this record
// alone, so a new field must be added here and in FromJSON under the same key, or completion
// resets it to its default.
common::Json Config::ToJson() const {
  common::Json services = common::Json::object();
  for (const auto& [name, s] : Services) {
    services[name] = common::Json{{"metadata", s.Metadata}};
  }
  return common::Json{{"etcdConfig", EtcdConfig},
                      {"metadata", Metadata},
                      {"services", services},
                      {"type", Type},
                      {"projectId", ProjectId},
                      {"ak", AK},
                      {"sk", SK},
                      {"timeout", Timeout},
                      {"limit", Limit},
                      {"debug", Debug}};
}

common::Error FromJSON(const common::Json& v, Service& out) {
  if (!v.is_object()) return common::json_detail::TypeError(v, "apiclient.Service", "");
  common::JsonRecordReader r(v, "Service");
  r.Field("metadata", out.Metadata);
  return r.Finish();
}

common::Error FromJSON(const common::Json& v, Config& out) {
  if (!v.is_object()) return common::json_detail::TypeError(v, "apiclient.Config", "");
  common::JsonRecordReader r(v, "Config");
  r.Field("etcdConfig", out.EtcdConfig)
      .Field("metadata", out.Metadata)
      .Field("services", out.Services)
      .Field("type", out.Type)
      .Field("projectId", out.ProjectId)
      .Field("ak", out.AK)
      .Field("sk", out.SK)
      .Field("timeout", out.Timeout)
      .Field("limit", out.Limit)
      .Field("debug", out.Debug);
  return r.Finish();
}

namespace {

// A map of texts from a settings record; scalar values are taken as text.
void ReadStringMap(const common::Json* v, const std::string& where,
                   std::map<std::string, std::string>& out, std::vector<std::string>& errors) {
  // An absent or null map is no error and leaves `out` as it was.
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) {
    errors.push_back("'" + where + "' expected a map, got '" + common::JsonKindName(*v) + "'");
    return;
  }
  for (auto it = v->begin(); it != v->end(); ++it) {
    const common::Json& x = it.value();
    if (x.is_string()) {
      out[it.key()] = x.get<std::string>();
    } else if (x.is_number() || x.is_boolean()) {
      // dump() gives the JSON spelling, so 5 becomes "5" and true becomes "true".
      out[it.key()] = x.dump();
    } else if (x.is_null()) {
      out[it.key()] = "";
    } else {
      // A nested map or list is reported under its full name, such as 'grpcClient.metadata[zone]',
      // and the loop goes on to the remaining entries.
      errors.push_back("'" + where + "[" + it.key() + "]' expected type 'string', got '" +
                       common::JsonKindName(x) + "'");
    }
  }
}

}  // namespace

common::Error DecodeConfig(const settings::ConfigStore& store, std::string_view key, Config& out) {
  std::optional<common::Json> section = store.Get(key);
  // Points into `section`, which must therefore outlive the reads below.
  const common::Json* s = section ? &*section : nullptr;
  settings::SettingsReader r(store, key);
  // Metadata and services are maps of names, read below.
  r.Free("metadata");
  r.Free("services");
  r.Str("etcdConfig", out.EtcdConfig)
      .Str("type", out.Type)
      .Str("projectId", out.ProjectId)
      .Str("ak", out.AK)
      .Str("sk", out.SK)
      .Uint("timeout", out.Timeout)
      .Int("limit", out.Limit)
      .Bool("debug", out.Debug);
  // Takes over the scalar fields' messages, so that those of the maps join the same list.
  std::vector<std::string> errors = r.errors();
  if (s != nullptr && s->is_object()) {
    ReadStringMap(common::FindKey(*s, "metadata"), std::string(key) + ".metadata", out.Metadata,
                  errors);
    if (const common::Json* svc = common::FindKey(*s, "services"); svc && !svc->is_null()) {
      if (!svc->is_object()) {
        errors.push_back("'" + std::string(key) + ".services' expected a map, got '" +
                         common::JsonKindName(*svc) + "'");
      } else {
        for (auto it = svc->begin(); it != svc->end(); ++it) {
          Service one;
          const common::Json* md =
              it.value().is_object() ? common::FindKey(it.value(), "metadata") : nullptr;
          // With no metadata record `md` is null, and the service is still entered with an empty
          // map.
          ReadStringMap(md, std::string(key) + ".services[" + it.key() + "].metadata", one.Metadata,
                        errors);
          // Replaces a service already in `out` as a whole, whereas top-level metadata is merged
          // key by key.
          out.Services[it.key()] = std::move(one);
        }
      }
    }
  }
  if (errors.empty()) return common::Error();
  // Sorted so that the text does not depend on the order in which the fields were read.
  std::sort(errors.begin(), errors.end());
  std::string text = common::Sprintf("%d error(s) decoding:\n", errors.size());
  for (const auto& e : errors) text += "\n* " + e;
  return common::Error(text);
}

}  // namespace vantor::apiclient
