// The now-playing item that every detection source reports, its two JSON forms, the stop
// payload, the one constructor of candidates from a parsed title, and the ranking that picks a
// cycle's winner. Pure data and functions; depends on the parser's records and support/json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/parse.hpp"
#include "support/json.hpp"

namespace tovik::detect {

// Which kind of detector produced a candidate. The order is fixed (diagnostics list it so):
enum class DetectorKind {
  WindowTitle,         // 0 "window title", weight 1
  MediaSession,        // 1 "media session", weight 6
  PlayerWebInterface,  // 2 "player web interface", weight 9
  PlayerControls,      // 3 "player controls", weight 9
  MediaServer,         // 4 "media server", weight 8
};

std::string_view detector_kind_name(DetectorKind kind);
int detector_kind_weight(DetectorKind kind);

struct NowPlaying {
  std::string title;
  std::optional<std::uint32_t> season;
  std::optional<std::uint32_t> episode;
  std::optional<std::string> episode_title;
  std::optional<std::uint32_t> year;
  std::optional<std::string> kind;  // "tv" or "movie"
  std::optional<double> progress;   // 0..1, three decimals; NaN is written as null
  bool paused = false;
  std::string source;
  std::string app;
  std::optional<std::string> link;
  DetectorKind detector = DetectorKind::WindowTitle;
};

// "paused" or "playing": the "state" of both JSON forms.
std::string_view play_state_field(bool paused);

// The text form: keys in declared order, absent fields left out except "progress" (null).
json::OrderedJson now_playing_to_ordered(const NowPlaying& item);
std::string now_playing_to_json(const NowPlaying& item);
// The value form: the same keys and values, ordered by key.
json::Json now_playing_to_value(const NowPlaying& item);

// {"state":"stopped"}
json::Json stop_payload();
inline constexpr std::string_view kStopPayloadText = R"({"state":"stopped"})";

std::optional<NowPlaying> build_candidate(std::optional<ParsedTitle> parsed, bool has_progress,
                                          double progress, bool paused, std::string_view source,
                                          std::string_view app, DetectorKind detector);

// From 1 to 132: weight, +100 playing, +20 with progress, +3 for a tv item with season and episode.
std::int32_t score_candidate(const NowPlaying& item);

// True when `a` is present and equal to `b` in every field (NaN progress equals nothing).
bool now_playing_eq(const std::optional<NowPlaying>& a, const NowPlaying& b);

// Stable sort by score, highest first; the first wins. Consumes the list.
std::optional<NowPlaying> pick_top_candidate(std::vector<NowPlaying> candidates);

}  // namespace tovik::detect
