// The operating system's media sessions (which application plays what, its status, its media
// properties and its timeline), read as plain records so that the scan can apply its own rules
// to whatever a backend could or could not read. Depends only on the standard library.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tovik::platform {

// Time in the media-session unit: 100-nanosecond ticks; date-times count from 1601-01-01 UTC.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kTicksAt1970 = 116'444'736'000'000'000;

// The date-time of a wall-clock moment in ticks, never earlier than 1970-01-01.
inline std::int64_t ticks_from_system_time(std::chrono::system_clock::time_point t) {
  const auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return kTicksAt1970 + (since_1970.count() > 0 ? since_1970.count() / 100 : 0);
}
inline std::int64_t ticks_from_epoch_millis(std::int64_t millis) {
  return kTicksAt1970 + (millis > 0 ? millis * 10'000 : 0);
}

// Playback status codes as the system numbers them; any other value is an unknown status.
inline constexpr std::int32_t kPlaybackClosed = 0;
inline constexpr std::int32_t kPlaybackOpened = 1;
inline constexpr std::int32_t kPlaybackChanging = 2;
inline constexpr std::int32_t kPlaybackStopped = 3;
inline constexpr std::int32_t kPlaybackPlaying = 4;
inline constexpr std::int32_t kPlaybackPaused = 5;

// Playback type codes (0 unknown, 1 music, 2 video, 3 image).
inline constexpr std::int32_t kPlaybackTypeUnknown = 0;
inline constexpr std::int32_t kPlaybackTypeMusic = 1;
inline constexpr std::int32_t kPlaybackTypeVideo = 2;
inline constexpr std::int32_t kPlaybackTypeImage = 3;

// A session's media properties. An absent value is one that could not be read (or that the
// application does not publish); the scan decides what that means.
struct MediaProperties {
  std::optional<std::string> title{};
  std::optional<std::string> subtitle{};
  std::optional<std::string> artist{};
  std::optional<std::string> album_title{};
  std::optional<std::string> album_artist{};
  std::optional<std::int32_t> playback_type{};  // absent: not published or unreadable
  // The address of what plays (a file or a page), where the system publishes one.
  std::optional<std::string> url{};
};

// A session's timeline in ticks: three durations and the date-time of the system's last
// position update. An absent value could not be read.
struct MediaTimeline {
  std::optional<std::int64_t> start{};
  std::optional<std::int64_t> end{};
  std::optional<std::int64_t> position{};
  std::optional<std::int64_t> last_updated{};
};

// One session, each part as it was read: the value, or the error text of the failed read.
struct MediaSession {
  Result<std::string> app_id{};
  Result<std::int32_t> playback_status{};
  Result<MediaProperties> properties{};
  Result<MediaTimeline> timeline{};
  // What the player says of itself where the system lets it (its display name and the name of
  // its desktop entry); absent where it does not.
  std::optional<std::string> identity{};
  std::optional<std::string> desktop_entry{};
  // The categories of that desktop entry ("AudioVideo", "Audio", "Player", ...) as the
  // installed entry lists them; empty when there is none or it cannot be read.
  std::vector<std::string> categories{};
  // The process that publishes the session; absent when the system does not tell.
  std::optional<std::uint32_t> process_id{};
};

class MediaSessionSource {
 public:
  virtual ~MediaSessionSource() = default;
  // Every session in the order the system lists them (a system that lists them in no order of
  // its own: sorted by app id), or the error text of the enumeration.
  // A failure while stepping through the list ends it quietly with the sessions read so far.
  // Safe to call from several threads at once.
  virtual Result<std::vector<MediaSession>> sessions() = 0;
};

}  // namespace tovik::platform
