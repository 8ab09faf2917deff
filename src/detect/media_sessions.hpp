// The media-session part of the desktop scan: the app-id classes, the rules that decide what a
// session contributes (with their decision texts), the timeline progress, and the enumeration
// over the platform's media-session source. Pure apart from the enumeration; no window reads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/fields.hpp"
#include "detect/windows_scan.hpp"

namespace tovik::detect {

// The class of an application id, in the order the rules test them.
struct AppKind {
  enum class Kind {
    VideoApp,  // with `name`, a short app name such as "netflix" or "vlc"
    Browser,
    MusicApp,
    Unknown,
  };
  Kind kind = Kind::Unknown;
  std::string_view name;  // video apps only
  bool operator==(const AppKind&) const = default;
};

AppKind classify_app_id(std::string_view id);

// What the session's playback type says: "Video"; "Music" or "Image"; anything else.
enum class PlaybackClass { Video, Music, Unpublished };

struct SessionClassification {
  std::optional<NowPlaying> candidate;
  std::string decision;
  std::optional<ParsedTitle> parsed;
  std::string app_kind;  // "video", "browser", "music" or "other"
  std::optional<std::string> source;
};

SessionClassification classify_session(std::string_view id, const SessionFields& fields,
                                       PlaybackClass playback, bool playing,
                                       std::optional<double> progress, bool skip_browsers);

// `progress` unrounded; the row keeps it to three decimals.
MediaSessionRow session_row(std::string_view id, const SessionFields& fields,
                            std::string_view playback_type, std::string_view status,
                            std::optional<SessionTimeline> timeline, std::optional<double> progress,
                            bool skip_browsers);

// All times in 100-ns ticks; none for a timeline under 60 s or a negative position.
std::optional<double> timeline_progress(std::int64_t start, std::int64_t end, std::int64_t position,
                                        std::int64_t last_updated, std::int64_t now, bool playing);

// The system's precise wall clock as ticks since 1601-01-01, never before 1970-01-01.
std::int64_t now_ticks();
// The same from a clock of the caller's (millisecond precision).
std::int64_t now_ticks(const Clock& clock);

// The status and playback-type texts of the system's codes.
std::string_view playback_status_text(std::int32_t code);
std::string_view playback_type_text(std::optional<std::int32_t> code);

// One row per session in the system's order, or "media sessions: " + the error.
std::expected<std::vector<MediaSessionRow>, std::string> enumerate_media_sessions(
    const ScanEnv& env, bool skip_browsers);

}  // namespace tovik::detect
