// The desktop scan's result as the detection cycle consumes it: media-session rows, window rows
// and the foreground row, each part either its rows or an error text; and the scan itself,
// which reads the desktop through the platform layer (injected, so tests run it on a scripted
// desktop with a hand-driven clock). Blocking: the cycle runs it on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "detect/now_playing.hpp"
#include "detect/parse.hpp"
#include "platform/desktop.hpp"
#include "support/clock.hpp"

namespace tovik::detect {

// The four flags of the scan options word, one byte each, lowest byte first.
struct ScanOptions {
  bool detect_media_sessions = false;  // byte 0
  bool report_mode = false;            // byte 1
  bool skip_browsers = false;          // byte 2
  bool detect_window_titles = false;   // byte 3
  std::uint32_t word() const;
  static ScanOptions from_word(std::uint32_t word);
  bool operator==(const ScanOptions&) const = default;
};

struct SessionTimeline {
  double start = 0, end = 0, position = 0;  // seconds
  std::optional<double> updated_ago;
  bool operator==(const SessionTimeline&) const = default;
};

// One media session of the system's media flyout.
struct MediaSessionRow {
  std::string aumid;
  // The player's own name for itself ("Chromium", "VLC media player"); empty where it gives none.
  std::string name;
  std::string app_kind;  // "video", "browser", "music" or "other"
  std::optional<std::string> source;
  std::string title, artist, album_title, album_artist, subtitle;
  std::string playback_type;  // "Music", "Video", "Image", "Unknown" or "(not published)"
  std::string status;         // "Closed", "Opened", "Changing", "Stopped", "Playing", "Paused", "Unknown"
  std::optional<SessionTimeline> timeline;
  std::optional<double> progress;  // three decimals
  std::optional<ParsedTitle> parsed;
  std::string decision;
  std::optional<NowPlaying> candidate;  // not serialised
  // The address the player publishes for what plays (a file or a page); empty when it
  // publishes none. Not serialised.
  std::string url;
};

// One evaluated window (or the foreground window's information row).
struct WindowRow {
  std::string exe;    // file name, lower case
  std::string title;  // as read
  std::string role;   // "player", "browser", "app" or "foreground"
  std::optional<std::string> source;
  std::optional<ParsedTitle> parsed;
  std::optional<std::string> clock;  // absent: no "clock" key in the report
  std::string decision;
  std::optional<NowPlaying> candidate;  // not serialised
};

struct WindowScan {
  std::optional<WindowRow> foreground;
  std::vector<WindowRow> windows;
  // What the desktop's window list leaves out, where it is limited (the status says so).
  std::optional<std::string> limit = std::nullopt;
};

struct ScanSnapshot {
  std::expected<std::vector<MediaSessionRow>, std::string> media_sessions;
  std::expected<WindowScan, std::string> windows;
};

// How long all the accessibility-tree reads of one scan may take together: a slow or hostile
// program on the accessibility bus cannot stretch a cycle beyond it.
inline constexpr std::chrono::milliseconds kTreeReadBudget{2500};

// What a scan reads: the desktop's sources (for this scan) and the clock (wall time for the
// session timelines, monotonic time for the player clocks and the deadline of the tree reads).
// Both must outlive the scan.
struct ScanEnv {
  const platform::Desktop& desktop;
  const Clock& clock;
  // Starts the title look-up of a streaming video id on the runtime; none: look-ups cannot
  // start (the reader then records the id as failed and retries it later).
  std::function<void(std::uint64_t)> start_netflix_lookup = {};
  // The tree reads of the scan (the streaming-player readers' and the window part's) share
  // one deadline, this far after the moment the first of these parts starts.
  std::chrono::milliseconds tree_read_budget = kTreeReadBudget;
};

// Media sessions (with the streaming-player readers), then windows, as the options ask.
// Never fails as a whole.
ScanSnapshot scan_windows_blocking(const ScanEnv& env, std::uint32_t options);
// The same over this platform's real desktop (its sources made for this scan over the
// program's lasting connections and accessibility backend) and the system clock.
ScanSnapshot scan_windows_blocking(std::uint32_t options,
                                   const std::function<void(std::uint64_t)>& start_netflix_lookup = {});

}  // namespace tovik::detect
