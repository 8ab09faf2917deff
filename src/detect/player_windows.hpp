// Player windows and player clocks: what one listed window contributes (its row and candidate),
// the known players' title suffixes and idle titles, the "12:30 / 45:00" player clock, and the
// memory that tells a stalled (paused) clock. Pure apart from that one locked memory; no
// platform calls.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "detect/windows_scan.hpp"
#include "support/clock.hpp"
#include "support/regex.hpp"

namespace tovik::detect {

// Cleaned player title -> (progress, the monotonic time that value was first seen).
using ClockStallMap = std::map<std::string, std::pair<double, MonoTime>, std::less<>>;

// The process-wide map behind its lock; held only for one `clock_stalled` call.
struct ClockStallMemory {
  std::mutex mutex;
  ClockStallMap map;
};
ClockStallMemory& clock_stall_memory();

// True when the same title showed exactly this progress 7 s or more ago.
bool clock_stalled(ClockStallMap& map, std::string_view title, double progress, MonoTime now);

const Regex& player_clock_re();  // PLAYER_CLOCK_RE

struct PlayerClock {
  double position = 0;  // seconds
  double duration = 0;
  bool operator==(const PlayerClock&) const = default;
};
std::optional<PlayerClock> parse_player_clock(std::string_view text);
double clock_seconds(std::string_view text);

std::optional<std::string> strip_player_suffix(std::string_view title,
                                               std::span<const std::string_view> suffixes);

// `bar` is the progress-bar fraction when the scan read one; `now` the scan's monotonic time.
WindowRow evaluate_player_window(std::string_view exe_path, std::string_view title,
                                 std::string_view role, std::optional<std::string> clock,
                                 std::optional<double> bar, MonoTime now);

inline constexpr std::string_view kInfoOnlyBrowserApp =
    "info only: window titles of browsers and apps are not used (their media session is)";
inline constexpr std::string_view kIgnoredPlayerIdle = "ignored: player idle (no file in the window title)";
inline constexpr std::string_view kIgnoredCouldNotParse = "ignored: couldn't parse a title";
inline constexpr std::string_view kIgnoredNoClock =
    "ignored: no player clock and no episode in the title (not playing?)";

}  // namespace tovik::detect
