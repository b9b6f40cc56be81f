// Loose decoding of settings into records: a reader over one section of a
// ConfigStore (or of any JSON record) that fills fields and collects every
// failure.
//
// Settings decode the way the platform's configuration decoder does: keys
// match field names without regard to case; numbers and booleans may be
// written as texts; a list may be written as one text split at commas; a
// duration is a text such as "1m30s" or a bare integer counting nanoseconds.
// Every failure is collected; `Finish` reports them all in one error.
//
// A reader and the readers of its nested records are used by one thread;
// the store they read may be shared (see config_store.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "settings/config_store.h"

namespace vantor::settings {

class SettingsReader {
 public:
  // `section` is the record to read (null or absent reads as empty); `path`
  // names it in error messages.
  SettingsReader(const Json* section, std::string path);
  // Reads the section `section` of `store` ("" for all settings), noting
  // each key read in the store; `path` names it in error messages.
  SettingsReader(const ConfigStore& store, std::string_view section, std::string path);
  SettingsReader(const ConfigStore& store, std::string_view section)
      : SettingsReader(store, section, std::string(section)) {}

  SettingsReader& Str(std::string_view key, std::string& out);
  SettingsReader& Int(std::string_view key, int64_t& out);
  SettingsReader& Int32(std::string_view key, int32_t& out);
  SettingsReader& Uint(std::string_view key, uint64_t& out);
  SettingsReader& Uint32(std::string_view key, uint32_t& out);
  SettingsReader& Bool(std::string_view key, bool& out);
  SettingsReader& Duration(std::string_view key, std::chrono::nanoseconds& out);
  SettingsReader& StrList(std::string_view key, std::vector<std::string>& out);
  SettingsReader& OptInt32(std::string_view key, std::optional<int32_t>& out);
  SettingsReader& OptBool(std::string_view key, std::optional<bool>& out);
  // A nested record: `fn` reads it with its own reader, sharing the errors.
  SettingsReader& Record(std::string_view key, const std::function<void(SettingsReader&)>& fn);
  // The record under `key`, whose own keys are free (names of things): every
  // key below it counts as read.
  const Json* Free(std::string_view key);

  Error Finish() const;
  const std::vector<std::string>& errors() const { return *errors_; }

 private:
  SettingsReader(const Json* section, std::string path,
                 std::shared_ptr<std::vector<std::string>> errors);
  // The value under `key`, noting the key as read (FindUnnoted: without).
  const Json* Find(std::string_view key) const;
  const Json* FindUnnoted(std::string_view key) const;
  std::string Where(std::string_view key) const;

  const Json* section_;
  std::string path_;
  std::shared_ptr<std::vector<std::string>> errors_;
  // With a store: the section read from it, and the key prefix its reads
  // are noted under ("" for all settings).
  std::shared_ptr<const Json> owned_;
  const ConfigStore* store_ = nullptr;
  std::string noted_;
};

}  // namespace vantor::settings
