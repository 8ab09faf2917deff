/*
 * Turns the session lists of Plex and Jellyfin servers into now-playing candidates. query_plex and
 * query_jellyfin build the request address and headers from the settings, send with the caller's
 * client, and turn a failed send, a 401, any other unsuccessful status or an unreadable body into
 * an error text. A readable body goes to read_plex_sessions or collect_jellyfin_sessions, which
 * keep only the filtered user's sessions that play a movie or an episode. The member readers in
 * the anonymous namespace treat a missing member, a non-object parent and a wrong type alike as
 * absent, so a malformed session is skipped rather than failing the whole list.
 */
#include "detect/servers.hpp"

#include "config/config.hpp"
#include "detect/number_text.hpp"
#include "detect/parse.hpp"
#include "support/text.hpp"

namespace tovik::detect {
namespace {

// Gives null both when `object` is not an object and when it lacks the member, so callers can
// chain lookups without checking each level first.
const json::Json* member(const json::Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A member of another type, such as a numeric title, counts as absent, just like a missing one.
std::optional<std::string> string_member(const json::Json& object, std::string_view name) {
  const json::Json* v = member(object, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Takes JSON numbers and numeric strings alike through read_number_field; absent or unparsable
// values give none.
std::optional<std::uint32_t> number_u32(const json::Json& object, std::string_view name) {
  if (auto v = read_number_field(object, name)) return saturating_u32(*v);
  return std::nullopt;
}

// For example, prefix "Plex HTTP " and status 503 give "Plex HTTP 503 " followed by the response's
// reason text.
std::string status_text(std::string_view prefix, const http::Response& response) {
  return std::string(prefix) + std::to_string(response.status) + " " + response.reason();
}

// Returned by member_or_null in place of a missing parent, so a session without "User" or "Player"
// reads like one whose members are all missing; member on it gives null because it is not an
// object.
const json::Json kNull;

const json::Json& member_or_null(const json::Json& object, std::string_view name) {
  const json::Json* v = member(object, name);
  return v == nullptr ? kNull : *v;
}

}  // namespace

std::string trim_server_url(std::string_view url) {
  std::string_view s = text::trim_white_space(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Connection and timeout failures get a text naming the server; any other failure passes its own
// message through unchanged.
std::string describe_server_error(std::string_view name, const http::Error& failure) {
  if (failure.is_connect() || failure.is_timeout()) return std::string(name) + " server not reachable";
  return failure.message;
}

// An empty or all-blank filter matches every session, even one without a user name; otherwise the
// name must be present and equal to the trimmed filter ignoring ASCII case, so filter " Anna "
// matches "anna" and matches no nameless session.
bool user_matches(std::string_view filter, const std::optional<std::string>& user) {
  const std::string_view wanted = text::trim_white_space(filter);
  if (wanted.empty()) return true;
  return user && text::equals_ignore_ascii_case(*user, wanted);
}

// Servers may send a number either as a JSON number or as a string; a string goes through
// parse_f64, and any other type (boolean, null, object) counts as absent.
std::optional<double> read_number_field(const json::Json& object, std::string_view name) {
  const json::Json* v = member(object, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return parse_f64(v->get_ref<const std::string&>());
  return std::nullopt;
}

// Only the token is trimmed; product and client identifier come from config constants, so every
// request names the same product and identifier.
std::vector<http::Header> plex_headers(std::string_view token) {
  const std::string_view trimmed = text::trim_white_space(token);
  return {{"Accept", "application/json", false},
          {"X-Plex-Token", std::string(trimmed), true},
          {"X-Plex-Product", std::string(config::kDisplayName), false},
          {"X-Plex-Client-Identifier", std::string(config::kPackageName), false}};
}

// Trims the token itself because jellyfin_headers passes the raw token; the result has the shape
// MediaBrowser Client="…", Device="…", DeviceId="…", Version="…", Token="…".
std::string jellyfin_authorization(std::string_view token) {
  return "MediaBrowser Client=\"" + std::string(config::kDisplayName) +
         "\", Device=\"" + std::string(config::kPlatformWords.device) + "\", DeviceId=\"" +
         std::string(config::kPackageName) +
         "\", Version=\"" + std::string(config::kVersion) + "\", Token=\"" +
         std::string(text::trim_white_space(token)) + "\"";
}

// The key goes out twice, in X-Emby-Token and inside Authorization, and both headers have their
// third field set.
std::vector<http::Header> jellyfin_headers(std::string_view token) {
  return {{"Accept", "application/json", false},
          {"X-Emby-Token", std::string(text::trim_white_space(token)), true},
          {"Authorization", jellyfin_authorization(token), true}};
}

std::optional<NowPlaying> parse_plex_session(const json::Json& session, std::string_view filter) {
  const json::Json& user = member_or_null(session, "User");
  const json::Json& player = member_or_null(session, "Player");
  // The checks run in this order: user filter, player state, media type; failing any one drops the
  // session.
  if (!user_matches(filter, string_member(user, "title"))) return std::nullopt;
  const std::optional<std::string> state = string_member(player, "state");
  // Buffering counts as playing here; only "paused" later sets the paused flag passed to
  // build_candidate.
  if (!state || (*state != "paused" && *state != "buffering" && *state != "playing")) {
    return std::nullopt;
  }
  const std::optional<std::string> type = string_member(session, "type");
  ParsedTitle parsed;
  // A movie needs its title; an episode needs the show name from grandparentTitle, while season,
  // episode and episode title may each be missing.
  if (type == "movie") {
    auto title = string_member(session, "title");
    if (!title) return std::nullopt;
    parsed.title = std::move(*title);
    parsed.year = number_u32(session, "year");
    parsed.kind = MediaKind::Movie;
  } else if (type == "episode") {
    auto show = string_member(session, "grandparentTitle");
    if (!show) return std::nullopt;
    parsed.title = std::move(*show);
    parsed.season = number_u32(session, "parentIndex");
    parsed.episode = number_u32(session, "index");
    parsed.episode_title = string_member(session, "title");
    parsed.kind = MediaKind::Tv;
  } else {
    return std::nullopt;
  }
  const auto position = read_number_field(session, "viewOffset");
  const auto duration = read_number_field(session, "duration");
  // Progress is the viewOffset/duration ratio only when both are present and duration is positive,
  // so viewOffset 1,800,000 over duration 3,600,000 gives 0.5; otherwise 0 is passed with
  // has_progress false.
  const bool has_progress = position && duration && *duration > 0;
  // A player without a readable "product" is reported under the app name "Plex".
  const std::string app = string_member(player, "product").value_or("Plex");
  return build_candidate(std::move(parsed), has_progress, has_progress ? *position / *duration : 0,
                         *state == "paused", "plex", app, DetectorKind::MediaServer);
}

std::vector<NowPlaying> read_plex_sessions(const json::Json& answer, std::string_view filter) {
  std::vector<NowPlaying> items;
  static const json::Json::json_pointer kSessions("/MediaContainer/Metadata");
  // Checked before at(), which would throw on a missing path; an answer without that path gives an
  // empty list.
  if (!answer.contains(kSessions)) return items;
  const json::Json& sessions = answer.at(kSessions);
  if (!sessions.is_array()) return items;
  for (const json::Json& session : sessions) {
    if (auto item = parse_plex_session(session, filter)) items.push_back(std::move(*item));
  }
  return items;
}

std::optional<NowPlaying> parse_jellyfin_session(const json::Json& session,
                                                 std::string_view filter) {
  // A session without NowPlayingItem has nothing playing and is dropped once the user filter
  // passes.
  if (!user_matches(filter, string_member(session, "UserName"))) return std::nullopt;
  const json::Json* item = member(session, "NowPlayingItem");
  if (item == nullptr) return std::nullopt;
  const json::Json& play_state = member_or_null(session, "PlayState");
  const json::Json* is_paused = member(play_state, "IsPaused");
  // Paused only when IsPaused is a real boolean true; a missing PlayState (kNull) or a non-boolean
  // value reads as playing.
  const bool paused = is_paused != nullptr && is_paused->is_boolean() && is_paused->get<bool>();

  const std::optional<std::string> type = string_member(*item, "Type");
  ParsedTitle parsed;
  if (type == "Movie") {
    auto name = string_member(*item, "Name");
    if (!name) return std::nullopt;
    parsed.title = std::move(*name);
    parsed.year = number_u32(*item, "ProductionYear");
    parsed.kind = MediaKind::Movie;
  } else if (type == "Episode") {
    auto series = string_member(*item, "SeriesName");
    if (!series) return std::nullopt;
    parsed.title = std::move(*series);
    parsed.season = number_u32(*item, "ParentIndexNumber");
    parsed.episode = number_u32(*item, "IndexNumber");
    parsed.episode_title = string_member(*item, "Name");
    parsed.kind = MediaKind::Tv;
  } else {
    return std::nullopt;
  }
  const auto position = read_number_field(play_state, "PositionTicks");
  const auto length = read_number_field(*item, "RunTimeTicks");
  // Both values are ticks, so the ratio needs no unit conversion: PositionTicks 9e9 over
  // RunTimeTicks 36e9 gives 0.25.
  const bool has_progress = position && length && *length > 0;
  const std::string app = string_member(session, "Client").value_or("Jellyfin");
  return build_candidate(std::move(parsed), has_progress, has_progress ? *position / *length : 0,
                         paused, "jellyfin", app, DetectorKind::MediaServer);
}

std::vector<NowPlaying> collect_jellyfin_sessions(const json::Json& sessions,
                                                  std::string_view filter) {
  std::vector<NowPlaying> items;
  // A body that is not an array yields no candidates rather than an error.
  if (!sessions.is_array()) return items;
  for (const json::Json& session : sessions) {
    if (auto item = parse_jellyfin_session(session, filter)) items.push_back(std::move(*item));
  }
  return items;
}

SourceResult query_plex(const http::Client& client, const ServerSettings& plex) {
  http::Request request;
  // The address as it was judged when its token was kept for it (model/settings).
  auto address = server_request_address(plex.url, "/status/sessions");
  // An address that cannot be built fails before any request is sent, with its error text after
  // "Plex address ".
  if (!address) return std::unexpected("Plex address " + address.error());
  request.url = std::move(*address);
  request.headers = plex_headers(plex.token);
  request.carries_credential = true;
  auto response = client.send(request);
  if (!response) return std::unexpected(describe_server_error("Plex", response.error()));
  // Tested before is_success so that a rejected token gets its own text instead of the generic
  // status text.
  if (response->status == 401) return std::unexpected(std::string("Plex rejected the token"));
  if (!response->is_success()) return std::unexpected(status_text("Plex HTTP ", *response));
  auto body = http::body_json(*response);
  if (!body) return std::unexpected(body.error());
  return read_plex_sessions(*body, plex.user);
}

SourceResult query_jellyfin(const http::Client& client, const ServerSettings& jellyfin) {
  http::Request request;
  auto address = server_request_address(jellyfin.url, "/Sessions?activeWithinSeconds=60");
  // As for Plex, a bad address fails before sending, under a "Jellyfin address " prefix.
  if (!address) return std::unexpected("Jellyfin address " + address.error());
  request.url = std::move(*address);
  request.headers = jellyfin_headers(jellyfin.token);
  request.carries_credential = true;
  auto response = client.send(request);
  if (!response) return std::unexpected(describe_server_error("Jellyfin", response.error()));
  // A 401 is told apart from other unsuccessful statuses so the error text names the API key.
  if (response->status == 401) return std::unexpected(std::string("Jellyfin rejected the API key"));
  if (!response->is_success()) return std::unexpected(status_text("Jellyfin HTTP ", *response));
  auto body = http::body_json(*response);
  if (!body) return std::unexpected(body.error());
  return collect_jellyfin_sessions(*body, jellyfin.user);
}

}  // namespace tovik::detect
