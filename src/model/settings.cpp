#include "model/settings.hpp"

#include "support/http_address.hpp"
#include "support/text.hpp"

namespace tovik {
namespace {

using json::Json;
using json::Result;

constexpr std::array<std::string_view, 11> kSettingsFields = {
    "baseUrl", "paused", "skipBrowsers", "version", "detectMediaSessions", "detectWindowTitles",
    "vlc", "mpc", "plex", "jellyfin", "autoUpdate"};
constexpr std::array<std::string_view, 3> kPlayerFields = {"enabled", "port", "password"};
constexpr std::array<std::string_view, 4> kServerFields = {"enabled", "url", "token", "user"};

// Reads field `value` into `out` when it is present; a missing field keeps `out`.
template <class T, class Reader>
Result<void> read_into(const Json* value, T& out, Reader reader) {
  if (value == nullptr) return {};
  auto r = reader(*value);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

Result<bool> read_bool_field(const Json& v) { return json::read_bool(v); }
Result<std::string> read_string_field(const Json& v) { return json::read_string(v); }

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// White space and trailing "/" come off until neither ends the text. Taking them off one after
// the other only once would leave the blank of "http://nas / " for the next normalisation, so
// the stored address would change again at every load.
std::string trim_server_url(std::string_view url) {
  url = text::trim_white_space(url);
  while (!url.empty() && url.back() == '/') {
    url = text::trim_white_space_end(url.substr(0, url.size() - 1));
  }
  return std::string(url);
}

// The scheme that the URL rules would read from a trimmed text, in lower case; "" when none.
std::string scheme_of(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  return text::to_lower_ascii(text.substr(0, colon));
}

// The switch follows the text as given: only one that begins with "http://" or "https://" may
// stay on. The text kept is its serialisation when it is a usable address; any other text is
// kept as it is (trimmed), so that nothing the user typed is lost, and is never asked.
ServerSettings normalize_server(ServerSettings server) {
  std::string url = trim_server_url(server.url);
  if (!url.starts_with("http://") && !url.starts_with("https://")) server.enabled = false;
  server.url = server_address(url).value_or(std::move(url));
  return server;
}

}  // namespace

Settings settings_default(const AppConfig& config) {
  Settings s;
  s.base_url = std::string(config.production_origin);
  s.vlc.port = config::kVlcDefaultPort;
  s.mpc.port = config::kMpcDefaultPort;
  s.plex.url = std::string(config.plex_default_url);
  s.jellyfin.url = std::string(config.jellyfin_default_url);
  return s;
}

Result<PlayerHttp> deserialize_player_http(const Json& value) {
  auto fields = json::record_fields(value, "struct PlayerHttp", kPlayerFields);
  if (!fields) return std::unexpected(fields.error());
  PlayerHttp p;  // missing keys: false, 0, empty
  if (auto r = read_into((*fields)[0], p.enabled, read_bool_field); !r) return std::unexpected(r.error());
  if (auto r = read_into((*fields)[1], p.port, json::read_u16); !r) return std::unexpected(r.error());
  if (auto r = read_into((*fields)[2], p.password, read_string_field); !r) return std::unexpected(r.error());
  return p;
}

Result<ServerSettings> deserialize_server_settings(const Json& value) {
  auto fields = json::record_fields(value, "struct ServerSettings", kServerFields);
  if (!fields) return std::unexpected(fields.error());
  ServerSettings s;
  if (auto r = read_into((*fields)[0], s.enabled, read_bool_field); !r) return std::unexpected(r.error());
  if (auto r = read_into((*fields)[1], s.url, read_string_field); !r) return std::unexpected(r.error());
  if (auto r = read_into((*fields)[2], s.token, read_string_field); !r) return std::unexpected(r.error());
  if (auto r = read_into((*fields)[3], s.user, read_string_field); !r) return std::unexpected(r.error());
  return s;
}

Result<Settings> deserialize_settings(const Json& value, const AppConfig& config) {
  auto fields = json::record_fields(value, "struct Settings", kSettingsFields);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  Settings s = settings_default(config);
  s.version = 0;  // a record without a version is older than the first versioned one
  Result<void> r;
  if (r = read_into(f[0], s.base_url, read_string_field); !r) return std::unexpected(r.error());
  if (r = read_into(f[1], s.paused, read_bool_field); !r) return std::unexpected(r.error());
  if (r = read_into(f[2], s.skip_browsers, read_bool_field); !r) return std::unexpected(r.error());
  if (r = read_into(f[3], s.version, json::read_u32); !r) return std::unexpected(r.error());
  if (r = read_into(f[4], s.detect_media_sessions, read_bool_field); !r) return std::unexpected(r.error());
  if (r = read_into(f[5], s.detect_window_titles, read_bool_field); !r) return std::unexpected(r.error());
  if (r = read_into(f[6], s.vlc, deserialize_player_http); !r) return std::unexpected(r.error());
  if (r = read_into(f[7], s.mpc, deserialize_player_http); !r) return std::unexpected(r.error());
  if (r = read_into(f[8], s.plex, deserialize_server_settings); !r) return std::unexpected(r.error());
  if (r = read_into(f[9], s.jellyfin, deserialize_server_settings); !r) return std::unexpected(r.error());
  if (r = read_into(f[10], s.auto_update, read_bool_field); !r) return std::unexpected(r.error());
  return s;
}

json::OrderedJson settings_to_json(const Settings& s) {
  auto player = [](const PlayerHttp& p) {
    json::OrderedJson o;
    o["enabled"] = p.enabled;
    o["port"] = p.port;
    o["password"] = p.password;
    return o;
  };
  auto server = [](const ServerSettings& v) {
    json::OrderedJson o;
    o["enabled"] = v.enabled;
    o["url"] = v.url;
    o["token"] = v.token;
    o["user"] = v.user;
    return o;
  };
  json::OrderedJson o;
  o["baseUrl"] = s.base_url;
  o["paused"] = s.paused;
  o["skipBrowsers"] = s.skip_browsers;
  o["version"] = s.version;
  o["detectMediaSessions"] = s.detect_media_sessions;
  o["detectWindowTitles"] = s.detect_window_titles;
  o["vlc"] = player(s.vlc);
  o["mpc"] = player(s.mpc);
  o["plex"] = server(s.plex);
  o["jellyfin"] = server(s.jellyfin);
  o["autoUpdate"] = s.auto_update;
  return o;
}

Settings normalize_settings(Settings s, const AppConfig& config) {
  const std::string base = trim_trailing_slashes(text::trim_white_space(s.base_url));
  s.base_url = (base == config.production_origin || base == config.development_origin)
                   ? base
                   : std::string(config.production_origin);
  if (s.vlc.port == 0) s.vlc.port = config::kVlcDefaultPort;
  if (s.mpc.port == 0) s.mpc.port = config::kMpcDefaultPort;
  s.plex = normalize_server(std::move(s.plex));
  s.jellyfin = normalize_server(std::move(s.jellyfin));
  return s;
}

std::string player_address(std::uint16_t port, std::uint16_t default_port) {
  return "http://127.0.0.1:" + std::to_string(port == 0 ? default_port : port);
}

std::expected<std::string, std::string> server_address(std::string_view url) {
  auto address = http_address::read(trim_server_url(url));
  if (!address) return std::unexpected(std::move(address.error()));
  if (!address->username().empty() || !address->password().empty()) {
    return std::unexpected(std::string("holds a user name or a password, which do not belong in a server address"));
  }
  std::string href = address->href();
  // Neither can stand in a serialised http address other than as the start of a query or a
  // fragment, which would swallow the path that a request appends.
  if (href.find_first_of("?#") != std::string::npos) {
    return std::unexpected(std::string("holds a query or a fragment (\"?\" or \"#\"), which do not belong in a server address"));
  }
  while (href.ends_with('/')) href.pop_back();
  return href;
}

std::expected<std::string, std::string> server_request_address(std::string_view url, std::string_view path) {
  auto base = server_address(url);
  if (!base) return base;
  auto request = http_address::read(*base + std::string(path));
  if (!request) return std::unexpected(std::move(request.error()));
  // The path cannot move the request elsewhere; checked all the same, since a credential rides
  // on the answer.
  auto own = url::parse(*base);
  if (!own || !url::same_origin(own->structured_origin(), request->structured_origin())) {
    return std::unexpected(std::string("does not keep its origin once a path follows it"));
  }
  return request->href();
}

std::optional<std::string> server_address_problem(std::string_view url) {
  const std::string trimmed = trim_server_url(url);
  const std::string scheme = scheme_of(trimmed);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  auto address = server_address(trimmed);
  if (!address) return std::move(address.error());
  return std::nullopt;
}

std::string server_origin(std::string_view url) {
  if (auto address = server_address(url)) {
    if (auto parsed = url::parse(*address)) return parsed->origin();
  }
  // Never the serialisation of an origin, which begins with a scheme or is "null".
  return " " + trim_server_url(url);
}

}  // namespace tovik
