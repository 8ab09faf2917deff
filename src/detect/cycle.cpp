#include "detect/cycle.hpp"

#include <chrono>

#include "config/config.hpp"

namespace tovik::detect {

json::OrderedJson detector_statuses_to_json(const DetectorStatuses& s) {
  json::OrderedJson out = json::OrderedJson::object();
  out["mediaSessions"] = s.media_sessions;
  out["windowTitles"] = s.window_titles;
  out["vlc"] = s.vlc;
  out["mpc"] = s.mpc;
  out["plex"] = s.plex;
  out["jellyfin"] = s.jellyfin;
  return out;
}

json::OrderedJson player_row_to_json(const PlayerRow& row) {
  json::OrderedJson items = json::OrderedJson::array();
  for (const NowPlaying& item : row.items) items.push_back(now_playing_to_ordered(item));
  json::OrderedJson out = json::OrderedJson::object();
  out["name"] = row.name;
  out["status"] = row.status;
  out["items"] = std::move(items);
  out["decision"] = row.decision;
  return out;
}

std::expected<http::Client, std::string> build_http_client() {
  using namespace std::chrono_literals;
  http::ClientOptions options;
  options.total_timeout = 2500ms;
  options.connect_timeout = 1200ms;
  options.user_agent = std::string(config::kUserAgent);
  return http::Client::build(std::move(options));
}

ScanOptions scan_options(const Settings& settings, bool report_mode) {
  return ScanOptions{settings.detect_media_sessions, report_mode, settings.skip_browsers,
                     settings.detect_window_titles};
}

namespace {

// Removes the candidate of a row that a switched-off detector produced (report mode scans it
// anyway, so that the row is shown), then collects what is left.
template <class Row>
void gate_rows(std::vector<Row>& rows, bool enabled, std::string_view off_decision,
               std::vector<NowPlaying>& candidates) {
  for (Row& row : rows) {
    if (!enabled && row.candidate) {
      row.candidate.reset();
      row.decision = std::string(off_decision);
    }
    if (row.candidate) candidates.push_back(*row.candidate);
  }
}

}  // namespace

void apply_scan(CycleReport& report, const Settings& settings,
                std::expected<ScanSnapshot, std::string> scan) {
  std::expected<std::vector<MediaSessionRow>, std::string> sessions =
      scan ? std::move(scan->media_sessions) : std::unexpected(scan.error());
  std::expected<WindowScan, std::string> windows =
      scan ? std::move(scan->windows) : std::unexpected(scan.error());

  report.detectors.media_sessions =
      !settings.detect_media_sessions ? "off" : sessions ? "ok" : sessions.error();
  report.detectors.window_titles =
      !settings.detect_window_titles ? "off" : windows ? "ok" : windows.error();

  if (!sessions) {
    report.media_sessions_error = sessions.error();
  } else {
    // The decision names the switch as the settings page labels it.
    gate_rows(*sessions, settings.detect_media_sessions,
              "ignored: \"" + std::string(config::kPlatformWords.media_sessions) + "\" is off in Settings",
              report.candidates);
    report.media_sessions = std::move(*sessions);
  }

  if (!windows) {
    report.windows_error = windows.error();
  } else {
    gate_rows(windows->windows, settings.detect_window_titles,
              "ignored: \"Player windows\" is off in Settings", report.candidates);
    report.windows = std::move(windows->windows);
    report.foreground = std::move(windows->foreground);
  }
}

void add_player_row(CycleReport& report, std::string_view name,
                    std::string DetectorStatuses::*status_field, std::optional<SourceResult> result) {
  PlayerRow row;
  row.name = std::string(name);
  if (!result) {
    row.status = "off";
  } else if (!*result) {
    row.status = result->error();
  } else {
    row.status = "ok";
    row.items = std::move(**result);
  }
  if (row.status == "off") {
    row.decision = "off in Settings";
  } else if (row.status == "ok") {
    row.decision = row.items.empty() ? "nothing playing" : "candidate";
  } else {
    row.decision = "ignored: " + row.status;
  }
  report.detectors.*status_field = row.status;
  report.candidates.insert(report.candidates.end(), row.items.begin(), row.items.end());
  report.players.push_back(std::move(row));
}

}  // namespace tovik::detect
