// The diagnostics record: what one fresh detection cycle found, the decision that the ranking
// makes beside every row, what the detection loop holds, and the main window's address; its
// full form (declared key order) and its site form (sorted keys, fewer rows). Pure records and
// steps; the asynchronous evaluation is in report_task.hpp. No asio, no shared state here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/settings.hpp"
#include "detect/cycle.hpp"
#include "detect/detect_state.hpp"
#include "detect/now_playing.hpp"
#include "platform/desktop_accessibility.hpp"
#include "support/json.hpp"

namespace tovik::detect {

// The settings that the evaluation used, without ports, addresses or credentials.
struct ReportSettings {
  std::string base_url;
  bool paused = false;
  bool skip_browsers = false;
  bool detect_media_sessions = false;
  bool detect_window_titles = false;
  bool vlc = false, mpc = false, plex = false, jellyfin = false;  // each source's `enabled`
  // Where the key of the stored passwords and tokens lives: "keyring", "key file" or "none",
  // with the last read's or save's problem after ": ".
  std::string credential_store = "none";
  // Desktop accessibility, which the streaming-player readers need: "on", "off: " with how to
  // switch it on, and what the program did to it.
  std::string accessibility = platform::accessibility_status_text({});
};
ReportSettings report_settings(const Settings& settings);

struct CandidateRow {
  NowPlaying item;
  std::string detector;  // detector_kind_name of the item's kind
  std::int32_t score = 0;
  std::string decision;
};

struct PageInfo {
  std::optional<std::string> main_url;  // without query and fragment
  std::optional<std::uint64_t> last_site_load;
  std::optional<std::uint64_t> last_page_pull;
};

struct DetectionReport {
  std::string app_version;
  std::string os;
  std::uint64_t generated_at = 0;
  ReportSettings settings;
  DetectorStatuses detectors;
  std::vector<MediaSessionRow> media_sessions;
  std::optional<std::string> media_sessions_error;
  std::vector<WindowRow> windows;
  std::optional<std::string> windows_error;
  std::optional<WindowRow> foreground;
  std::vector<PlayerRow> players;
  std::vector<CandidateRow> candidates;  // by score, highest first, stably
  std::optional<NowPlaying> would_emit;
  std::optional<NowPlaying> current;
  std::optional<LastEmit> last_emit;
  PageInfo page;
};

inline constexpr std::string_view kUsedDecision = "USED";
inline constexpr std::string_view kTrackingPausedDecision = "ignored: tracking paused";

// 'ignored: lower priority than "TITLE"'
std::string lower_priority_decision(const NowPlaying& chosen);
// The decision of a source row whose candidate is `candidate`: paused, "USED", or lower priority.
std::string candidate_decision_text(bool paused, const std::optional<NowPlaying>& chosen,
                                    const NowPlaying& candidate);

struct RankedCandidates {
  std::optional<NowPlaying> chosen;  // none while paused or without candidates
  std::vector<CandidateRow> rows;    // sorted by score
};
// Ranks the cycle's candidates as the loop would (unless paused), builds the candidate rows and
// rewrites the decisions of the source rows that produced a candidate.
RankedCandidates rank_for_report(CycleReport& cycle, bool paused);

// The address without its query and fragment; none when it does not read as a URL.
std::optional<std::string> address_without_query(std::string_view address);

json::OrderedJson report_settings_to_json(const ReportSettings& settings);
json::OrderedJson candidate_row_to_json(const CandidateRow& row);
json::OrderedJson page_info_to_json(const PageInfo& page);
json::OrderedJson detection_report_to_json(const DetectionReport& report);

// The full form: compact text in declared key order (the last emission's payload sorted).
std::string detection_report_full_text(const DetectionReport& report);
// The site form: every key sorted, no "foreground" and no "lastEmit", and only the window rows
// of role "player" or with a source.
json::Json detection_report_site_value(const DetectionReport& report);
std::string detection_report_site_text(const DetectionReport& report);

}  // namespace tovik::detect
