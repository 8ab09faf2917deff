// The user's settings record: defaults, JSON form and reading rules, normalisation, and the
// shared state that holds the current record. Every change copies the record, changes the
// copy, normalises and persists it, and only then replaces the record in `SettingsState`.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/config.hpp"
#include "support/json.hpp"

namespace tovik {

struct PlayerHttp {
  bool enabled = false;
  std::uint16_t port = 0;
  std::string password;
  bool operator==(const PlayerHttp&) const = default;
};

struct ServerSettings {
  bool enabled = false;
  std::string url;
  std::string token;
  std::string user;
  bool operator==(const ServerSettings&) const = default;
};

struct Settings {
  std::string base_url;
  bool paused = false;
  bool skip_browsers = false;
  std::uint32_t version = 1;
  bool detect_media_sessions = true;
  bool detect_window_titles = true;
  PlayerHttp vlc;
  PlayerHttp mpc;
  ServerSettings plex;
  ServerSettings jellyfin;
  bool auto_update = true;
  bool operator==(const Settings&) const = default;
};

Settings settings_default(const AppConfig& config = default_config());

// Reads a `Settings` from a JSON value (object or array form). Missing keys take the defaults,
// except `version`, which reads as 0.
json::Result<Settings> deserialize_settings(const json::Json& value,
                                            const AppConfig& config = default_config());
json::Result<PlayerHttp> deserialize_player_http(const json::Json& value);
json::Result<ServerSettings> deserialize_server_settings(const json::Json& value);

// The JSON form, keys in declared order, credentials as they are in memory.
json::OrderedJson settings_to_json(const Settings& settings);

Settings normalize_settings(Settings settings, const AppConfig& config = default_config());

// The process-wide current record behind a read-write lock. Readers copy; writers replace.
class SettingsState {
 public:
  explicit SettingsState(Settings initial) : settings_(std::move(initial)) {}
  Settings get() const {
    std::shared_lock lock(mutex_);
    return settings_;
  }
  void replace(Settings next) {
    {
      std::unique_lock lock(mutex_);
      std::swap(settings_, next);
    }
    // The old record is released here, outside the lock.
  }

 private:
  mutable std::shared_mutex mutex_;
  Settings settings_;
};

inline Settings settings_state_get(const SettingsState& state) { return state.get(); }

}  // namespace tovik

