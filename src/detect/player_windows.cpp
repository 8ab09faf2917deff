/*
 * Turns one listed window into a WindowRow, holding its decision text, parsed fields and, when it
 * counts, a candidate. Windows whose role is not "player" are parsed for display only. Player
 * windows are matched by their lower-cased exe file name against a fixed table, then stripped of
 * suffixes and idle titles by `player_title`. Desktop players have the rest parsed as a file path,
 * while MovieBox Pro has it parsed as a media title with progress taken from its bar or clock.
 * That progress feeds the process-wide stall map, read under its mutex, to tell a paused playback.
 */
#include "detect/player_windows.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <vector>

#include "detect/fields.hpp"
#include "detect/parse.hpp"
#include "support/text.hpp"

namespace tovik::detect {
namespace {

// Required means a title without a listed suffix is taken as idle; Optional strips a suffix only
// when one is there; None leaves the title as it is.
enum class SuffixRule { Required, Optional, None };
// When a player's idle titles are compared: with the lower-cased title before the suffix is
// stripped (MPC, MovieBox Pro), or ASCII case-insensitively with the stripped title (mpv).
enum class IdleRule { None, BeforeStrip, AfterStrip };

// The exe names are lower case, as they are compared exactly with the lower-cased file name. `id`
// becomes the row's source, and `moviebox` picks the title-and-clock path in
// `evaluate_player_window`.
struct KnownPlayer {
  std::vector<std::string_view> exes;
  std::vector<std::string_view> suffixes;
  SuffixRule suffix_rule;
  std::vector<std::string_view> idle_titles;
  IdleRule idle_rule;
  std::string_view id;
  bool moviebox = false;
};

// Built once, on the first call, and only read afterwards.
const std::vector<KnownPlayer>& known_players() {
  static const std::vector<KnownPlayer> players{
      {{"vlc", "vlc.exe"}, {" - VLC media player"}, SuffixRule::Required, {}, IdleRule::None, "vlc"},
      {{"mpv", "mpv.exe", "mpvnet.exe"}, {" - mpv.net", " - mpv"}, SuffixRule::Optional,
       {"no file", "mpv", "mpv.net"}, IdleRule::AfterStrip, "mpv"},
      {{"mpc-hc", "mpc-hc.exe", "mpc-be.exe", "mpc-hc64.exe", "mpc-be64.exe"},
       {" - MPC-BE", " - MPC-HC", " - Media Player Classic Home Cinema"}, SuffixRule::Optional,
       {"media player classic home cinema", "mpc-hc", "mpc-be", "media player classic"}, IdleRule::BeforeStrip,
       "mpc"},
      {{"potplayer.exe", "potplayer64.exe", "potplayermini.exe", "potplayermini64.exe"}, {" - PotPlayer"},
       SuffixRule::Required, {}, IdleRule::None, "potplayer"},
      {{"wmplayer.exe"}, {" - Windows Media Player"}, SuffixRule::Required, {}, IdleRule::None, "wmp"},
      {{"video.ui.exe", "microsoft.media.player.exe"}, {" - Media Player", " - Films & TV", " - Movies & TV"},
       SuffixRule::Required, {}, IdleRule::None, "wmp"},
      {{"movieboxpro.exe"}, {}, SuffixRule::None, {"moviebox pro", "movieboxpro", "moviebox", "libvlcsharp.wpf"},
       IdleRule::BeforeStrip, "windows-app", true},
  };
  return players;
}

// A linear search that returns the first entry listing the name, or null for an unknown exe, which
// the caller treats as idle.
const KnownPlayer* find_player(std::string_view exe) {
  for (const KnownPlayer& p : known_players()) {
    if (std::find(p.exes.begin(), p.exes.end(), exe) != p.exes.end()) return &p;
  }
  return nullptr;
}

// Cuts at the last backslash or slash, so "C:\Apps\VLC.exe" gives "vlc.exe".
std::string lower_file_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  return text::to_lower_unicode(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Only the decision is set; exe, title, role and clock already filled in stay on the row.
WindowRow idle(WindowRow row) {
  row.decision = std::string(kIgnoredPlayerIdle);
  return row;
}

// The stripped title when the window shows a file; none when the player is idle.
std::optional<std::string> player_title(const KnownPlayer& player, std::string_view t) {
  // For mpv, "No file - mpv" loses " - mpv" and then matches "no file" ignoring case, so it is
  // idle. For MPC, a bare "MPC-HC" equals an idle title before any strip.
  const std::string lower = text::to_lower_unicode(t);
  const auto is_idle_title = [&](auto&& same) {
    return std::any_of(player.idle_titles.begin(), player.idle_titles.end(), same);
  };
  if (player.idle_rule == IdleRule::BeforeStrip &&
      is_idle_title([&](std::string_view idle) { return lower == idle; })) {
    return std::nullopt;
  }
  // With SuffixRule::None (MovieBox Pro) this unstripped title is what gets parsed.
  std::string stripped(t);
  if (player.suffix_rule != SuffixRule::None) {
    std::optional<std::string> s = strip_player_suffix(t, player.suffixes);
    if (s) {
      stripped = std::move(*s);
    } else if (player.suffix_rule == SuffixRule::Required) {
      return std::nullopt;
    }
  }
  if (player.idle_rule == IdleRule::AfterStrip &&
      is_idle_title([&](std::string_view idle) { return text::equals_ignore_ascii_case(stripped, idle); })) {
    return std::nullopt;
  }
  stripped = std::string(text::trim_white_space(stripped));
  if (stripped.empty()) return std::nullopt;
  return stripped;
}

// A bar of 0.4567 gives "45.7% (progress bar)".
std::string bar_clock_text(double bar) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", bar * 100.0);
  return std::string(buffer) + "% (progress bar)";
}

}  // namespace

ClockStallMemory& clock_stall_memory() {
  static ClockStallMemory memory;
  return memory;
}

bool clock_stalled(ClockStallMap& map, std::string_view title, double progress, MonoTime now) {
  // Seven whole seconds without a new value: the player is paused. The entry keeps the moment
  // the value was first seen, so the age grows while the value stands.
  if (auto it = map.find(title); it != map.end() && it->second.first == progress) {
    // duration_cast truncates, so 6.9 s reads as 6 and is not yet a stall, while 7.0 s reads as 7
    // and is. The progress is compared with exact equality, so any change in it replaces the entry
    // with a fresh time.
    return std::chrono::duration_cast<std::chrono::seconds>(now - it->second.second).count() > 6;
  }
  // Clearing bounds the map, at the cost of restarting the stall timing of every title kept so
  // far.
  if (map.size() > 50) map.clear();
  map.insert_or_assign(std::string(title), std::pair{progress, now});
  return false;
}

const Regex& player_clock_re() {
  // Takes "12:30 / 45:00" or "1:02:03 / 1:30:00", with blanks allowed around the times and the
  // slash.
  static const Regex re(R"(^\s*((?:\d{1,2}:)?\d{1,2}:\d{2})\s*/\s*((?:\d{1,2}:)?\d{1,2}:\d{2})\s*$)");
  return re;
}

double clock_seconds(std::string_view text) {
  double total = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    const std::string_view part = text.substr(start, colon == std::string_view::npos ? text.npos : colon - start);
    // \d also takes the digits of other scripts; such a part reads as 0.
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) value = 0;
    // Each part multiplies the total so far by 60: "1:02:03" gives (1*60+2)*60+3 = 3723.
    total = total * 60 + static_cast<double>(value);
    if (colon == std::string_view::npos) return total;
    start = colon + 1;
  }
}

std::optional<PlayerClock> parse_player_clock(std::string_view text) {
  const std::optional<RegexMatch> m = player_clock_re().find(text);
  if (!m) return std::nullopt;
  const PlayerClock clock{clock_seconds(m->str(1)), clock_seconds(m->str(2))};
  // A zero duration, as in "0:00 / 0:00", would divide by zero in the caller, so it is rejected,
  // as is a position past the end.
  if (!(clock.duration > 0) || clock.position > clock.duration) return std::nullopt;
  return clock;
}

std::optional<std::string> strip_player_suffix(std::string_view title,
                                               std::span<const std::string_view> suffixes) {
  const std::string lower = text::to_lower_unicode(title);
  for (std::string_view suffix : suffixes) {
    const std::string lower_suffix = text::to_lower_unicode(suffix);
    // The size check keeps the byte count `cut` from wrapping below zero when lower-casing made
    // the suffix longer than the title.
    if (!lower.ends_with(lower_suffix) || lower_suffix.size() > title.size()) continue;
    // The cut is counted in bytes from the end of the title as read; lower-casing can change a
    // character's length, so a cut that would split a character is no match.
    const std::size_t cut = title.size() - lower_suffix.size();
    // A byte of the form 10xxxxxx continues a character, so cutting there would split it.
    if (cut < title.size() && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) continue;
    return std::string(text::trim_white_space(title.substr(0, cut)));
  }
  return std::nullopt;
}

WindowRow evaluate_player_window(std::string_view exe_path, std::string_view title,
                                 std::string_view role, std::optional<std::string> clock,
                                 std::optional<double> bar, MonoTime now) {
  WindowRow row;
  row.exe = lower_file_name(exe_path);
  row.title = std::string(title);
  row.role = std::string(role);
  row.clock = std::move(clock);

  // Browsers and apps are reported through their media session, so here their title is only parsed
  // for display and gets no candidate.
  if (role != "player") {
    auto [cleaned, site] = clean_window_title(title);
    SessionFields fields;
    fields.title = std::move(cleaned);
    row.parsed = parse_media_fields(fields);
    if (site) row.source = std::string(*site);
    row.decision = std::string(kInfoOnlyBrowserApp);
    return row;
  }

  const std::string_view t = text::trim_white_space(title);
  if (t.empty()) return idle(std::move(row));
  const KnownPlayer* player = find_player(row.exe);
  if (!player) return idle(std::move(row));
  std::optional<std::string> stripped = player_title(*player, t);
  if (!stripped) return idle(std::move(row));
  row.source = std::string(player->id);

  if (!player->moviebox) {
    // Desktop players show the file's name.
    row.parsed = parse_media_path(*stripped);
    row.candidate = build_candidate(row.parsed, false, 0.0, false, player->id, row.exe, DetectorKind::WindowTitle);
    row.decision = std::string(row.candidate ? "candidate" : kIgnoredCouldNotParse);
    return row;
  }

  // MovieBox Pro shows the video's title, and its clock or progress bar in its controls.
  SessionFields fields;
  fields.title = *stripped;
  row.parsed = parse_media_fields(fields);
  std::optional<double> progress;
  // A bar wins over a clock when both are read, and the clock text stays as read. With only a bar,
  // a clock text is made from it. The clock "12:30 / 45:00" alone gives 750 / 2700, about 0.278.
  if (row.clock) {
    const std::optional<PlayerClock> c = parse_player_clock(*row.clock);
    if (bar) {
      progress = bar;
    } else if (c) {
      progress = c->position / c->duration;
    }
  } else if (bar) {
    progress = bar;
    row.clock = bar_clock_text(*bar);
  }
  // Without progress, only a title that yields an episode or a year is kept; any other is taken as
  // not playing.
  if (!progress && (!row.parsed || (!row.parsed->episode && !row.parsed->year))) {
    row.decision = std::string(kIgnoredNoClock);
    return row;
  }
  bool paused = false;
  if (progress) {
    ClockStallMemory& memory = clock_stall_memory();
    // The lock is held only for this one check, keyed by the stripped title.
    std::lock_guard lock(memory.mutex);
    paused = clock_stalled(memory.map, *stripped, *progress, now);
  }
  // Progress, when known, makes the candidate come from the player's controls; otherwise it comes
  // from its window title.
  row.candidate = build_candidate(row.parsed, progress.has_value(), progress.value_or(0.0), paused, "windows-app",
                                  row.exe, progress ? DetectorKind::PlayerControls : DetectorKind::WindowTitle);
  row.decision = std::string(row.candidate ? "candidate" : kIgnoredCouldNotParse);
  return row;
}

}  // namespace tovik::detect
