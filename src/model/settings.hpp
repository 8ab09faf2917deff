// The user's settings record: defaults, JSON form and reading rules, normalisation, and the
// shared state that holds the current record. Every change copies the record, changes the
// copy, normalises and persists it, and only then replaces the record in `SettingsState`.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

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

// Where a credential is sent. One reading of an address decides both where its credential
// belongs and where the request goes: a server's address is kept as the URL rules write it,
// which is also the text the HTTP client is handed (support/http_address).
//
// A local player's web interface: "http://127.0.0.1:" and the port (0: the player's default).
std::string player_address(std::uint16_t port, std::uint16_t default_port);
// A media server's address as it is kept and asked: the trimmed text as the URL rules write it,
// without trailing "/". None for a text that the HTTP client reads otherwise, or that holds a
// user name, a password, a query or a fragment; the error is a clause that follows the name of
// the field ("holds a user name or a password, ...").
std::expected<std::string, std::string> server_address(std::string_view url);
// The address of a request to the server: `path` ("/status/sessions") after its address.
std::expected<std::string, std::string> server_request_address(std::string_view url, std::string_view path);
// Why a text given for a server's address cannot be saved, as such a clause; none when it is a
// usable address, or names no http or https address at all (normalisation switches such a
// server off, and it is never asked).
std::optional<std::string> server_address_problem(std::string_view url);
// What a server's credential belongs to: the origin of its address; for a text without a usable
// address, that text itself (trimmed), which only the same text matches.
std::string server_origin(std::string_view url);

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

