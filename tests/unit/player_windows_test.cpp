// Player windows and player clocks: the known players' titles, MovieBox Pro's clock and bar,
// and the stall rule driven by a hand-moved monotonic clock.
#include "detect/player_windows.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tovik::detect {
namespace {

using namespace std::chrono_literals;

TEST(EvaluatePlayerWindow, KnownPlayersTitles) {
  // The time is irrelevant here because no row passes a clock or bar, so no stall state is read.
  const MonoTime now{};
  struct Row {
    const char* name;
    const char* exe;
    const char* title;
    std::string decision;
    std::optional<std::string> parsed_title = std::nullopt;
    std::optional<std::uint32_t> season = std::nullopt, episode = std::nullopt;
  } rows[] = {
      {"vlc with its suffix", "C:\\Program Files\\VideoLAN\\VLC\\vlc.exe",
       "Show.Name.S01E02.mkv - VLC media player", "candidate", "Show Name", 1, 2},
      {"vlc idle", "vlc.exe", "VLC media player", std::string(kIgnoredPlayerIdle)},
      {"vlc suffix in other case", "VLC.EXE", "Show.Name.S01E02.mkv - vlc MEDIA player", "candidate", "Show Name",
       1, 2},
      {"mpv no file", "mpv.exe", "No file - mpv", std::string(kIgnoredPlayerIdle)},
      {"mpv bare", "mpv.exe", "mpv", std::string(kIgnoredPlayerIdle)},
      {"mpv.net idle", "mpvnet.exe", "MPV.NET", std::string(kIgnoredPlayerIdle)},
      {"mpv without suffix", "mpv.exe", "Show.Name.S03E04.mkv", "candidate", "Show Name", 3, 4},
      {"mpv.net suffix first", "mpvnet.exe", "Show.Name.S03E04.mkv - mpv.net", "candidate", "Show Name", 3, 4},
      {"mpc idle", "mpc-hc64.exe", "Media Player Classic Home Cinema", std::string(kIgnoredPlayerIdle)},
      {"mpc stripped", "mpc-hc64.exe", "Show S01E02.mkv - MPC-HC", "candidate", "Show", 1, 2},
      {"vlc only its suffix", "vlc.exe", "  - VLC media player", std::string(kIgnoredPlayerIdle)},
      {"mpc suffix after two blanks", "mpc-be64.exe", "Show.S01E02.mkv  - MPC-BE", "candidate", "Show", 1, 2},
      {"movies and tv stripped", "Video.UI.exe", "Show S01E05 - Movies & TV", "candidate", "Show", 1, 5},
      {"movies and tv without suffix", "video.ui.exe", "Show S01E05", std::string(kIgnoredPlayerIdle)},
      {"potplayer", "PotPlayerMini64.exe", "Show.S02E01.mkv - PotPlayer", "candidate", "Show", 2, 1},
      {"wmp without suffix", "wmplayer.exe", "Windows Media Player", std::string(kIgnoredPlayerIdle)},
      {"player not in the table", "someplayer.exe", "Show S01E02", std::string(kIgnoredPlayerIdle)},
      {"blank title", "vlc.exe", "   ", std::string(kIgnoredPlayerIdle)},
      {"moviebox idle", "MovieBoxPro.exe", "MovieBox Pro", std::string(kIgnoredPlayerIdle)},
      {"moviebox libvlc", "movieboxpro.exe", "LibVLCSharp.WPF", std::string(kIgnoredPlayerIdle)},
      {"moviebox film without clock", "movieboxpro.exe", "Some Film", std::string(kIgnoredNoClock)},
      {"moviebox episode without clock", "movieboxpro.exe", "Show S01E03", "candidate", "Show", 1, 3},
      {"no title to parse", "vlc.exe", "... - VLC media player", std::string(kIgnoredCouldNotParse)},
      // The Linux builds of VLC and mpv, as their windows read under X11.
      {"vlc on linux", "/usr/bin/vlc", "Show Name S01E03 - VLC media player", "candidate", "Show Name", 1, 3},
      {"vlc on linux idle", "/usr/bin/vlc", "VLC media player", std::string(kIgnoredPlayerIdle)},
      {"mpv on linux", "/usr/bin/mpv", "Show.Name.S01E03.1080p.mkv - mpv", "candidate", "Show Name", 1, 3},
      {"mpv on linux idle", "/usr/bin/mpv", "No file - mpv", std::string(kIgnoredPlayerIdle)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The arguments are the executable, the title, the role, an optional clock text, an optional
    // bar fraction and the current time.
    const WindowRow r = evaluate_player_window(row.exe, row.title, "player", std::nullopt, std::nullopt, now);
    EXPECT_EQ(r.role, "player");
    EXPECT_EQ(r.title, row.title);
    EXPECT_EQ(r.decision, row.decision);
    EXPECT_EQ(r.clock, std::nullopt);
    EXPECT_EQ(r.candidate.has_value(), row.decision == "candidate");
    // Idle rows carry no source at all, unlike rows that were parsed but not accepted.
    if (row.decision == std::string(kIgnoredPlayerIdle)) {
      EXPECT_EQ(r.source, std::nullopt);
    }
    if (!r.candidate) continue;
    EXPECT_EQ(r.candidate->title, row.parsed_title);
    EXPECT_EQ(r.candidate->season, row.season);
    EXPECT_EQ(r.candidate->episode, row.episode);
    EXPECT_EQ(r.candidate->detector, DetectorKind::WindowTitle);
    EXPECT_EQ(r.candidate->progress, std::nullopt);
    EXPECT_FALSE(r.candidate->paused);
    // A candidate's app is the row's exe, which is the lower-cased file name taken from the path,
    // as the next test shows.
    EXPECT_EQ(r.candidate->app, r.exe);
    EXPECT_EQ(r.candidate->source, r.source);
  }
}

TEST(EvaluatePlayerWindow, VlcCandidateNamesPlayerAndExe) {
  // The full path with an upper-case file name checks that exe becomes the bare lower-case name.
  const WindowRow r = evaluate_player_window("C:\\Program Files\\VideoLAN\\VLC\\VLC.exe",
                                             "Show.Name.S01E02.mkv - VLC media player", "player",
                                             std::string("1:00 / 2:00"), std::nullopt, MonoTime{});
  EXPECT_EQ(r.exe, "vlc.exe");
  EXPECT_EQ(r.source, "vlc");
  // The clock text is kept on the row for display even though this player's candidate takes no
  // progress from it.
  EXPECT_EQ(r.clock, "1:00 / 2:00");  // shown, but not used for this player
  ASSERT_TRUE(r.candidate);
  EXPECT_EQ(r.candidate->app, "vlc.exe");
  EXPECT_EQ(r.candidate->progress, std::nullopt);
}

TEST(EvaluatePlayerWindow, BrowsersAndAppsOnlyInform) {
  // In the browser role the title is still parsed and its source named, but the decision only
  // informs and no candidate is made.
  const WindowRow r = evaluate_player_window("C:\\x\\msedge.exe", "Show S01E02 - Netflix - Microsoft Edge",
                                             "browser", std::nullopt, std::nullopt, MonoTime{});
  EXPECT_EQ(r.exe, "msedge.exe");
  EXPECT_EQ(r.source, "netflix");
  ASSERT_TRUE(r.parsed);
  EXPECT_EQ(r.parsed->title, "Show");
  EXPECT_EQ(r.parsed->episode, 2u);
  EXPECT_EQ(r.decision, kInfoOnlyBrowserApp);
  EXPECT_FALSE(r.candidate);

  const WindowRow app = evaluate_player_window("Kodi.exe", "Kodi", "app", std::nullopt, std::nullopt, MonoTime{});
  // A program in the app role whose name gives no source still informs only.
  EXPECT_EQ(app.source, std::nullopt);
  EXPECT_EQ(app.decision, kInfoOnlyBrowserApp);
}

TEST(EvaluatePlayerWindow, MovieBoxProgressFromClockOrBar) {
  struct Row {
    const char* name;
    const char* title;
    std::optional<std::string> clock;
    std::optional<double> bar;
    std::string decision;
    std::optional<double> progress;
    std::optional<std::string> row_clock;
    DetectorKind detector = DetectorKind::PlayerControls;
  } rows[] = {
      {"clock", "Clock Film A", "12:30 / 45:00", std::nullopt, "candidate", 0.278, "12:30 / 45:00"},
      {"bar wins over clock", "Clock Film B", "12:30 / 45:00", 0.5, "candidate", 0.5, "12:30 / 45:00"},
      {"bar alone", "Clock Film C", std::nullopt, 0.425, "candidate", 0.425, "42.5% (progress bar)"},
      {"clock past the end", "Clock Film D", "50:00 / 45:00", std::nullopt, std::string(kIgnoredNoClock),
       std::nullopt, "50:00 / 45:00"},
      {"zero clock, episode title", "Clock Show S01E02", "0:00 / 0:00", std::nullopt, "candidate", std::nullopt,
       "0:00 / 0:00", DetectorKind::WindowTitle},
      {"film with year, no clock", "Clock Film (2019)", std::nullopt, std::nullopt, "candidate", std::nullopt,
       std::nullopt, DetectorKind::WindowTitle},
  };
  // A clock of 12:30 / 45:00 is 750 / 2700 s, or 0.2777…, kept as 0.278. A bar value wins over the
  // clock, and a bar alone is shown as "42.5% (progress bar)". A clock past its end is dropped. A
  // zero clock falls back to the title's episode or year, with no progress, under the WindowTitle
  // detector.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WindowRow r = evaluate_player_window("MovieBoxPro.exe", row.title, "player", row.clock, row.bar,
                                               MonoTime{} + 1h);
    EXPECT_EQ(r.decision, row.decision);
    EXPECT_EQ(r.clock, row.row_clock);
    EXPECT_EQ(r.source, "windows-app");
    if (!r.candidate) continue;
    EXPECT_EQ(r.candidate->progress, row.progress);
    EXPECT_EQ(r.candidate->detector, row.detector);
    EXPECT_EQ(r.candidate->source, "windows-app");
    EXPECT_EQ(r.candidate->app, "movieboxpro.exe");
    EXPECT_FALSE(r.candidate->paused);
  }
}

TEST(EvaluatePlayerWindow, MovieBoxClockThatStandsStillIsPaused) {
  // Each read passes clock.mono(), so the stall rule measures how long the same clock text has
  // stood.
  ManualClock clock;
  auto read = [&](const char* text) {
    return evaluate_player_window("movieboxpro.exe", "Stall Show S01E01", "player", std::string(text),
                                  std::nullopt, clock.mono());
  };
  ASSERT_TRUE(read("12:30 / 45:00").candidate);
  EXPECT_FALSE(read("12:30 / 45:00").candidate->paused);
  clock.advance(6900ms);
  EXPECT_FALSE(read("12:30 / 45:00").candidate->paused);  // 6 whole seconds
  clock.advance(100ms);
  // The clock has now stood for 7.0 s, which is the point where it counts as paused.
  EXPECT_TRUE(read("12:30 / 45:00").candidate->paused);
  // A changed reading replaces the stored value and first-seen time, so the stall count starts
  // again.
  EXPECT_FALSE(read("12:31 / 45:00").candidate->paused);  // moves: a new entry
  clock.advance(7s);
  EXPECT_TRUE(read("12:31 / 45:00").candidate->paused);
}

TEST(ClockStalled, FirstSeenTimeStaysWhileTheValueStands) {
  // The map stores, per title, the last value and when it was first seen.
  ClockStallMap map;
  const MonoTime t0{};
  EXPECT_FALSE(clock_stalled(map, "A", 0.25, t0));
  EXPECT_FALSE(clock_stalled(map, "A", 0.25, t0 + 3s));
  EXPECT_FALSE(clock_stalled(map, "A", 0.25, t0 + 6999ms));
  // Exactly 7 s after first sight counts as stalled, while 6999 ms does not.
  EXPECT_TRUE(clock_stalled(map, "A", 0.25, t0 + 7s));
  // Repeated equal readings do not move the first-seen time.
  EXPECT_EQ(map.at("A").second, t0);
  EXPECT_FALSE(clock_stalled(map, "A", 0.26, t0 + 8s));
  // A new value replaces the entry and restarts the timer at the time it was seen.
  EXPECT_EQ(map.at("A"), (std::pair{0.26, t0 + 8s}));
  // A title it has not seen starts fresh, even at a later time and with a value another title
  // holds.
  EXPECT_FALSE(clock_stalled(map, "B", 0.26, t0 + 20s));  // keyed by title
}

TEST(ClockStalled, EmptiedBeforeAStoreWhenItHoldsMoreThanFifty) {
  const MonoTime t0{};
  struct Row {
    const char* name;
    int entries;
    const char* title;
    std::size_t size_after;
  } rows[] = {
      {"50 entries only add", 50, "new", 51},
      {"51 entries, new title", 51, "new", 1},
      {"51 entries, known title with a new value", 51, "t0", 1},
      {"51 entries, known title, same value", 51, "same", 51},
  };
  // With more than 50 entries, any store (a new title or a changed value) first clears the map,
  // leaving one entry. An unchanged value stores nothing, so the size stays the same.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClockStallMap map;
    for (int i = 0; i < row.entries; ++i) map.emplace("t" + std::to_string(i), std::pair{0.5, t0});
    const double value = std::string_view(row.title) == "same" ? 0.5 : 0.7;
    // The "same" row passes title t1 with its stored 0.5, so nothing is stored and the size stays
    // 51.
    EXPECT_FALSE(clock_stalled(map, std::string_view(row.title) == "same" ? "t1" : row.title, value, t0 + 1s));
    EXPECT_EQ(map.size(), row.size_after);
  }
}

TEST(ParsePlayerClock, AcceptsPositionWithinDuration) {
  struct Row {
    const char* text;
    std::optional<PlayerClock> expected;
  } rows[] = {
      {"12:30 / 45:00", PlayerClock{750, 2700}},
      {"  1:02:03/1:30:00 ", PlayerClock{3723, 5400}},
      {"0:00 / 0:01", PlayerClock{0, 1}},
      {"45:00 / 45:00", PlayerClock{2700, 2700}},
      {"50:00 / 45:00", std::nullopt},
      {"0:00 / 0:00", std::nullopt},
      {"12:30", std::nullopt},
      {"123:00 / 200:00", std::nullopt},
      {"12:30 / 45:00 left", std::nullopt},
      {"12:3 / 45:00", std::nullopt},
  };
  // A position past its duration, a zero duration, a missing duration, trailing text and a
  // one-digit part are each rejected. So is the row "123:00 / 200:00".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_player_clock(row.text), row.expected);
  }
}

TEST(ClockSeconds, FoldsPartsFromTheLeft) {
  // Parts are folded left as total * 60 + part, so 1:02:03 is (1 * 60 + 2) * 60 + 3 = 3723.
  EXPECT_EQ(clock_seconds("1:02:03"), 3723);
  EXPECT_EQ(clock_seconds("45:00"), 2700);
  // A part that does not read as an ASCII number counts as 0 (\d takes other scripts' digits).
  EXPECT_EQ(clock_seconds("\u0661\u0662:30"), 30);
  // "x" reads as 0, so 0 * 60 + 1 gives 1.
  EXPECT_EQ(clock_seconds("x:1"), 1);
}

TEST(StripPlayerSuffix, FirstListedSuffixWins) {
  constexpr std::array<std::string_view, 2> mpv{" - mpv.net", " - mpv"};
  // Matching ignores case, and the text before the suffix is returned.
  EXPECT_EQ(strip_player_suffix("movie.mkv - MPV.NET", mpv), "movie.mkv");
  // Blanks around the remaining title are trimmed, on both sides.
  EXPECT_EQ(strip_player_suffix("  movie.mkv  - mpv", mpv), "movie.mkv");
  // A title without any listed suffix gives nullopt, which is not the same as an empty result.
  EXPECT_EQ(strip_player_suffix("movie.mkv", mpv), std::nullopt);
  // A non-ASCII title before a suffix in another case is kept unchanged.
  EXPECT_EQ(strip_player_suffix("Übergang - MPV", mpv), "Übergang");
  // A title that is only the suffix gives an empty string.
  EXPECT_EQ(strip_player_suffix(" - mpv", mpv), "");
}

}  // namespace
}  // namespace tovik::detect
