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

// The id without the instance suffix that a player adds to tell its processes apart
// ("chromium.instance29153" and "firefox.instance_1_617" give "chromium" and "firefox"), so
// that an app keeps its name from one start to the next. Other ids stay as they are.
std::string stable_app_id(std::string_view id);

// What the session's playback type says: "Video"; "Music" or "Image"; anything else.
enum class PlaybackClass { Video, Music, Unpublished };

// The playback-type text of a session that publishes no type but whose player's desktop entry
// says that it plays audio and no video.
inline constexpr std::string_view kMusicByDesktopEntry = "Music (desktop entry)";

// What is known of a session beyond its five texts.
struct SessionHints {
  // The site that the player's published address, or its own window's title, names: taken when
  // the texts name none.
  std::optional<std::string_view> site;
  // The address the player publishes ("" for none): a music service's address in it makes a
  // browser session a music site's.
  std::string_view url;
};

struct SessionClassification {
  std::optional<NowPlaying> candidate;
  std::string decision;
  std::optional<ParsedTitle> parsed;
  std::string app_kind;  // "video", "browser", "music" or "other"
  std::optional<std::string> source;
};

SessionClassification classify_session(std::string_view id, const SessionFields& fields,
                                       PlaybackClass playback, bool playing,
                                       std::optional<double> progress, bool skip_browsers,
                                       const SessionHints& hints = {});

// `progress` unrounded; the row keeps it to three decimals. The playback class follows the
// playback-type text ("Video"; "Music", "Image" or `kMusicByDesktopEntry`; anything else).
MediaSessionRow session_row(std::string_view id, const SessionFields& fields,
                            std::string_view playback_type, std::string_view status,
                            std::optional<SessionTimeline> timeline, std::optional<double> progress,
                            bool skip_browsers, const SessionHints& hints = {});

// The title of a session that publishes none: the file name of its `file:` address
// (percent-decoded), as a player's window title shows it; "" for any other address.
std::string title_of_file_address(std::string_view address);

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

// One row per session in the system's order, or "media sessions: " + the error. A row carries
// the player's own name, and what it publishes and says of itself fills in what its texts lack:
// the title from a file address, the site from a page address or from the title of the
// player's own window, the music class from its desktop entry's categories.
std::expected<std::vector<MediaSessionRow>, std::string> enumerate_media_sessions(
    const ScanEnv& env, bool skip_browsers);

}  // namespace tovik::detect
