// The desktop scan's result as the detection cycle consumes it: media-session rows, window rows
// and the foreground row, each part either its rows or an error text. `scan_windows_blocking`
// is the place where the desktop scan fills these in; until it lands it scans nothing.
// Blocking: the cycle runs it on the runtime's blocking pool. Depends on the parser's records.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "detect/now_playing.hpp"
#include "detect/parse.hpp"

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
};

// One media session of the system's media flyout.
struct MediaSessionRow {
  std::string aumid;
  std::string app_kind;  // "video", "browser", "music" or "other"
  std::optional<std::string> source;
  std::string title, artist, album_title, album_artist, subtitle;
  std::string playback_type;
  std::string status;
  std::optional<SessionTimeline> timeline;
  std::optional<double> progress;
  std::optional<ParsedTitle> parsed;
  std::string decision;
  std::optional<NowPlaying> candidate;  // not serialised
};

// One evaluated window (or the foreground window's information row).
struct WindowRow {
  std::string exe;
  std::string title;
  std::string role;  // "player", "browser", "app" or "foreground"
  std::optional<std::string> source;
  std::optional<ParsedTitle> parsed;
  std::optional<std::string> clock;
  std::string decision;
  std::optional<NowPlaying> candidate;  // not serialised
};

struct WindowScan {
  std::optional<WindowRow> foreground;
  std::vector<WindowRow> windows;
};

struct ScanSnapshot {
  std::expected<std::vector<MediaSessionRow>, std::string> media_sessions;
  std::expected<WindowScan, std::string> windows;
};

// Runs the desktop scan for the packed options. Never fails as a whole.
ScanSnapshot scan_windows_blocking(std::uint32_t options);

}  // namespace tovik::detect
