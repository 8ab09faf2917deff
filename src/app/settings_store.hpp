// The settings store: "settings.json" in the user's data folder, one JSON object whose key
// "settings" holds the record with its credentials protected. Every save writes a temporary
// file in the same folder, flushes it to disk and renames it over the old file, so that a
// crash at any moment leaves the old or the new record, never a torn file. A save reports
// success only once what it wrote reads back as a fresh start would read it.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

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
  // What the load and the saves learnt about the stored credentials.
  // A credential that the load could not read because the key could not be asked for (a
  // locked keyring): kept, so that the next save that reaches the key writes it again, into
  // its own slot only while that slot's address has the origin it was stored for.
  struct HeldBack {
    std::string stored;  // the stored form
    std::string origin;  // `credential_origin` of its slot at the load
    bool operator==(const HeldBack&) const = default;
  };
  struct CredentialMemory {
    // vlc, mpc, plex, jellyfin
    std::array<std::optional<HeldBack>, 4> held_back;
    bool lost = false;   // the load found credentials that no key reads any more
    std::string notice;  // what the settings page says about them; empty: nothing
  };
  CredentialMemory credential_memory() const;
  void set_credential_memory(CredentialMemory memory);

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
  mutable std::mutex memory_mutex_;
  CredentialMemory memory_;
};

// What a start reads from the store, and what kept stored credentials from being read.
struct ReadSettings {
  Settings settings;
  std::array<std::optional<std::string>, 4> unread;  // stored forms that were not read
  platform::UnprotectResult::Problem problem = platform::UnprotectResult::Problem::None;
  std::string reason;
};
// The record to start with: defaults when the store cannot be read or holds nothing readable,
// migrated and normalised; credentials that cannot be read are empty. Writes nothing.
ReadSettings read_settings(const SettingsStore& store, const AppConfig& config = default_config());

// `read_settings`, remembered by the store for the settings page and the next save.
Settings load_settings(SettingsStore& store, const AppConfig& config = default_config());

// Where the credential of slot `slot` (vlc, mpc, plex, jellyfin) of a record is sent: the
// player's address, the server's origin (`server_origin`).
std::string credential_origin(const Settings& settings, std::size_t slot);

// Writes the record into the store with its credentials protected, and gives the record as a
// fresh start will read it: credentials that the load could not read and that the record
// leaves empty come back once their key can be reached, each only where its slot's origin is
// still the one it was stored for; one whose player or server has moved is dropped. While the
// key cannot be reached, the save fails and writes nothing, so that they are not lost.
json::Result<Settings> persist_settings(SettingsStore& store, const Settings& settings);

}  // namespace tovik
