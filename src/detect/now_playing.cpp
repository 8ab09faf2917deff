/*
 * Turns a parsed title into a now-playing candidate, writes it in two JSON forms and picks one
 * winner among candidates. build_candidate fixes the kind and rounds the progress. The build_json
 * template fills both JSON forms with the same keys. score_candidate ranks items, and
 * pick_top_candidate returns the highest-scoring one. now_playing_eq compares every field, and a
 * NaN progress never matches.
 */
#include "detect/now_playing.hpp"

#include <algorithm>
#include <cmath>

#include "support/text.hpp"

namespace tovik::detect {

std::string_view detector_kind_name(DetectorKind kind) {
  switch (kind) {
    case DetectorKind::WindowTitle: return "window title";
    case DetectorKind::MediaSession: return "media session";
    case DetectorKind::PlayerWebInterface: return "player web interface";
    case DetectorKind::PlayerControls: return "player controls";
    case DetectorKind::MediaServer: return "media server";
  }
  // Reached only for a value outside the listed enumerators; it answers like WindowTitle.
  return "window title";
}

int detector_kind_weight(DetectorKind kind) {
  switch (kind) {
    case DetectorKind::WindowTitle: return 1;
    case DetectorKind::MediaSession: return 6;
    case DetectorKind::PlayerWebInterface: return 9;
    case DetectorKind::PlayerControls: return 9;
    case DetectorKind::MediaServer: return 8;
  }
  return 1;
}

std::string_view play_state_field(bool paused) { return paused ? "paused" : "playing"; }

namespace {

// J is either JSON type; both get the same insertions, and the type alone decides the key order.
template <class J>
J build_json(const NowPlaying& item) {
  J out = J::object();
  out["title"] = item.title;
  if (item.season) out["season"] = *item.season;
  if (item.episode) out["episode"] = *item.episode;
  if (item.episode_title) out["episodeTitle"] = *item.episode_title;
  if (item.year) out["year"] = *item.year;
  if (item.kind) out["kind"] = *item.kind;
  // A NaN or infinite progress is written as null, the same as an absent one.
  if (item.progress && std::isfinite(*item.progress)) {
    out["progress"] = *item.progress;
  } else {
    out["progress"] = nullptr;
  }
  out["state"] = play_state_field(item.paused);
  out["source"] = item.source;
  out["app"] = item.app;
  if (item.link) out["link"] = *item.link;
  return out;
}

// Both absent counts as equal, and one absent does not. NaN compares unequal to everything, so an
// item with NaN progress never equals even itself.
bool same_progress(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;  // NaN equals nothing
}

}  // namespace

json::OrderedJson now_playing_to_ordered(const NowPlaying& item) {
  return build_json<json::OrderedJson>(item);
}

std::string now_playing_to_json(const NowPlaying& item) {
  return json::dump(now_playing_to_ordered(item));
}

json::Json now_playing_to_value(const NowPlaying& item) { return build_json<json::Json>(item); }

json::Json stop_payload() { return json::Json{{"state", "stopped"}}; }

std::optional<NowPlaying> build_candidate(std::optional<ParsedTitle> parsed, bool has_progress,
                                          double progress, bool paused, std::string_view source,
                                          std::string_view app, DetectorKind detector) {
  if (!parsed) return std::nullopt;
  // A title that is only white space gives no candidate.
  if (text::trim_white_space(parsed->title).empty()) return std::nullopt;
  NowPlaying item;
  switch (parsed->kind) {
    case MediaKind::Tv: item.kind = "tv"; break;
    case MediaKind::Movie: item.kind = "movie"; break;
    // With no stated kind, a year marks a movie; without a year the kind stays absent.
    case MediaKind::Unknown:
      if (parsed->year) item.kind = "movie";
      break;
  }
  if (has_progress) {
    // NaN is kept unrounded. Other values are clamped to 0..1 and rounded to three decimals:
    // 0.12345 becomes 123.45, rounds to 123 and gives 0.123, while 1.7 clamps to 1.0.
    if (std::isnan(progress)) {
      item.progress = progress;
    } else {
      // std::round rounds halves away from zero.
      item.progress = std::round(std::clamp(progress, 0.0, 1.0) * 1000.0) / 1000.0;
    }
  }
  item.title = std::move(parsed->title);
  item.season = parsed->season;
  item.episode = parsed->episode;
  item.episode_title = std::move(parsed->episode_title);
  item.year = parsed->year;
  item.paused = paused;
  item.source = std::string(source);
  item.app = std::string(app);
  item.detector = detector;
  return item;
}

// Example: a playing media-session item with progress and a tv season and episode scores
// 6+100+20+3 = 129.
std::int32_t score_candidate(const NowPlaying& item) {
  std::int32_t score = detector_kind_weight(item.detector);
  if (!item.paused) score += 100;
  if (item.progress) score += 20;
  if (item.kind == "tv" && item.season && item.episode) score += 3;
  return score;
}

bool now_playing_eq(const std::optional<NowPlaying>& a, const NowPlaying& b) {
  if (!a) return false;
  return a->title == b.title && a->season == b.season && a->episode == b.episode &&
         a->episode_title == b.episode_title && a->year == b.year && a->kind == b.kind &&
         same_progress(a->progress, b.progress) && a->paused == b.paused &&
         a->source == b.source && a->app == b.app && a->link == b.link &&
         a->detector == b.detector;
}

// The stable sort keeps input order among equal scores, so on a tie the earliest candidate wins.
std::optional<NowPlaying> pick_top_candidate(std::vector<NowPlaying> candidates) {
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const NowPlaying& a, const NowPlaying& b) {
                     return score_candidate(a) > score_candidate(b);
                   });
  return std::move(candidates.front());
}

}  // namespace tovik::detect
