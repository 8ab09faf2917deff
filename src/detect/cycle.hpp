// One detection cycle's records and its pure steps: the detector statuses, the network
// sources' rows, the report, the scan options word, the settings gates over the scan's rows,
// and the HTTP client of the detection engine. The asynchronous cycle itself is in tasks.hpp.
// Reads only its own copy of the settings; no shared state, no asio.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/settings.hpp"
#include "detect/now_playing.hpp"
#include "detect/windows_scan.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace tovik::detect {

// "ok", "off" or an error text per detector; six empty texts before the first cycle.
struct DetectorStatuses {
  std::string media_sessions;
  std::string window_titles;
  std::string vlc;
  std::string mpc;
  std::string plex;
  std::string jellyfin;
  bool operator==(const DetectorStatuses&) const = default;
};

json::OrderedJson detector_statuses_to_json(const DetectorStatuses& statuses);

struct PlayerRow {
  std::string name;      // "VLC web interface", "MPC web interface", "Plex", "Jellyfin"
  std::string status;    // "off", "ok" or the source's error text
  std::vector<NowPlaying> items;
  std::string decision;  // "off in Settings", "candidate", "nothing playing", "ignored: " + status
};

json::OrderedJson player_row_to_json(const PlayerRow& row);

struct CycleReport {
  std::optional<WindowRow> foreground;
  std::vector<NowPlaying> candidates;  // collection order
  DetectorStatuses detectors;
  std::vector<MediaSessionRow> media_sessions;
  std::vector<WindowRow> windows;
  std::vector<PlayerRow> players;  // VLC, MPC, Plex, Jellyfin
  std::optional<std::string> media_sessions_error;
  std::optional<std::string> windows_error;
};

// What one network source gave: its candidates or its error text.
using SourceResult = std::expected<std::vector<NowPlaying>, std::string>;

// Total time-out 2.5 s, connection time-out 1.2 s, user agent "TovikRaridoz/0.1.5".
std::expected<http::Client, std::string> build_http_client();

ScanOptions scan_options(const Settings& settings, bool report_mode);

// Steps of the cycle over the scan's result; `scan` holds the scan, or the text of a failed
// scan task, which then stands for both parts.
void apply_scan(CycleReport& report, const Settings& settings,
                std::expected<ScanSnapshot, std::string> scan);

// The row of one network source; `result` is none when the source was not asked. Also writes
// the status into `report.detectors` through `status_field` and appends the candidates.
void add_player_row(CycleReport& report, std::string_view name, std::string DetectorStatuses::*status_field,
                    std::optional<SourceResult> result);

// A player shows its window and publishes a media session (or answers on its web interface) for
// one playback: the window's title knows neither the pause nor the progress, so its candidate
// gives way to the other one's. A player window's candidate that describes the same item
// (title, season, episode) as a media-session row's candidate or a web-interface item of the
// same player (the same player id, or the same program) is dropped, with a decision that names
// the row it repeats. Runs once every source has given its rows.
void drop_windows_seen_elsewhere(CycleReport& report);

inline constexpr std::string_view kVlcRowName = "VLC web interface";
inline constexpr std::string_view kMpcRowName = "MPC web interface";
inline constexpr std::string_view kPlexRowName = "Plex";
inline constexpr std::string_view kJellyfinRowName = "Jellyfin";

}  // namespace tovik::detect
