// The settings store: "settings.json" in the user's data folder, one JSON object whose key
// "settings" holds the record with its credentials protected. Every save writes a temporary
// file in the same folder, flushes it to disk and renames it over the old file, so that a
// crash at any moment leaves the old or the new record, never a torn file.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "model/settings.hpp"
#include "platform/credential_protector.hpp"

namespace tovik {

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kSettingsKey = "settings";

class SettingsStore {
 public:
  SettingsStore(std::filesystem::path folder, platform::CredentialProtector& protector);

  const std::filesystem::path& path() const { return path_; }
  platform::CredentialProtector& protector() const { return protector_; }

  // The value stored under "settings"; none when the file or the key does not exist. An error
  // when the file cannot be read or holds no JSON object.
  json::Result<std::optional<json::Json>> read_value() const;
  // Sets "settings" to `value` and saves the file at once. Other keys of a readable file stay.
  json::Result<void> write_value(const json::Json& value);

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
  platform::CredentialProtector& protector_;
  std::mutex write_mutex_;
};

// The record to start with: defaults when the store cannot be read or holds nothing readable,
// migrated and normalised. Never fails and writes nothing back.
Settings load_settings(const SettingsStore& store, const AppConfig& config = default_config());

// Writes the record into the store with its credentials protected.
json::Result<void> persist_settings(SettingsStore& store, const Settings& settings);

}  // namespace tovik
