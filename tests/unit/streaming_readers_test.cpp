// The three streaming-player readers as the scan runs them, on scripted desktops: with "Ignore
// browsers" on, a browser's rows stay skipped and no window is read for them; and all the tree
// reads of one scan share one deadline, whose end the rows of the readers left unread name.
#include "detect/streaming_readers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "detect/disney_player.hpp"
#include "detect/moviebox_page.hpp"
#include "detect/netflix_lookup.hpp"
#include "detect/windows_scan.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "support/streaming_memories.hpp"

namespace tovik::detect {
namespace {

using namespace std::chrono_literals;
using platform::SimDesktop;

// Parses the scripted desktop. On a parse error the EXPECT marks the test failed, and an empty
// SimScene is returned so the test carries on instead of throwing from value().
platform::SimScene scene(const std::string& json) {
  auto parsed = platform::read_sim_scene(json);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  return parsed.value_or(platform::SimScene{});
}

// Chromium with a Netflix tab (reading it takes `netflix_ms`), a Disney+ tab and a MovieBox
// tab, each in a window of its own.
std::string browser_windows(std::uint32_t netflix_ms = 0, const std::string& sessions = "") {
  // The sessions text is spliced in right after the opening brace, so it must end in a comma, as
  // the callers' texts do. readMs on window 7 is how long the simulated read of that window takes.
  // All three windows belong to pid 12, whose image is a browser, which is what makes these
  // browser tabs.
  return R"j({)j" + sessions + R"j("windows": [
    {"handle": 7, "title": "Netflix - Chromium", "pid": 12, "readMs": )j" + std::to_string(netflix_ms) + R"j(,
     "elements": [{"control_type": "Document", "value": "https://www.netflix.com/watch/81234567", "children": [
       {"control_type": "Text", "name": "Show"}, {"control_type": "Text", "name": "S2:E5"}]}]},
    {"handle": 8, "title": "The Show | Disney+ - Chromium", "pid": 12, "elements": [
      {"control_type": "Document", "value": "https://www.disneyplus.com/play/f63db666-b097", "children": [
        {"control_type": "Text", "name": "S1:E3 Into the Woods"},
        {"control_type": "Slider", "name": "Timeline", "range_value": 600, "range_maximum": 2400}]}]},
    {"handle": 9, "title": "Show S01E04 - MovieBox - Chromium", "pid": 12, "elements": [
      {"control_type": "Document", "value": "https://www.movieboxpro.app/tv/show", "children": [
        {"class_name": "vjs-mbp-title", "children": [{"control_type": "Text", "name": "Show S01E04"}]}]}]}],
    "processes": [{"pid": 12, "image": "/usr/lib/chromium/chromium"}]})j";
}

// Builds a row the way the session part shows a browser tab. Every tab shares the one aumid of pid
// 12, publishes no playback type and is playing; only source, title and decision differ.
MediaSessionRow browser_row(std::string source, std::string title, std::string decision) {
  MediaSessionRow row;
  row.aumid = "chromium.instance12";
  row.app_kind = "browser";
  row.source = std::move(source);
  row.title = std::move(title);
  row.playback_type = "(not published)";
  row.status = "Playing";
  row.decision = std::move(decision);
  return row;
}

// Compared verbatim: a skipped row must come back with exactly this decision.
const std::string kSkipped = "ignored: browser skipped (\"Ignore browsers\" is on in Settings)";

// The rows of the three tabs as the session part makes them, with or without the skip.
std::vector<MediaSessionRow> tab_rows(bool skipped) {
  // With the skip off, the first tab's published title alone is not usable, so only a read of its
  // player can turn it into a candidate.
  MediaSessionRow netflix = browser_row("netflix", "Netflix", skipped ? kSkipped : "ignored: no usable title");
  MediaSessionRow disney = browser_row("disney", "The Show", skipped ? kSkipped : "candidate");
  // 600 s and 2400 s are what later appear as "10:00 of 40:00" in the second tab's decision.
  disney.timeline = SessionTimeline{0, 2400, 600, std::nullopt};
  disney.parsed = ParsedTitle{};
  disney.parsed->title = "The Show";
  MediaSessionRow moviebox = browser_row("other", "Show - MovieBox", skipped ? kSkipped : "candidate");
  moviebox.timeline = SessionTimeline{0, 2700, 60, std::nullopt};
  ParsedTitle parsed;
  parsed.title = "Show";
  moviebox.parsed = parsed;
  // Candidates are built only for the unskipped rows, so in the skipped set no row has a
  // candidate, as the first test checks.
  if (!skipped) {
    disney.candidate = build_candidate(disney.parsed, false, 0, false, "disney", "chromium.instance12",
                                       DetectorKind::MediaSession);
    moviebox.candidate = build_candidate(parsed, false, 0, false, "other", "chromium.instance12",
                                         DetectorKind::MediaSession);
  }
  return {netflix, disney, moviebox};
}

// Each test gets a fresh manual clock and reader hooks.
class StreamingReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reader memories are process-wide, so they are cleared first; otherwise one test's reads
    // could change another's decisions.
    testing::forget_streaming_reader_memories();
    hooks.clock = &clock;
    // A no-op, so reading a player never starts a real lookup.
    hooks.start_lookup = [](std::uint64_t) {};
  }
  ManualClock clock;
  NetflixReaderHooks hooks;
};

// Compares only the fields the readers may change: decision, candidate, parsed title, progress and
// aumid. Title and timeline are not compared.
bool same_rows(const std::vector<MediaSessionRow>& a, const std::vector<MediaSessionRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // If `a` has a candidate, `b` must have an equal one (now_playing_eq); if `a` has none, `b`
    // must have none either.
    const bool same_candidate = a[i].candidate ? now_playing_eq(b[i].candidate, *a[i].candidate) : !b[i].candidate;
    if (a[i].decision != b[i].decision || !same_candidate || a[i].parsed != b[i].parsed ||
        a[i].progress != b[i].progress || a[i].aumid != b[i].aumid) {
      return false;
    }
  }
  return true;
}

TEST_F(StreamingReaders, WithIgnoreBrowsersOnABrowsersRowsStaySkippedAndNoWindowIsRead) {
  SimDesktop sim(scene(browser_windows()), clock);
  const auto desktop = sim.desktop();
  const std::vector<MediaSessionRow> before = tab_rows(true);
  std::vector<MediaSessionRow> rows = before;
  // The last argument is the "Ignore browsers" setting, here on.
  run_streaming_readers(rows, desktop, hooks, true);
  EXPECT_TRUE(same_rows(rows, before));
  for (const MediaSessionRow& row : rows) {
    EXPECT_EQ(row.decision, kSkipped);
    EXPECT_FALSE(row.candidate);
  }
  // Zero window listings and zero automation objects show that the readers never touched the
  // desktop for the skipped rows.
  EXPECT_EQ(sim.calls("top_level_windows"), 0u);
  EXPECT_EQ(sim.calls("create_automation"), 0u);
  // The cache is keyed by the title id from window 7's watch URL; it stays empty, so no lookup was
  // started for the skipped tab.
  EXPECT_FALSE(netflix_lookup_cache().get(81234567));

  // A player's own row beside them is still read; the browser's rows keep their places.
  MediaSessionRow app = browser_row("disney", "The Show", "candidate");
  // A different aumid and app_kind "video" make this a player app's own row, which the browser
  // skip does not cover.
  app.aumid = "Disney.37853FC22B2CE_6rarf9sa4v8jt!App";
  app.app_kind = "video";
  app.timeline = SessionTimeline{0, 2400, 600, std::nullopt};
  app.parsed = ParsedTitle{};
  app.parsed->title = "The Show";
  rows = before;
  // Inserted between browser rows, so the test also checks that the readers keep the order of the
  // rows.
  rows.insert(rows.begin() + 1, app);
  run_streaming_readers(rows, desktop, hooks, true);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].aumid, app.aumid);
  // The app row is read from its timeline: 600 s of 2400 s shown as 10:00 of 40:00.
  EXPECT_EQ(rows[1].decision, "candidate (Disney+ 10:00 of 40:00 from the player)");
  // The three browser rows, picked out around the inserted one, must still equal the skipped
  // originals.
  EXPECT_TRUE(same_rows({rows[0], rows[2], rows[3]}, before));
}

TEST_F(StreamingReaders, WithIgnoreBrowsersOffTheSameTabsAreRead) {
  SimDesktop sim(scene(browser_windows()), clock);
  auto rows = tab_rows(false);
  // With the skip off, each decision comes from the scene: Text children give window 7's show and
  // S2:E5, window 8's Timeline slider gives 600 of 2400, and window 9's vjs-mbp-title element
  // gives its episode text.
  run_streaming_readers(rows, sim.desktop(), hooks, false);
  EXPECT_EQ(rows[0].decision, "candidate (show from the Netflix player) + S2:E5 from the Netflix player");
  EXPECT_EQ(rows[1].decision, "candidate (Disney+ 10:00 of 40:00 from the player)");
  EXPECT_EQ(rows[2].decision, "candidate (MovieBox Pro player: \"Show S01E04\")");
}

// The scan's session part and readers together: a skipped Chromium tab on Netflix stays skipped.
TEST_F(StreamingReaders, TheScanKeepsASkippedNetflixTabSkipped) {
  // The only session the scene publishes: the shared browser aumid, with a title that is just the
  // service's name.
  const std::string sessions = R"j("sessions": [{"app_id": "chromium.instance12", "status": "Playing",
    "properties": {"title": "Netflix"}}],)j";
  SimDesktop sim(scene(browser_windows(0, sessions)), clock);
  const auto desktop = sim.desktop();
  // detect_media_sessions makes the scan build session rows; skip_browsers is the "Ignore
  // browsers" setting.
  const ScanOptions options{.detect_media_sessions = true, .skip_browsers = true};
  // Runs the session part and the readers in one blocking scan on the simulated desktop.
  const ScanSnapshot snapshot = scan_windows_blocking(ScanEnv{desktop, clock}, options.word());
  ASSERT_TRUE(snapshot.media_sessions.has_value());
  ASSERT_EQ(snapshot.media_sessions->size(), 1u);
  EXPECT_EQ(snapshot.media_sessions->front().decision, kSkipped);
  EXPECT_FALSE(snapshot.media_sessions->front().candidate);
  // No automation object was created, so the skipped tab never led to a tree read.
  EXPECT_EQ(sim.calls("create_automation"), 0u);
}

TEST_F(StreamingReaders, TheReadsOfOneScanShareOneDeadlineAndWhatWasNotReadSaysSo) {
  // Reading the Netflix tab takes the whole time: the Disney+ and MovieBox tabs stay unread.
  SimDesktop sim(scene(browser_windows(3000)), clock);
  const auto desktop = sim.desktop();
  // All of this scan's tree reads share this one deadline. The test expects window 7's 3000 ms
  // read to use up the whole kTreeReadBudget.
  desktop.accessibility->limit_tree_reads(clock.mono() + kTreeReadBudget);
  auto rows = tab_rows(false);
  run_streaming_readers(rows, desktop, hooks, false);
  const std::string out_of_time(platform::kTreeReadsOutOfTimeText);
  // The first read began before the deadline, so its row is still filled in completely.
  EXPECT_EQ(rows[0].decision, "candidate (show from the Netflix player) + S2:E5 from the Netflix player");
  // A reader that meets the passed deadline keeps the row a candidate and puts the out-of-time
  // text into its decision.
  EXPECT_EQ(rows[1].decision, "candidate (reading the Disney+ player failed: " + out_of_time + ")");
  EXPECT_EQ(rows[2].decision,
            "candidate (MovieBox Pro: no episode yet. Switch to the MovieBox tab once while it plays so Tovik can "
            "read it; reading the MovieBox page failed: " + out_of_time + ")");
  // No element of windows 8 or 9 was queried, so the readers stopped without touching those
  // windows.
  EXPECT_EQ(sim.calls(8, "element"), 0u);
  EXPECT_EQ(sim.calls(9, "element"), 0u);

  // The next scan has a deadline of its own.
  const auto next = sim.desktop();
  // A new desktop from the same sim has its own accessibility object and its own deadline, so
  // nothing is stopped there, while the first one keeps its stop reason.
  next.accessibility->limit_tree_reads(clock.mono() + kTreeReadBudget);
  EXPECT_EQ(next.accessibility->reads_stopped(), std::nullopt);
  EXPECT_EQ(desktop.accessibility->reads_stopped(), out_of_time);
}

// The scan itself sets the deadline, using env.tree_read_budget, at the moment the readers start.
TEST_F(StreamingReaders, TheScanSetsTheDeadlineWhenTheReadersStart) {
  const std::string sessions = R"j("sessions": [{"app_id": "chromium.instance12", "status": "Playing",
    "properties": {"title": "Netflix"}}],)j";
  SimDesktop sim(scene(browser_windows(0, sessions)), clock);
  const auto desktop = sim.desktop();
  const ScanOptions options{.detect_media_sessions = true};
  ScanEnv env{desktop, clock};
  // A budget of zero means the deadline has already passed when the readers start, so nothing can
  // be read.
  env.tree_read_budget = 0ms;
  ScanSnapshot snapshot = scan_windows_blocking(env, options.word());
  ASSERT_TRUE(snapshot.media_sessions.has_value());
  // With its player unread and only the service name as its title, the row has nothing usable and
  // is ignored; the reason names the out-of-time text.
  EXPECT_EQ(snapshot.media_sessions->front().decision,
            "ignored: Netflix publishes only \"Netflix\" and reading its player failed (" +
                std::string(platform::kTreeReadsOutOfTimeText) + ")");
  // Window 7 was never touched.
  EXPECT_EQ(sim.calls(7, "element"), 0u);

  // With the usual time the same scan reads the tab.
  const auto again = sim.desktop();
  // A ScanEnv without an explicit budget uses the usual one, which is long enough to read window
  // 7.
  snapshot = scan_windows_blocking(ScanEnv{again, clock}, options.word());
  EXPECT_EQ(snapshot.media_sessions->front().decision,
            "candidate (show from the Netflix player) + S2:E5 from the Netflix player");
}

}  // namespace
}  // namespace tovik::detect
