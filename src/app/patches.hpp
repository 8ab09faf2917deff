// The two ways the settings change from the pages: the whole record from the local settings
// page (`SaveSettings`) and partial updates from the service's site (`PcPatch`), plus the view
// of the record that the site may see (`PcSettingsView`, with no password and no token).
#pragma once

#include <optional>
#include <string>

#include "model/settings.hpp"

namespace tovik {

class Shell;

struct SaveSettings {
  Settings settings;
  std::optional<bool> autostart;
};

struct PlayerPatch {
  std::optional<bool> enabled;
  std::optional<std::uint16_t> port;
  std::optional<std::string> password;
};

struct ServerPatch {
  std::optional<bool> enabled;
  std::optional<std::string> url;
  std::optional<std::string> user;
  std::optional<std::string> token;
};

struct PcPatch {
  std::optional<bool> paused;
  std::optional<bool> autostart;
  std::optional<bool> dev;
  std::optional<bool> skip_browsers;
  std::optional<bool> detect_media_sessions;
  std::optional<bool> detect_window_titles;
  std::optional<PlayerPatch> vlc;
  std::optional<PlayerPatch> mpc;
  std::optional<ServerPatch> plex;
  std::optional<ServerPatch> jellyfin;
  std::optional<bool> auto_update;
};

// Character limits of the patch fields.
inline constexpr std::size_t kPasswordLimit = 200;
inline constexpr std::size_t kUrlLimit = 300;
inline constexpr std::size_t kUserLimit = 100;
inline constexpr std::size_t kTokenLimit = 300;

json::Result<SaveSettings> read_save_settings(const json::Json& value,
                                              const AppConfig& config = default_config());
json::Result<PcPatch> read_pc_patch(const json::Json& value);
json::Result<PlayerPatch> read_player_patch(const json::Json& value);
json::Result<ServerPatch> read_server_patch(const json::Json& value);

// The first control character (Unicode category Cc) of an address once the white space that
// normalisation trims is gone, or none. Such an address would be cut or bent on its way to the
// HTTP client, so the commands refuse it, as they refuse an http or https address that has no
// usable form (`server_address_problem`).
std::optional<char32_t> address_control_character(std::string_view address);
// "`plex.url` holds the control character U+0000; an address cannot contain control characters"
std::string control_character_reason(std::string_view field, char32_t c);

// True when two server addresses name the same origin (scheme, host and port) as the request
// reads them (`server_origin`); texts without a usable address match only themselves.
bool same_server_origin(std::string_view a, std::string_view b);

// Applies the patch to a copy of the record; the result is not normalised yet. A stored
// credential belongs to the address that it was given for: a patch that moves a player to
// another port or a server to another origin without a new credential drops the stored one.
Settings apply_pc_patch(Settings settings, const PcPatch& patch,
                        const AppConfig& config = default_config());

struct PlayerView {
  bool enabled = false;
  std::uint16_t port = 0;
  bool has_password = false;
  bool operator==(const PlayerView&) const = default;
};

struct ServerView {
  bool enabled = false;
  std::string url;
  std::string user;
  bool has_token = false;
  bool operator==(const ServerView&) const = default;
};

struct PcSettingsView {
  bool paused = false;
  bool autostart = false;
  bool dev = false;
  bool skip_browsers = false;
  bool detect_media_sessions = true;
  bool detect_window_titles = true;
  PlayerView vlc;
  PlayerView mpc;
  ServerView plex;
  ServerView jellyfin;
  bool auto_update = true;
  std::string version;
  bool operator==(const PcSettingsView&) const = default;
};

PcSettingsView pc_settings_view_from_settings(const Settings& settings, bool autostart,
                                              const AppConfig& config = default_config());
// The current record with the start-at-login state as the shell reports it (false on error).
PcSettingsView build_pc_settings_view(const SettingsState& state, Shell& shell,
                                      const AppConfig& config = default_config());
json::OrderedJson pc_settings_view_json(const PcSettingsView& view);
std::string pc_settings_view_to_json(const PcSettingsView& view);

}  // namespace tovik
