// The whole desktop scan: which parts the options word runs, and one detection cycle end to end
// over a scripted desktop with several sessions and windows, in loop and in report mode.
#include "detect/windows_scan.hpp"

#include <gtest/gtest.h>

#include "detect/cycle.hpp"
#include "detect/tasks.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "support/test_paths.hpp"
#include "support/platform_texts.hpp"

namespace tovik::detect {
namespace {

// Loads a named scene fixture. A read error adds a non-fatal failure and yields an empty scene, so
// the test still reaches its own checks.
platform::SimScene scene_file(const std::string& name) {
  auto scene = platform::read_sim_scene_file(testing::test_fixture("scenes/" + name));
  if (!scene) ADD_FAILURE() << scene.error();
  return scene ? std::move(*scene) : platform::SimScene{};
}

// From the row names, the four ScanOptions flags are, in order: sessions, report mode, skip
// browsers and windows. Report mode alone runs both parts, while skip browsers alone runs neither.
TEST(ScanWindowsBlocking, OptionsChooseTheParts) {
  struct Row {
    const char* name;
    ScanOptions options;
    bool sessions, windows;
  } rows[] = {
      {"nothing", {}, false, false},
      {"sessions", {true, false, false, false}, true, false},
      {"windows", {false, false, false, true}, false, true},
      {"report mode runs both", {false, true, false, false}, true, true},
      {"skip browsers alone runs nothing", {false, false, true, false}, false, false},
  };
  // Each row gets a fresh clock and simulated desktop, so call counts start at zero for every row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    platform::SimDesktop sim(scene_file("several-sources.json"), clock);
    const platform::Desktop desktop = sim.desktop();
    const ScanSnapshot snap = scan_windows_blocking(ScanEnv{desktop, clock}, row.options.word());
    // Parts that were not asked for still return success, just empty. The counts of 4 sessions and
    // 3 windows are those of the fixture scene.
    ASSERT_TRUE(snap.media_sessions);
    ASSERT_TRUE(snap.windows);
    EXPECT_EQ(sim.calls("sessions"), row.sessions ? 1u : 0u);
    EXPECT_EQ(sim.calls("top_level_windows"), row.windows ? 1u : 0u);
    EXPECT_EQ(snap.media_sessions->size(), row.sessions ? 4u : 0u);
    EXPECT_EQ(snap.windows->windows.size(), row.windows ? 3u : 0u);
    // A foreground row exists exactly when the window part ran.
    EXPECT_EQ(snap.windows->foreground.has_value(), row.windows);
  }
}

// A failing session source is reported inside the snapshot behind a "media sessions: " prefix,
// while the window part still lists all three windows.
TEST(ScanWindowsBlocking, AFailedPartLeavesTheOtherStanding) {
  platform::SimScene scene = scene_file("several-sources.json");
  scene.fail["sessions"] = platform::SimFailure{"Class not registered (0x80040154)", {}};
  ManualClock clock;
  platform::SimDesktop sim(std::move(scene), clock);
  const platform::Desktop desktop = sim.desktop();
  const ScanSnapshot snap = scan_windows_blocking(ScanEnv{desktop, clock}, ScanOptions{true, false, false, true}.word());
  ASSERT_FALSE(snap.media_sessions);
  EXPECT_EQ(snap.media_sessions.error(), "media sessions: Class not registered (0x80040154)");
  ASSERT_TRUE(snap.windows);
  EXPECT_EQ(snap.windows->windows.size(), 3u);
}

// These helpers reduce rows or candidates to one string each, so whole vectors compare in order
// with a readable diff.
std::vector<std::string> decisions(const std::vector<MediaSessionRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.decision);
  return out;
}
std::vector<std::string> decisions(const std::vector<WindowRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.decision);
  return out;
}
std::vector<std::string> titles(const std::vector<NowPlaying>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.title);
  return out;
}

// Cycles run over the fixture scene with the default cycle sources, except for the scan.
class CycleOverDesktop : public ::testing::Test {
 protected:
  Runtime runtime{1, 2};
  http::Client client = std::move(*build_http_client());
  ManualClock clock;
  platform::SimDesktop sim{scene_file("several-sources.json"), clock};
  // desktop is a member, so a test can replace it before calling run.
  platform::Desktop desktop = sim.desktop();

  CycleReport run(const Settings& settings, bool report_mode) {
    CycleSources sources = default_cycle_sources();
    // The lambda captures this, so the scan reads desktop as it is when the cycle runs. That is
    // what lets a test swap in a failing desktop first.
    sources.scan = [this](std::uint32_t options) { return scan_windows_blocking(ScanEnv{desktop, clock}, options); };
    auto future = asio::co_spawn(runtime.executor(),
                                 run_detection_cycle(runtime, settings, client, report_mode, std::move(sources)),
                                 asio::use_future);
    // Blocks until the cycle coroutine has finished on the runtime.
    return future.get();
  }
};

// Decisions for the four scene sessions in order. The fourth shows a read error turned into a
// decision while the other sessions are still used.
const std::vector<std::string> kSessionDecisions = {
    "candidate", "ignored: music app", "candidate",
    "ignored: could not read the session (Element not found. (0x80070490))"};
// Decisions for the three scene windows in order. Only the first window yields a candidate, the
// second is a duplicate, and the third is an app window shown for information only.
const std::vector<std::string> kWindowDecisions = {
    "candidate", "ignored: duplicate of another window",
    "info only: window titles of browsers and apps are not used (their media session is)"};
const std::string kSessionsOff = testing::sessions_off_decision();
const std::string kWindowsOff = "ignored: \"Player windows\" is off in Settings";

// With default settings, both modes give the same decisions and the same candidate order: the two
// session candidates in session order, then the window-title one. The top pick is the first
// session's episode, with progress 0.343.
TEST_F(CycleOverDesktop, CollectsSessionsThenWindowsAndRanksTheEpisodeFirst) {
  for (bool report_mode : {false, true}) {
    SCOPED_TRACE(report_mode ? "report mode" : "loop mode");
    const CycleReport report = run(Settings{}, report_mode);
    EXPECT_EQ(report.detectors.media_sessions, "ok");
    EXPECT_EQ(report.detectors.window_titles, "ok");
    EXPECT_EQ(decisions(report.media_sessions), kSessionDecisions);
    EXPECT_EQ(decisions(report.windows), kWindowDecisions);
    ASSERT_TRUE(report.foreground);
    EXPECT_EQ(report.foreground->exe, "explorer.exe");
    EXPECT_EQ(report.foreground->decision, "info only: foreground window (not a known player)");
    EXPECT_EQ(titles(report.candidates), (std::vector<std::string>{"Show Name", "Film Title", "Other Show"}));

    ASSERT_EQ(report.candidates.size(), 3u);
    EXPECT_EQ(report.candidates[1].source, "youtube");
    EXPECT_EQ(report.candidates[1].kind, "movie");
    EXPECT_EQ(report.candidates[2].detector, DetectorKind::WindowTitle);
    const std::optional<NowPlaying> top = pick_top_candidate(report.candidates);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->title, "Show Name");
    EXPECT_EQ(top->season, 2u);
    EXPECT_EQ(top->episode, 5u);
    EXPECT_EQ(top->progress, 0.343);
    EXPECT_EQ(top->source, "mpv");
    EXPECT_EQ(top->app, "mpv");
    EXPECT_EQ(top->detector, DetectorKind::MediaSession);
  }
}

// In loop mode a part that is switched off gives no rows at all. In report mode it is still
// scanned: rows that would have been candidates get the off decision, rows ignored for another
// reason keep that reason, and neither way adds a candidate.
TEST_F(CycleOverDesktop, SwitchedOffPartsAreScannedOnlyInReportMode) {
  struct Row {
    const char* name;
    bool sessions_on, windows_on, report_mode;
    std::vector<std::string> session_decisions, window_decisions, candidates;
  } rows[] = {
      {"loop, sessions off", false, true, false, {}, kWindowDecisions, {"Other Show"}},
      {"loop, windows off", true, false, false, kSessionDecisions, {}, {"Show Name", "Film Title"}},
      {"report, sessions off", false, true, true,
       {kSessionsOff, "ignored: music app", kSessionsOff, kSessionDecisions[3]}, kWindowDecisions, {"Other Show"}},
      {"report, windows off", true, false, true, kSessionDecisions,
       {kWindowsOff, kWindowDecisions[1], kWindowDecisions[2]}, {"Show Name", "Film Title"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Settings settings;
    settings.detect_media_sessions = row.sessions_on;
    settings.detect_window_titles = row.windows_on;
    const CycleReport report = run(settings, row.report_mode);
    EXPECT_EQ(report.detectors.media_sessions, row.sessions_on ? "ok" : "off");
    EXPECT_EQ(report.detectors.window_titles, row.windows_on ? "ok" : "off");
    EXPECT_EQ(decisions(report.media_sessions), row.session_decisions);
    EXPECT_EQ(decisions(report.windows), row.window_decisions);
    // Report mode always has a foreground row, since it scans windows even when they are off.
    EXPECT_EQ(report.foreground.has_value(), row.windows_on || row.report_mode);
    EXPECT_EQ(titles(report.candidates), row.candidates);
  }
}

// With browsers skipped, the third session is ignored but still names its site. Its "Film Title"
// candidate drops out of the list.
TEST_F(CycleOverDesktop, IgnoredBrowsersStillShowTheirSite) {
  Settings settings;
  settings.skip_browsers = true;
  const CycleReport report = run(settings, false);
  ASSERT_EQ(report.media_sessions.size(), 4u);
  EXPECT_EQ(report.media_sessions[2].decision, "ignored: browser skipped (\"Ignore browsers\" is on in Settings)");
  EXPECT_EQ(report.media_sessions[2].source, "youtube");
  EXPECT_EQ(titles(report.candidates), (std::vector<std::string>{"Show Name", "Other Show"}));
}

// The member desktop is swapped for one whose window listing fails. The local failing sim outlives
// run, which blocks until the cycle ends.
TEST_F(CycleOverDesktop, FailedWindowEnumerationIsTheWindowStatus) {
  platform::SimScene scene = scene_file("several-sources.json");
  scene.fail["top_level_windows"] = platform::SimFailure{"Access is denied. (0x80070005)", {}};
  platform::SimDesktop failing(std::move(scene), clock);
  desktop = failing.desktop();
  const CycleReport report = run(Settings{}, false);
  // The platform's message, with its "window titles: " prefix, becomes both the detector status
  // and the report's window error. The session part still gives its two candidates.
  EXPECT_EQ(report.detectors.window_titles, "window titles: Access is denied. (0x80070005)");
  EXPECT_EQ(report.windows_error, "window titles: Access is denied. (0x80070005)");
  EXPECT_TRUE(report.windows.empty());
  EXPECT_FALSE(report.foreground);
  EXPECT_EQ(report.detectors.media_sessions, "ok");
  EXPECT_EQ(titles(report.candidates), (std::vector<std::string>{"Show Name", "Film Title"}));
}

}  // namespace
}  // namespace tovik::detect
