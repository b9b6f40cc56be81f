// The layered configuration store: command-line flags, environment, a YAML
// file and built-in defaults, looked up by dotted key paths matched without
// regard to case ("mq.mqtt.host").
//
// Precedence, highest first: a flag given on the command line, the
// environment variable named by the key's full path in upper case with the
// dots kept (MQ.TYPE), the file, the built-in default, the flag's own
// default. Environment variables are consulted only for keys that another
// source knows.
//
// Values keep the types the file gave them (numbers, booleans, texts, lists,
// records); environment and flag values are texts. Typed readers convert
// loosely ("5672" reads as a number, "true" as a boolean).
//
// A store is filled once at start-up and read-only afterwards; reads may then
// happen from any thread. Filling requires external synchronisation.
//
// The store also notes which keys the code reads (the typed readers below
// and every SettingsReader made from the store), so that the keys of the
// file that nothing reads can be named: a misspelt key is otherwise silently
// a default. Noting is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/result.h"

namespace vantor::settings {

using common::Error;
using common::Json;

// Reads an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// The process environment (an empty value counts as not set).
EnvLookup ProcessEnv();

class ConfigStore {
 public:
  explicit ConfigStore(EnvLookup env = ProcessEnv()) : env_(std::move(env)) {}

  void SetDefault(std::string_view key, Json value);
  // A flag's own default (lowest precedence) and, when given on the command
  // line, its value (highest precedence).
  void SetFlagDefault(std::string_view key, std::string value);
  void SetFlag(std::string_view key, std::string value);

  // Reads a YAML document (whatever the file's extension) as the file layer.
  Error ReadYAML(std::string_view text);
  Error ReadFile(const std::filesystem::path& file);
  // Deep-merges a nested record into the file layer: records merge key by key
  // (keys lower-cased), any other value replaces the one under the same key.
  // Used for the configuration centre, whose values thereby win over the
  // file's and stay below environment and flags.
  Error MergeConfigMap(const Json& nested);

  // The resolved value of a key (a leaf or a whole section), or nullopt.
  std::optional<Json> Get(std::string_view key) const;
  // Every known key resolved, as one nested record with lower-case keys.
  Json AllSettings() const;

  // Typed readers that never fail: a missing or unconvertible value reads as
  // false / 0 (a record reads as false).
  bool GetBool(std::string_view key) const;
  uint16_t GetUint16(std::string_view key) const;
  std::string GetString(std::string_view key) const;

  // Notes that the code reads `key` (spelt as the code spells it), or, for
  // a record whose keys are free (a map of names), every key below `prefix`.
  void NoteRead(std::string_view key) const;
  void NoteReadBelow(std::string_view prefix) const;

  // A key of the file that no reader has asked for, with the read key
  // nearest to it in spelling (empty when none is near).
  struct UnknownKey {
    std::string key;      // as the file spells it
    std::string nearest;  // as the code spells it
  };
  // The file's keys that nothing has read so far, in order. Only the file
  // that ReadYAML / ReadFile read counts (not what MergeConfigMap adds).
  std::vector<UnknownKey> UnknownKeys() const;
  // The keys read so far, as the code spells them, and the records whose
  // keys are free.
  std::vector<std::string> ReadKeys() const;
  std::vector<std::string> ReadBelow() const;

 private:
  std::vector<std::string> KnownKeys() const;
  std::optional<Json> Resolve(const std::string& lower_key) const;

  EnvLookup env_;
  Json defaults_ = Json::object();
  Json file_ = Json::object();
  std::map<std::string, std::string> flag_defaults_;
  std::map<std::string, std::string> flags_;
  // Leaf keys of the file read: lower-cased, and as the file spells them.
  std::vector<std::pair<std::string, std::string>> file_keys_;

  mutable common::Mutex read_mu_;
  // Lower-cased key -> the code's spelling.
  mutable std::map<std::string, std::string> read_ VANTOR_GUARDED_BY(read_mu_);
  mutable std::map<std::string, std::string> read_below_ VANTOR_GUARDED_BY(read_mu_);
};

// Converts a YAML document into a JSON tree: plain scalars become numbers,
// booleans or null where YAML reads them so, quoted scalars stay texts, and
// record keys are lower-cased.
common::Result<Json> YAMLToJson(std::string_view text);

}  // namespace vantor::settings
