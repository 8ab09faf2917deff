/*
 * Reads the settings page's JSON requests into save and patch records, applies a patch to a copy
 * of the settings and builds the settings view sent back to the page. Each reader gets its fields
 * from json::record_fields by the names in its field list, so `f[i]` is the field at index i of
 * that list. Address fields are checked for control characters and server problems only after all
 * fields were read. apply_pc_patch changes only the fields that are given. It clears a stored
 * password or token when the player's port or the server's origin moves and no new secret comes in
 * the same patch. The view tells only whether a password or token exists.
 */
#include "app/patches.hpp"

#include "model/shell.hpp"
#include "support/text.hpp"

namespace tovik {
namespace {

using json::Json;
using json::Result;

// Readers index fields by their position in these lists, so reordering a list without its reader
// mixes up fields.
constexpr std::array<std::string_view, 2> kSaveFields = {"settings", "autostart"};
constexpr std::array<std::string_view, 11> kPatchFields = {
    "paused", "autostart", "dev", "skipBrowsers", "detectMediaSessions", "detectWindowTitles",
    "vlc", "mpc", "plex", "jellyfin", "autoUpdate"};
constexpr std::array<std::string_view, 3> kPlayerPatchFields = {"enabled", "port", "password"};
constexpr std::array<std::string_view, 4> kServerPatchFields = {"enabled", "url", "user", "token"};

// Reads an optional field (absent or null: not given) into `out`.
template <class T, class Reader>
Result<void> read_opt(const Json* value, std::optional<T>& out, Reader reader) {
  auto r = json::read_optional<T>(value, reader);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

Result<bool> rb(const Json& v) { return json::read_bool(v); }
Result<std::string> rs(const Json& v) { return json::read_string(v); }

// Port 0 stands for the player's default port (normalisation), so it is no move.
void apply_player(PlayerHttp& p, const PlayerPatch& patch, std::uint16_t default_port) {
  if (patch.enabled) p.enabled = *patch.enabled;
  if (patch.port) {
    // Compares effective ports: e.g. with a default of 8080, a change from 0 to 8080 keeps the
    // password, while 0 to 9000 clears it.
    auto effective = [default_port](std::uint16_t port) { return port == 0 ? default_port : port; };
    // A password given in the same patch is kept instead, and it is set just below.
    if (effective(*patch.port) != effective(p.port) && !patch.password) p.password.clear();
    p.port = *patch.port;
  }
  // An empty password given here clears the stored one.
  if (patch.password) p.password = text::truncate_chars(*patch.password, kPasswordLimit);
}

void apply_server(ServerSettings& s, const ServerPatch& patch) {
  if (patch.enabled) s.enabled = *patch.enabled;
  if (patch.url) {
    std::string next = text::truncate_chars(*patch.url, kUrlLimit);
    // A stored token survives a URL change only within the same server origin, or when the patch
    // brings its own token; `next` is compared after truncation.
    if (!patch.token && !same_server_origin(s.url, next)) s.token.clear();
    s.url = std::move(next);
  }
  // User and token are trimmed of white space before truncation; the URL is truncated but not
  // trimmed.
  if (patch.user) s.user = text::truncate_chars(text::trim_white_space(*patch.user), kUserLimit);
  if (patch.token) s.token = text::truncate_chars(text::trim_white_space(*patch.token), kTokenLimit);
}

Result<void> check_address(std::string_view address, std::string_view field) {
  // Control characters are reported first, with their code point, before server_address_problem
  // looks at the address.
  if (auto c = address_control_character(address)) return std::unexpected(control_character_reason(field, *c));
  if (auto problem = server_address_problem(address)) {
    return std::unexpected("`" + std::string(field) + "` " + *problem);
  }
  return {};
}

Result<void> check_patch_address(const std::optional<ServerPatch>& patch, std::string_view field) {
  // No server patch, or one without a URL: nothing to check.
  return patch && patch->url ? check_address(*patch->url, field) : Result<void>{};
}

PlayerView player_view(const PlayerHttp& p) { return {p.enabled, p.port, !p.password.empty()}; }
ServerView server_view(const ServerSettings& s) { return {s.enabled, s.url, s.user, !s.token.empty()}; }

}  // namespace

std::optional<char32_t> address_control_character(std::string_view address) {
  const std::string_view trimmed = text::trim_white_space(address);
  // White space removed by trim_white_space at either end is not checked; inside, C0 controls, DEL
  // and the C1 range up to U+009F are reported.
  for (std::size_t at = 0; at < trimmed.size();) {
    const text::DecodedChar c = text::decode_char(trimmed, at);
    if (c.value < 0x20 || (c.value >= 0x7f && c.value <= 0x9f)) return c.value;
    // Moves on by the byte size that decode_char reports for the character.
    at += c.size;
  }
  return std::nullopt;
}

std::string control_character_reason(std::string_view field, char32_t c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string code = "U+";
  // Always four hex digits from the top nibble down, e.g. 0x1B gives "U+001B".
  for (int shift = 12; shift >= 0; shift -= 4) code += kDigits[(c >> shift) & 0xf];
  return "`" + std::string(field) + "` holds the control character " + code +
         "; an address cannot contain control characters";
}

bool same_server_origin(std::string_view a, std::string_view b) { return server_origin(a) == server_origin(b); }

Result<SaveSettings> read_save_settings(const Json& value, const AppConfig& config) {
  // The value may come as fields by name or as an array in kSaveFields order; as an array it must
  // carry both elements, even though autostart is optional by name.
  auto fields = json::record_fields(value, "struct SaveSettings", kSaveFields);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  if (value.is_array() && value.size() < kSaveFields.size()) {
    return std::unexpected("invalid length " + std::to_string(value.size()) +
                           ", expected struct SaveSettings with 2 elements");
  }
  // settings is required, unlike autostart.
  if (f[0] == nullptr) return std::unexpected(json::missing_field("settings"));
  auto settings = deserialize_settings(*f[0], config);
  if (!settings) return std::unexpected(settings.error());
  SaveSettings out{std::move(*settings), std::nullopt};
  if (auto r = read_opt(f[1], out.autostart, rb); !r) return std::unexpected(r.error());
  // Addresses are checked after the settings were read in full, so a type error is reported before
  // an address problem.
  if (auto r = check_address(out.settings.plex.url, "settings.plex.url"); !r) return std::unexpected(r.error());
  if (auto r = check_address(out.settings.jellyfin.url, "settings.jellyfin.url"); !r) return std::unexpected(r.error());
  return out;
}

Result<PlayerPatch> read_player_patch(const Json& value) {
  auto fields = json::record_fields(value, "struct PlayerPatch", kPlayerPatchFields);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  PlayerPatch p;
  if (auto r = read_opt(f[0], p.enabled, rb); !r) return std::unexpected(r.error());
  // A port of 0 later stands for the player's default port, see apply_player.
  if (auto r = read_opt(f[1], p.port, json::read_u16); !r) return std::unexpected(r.error());
  if (auto r = read_opt(f[2], p.password, rs); !r) return std::unexpected(r.error());
  return p;
}

Result<ServerPatch> read_server_patch(const Json& value) {
  auto fields = json::record_fields(value, "struct ServerPatch", kServerPatchFields);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  ServerPatch p;
  if (auto r = read_opt(f[0], p.enabled, rb); !r) return std::unexpected(r.error());
  if (auto r = read_opt(f[1], p.url, rs); !r) return std::unexpected(r.error());
  if (auto r = read_opt(f[2], p.user, rs); !r) return std::unexpected(r.error());
  if (auto r = read_opt(f[3], p.token, rs); !r) return std::unexpected(r.error());
  return p;
}

Result<PcPatch> read_pc_patch(const Json& value) {
  auto fields = json::record_fields(value, "struct PcPatch", kPatchFields);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  PcPatch p;
  Result<void> r;
  // One Result is reused for every step; the order of the reads decides which error the caller
  // sees first.
  if (r = read_opt(f[0], p.paused, rb); !r) return std::unexpected(r.error());
  if (r = read_opt(f[1], p.autostart, rb); !r) return std::unexpected(r.error());
  if (r = read_opt(f[2], p.dev, rb); !r) return std::unexpected(r.error());
  if (r = read_opt(f[3], p.skip_browsers, rb); !r) return std::unexpected(r.error());
  if (r = read_opt(f[4], p.detect_media_sessions, rb); !r) return std::unexpected(r.error());
  if (r = read_opt(f[5], p.detect_window_titles, rb); !r) return std::unexpected(r.error());
  if (r = read_opt(f[6], p.vlc, read_player_patch); !r) return std::unexpected(r.error());
  if (r = read_opt(f[7], p.mpc, read_player_patch); !r) return std::unexpected(r.error());
  if (r = read_opt(f[8], p.plex, read_server_patch); !r) return std::unexpected(r.error());
  if (r = read_opt(f[9], p.jellyfin, read_server_patch); !r) return std::unexpected(r.error());
  if (r = read_opt(f[10], p.auto_update, rb); !r) return std::unexpected(r.error());
  // Only URLs present in the patch are checked.
  if (r = check_patch_address(p.plex, "plex.url"); !r) return std::unexpected(r.error());
  if (r = check_patch_address(p.jellyfin, "jellyfin.url"); !r) return std::unexpected(r.error());
  return p;
}

// Works on a copy, so the caller's settings change only when it stores the result.
Settings apply_pc_patch(Settings s, const PcPatch& patch, const AppConfig& config) {
  if (patch.paused) s.paused = *patch.paused;
  // dev picks the base URL: true the development origin, false the production origin, replacing
  // whatever base URL was stored.
  if (patch.dev) {
    s.base_url = std::string(*patch.dev ? config.development_origin : config.production_origin);
  }
  if (patch.skip_browsers) s.skip_browsers = *patch.skip_browsers;
  if (patch.detect_media_sessions) s.detect_media_sessions = *patch.detect_media_sessions;
  if (patch.detect_window_titles) s.detect_window_titles = *patch.detect_window_titles;
  if (patch.auto_update) s.auto_update = *patch.auto_update;
  // Each player has its own default port, used to tell whether a port change is a real move.
  if (patch.vlc) apply_player(s.vlc, *patch.vlc, config::kVlcDefaultPort);
  if (patch.mpc) apply_player(s.mpc, *patch.mpc, config::kMpcDefaultPort);
  if (patch.plex) apply_server(s.plex, *patch.plex);
  if (patch.jellyfin) apply_server(s.jellyfin, *patch.jellyfin);
  return s;
}

PcSettingsView pc_settings_view_from_settings(const Settings& s, bool autostart,
                                              const AppConfig& config) {
  PcSettingsView v;
  v.paused = s.paused;
  v.autostart = autostart;
  // Derived, not stored: true only when the base URL equals the development origin byte for byte.
  v.dev = s.base_url == config.development_origin;
  v.skip_browsers = s.skip_browsers;
  v.detect_media_sessions = s.detect_media_sessions;
  v.detect_window_titles = s.detect_window_titles;
  v.vlc = player_view(s.vlc);
  v.mpc = player_view(s.mpc);
  v.plex = server_view(s.plex);
  v.jellyfin = server_view(s.jellyfin);
  v.auto_update = s.auto_update;
  v.version = std::string(config::kVersion);
  return v;
}

PcSettingsView build_pc_settings_view(const SettingsState& state, Shell& shell,
                                      const AppConfig& config) {
  const Settings settings = settings_state_get(state);
  // An autostart state that cannot be read shows as off.
  const bool autostart = shell.autostart_enabled().value_or(false);
  return pc_settings_view_from_settings(settings, autostart, config);
}

// Keys use the camel-case names that read_pc_patch reads, with hasPassword and hasToken in place
// of the secrets and version added.
json::OrderedJson pc_settings_view_json(const PcSettingsView& v) {
  auto player = [](const PlayerView& p) {
    json::OrderedJson o;
    o["enabled"] = p.enabled;
    o["port"] = p.port;
    o["hasPassword"] = p.has_password;
    return o;
  };
  auto server = [](const ServerView& s) {
    json::OrderedJson o;
    o["enabled"] = s.enabled;
    o["url"] = s.url;
    o["user"] = s.user;
    o["hasToken"] = s.has_token;
    return o;
  };
  json::OrderedJson o;
  o["paused"] = v.paused;
  o["autostart"] = v.autostart;
  o["dev"] = v.dev;
  o["skipBrowsers"] = v.skip_browsers;
  o["detectMediaSessions"] = v.detect_media_sessions;
  o["detectWindowTitles"] = v.detect_window_titles;
  o["vlc"] = player(v.vlc);
  o["mpc"] = player(v.mpc);
  o["plex"] = server(v.plex);
  o["jellyfin"] = server(v.jellyfin);
  o["autoUpdate"] = v.auto_update;
  o["version"] = v.version;
  return o;
}

std::string pc_settings_view_to_json(const PcSettingsView& v) { return json::dump(pc_settings_view_json(v)); }

}  // namespace tovik
