/*
 * Tests for run_detection_cycle, with each detection source swapped for a script. A cycle calls
 * the scan once, passing its settings packed into an options word, then asks the VLC, MPC, Plex
 * and Jellyfin sources in that order. It gathers the media session rows, window rows, player rows
 * and candidates, and one status per detector, into a CycleReport. The tests check how switches in
 * Settings hide candidates and statuses, how a player's window gives way to the same playback seen
 * by another source, and how a failure in one source stays out of the others. They also check that
 * the scan and the requests run as one piece of blocking work, that diagnostics cycles cannot hold
 * up the loop's cycle, and the JSON forms and first publish of the detection loop.
 */
#include "detect/cycle.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <stdexcept>

#include "detect/players.hpp"
#include "detect/tasks.hpp"
#include "support/gate.hpp"
#include "support/local_http_server.hpp"
#include "support/recording_shell.hpp"
#include "support/platform_texts.hpp"

namespace tovik::detect {
namespace {

using namespace std::chrono_literals;

// A playing candidate with fixed source and app, so tests only vary the title and detector.
NowPlaying named(std::string title, DetectorKind kind = DetectorKind::MediaSession) {
  NowPlaying n;
  n.title = std::move(title);
  n.source = "test";
  n.app = "app";
  n.detector = kind;
  return n;
}

// Only the two scans are switched off here; the four players are already off in a default
// Settings, as EverythingOffInLoopMode shows.
Settings all_off() {
  Settings s;
  s.detect_media_sessions = false;
  s.detect_window_titles = false;
  return s;
}

// Records the order in which the sources were asked and answers from scripts.
struct ScriptedSources {
  std::vector<std::string> asked;
  std::vector<std::uint32_t> scan_options;
  std::mutex mutex;
  // By default the scan yields no session rows and an empty window scan.
  std::function<ScanSnapshot()> scan = [] { return ScanSnapshot{std::vector<MediaSessionRow>{}, WindowScan{}}; };
  // A source with no entry here answers an empty list, which the cycle reports as nothing playing.
  std::map<std::string, SourceResult> answers;

  SourceResult answer(const std::string& name) {
    std::lock_guard lock(mutex);
    asked.push_back(name);
    auto it = answers.find(name);
    return it == answers.end() ? SourceResult{std::vector<NowPlaying>{}} : it->second;
  }
  // Each lambda captures this, so the ScriptedSources must outlive every cycle given these
  // sources.
  CycleSources sources() {
    return CycleSources{
        [this](std::uint32_t options) {
          {
            std::lock_guard lock(mutex);
            scan_options.push_back(options);
          }
          // Called outside the lock, so a scan script that blocks or throws holds no mutex.
          return scan();
        },
        [this](const http::Client&, const PlayerHttp&) { return answer("vlc"); },
        [this](const http::Client&, const PlayerHttp&) { return answer("mpc"); },
        [this](const http::Client&, const ServerSettings&) { return answer("plex"); },
        [this](const http::Client&, const ServerSettings&) { return answer("jellyfin"); }};
  }
};

class Cycle : public ::testing::Test {
 protected:
  Runtime runtime{1, 2};
  http::Client client = std::move(*build_http_client());
  ScriptedSources scripted;

  CycleReport run(const Settings& settings, bool report_mode) {
    return run_with(settings, report_mode, scripted.sources());
  }
  CycleReport run_with(const Settings& settings, bool report_mode, CycleSources sources) {
    // use_future moves the coroutine's result, or its exception, into the future that get() waits
    // on.
    auto future = asio::co_spawn(runtime.executor(),
                                 run_detection_cycle(runtime, settings, client, report_mode, std::move(sources)),
                                 asio::use_future);
    return future.get();
  }
};

std::vector<std::string> titles(const std::vector<NowPlaying>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.title);
  return out;
}

// Report mode sets the 0x100 byte and window titles the top byte; media sessions and skip_browsers
// give the two remaining bytes, each 0x01 when on.
TEST(ScanOptionsWord, PacksOneBytePerFlag) {
  Settings s;
  s.detect_media_sessions = true;
  s.skip_browsers = true;
  s.detect_window_titles = false;
  EXPECT_EQ(scan_options(s, false).word(), 0x00010001u);
  EXPECT_EQ(scan_options(s, true).word(), 0x00010101u);
  s.detect_window_titles = true;
  s.detect_media_sessions = false;
  s.skip_browsers = false;
  EXPECT_EQ(scan_options(s, false).word(), 0x01000000u);
  EXPECT_EQ(ScanOptions::from_word(0x01010101u), (ScanOptions{true, true, true, true}));
}

// With everything off, no source is asked, yet the scan still runs once, with an all-zero options
// word.
TEST_F(Cycle, EverythingOffInLoopMode) {
  const CycleReport report = run(all_off(), false);
  // Order of the statuses: media sessions, window titles, vlc, mpc, plex, jellyfin.
  EXPECT_EQ(report.detectors, (DetectorStatuses{"off", "off", "off", "off", "off", "off"}));
  EXPECT_TRUE(report.media_sessions.empty());
  EXPECT_TRUE(report.windows.empty());
  EXPECT_TRUE(report.candidates.empty());
  ASSERT_EQ(report.players.size(), 4u);
  const char* names[] = {"VLC web interface", "MPC web interface", "Plex", "Jellyfin"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(report.players[i].name, names[i]);
    EXPECT_EQ(report.players[i].status, "off");
    EXPECT_EQ(report.players[i].decision, "off in Settings");
  }
  EXPECT_TRUE(scripted.asked.empty());
  EXPECT_EQ(scripted.scan_options, std::vector<std::uint32_t>{0u});
}

// The scan returns a candidate from each kind whatever the settings; a switched-off kind keeps its
// row in the report but loses its candidate and gets an "off" decision.
TEST_F(Cycle, GatesRemoveCandidatesOfSwitchedOffScans) {
  MediaSessionRow session;
  session.aumid = "app.one";
  session.decision = "candidate";
  session.candidate = named("From session");
  WindowRow window;
  window.exe = "vlc.exe";
  window.decision = "candidate";
  window.candidate = named("From window", DetectorKind::WindowTitle);
  WindowRow foreground;
  foreground.role = "foreground";
  scripted.scan = [&] {
    return ScanSnapshot{std::vector{session}, WindowScan{foreground, {window}}};
  };
  struct Row {
    const char* name;
    bool sessions_on, windows_on;
    std::string session_decision, window_decision;
    std::vector<std::string> candidates;
  } rows[] = {
      {"both on", true, true, "candidate", "candidate", {"From session", "From window"}},
      {"sessions off", false, true, testing::sessions_off_decision(), "candidate",
       {"From window"}},
      {"windows off", true, false, "candidate", "ignored: \"Player windows\" is off in Settings",
       {"From session"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Settings s;
    s.detect_media_sessions = row.sessions_on;
    s.detect_window_titles = row.windows_on;
    const CycleReport report = run(s, true);
    // Each kind's status follows only its own switch.
    EXPECT_EQ(report.detectors.media_sessions, row.sessions_on ? "ok" : "off");
    EXPECT_EQ(report.detectors.window_titles, row.windows_on ? "ok" : "off");
    ASSERT_EQ(report.media_sessions.size(), 1u);
    ASSERT_EQ(report.windows.size(), 1u);
    EXPECT_EQ(report.media_sessions[0].decision, row.session_decision);
    EXPECT_EQ(report.media_sessions[0].candidate.has_value(), row.sessions_on);
    EXPECT_EQ(report.windows[0].decision, row.window_decision);
    EXPECT_EQ(titles(report.candidates), row.candidates);
    // The foreground window is reported even when window titles are off.
    ASSERT_TRUE(report.foreground.has_value());
    EXPECT_EQ(report.foreground->role, "foreground");
  }
  // The last run is in report mode, so its options word has the report byte set.
  EXPECT_EQ(scripted.scan_options.back() & 0xFF00u, 0x0100u);  // report mode byte
}

// A window list that the desktop limits still gives its rows; its status says what is missing.
TEST_F(Cycle, ALimitedWindowListIsItsStatus) {
  WindowRow window;
  window.exe = "vlc";
  window.decision = "candidate";
  window.candidate = named("From window", DetectorKind::WindowTitle);
  // A limited window list puts its limit text in the status while its rows still give candidates
  // and no error is recorded.
  const std::string limit = "a Wayland session: only XWayland windows are listed";
  scripted.scan = [&] { return ScanSnapshot{std::vector<MediaSessionRow>{}, WindowScan{std::nullopt, {window}, limit}}; };
  CycleReport report = run(Settings{}, false);
  EXPECT_EQ(report.detectors.window_titles, limit);
  EXPECT_EQ(report.windows_error, std::nullopt);
  EXPECT_EQ(titles(report.candidates), std::vector<std::string>{"From window"});
  Settings off;
  off.detect_window_titles = false;
  report = run(off, true);
  // Switched off, the status reads "off" rather than the limit.
  EXPECT_EQ(report.detectors.window_titles, "off");
}

// Each part of a scan can fail on its own; a scan that throws fails both parts with "task failed:
// " and its message, and the sources are still asked afterwards.
TEST_F(Cycle, ScanPartErrorsAndAFailedScanTask) {
  scripted.scan = [] {
    return ScanSnapshot{std::unexpected(std::string("media sessions: broken")),
                        std::unexpected(std::string("windows: broken"))};
  };
  Settings s;
  s.detect_window_titles = false;
  CycleReport report = run(s, false);
  EXPECT_EQ(report.detectors.media_sessions, "media sessions: broken");
  // Windows are off, so the status says "off" although the window part's error is still recorded.
  EXPECT_EQ(report.detectors.window_titles, "off");
  EXPECT_EQ(report.media_sessions_error, "media sessions: broken");
  EXPECT_EQ(report.windows_error, "windows: broken");
  EXPECT_FALSE(report.foreground.has_value());

  scripted.scan = []() -> ScanSnapshot { throw std::runtime_error("boom"); };
  s = Settings{};
  s.vlc.enabled = true;
  report = run(s, false);
  EXPECT_EQ(report.media_sessions_error, "task failed: boom");
  EXPECT_EQ(report.windows_error, "task failed: boom");
  EXPECT_EQ(report.detectors.media_sessions, "task failed: boom");
  EXPECT_EQ(report.detectors.window_titles, "task failed: boom");
  // VLC is the only source enabled, and the thrown scan did not stop it being asked.
  EXPECT_EQ(scripted.asked, std::vector<std::string>{"vlc"});
}

// Player rows keep their fixed order whatever answers; an enabled server with an empty address
// counts as off and is never asked.
TEST_F(Cycle, PlayerRowsStatusesAndCollectionOrder) {
  MediaSessionRow session;
  session.candidate = named("session");
  scripted.scan = [&] { return ScanSnapshot{std::vector{session}, WindowScan{}}; };
  scripted.answers["vlc"] = std::unexpected(std::string(kVlcNotReachable));
  scripted.answers["mpc"] = std::vector<NowPlaying>{};
  scripted.answers["jellyfin"] = std::vector{named("j1", DetectorKind::MediaServer),
                                            named("j2", DetectorKind::MediaServer)};
  Settings s;
  s.vlc.enabled = s.mpc.enabled = true;
  s.plex.enabled = true;  // no address: not asked
  s.plex.url = "";
  s.jellyfin.enabled = true;
  // A single space is not empty, so Jellyfin is asked.
  s.jellyfin.url = " ";
  const CycleReport report = run(s, false);
  EXPECT_EQ(scripted.asked, (std::vector<std::string>{"vlc", "mpc", "jellyfin"}));
  ASSERT_EQ(report.players.size(), 4u);
  EXPECT_EQ(report.players[0].status, kVlcNotReachable);
  // A failing source's decision is its error text prefixed with "ignored: ".
  EXPECT_EQ(report.players[0].decision, "ignored: " + std::string(kVlcNotReachable));
  EXPECT_EQ(report.players[1].status, "ok");
  EXPECT_EQ(report.players[1].decision, "nothing playing");
  EXPECT_EQ(report.players[2].status, "off");
  EXPECT_EQ(report.players[2].decision, "off in Settings");
  EXPECT_EQ(report.players[3].status, "ok");
  EXPECT_EQ(report.players[3].decision, "candidate");
  EXPECT_EQ(report.detectors, (DetectorStatuses{"ok", "ok", std::string(kVlcNotReachable), "ok", "off", "ok"}));
  // Session candidates come first, then each player's items in source order.
  EXPECT_EQ(titles(report.candidates), (std::vector<std::string>{"session", "j1", "j2"}));
}

NowPlaying item(std::string title, std::optional<std::uint32_t> season, std::optional<std::uint32_t> episode,
                std::string source, std::string app, DetectorKind kind, bool paused = false) {
  NowPlaying n;
  n.title = std::move(title);
  n.season = season;
  n.episode = episode;
  n.source = std::move(source);
  n.app = std::move(app);
  n.detector = kind;
  n.paused = paused;
  return n;
}

// A player's window and its media session or web interface are one playback seen twice: the
// window, which knows no pause and no progress, gives way to the other row.
TEST_F(Cycle, APlayerWindowGivesWayToTheSamePlaybackFromItsSessionOrWebInterface) {
  using K = DetectorKind;
  const NowPlaying mpv_window = item("Show Name", 1, 3, "mpv", "mpv", K::WindowTitle);
  struct Row {
    const char* name;
    NowPlaying window;
    std::optional<NowPlaying> session;  // of the session "the.session"
    std::optional<NowPlaying> vlc, mpc;  // items of the web interfaces
    std::string window_decision;         // empty: the window keeps its candidate
    bool sessions_on = true;
  } rows[] = {
      {"paused mpv session", mpv_window, item("Show Name", 1, 3, "mpv", "mpv", K::MediaSession, true), {}, {},
       "ignored: duplicate of media session \"the.session\" (its state and progress count)"},
      {"the title in other letter case", mpv_window, item("show name", 1, 3, "mpv", "mpv", K::MediaSession), {}, {},
       "ignored: duplicate of media session \"the.session\" (its state and progress count)"},
      {"a second instance of the player", mpv_window,
       item("Show Name", 1, 3, "windows-app", "mpv.instance4242", K::MediaSession), {}, {},
       "ignored: duplicate of media session \"the.session\" (its state and progress count)"},
      {"the Windows player and its session", item("Show Name", 1, 3, "vlc", "vlc.exe", K::WindowTitle),
       item("Show Name", 1, 3, "vlc", "VideoLAN.VLC", K::MediaSession), {}, {},
       "ignored: duplicate of media session \"the.session\" (its state and progress count)"},
      {"another episode", mpv_window, item("Show Name", 1, 4, "mpv", "mpv", K::MediaSession), {}, {}, ""},
      {"another season", mpv_window, item("Show Name", std::nullopt, 3, "mpv", "mpv", K::MediaSession), {}, {}, ""},
      {"another title", mpv_window, item("Show Names", 1, 3, "mpv", "mpv", K::MediaSession), {}, {}, ""},
      {"another player", mpv_window, item("Show Name", 1, 3, "vlc", "vlc", K::MediaSession), {}, {}, ""},
      {"a browser playing the same show", mpv_window,
       item("Show Name", 1, 3, "netflix", "chromium.instance7", K::MediaSession), {}, {}, ""},
      {"the session switched off", mpv_window, item("Show Name", 1, 3, "mpv", "mpv", K::MediaSession, true), {}, {},
       "", false},
      {"VLC's web interface", item("Show Name", 1, 3, "vlc", "vlc", K::WindowTitle), {},
       item("Show Name", 1, 3, "vlc", "vlc", K::PlayerWebInterface, true), {},
       "ignored: duplicate of \"VLC web interface\" (its state and progress count)"},
      {"an MPC web interface served by the same program", mpv_window, {}, {},
       item("Show Name", 1, 3, "mpc", "mpv", K::PlayerWebInterface, true),
       "ignored: duplicate of \"MPC web interface\" (its state and progress count)"},
      {"an unknown app and a player window of another program",
       item("Film", std::nullopt, std::nullopt, "windows-app", "movieboxpro.exe", K::WindowTitle),
       item("Film", std::nullopt, std::nullopt, "windows-app", "other.exe", K::MediaSession), {}, {}, ""},
      {"a player window and the session of its program",
       item("Film", std::nullopt, std::nullopt, "windows-app", "movieboxpro.exe", K::WindowTitle),
       item("Film", std::nullopt, std::nullopt, "windows-app", "C:\\Apps\\MovieBoxPro.exe", K::MediaSession), {}, {},
       "ignored: duplicate of media session \"the.session\" (its state and progress count)"},
      {"a player's own clock is not a window title",
       item("Film", std::nullopt, std::nullopt, "windows-app", "movieboxpro.exe", K::PlayerControls),
       item("Film", std::nullopt, std::nullopt, "windows-app", "movieboxpro.exe", K::MediaSession), {}, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MediaSessionRow session;
    session.aumid = "the.session";
    session.decision = "candidate";
    session.candidate = row.session;
    // An earlier unrelated window shows that only the matching row loses its candidate.
    WindowRow other;  // an unrelated window before the player's
    other.exe = "vlc";
    other.decision = "candidate";
    other.candidate = item("Other Show", 2, 1, "vlc", "vlc", K::WindowTitle);
    WindowRow window;
    window.exe = row.window.app;
    window.decision = "candidate";
    window.candidate = row.window;
    // The capture by reference is safe because run() waits for the cycle to finish.
    scripted.scan = [&] {
      return ScanSnapshot{row.session ? std::vector{session} : std::vector<MediaSessionRow>{},
                          WindowScan{std::nullopt, {other, window}}};
    };
    scripted.answers.clear();
    if (row.vlc) scripted.answers["vlc"] = std::vector{*row.vlc};
    if (row.mpc) scripted.answers["mpc"] = std::vector{*row.mpc};
    Settings s;
    s.detect_media_sessions = row.sessions_on;
    s.vlc.enabled = row.vlc.has_value();
    s.mpc.enabled = row.mpc.has_value();
    const CycleReport report = run(s, true);
    ASSERT_EQ(report.windows.size(), 2u);
    EXPECT_EQ(report.windows[0].decision, "candidate");
    const WindowRow& seen = report.windows[1];
    std::vector<std::string> expected;
    // Expected order: the session's candidate, then windows in list order, then VLC's and MPC's
    // items.
    if (row.session && row.sessions_on) expected.push_back(row.session->title);
    expected.push_back("Other Show");
    if (row.window_decision.empty()) {
      EXPECT_EQ(seen.decision, "candidate");
      EXPECT_TRUE(seen.candidate);
      expected.push_back(row.window.title);
    } else {
      EXPECT_EQ(seen.decision, row.window_decision);
      EXPECT_FALSE(seen.candidate);
    }
    if (row.vlc) expected.push_back(row.vlc->title);
    if (row.mpc) expected.push_back(row.mpc->title);
    EXPECT_EQ(titles(report.candidates), expected);
  }
}

// Paused in the player, the playback stays paused: the window's never-paused candidate would
// outrank the paused session (104 against 29) if it still counted.
TEST_F(Cycle, APausedPlayerWinsOverItsOwnWindow) {
  MediaSessionRow session;
  session.aumid = "mpv";
  session.decision = "candidate";
  session.candidate = item("Show Name", 2, 5, "mpv", "mpv", DetectorKind::MediaSession, true);
  session.candidate->progress = 0.25;
  WindowRow window;
  window.exe = "mpv";
  window.decision = "candidate";
  window.candidate = item("Show Name", 2, 5, "mpv", "mpv", DetectorKind::WindowTitle);
  // Confirms that without the duplicate check the window's candidate would win.
  ASSERT_GT(score_candidate(*window.candidate), score_candidate(*session.candidate));
  scripted.scan = [&] { return ScanSnapshot{std::vector{session}, WindowScan{std::nullopt, {window}}}; };
  const CycleReport report = run(Settings{}, false);
  const std::optional<NowPlaying> top = pick_top_candidate(report.candidates);
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->paused);
  EXPECT_EQ(top->detector, DetectorKind::MediaSession);
  EXPECT_EQ(top->progress, 0.25);
}

// The real VLC query against a port nothing listens on reports unreachable, and MPC is still
// asked; only scripted sources show up in asked.
TEST_F(Cycle, AClosedVlcDoesNotStopTheLaterSources) {
  Settings s = all_off();
  s.vlc.enabled = true;
  s.vlc.port = testing::LocalHttpServer::unused_port();
  s.mpc.enabled = true;
  CycleSources sources = scripted.sources();
  sources.vlc = query_vlc;
  const CycleReport report = run_with(s, false, sources);
  EXPECT_EQ(report.detectors.vlc, "VLC web interface not reachable (is VLC running with it enabled?)");
  EXPECT_EQ(scripted.asked, std::vector<std::string>{"mpc"});
}

// The scan and the four requests follow each other strictly, so the cycle hands them to the
// pool as one piece of work: one switch of threads there and one back, not five of each.
TEST_F(Cycle, RunsItsScanAndItsSourcesAsOnePieceOfBlockingWork) {
  std::set<std::thread::id> threads;
  const auto on = [&](std::thread::id id) {
    std::lock_guard lock(scripted.mutex);
    threads.insert(id);
  };
  CycleSources sources = scripted.sources();
  sources.scan = [&, inner = sources.scan](std::uint32_t options) {
    on(std::this_thread::get_id());
    return inner(options);
  };
  sources.jellyfin = [&, inner = sources.jellyfin](const http::Client& c, const ServerSettings& server) {
    on(std::this_thread::get_id());
    return inner(c, server);
  };
  Settings s;
  s.vlc.enabled = s.mpc.enabled = s.plex.enabled = s.jellyfin.enabled = true;
  // Nothing listens at these addresses; they only make the servers count as configured, since
  // their sources are scripted.
  s.plex.url = "http://127.0.0.1:1";
  s.jellyfin.url = "http://127.0.0.1:2";
  const std::uint64_t before = runtime.blocking_runs();
  const CycleReport report = run_with(s, false, sources);
  EXPECT_EQ(runtime.blocking_runs() - before, 1u);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(scripted.asked, (std::vector<std::string>{"vlc", "mpc", "plex", "jellyfin"}));
  EXPECT_EQ(report.detectors, (DetectorStatuses{"ok", "ok", "ok", "ok", "ok", "ok"}));
}

// A source that throws fails alone; the sources after it are still asked.
TEST_F(Cycle, ASourceThatThrowsFailsAlone) {
  CycleSources sources = scripted.sources();
  // The throwing source never reaches answer(), so "mpc" is missing from asked.
  sources.mpc = [](const http::Client&, const PlayerHttp&) -> SourceResult { throw std::runtime_error("broken"); };
  Settings s = all_off();
  s.vlc.enabled = s.mpc.enabled = s.jellyfin.enabled = true;
  s.jellyfin.url = "http://127.0.0.1:2";
  const CycleReport report = run_with(s, false, sources);
  EXPECT_EQ(report.detectors.mpc, "task failed: broken");
  EXPECT_EQ(report.players[1].decision, "ignored: task failed: broken");
  EXPECT_EQ(scripted.asked, (std::vector<std::string>{"vlc", "jellyfin"}));
}

// Diagnostics cycles that hang hold only their own threads: the loop's cycle still runs, with
// its four requests strictly in order.
TEST_F(Cycle, ALoopCycleNeverWaitsBehindDiagnosticsCycles) {
  testing::Gate gate;
  CycleSources sources = scripted.sources();
  sources.scan = [&, inner = sources.scan](std::uint32_t options) {
    if (ScanOptions::from_word(options).report_mode) gate.pass();
    return inner(options);
  };
  Settings s;
  s.vlc.enabled = s.mpc.enabled = s.plex.enabled = s.jellyfin.enabled = true;
  s.plex.url = "http://127.0.0.1:1";
  s.jellyfin.url = "http://127.0.0.1:2";
  const unsigned report_threads = Runtime::lane_threads(Lane::Reports, 2);
  std::vector<std::future<CycleReport>> reports;
  // One more than the lane has threads, so that one also waits in the lane's queue.
  for (unsigned i = 0; i <= report_threads; ++i) {
    reports.push_back(asio::co_spawn(runtime.executor(), run_detection_cycle(runtime, s, client, true, sources),
                                     asio::use_future));
  }
  // Waits until every Reports lane thread is held in a scan, so the lane is surely full before the
  // loop cycle starts.
  ASSERT_TRUE(gate.wait_arrivals(static_cast<int>(report_threads)));
  auto loop_cycle = asio::co_spawn(runtime.executor(), run_detection_cycle(runtime, s, client, false, sources),
                                   asio::use_future);
  ASSERT_EQ(loop_cycle.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(loop_cycle.get().detectors.jellyfin, "ok");
  {
    std::lock_guard lock(scripted.mutex);
    // The held report cycles are stuck in their scans, so only the loop's four requests appear, in
    // order.
    EXPECT_EQ(scripted.asked, (std::vector<std::string>{"vlc", "mpc", "plex", "jellyfin"}));
  }
  // Releasing the gate lets the held and queued report cycles finish, so none is left waiting.
  gate.open();
  for (auto& report : reports) ASSERT_EQ(report.wait_for(20s), std::future_status::ready);
}

TEST(PlayerRow, JsonForms) {
  // An unset progress is written as null and an unpaused item as "playing".
  PlayerRow row{"Plex", "ok", {named("Film")}, "candidate"};
  EXPECT_EQ(json::dump(player_row_to_json(row)),
            R"({"name":"Plex","status":"ok","items":[{"title":"Film","progress":null,"state":"playing","source":"test","app":"app"}],"decision":"candidate"})");
  EXPECT_EQ(json::dump(detector_statuses_to_json({"ok", "off", "a", "b", "c", "d"})),
            R"({"mediaSessions":"ok","windowTitles":"off","vlc":"a","mpc":"b","plex":"c","jellyfin":"d"})");
}

TEST(DetectionLoop, RunsItsFirstCycleAtOnceAndPublishes) {
  Runtime runtime{1, 2};
  testing::RecordingShell shell;
  SettingsState settings{Settings{}};
  DetectState state;
  ScriptedSources scripted;
  MediaSessionRow session;
  session.candidate = named("Now");
  scripted.scan = [&] { return ScanSnapshot{std::vector{session}, WindowScan{}}; };
  runtime.spawn(detection_loop(DetectHost{&shell, &settings, &state}, runtime, scripted.sources()));
  // Polls for up to 6000 tries of 10 ms each, about a minute, for the first publish.
  for (int i = 0; i < 6000 && shell.events().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].payload, now_playing_to_json(named("Now")));
  // The same cycle that published also stored the detector statuses.
  EXPECT_EQ(state.detectors.get().media_sessions, "ok");
  runtime.shutdown();
}

}  // namespace
}  // namespace tovik::detect
