// The Disney+ player reader on scripted desktops: the page read, the per-video memory with its
// bound, the progress from the player or from the remembered length, and every decision.
#include "detect/disney_player.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/sim/sim_desktop.hpp"

namespace tovik::detect {
namespace {

using platform::SimDesktop;

// Parses a scripted scene. A parse error fails the test with its message, and an empty scene is
// returned so the test can go on and report further.
platform::SimScene scene(const std::string& json) {
  auto parsed = platform::read_sim_scene(json);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  return parsed.value_or(platform::SimScene{});
}

// The Disney+ app's window with a player page; `controls` are extra elements of the page.
std::string disney_window(const std::string& controls, const std::string& address =
                                                           "https://www.disneyplus.com/play/f63db666-b097?x=1#t") {
  // The window holds two documents: a home page first, then the player page. The player page's
  // children carry a padded title and the S1:E3 label. The reader reports the player page's
  // address, so it goes past the home document.
  return R"j({"windows": [{"handle": 3, "title": "Disney+", "elements": [
    {"control_type": "Document", "value": "https://www.disneyplus.com/home"},
    {"control_type": "Document", "value": ")j" + address + R"j(", "children": [
      {"class_name": "title-field hive-video-title", "name": " The Show "},
      {"control_type": "Text", "name": "S1:E3 Into the Woods"})j" + controls + R"j(]}]}]})j";
}

// Appends a progress slider, with position in range_value and length in range_maximum. The
// decisions read these as seconds, so 600 of 2400 prints as 10:00 of 40:00.
std::string slider(double position, double length) {
  return R"j(, {"control_type": "Slider", "class_name": "progress-bar", "name": "Timeline", "range_value": )j" +
         std::to_string(position) + R"j(, "range_maximum": )j" + std::to_string(length) + "}";
}

// A playing video row from the disney source that has already been judged a candidate. Its session
// timeline runs from 0 to 2400 at the given position, and its parsed title is the given title.
MediaSessionRow disney_row(double position, std::string title = "The Show") {
  MediaSessionRow row;
  row.aumid = "Disney.37853FC22B2CE_6rarf9sa4v8jt!App";
  row.app_kind = "video";
  row.source = "disney";
  row.title = title;
  row.playback_type = "Video";
  row.status = "Playing";
  row.timeline = SessionTimeline{0, 2400, position, std::nullopt};
  row.parsed = ParsedTitle{};
  row.parsed->title = title;
  row.decision = "candidate";
  return row;
}

class DisneyPlayerReader : public ::testing::Test {
 protected:
  // The Disney memory is reached through a lock and outlives a single apply call, so each test
  // clears it first. Without this, lengths remembered by one test would change the decisions of
  // the next.
  void SetUp() override {
    auto [lock, memory] = lock_disney_memory();
    memory = DisneyMemory{};
  }
  // Reads the player from a fresh simulated desktop and applies that read to a one-row list, then
  // returns the updated row. The memory is not reset between calls in one test, which the fallback
  // tests rely on.
  MediaSessionRow apply(const std::string& json, MediaSessionRow row) {
    SimDesktop sim(scene(json));
    std::vector<MediaSessionRow> rows{std::move(row)};
    apply_disney_player(rows, read_disney_player(sim.desktop()));
    return rows[0];
  }
};

// Seconds round to the nearest whole second and print as m:ss under an hour and h:mm:ss from an
// hour up. For example, 3725 is 1 hour, 2 minutes and 5 seconds, so 1:02:05. Negative values and
// NaN print 0:00, and 1e300 and infinity both print the same clamped clock.
TEST(FormatClock, RoundsToWholeSeconds) {
  const std::vector<std::pair<double, std::string>> rows = {
      {0, "0:00"}, {59.5, "1:00"}, {3599, "59:59"}, {3600, "1:00:00"}, {3725, "1:02:05"},
      {-5, "0:00"}, {599.4, "9:59"}, {36000, "10:00:00"},
      // Beyond any clock: clamped, never converted out of range.
      {1e300, "2501999792983:36:32"}, {std::numeric_limits<double>::infinity(), "2501999792983:36:32"},
      {-std::numeric_limits<double>::infinity(), "0:00"}, {std::numeric_limits<double>::quiet_NaN(), "0:00"}};
  for (const auto& [seconds, expected] : rows) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(format_clock(seconds), expected);
  }
}

// Two sliders are present, and the position and length reported are those of the first. The title
// comes back trimmed of its spaces, and the address keeps its query and fragment.
TEST_F(DisneyPlayerReader, ReadsTitleLabelAndSliderOfThePlayerPage) {
  SimDesktop sim(scene(disney_window(slider(600, 2400) + slider(1, 100))));
  const auto read = read_disney_player(sim.desktop());
  const auto* player = std::get_if<DisneyPlayer>(&read);
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(player->address, "https://www.disneyplus.com/play/f63db666-b097?x=1#t");
  EXPECT_EQ(player->title, "The Show");
  EXPECT_EQ(player->label, "S1:E3 Into the Woods");
  EXPECT_EQ(player->position, 600);
  EXPECT_EQ(player->length, 2400);
}

// First read: the slider gives 600 of 2400, so progress is 600/2400 = 0.25 and the detector is
// PlayerControls. Season 1 and episode 3 come from the S1:E3 label. The link is the address
// without its query and fragment.
TEST_F(DisneyPlayerReader, ProgressFromThePlayerThenFromTheRememberedLength) {
  MediaSessionRow row = apply(disney_window(slider(600, 2400)), disney_row(500));
  EXPECT_EQ(row.decision, "candidate (Disney+ 10:00 of 40:00 from the player)");
  EXPECT_EQ(row.progress, 0.25);
  ASSERT_TRUE(row.candidate);
  EXPECT_EQ(row.candidate->detector, DetectorKind::PlayerControls);
  EXPECT_EQ(row.candidate->progress, 0.25);
  EXPECT_EQ(row.candidate->title, "The Show");
  EXPECT_EQ(row.candidate->season, 1u);
  EXPECT_EQ(row.candidate->episode, 3u);
  EXPECT_EQ(row.candidate->source, "disney");
  EXPECT_EQ(row.candidate->app, "Disney.37853FC22B2CE_6rarf9sa4v8jt!App");
  EXPECT_EQ(row.candidate->link, "https://www.disneyplus.com/play/f63db666-b097");

  // Two minutes later the controls are hidden; the session's clock moved on by 120 s.
  row = apply(disney_window(""), disney_row(620));
  // There is no slider now, so the remembered length 2400 is used. The player was at 600 when the
  // session was at 500; the session has moved to 620, so the time is 600 + 120 = 720 s, which is
  // 12:00. Progress is 720/2400 = 0.3, and the detector becomes MediaSession.
  EXPECT_EQ(row.decision, "candidate (Disney+ 12:00 of 40:00 (length remembered, time from the media session))");
  EXPECT_EQ(row.progress, 0.3);
  ASSERT_TRUE(row.candidate);
  EXPECT_EQ(row.candidate->detector, DetectorKind::MediaSession);
  EXPECT_EQ(row.candidate->season, 1u);
}

// Each of these sliders is rejected: one with a short length, one with a position past the end,
// and ones with a negative value. The decision asks for the controls to be shown. The entry for
// the video id from the address is still created, but it holds no length.
TEST_F(DisneyPlayerReader, ImplausibleSliderIsNotRemembered) {
  for (const std::string& controls : {slider(30, 45), slider(2500, 2400), slider(-600, 2400), slider(600, -2400)}) {
    SCOPED_TRACE(controls);
    // SetUp runs again so each slider starts from empty memory.
    SetUp();
    const MediaSessionRow row = apply(disney_window(controls), disney_row(500));
    EXPECT_EQ(row.decision,
              "candidate (Disney+: move the mouse over the player once so its controls show; Tovik then reads "
              "the episode and length)");
    auto [lock, memory] = lock_disney_memory();
    EXPECT_EQ(memory.entries.at("f63db666-b097").length, std::nullopt);
  }
}

// Even 1e299 of 1e300 gives clock text, because format_clock clamps it. The progress is still the
// plain ratio, 0.1.
TEST_F(DisneyPlayerReader, HugeSliderValuesGiveADefinedClock) {
  const MediaSessionRow row = apply(disney_window(slider(1e299, 1e300)), disney_row(500));
  EXPECT_EQ(row.decision, "candidate (Disney+ 2501999792983:36:32 of 2501999792983:36:32 from the player)");
  EXPECT_EQ(row.progress, 0.1);
}

// After one full read, a window with no player page falls back to the last remembered video. It
// does so only when the session title matches, with case ignored ("the show" against "The Show").
// The time is 600 + 60 = 660 s, so 11:00, and the episode comes from memory but no link is given.
TEST_F(DisneyPlayerReader, PageNotFoundUsesTheLastVideoOnlyWithTheSameTitle) {
  apply(disney_window(slider(600, 2400)), disney_row(500));
  const std::string no_page = R"j({"windows": [{"handle": 3, "title": "Disney+", "elements": []}]})j";

  MediaSessionRow row = apply(no_page, disney_row(560, "the show"));
  EXPECT_EQ(row.decision, "candidate (Disney+ 11:00 of 40:00 (length remembered, time from the media session))");
  ASSERT_TRUE(row.candidate);
  EXPECT_EQ(row.candidate->episode, 3u);
  EXPECT_FALSE(row.candidate->link);

  // A different title gets nothing from memory: the candidate keeps the session title and has no
  // progress.
  row = apply(no_page, disney_row(560, "Another Show"));
  EXPECT_EQ(row.decision, "candidate (Disney+ player window not found: no episode or progress)");
  ASSERT_TRUE(row.candidate);
  EXPECT_EQ(row.candidate->title, "Another Show");
  EXPECT_FALSE(row.candidate->progress);
}

// Desktop failures are added to the decision in parentheses. A candidate stays a candidate, and an
// ignored row stays without one. A failure while creating the cache request is reported in the
// same way as a failure listing the windows.
TEST_F(DisneyPlayerReader, FailedReadsAreNamedInTheDecision) {
  const std::string failing = R"j({"fail": {"top_level_windows": "Access is denied. (0x80070005)"}})j";
  MediaSessionRow row = apply(failing, disney_row(500));
  EXPECT_EQ(row.decision, "candidate (reading the Disney+ player failed: Access is denied. (0x80070005))");

  MediaSessionRow untitled = disney_row(500, "");
  untitled.parsed.reset();
  untitled.decision = "ignored: no usable title (the app published nothing, or only its own name)";
  row = apply(failing, untitled);
  EXPECT_EQ(row.decision,
            "ignored: no usable title (the app published nothing, or only its own name) (reading the Disney+ "
            "player failed: Access is denied. (0x80070005))");
  EXPECT_FALSE(row.candidate);

  const std::string cache_fails = R"j({"fail": {"create_cache_request": "E_FAIL"}, "windows": [{"handle": 3, "title": "Disney+"}]})j";
  row = apply(cache_fails, disney_row(500));
  EXPECT_EQ(row.decision, "candidate (reading the Disney+ player failed: E_FAIL)");
}

// With no parsed session title, the player page's title and S1:E3 label supply both the candidate
// and the parsed fields.
TEST_F(DisneyPlayerReader, PlayerTitleGivesTheCandidateWhenTheSessionHasNone) {
  MediaSessionRow untitled = disney_row(500, "");
  untitled.parsed.reset();
  const MediaSessionRow row = apply(disney_window(""), untitled);
  ASSERT_TRUE(row.candidate);
  EXPECT_EQ(row.candidate->title, "The Show");
  ASSERT_TRUE(row.parsed);
  EXPECT_EQ(row.parsed->episode, 3u);
}

// The fifty stored entries plus the new video make 51. Once the count reaches that, only the
// newest entry is kept, and last_key names it.
TEST_F(DisneyPlayerReader, MemoryKeepsOnlyTheNewestEntryOnceItReachesFiftyOne) {
  {
    auto [lock, memory] = lock_disney_memory();
    for (int i = 0; i < 50; ++i) memory.entries["video-" + std::to_string(i)] = DisneyMemoryEntry{};
  }
  apply(disney_window(slider(600, 2400)), disney_row(500));
  auto [lock, memory] = lock_disney_memory();
  ASSERT_EQ(memory.entries.size(), 1u);
  EXPECT_EQ(memory.entries.begin()->first, "f63db666-b097");
  EXPECT_EQ(memory.last_key, "f63db666-b097");
}

// A row from another source, or one that is not playing, keeps its decision unchanged even though
// a player page is readable.
TEST_F(DisneyPlayerReader, ReaderIgnoresOtherRows) {
  MediaSessionRow other = disney_row(500);
  other.source = "hulu";
  MediaSessionRow stopped = disney_row(500);
  stopped.status = "Stopped";
  for (const MediaSessionRow& row : {other, stopped}) {
    EXPECT_EQ(apply(disney_window(slider(600, 2400)), row).decision, "candidate");
  }
}

}  // namespace
}  // namespace tovik::detect
