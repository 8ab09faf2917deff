// The media servers: Plex's "/status/sessions" and Jellyfin/Emby's "/Sessions" lists, each
// session of the configured user that plays an episode or a film read into a candidate of the
// media server kind. The servers name show, season and episode themselves, so no title is
// parsed. The queries block on the network; the readers are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/settings.hpp"
#include "detect/cycle.hpp"
#include "detect/now_playing.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace tovik::detect {

SourceResult query_plex(const http::Client& client, const ServerSettings& plex);
SourceResult query_jellyfin(const http::Client& client, const ServerSettings& jellyfin);

// The request headers, in the order sent (values come from the trimmed token).
std::vector<http::Header> plex_headers(std::string_view token);
std::vector<http::Header> jellyfin_headers(std::string_view token);
std::string jellyfin_authorization(std::string_view token);

std::string trim_server_url(std::string_view url);
std::string describe_server_error(std::string_view name, const http::Error& failure);
bool user_matches(std::string_view filter, const std::optional<std::string>& user);
std::optional<double> read_number_field(const json::Json& object, std::string_view name);

std::vector<NowPlaying> read_plex_sessions(const json::Json& answer, std::string_view filter);
std::optional<NowPlaying> parse_plex_session(const json::Json& session, std::string_view filter);
std::vector<NowPlaying> collect_jellyfin_sessions(const json::Json& sessions, std::string_view filter);
std::optional<NowPlaying> parse_jellyfin_session(const json::Json& session, std::string_view filter);

}  // namespace tovik::detect
