#include "detect/cycle.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "config/config.hpp"
#include "detect/media_sessions.hpp"
#include "support/text.hpp"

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
  // A window list that the desktop limits works, but says what it leaves out.
  report.detectors.window_titles = !settings.detect_window_titles ? "off"
                                   : windows                      ? windows->limit.value_or("ok")
                                                                  : windows.error();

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

namespace {

// The desktop players whose window rows and media sessions share a player id.
constexpr std::array<std::string_view, 5> kPlayerIds = {"vlc", "mpc", "mpv", "potplayer", "wmp"};

// The program behind an executable or an app id: its file name in lower case, without ".exe"
// and without the ".instance…" that a second MPRIS player of one program carries in its name.
std::string program_key(std::string_view app) {
  const std::string stable = stable_app_id(app);
  const std::size_t cut = stable.find_last_of("\\/");
  std::string name = text::to_lower_unicode(cut == std::string::npos ? stable : stable.substr(cut + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

bool same_player(const NowPlaying& window, const NowPlaying& other) {
  const bool known_player =
      std::find(kPlayerIds.begin(), kPlayerIds.end(), window.source) != kPlayerIds.end();
  if (known_player && window.source == other.source) return true;
  const std::string key = program_key(window.app);
  return !key.empty() && key == program_key(other.app);
}

bool same_item(const NowPlaying& a, const NowPlaying& b) {
  return a.season == b.season && a.episode == b.episode &&
         text::to_lower_unicode(a.title) == text::to_lower_unicode(b.title);
}

// The decision for a window whose playback `report` already has from another row, or none.
std::optional<std::string> seen_elsewhere(const CycleReport& report, const NowPlaying& window) {
  auto repeats = [&](const NowPlaying& other) { return same_player(window, other) && same_item(window, other); };
  constexpr std::string_view kCounts = " (its state and progress count)";
  for (const MediaSessionRow& row : report.media_sessions) {
    if (row.candidate && repeats(*row.candidate)) {
      return "ignored: duplicate of media session \"" + row.aumid + "\"" + std::string(kCounts);
    }
  }
  for (const PlayerRow& row : report.players) {
    if (std::any_of(row.items.begin(), row.items.end(), repeats)) {
      return "ignored: duplicate of \"" + row.name + "\"" + std::string(kCounts);
    }
  }
  return std::nullopt;
}

}  // namespace

void drop_windows_seen_elsewhere(CycleReport& report) {
  for (WindowRow& row : report.windows) {
    if (!row.candidate || row.candidate->detector != DetectorKind::WindowTitle) continue;
    std::optional<std::string> decision = seen_elsewhere(report, *row.candidate);
    if (!decision) continue;
    // The window's copy among the candidates: no other row gives a window-title candidate, and
    // the window scan already keeps one of two equal windows.
    auto it = std::find_if(report.candidates.begin(), report.candidates.end(),
                           [&](const NowPlaying& c) { return now_playing_eq(c, *row.candidate); });
    if (it != report.candidates.end()) report.candidates.erase(it);
    row.candidate.reset();
    row.decision = std::move(*decision);
  }
}

}  // namespace tovik::detect
