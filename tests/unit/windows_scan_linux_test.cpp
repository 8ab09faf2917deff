// The desktop scan over this platform's real backends: mpv with its MPRIS plugin on a private
// session bus gives the episode candidate; on an X display of the test's own (Xvfb and jwm),
// mpv, VLC, Chromium and Firefox give the window rows with their decisions, the foreground row
// and the candidates of a whole cycle from window titles alone, also through the core's status
// record and diagnostics report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "app/commands.hpp"
#include "detect/cycle.hpp"
#include "detect/player_windows.hpp"
#include "detect/tasks.hpp"
#include "detect/window_scan.hpp"
#include "detect/windows_scan.hpp"
#include "platform/linux/mpris_media_sessions.hpp"
#include "platform/linux/x11_window_source.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "support/app_harness.hpp"
#include "support/desktop_peers.hpp"
#include "support/local_http_server.hpp"
#include "support/mpv_peer.hpp"
#include "support/test_paths.hpp"
#include "support/x_display.hpp"

namespace tovik::detect {
namespace {

using namespace std::chrono_literals;
using testing::XClient;
using testing::XDisplay;

constexpr const char* kFileName = "Show.Name.S02E05.1080p.WEB-DL.mkv";

bool is_missing(const std::string& error) { return error.ends_with(" is not installed"); }

const MediaSessionRow* mpv_row(const ScanSnapshot& snap) {
  if (!snap.media_sessions) return nullptr;
  for (const MediaSessionRow& r : *snap.media_sessions) {
    if (r.aumid == "mpv") return &r;
  }
  return nullptr;
}

// Starts a real mpv that publishes over its MPRIS plugin on a private session bus, then polls only
// the session part of the scan until mpv reports the file as playing with a known length.
TEST(ScanWindowsBlocking, GivesTheEpisodeOfMpvPlayingAReleaseFile) {
  testing::TempDir dir;
  // A missing mpv or bus program gives an error ending in " is not installed", and the test is
  // skipped. Any other start error fails the test.
  auto peer = testing::MpvPeer::start(dir.path(), kFileName);
  if (!peer) {
    if (is_missing(peer.error())) GTEST_SKIP() << "no MPRIS peer: " << peer.error();
    FAIL() << peer.error();
  }
  // Real media sessions; the window part is not asked for.
  platform::SimDesktop sim(platform::SimScene{});
  // The desktop starts as an empty simulated scene. Only its media session source is replaced with
  // MPRIS on the peer's bus, so no real windows take part in this test.
  platform::Desktop desktop = sim.desktop();
  desktop.media_sessions = platform::make_mpris_media_session_source(peer->bus_address());
  const ScanEnv env{desktop, SystemClock::instance()};
  // Only the first flag is set. The options test in the other file shows that this runs the
  // session part alone.
  const std::uint32_t options = ScanOptions{true, false, false, false}.word();

  std::optional<MediaSessionRow> row;
  // Polls up to 600 times at 100 ms, about a minute, and stops early if mpv exits. A row counts
  // only once its status, title and a positive timeline end have all been published together.
  for (int i = 0; i < 600 && peer->running(); ++i) {
    const ScanSnapshot snap = scan_windows_blocking(env, options);
    // The session part must succeed on every poll. A bus error ends the test here instead of
    // looping until the bound.
    ASSERT_TRUE(snap.media_sessions) << snap.media_sessions.error();
    if (const MediaSessionRow* r = mpv_row(snap); r && r->status == "Playing" && r->title == kFileName && r->timeline &&
                                                  r->timeline->end > 0) {
      row = *r;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(row) << "mpv never played on the bus: " << testing::read_file(peer->log());

  EXPECT_EQ(row->app_kind, "video");
  EXPECT_EQ(row->source, "mpv");
  // mpv publishes no playback type over MPRIS, so the row shows the placeholder text instead.
  EXPECT_EQ(row->playback_type, "(not published)");
  EXPECT_EQ(row->timeline->start, 0.0);
  // Half a second of tolerance allows for the reported length of the 30 s file not being exact.
  EXPECT_NEAR(row->timeline->end, 30.0, 0.5);
  // A 30 s file is below the minute that a progress needs.
  EXPECT_EQ(row->progress, std::nullopt);
  EXPECT_EQ(row->decision, "candidate");
  ASSERT_TRUE(row->candidate);
  EXPECT_EQ(row->candidate->title, "Show Name");
  EXPECT_EQ(row->candidate->season, 2u);
  EXPECT_EQ(row->candidate->episode, 5u);
  EXPECT_EQ(row->candidate->kind, "tv");
  EXPECT_FALSE(row->candidate->paused);
  EXPECT_EQ(row->candidate->source, "mpv");
  EXPECT_EQ(row->candidate->app, "mpv");
  // The detector kind records that this candidate came from a media session, not from a window
  // title.
  EXPECT_EQ(row->candidate->detector, DetectorKind::MediaSession);
}

// Clears all three variables the scan could use to find a display, so the window part must take
// its no-display path.
TEST(ScanWindowsBlocking, WithoutAnXDisplayTheWindowPartSaysWhy) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) ::unsetenv(name);
  // Only the fourth flag, windows, is set. The window failure is carried inside the snapshot as an
  // error instead of ending the scan, and the session part, which was not asked for, comes back as
  // an empty success.
  const ScanSnapshot snap = scan_windows_blocking(ScanOptions{false, false, false, true}.word());
  ASSERT_FALSE(snap.windows);
  EXPECT_EQ(snap.windows.error(), "window titles: no X11 display: DISPLAY is not set, so no windows can be listed");
  ASSERT_TRUE(snap.media_sessions);
  EXPECT_TRUE(snap.media_sessions->empty());
}

// A window source that runs `after_list` once the list is taken: a window closes between the
// list and the reads.
class CloseAfterList final : public platform::WindowSource {
 public:
  // Wraps any window source. Every call except top_level_windows passes straight through to it.
  CloseAfterList(std::unique_ptr<platform::WindowSource> inner, std::function<void()> after_list)
      : inner_(std::move(inner)), after_list_(std::move(after_list)) {}
  // The callback runs after the inner list is taken but before it is returned. The handles can
  // therefore name a window that no longer exists by the time the scanner reads its title and
  // process.
  platform::Result<std::vector<platform::WindowHandle>> top_level_windows() override {
    auto handles = inner_->top_level_windows();
    after_list_();
    return handles;
  }
  platform::Result<std::vector<platform::WindowHandle>> child_windows(platform::WindowHandle w) override {
    return inner_->child_windows(w);
  }
  std::optional<platform::WindowHandle> foreground_window() override { return inner_->foreground_window(); }
  bool is_visible(platform::WindowHandle w) override { return inner_->is_visible(w); }
  platform::Result<std::string> window_title(platform::WindowHandle w) override { return inner_->window_title(w); }
  std::uint32_t process_id(platform::WindowHandle w) override { return inner_->process_id(w); }
  platform::Result<std::string> process_image_path(std::uint32_t pid) override {
    return inner_->process_image_path(pid);
  }

 private:
  std::unique_ptr<platform::WindowSource> inner_;
  std::function<void()> after_list_;
};

// Returns the first row whose exe equals the given name, or null if there is none. The pointer
// borrows from scan and is valid only while scan lives.
const WindowRow* row_of(const WindowScan& scan, std::string_view exe) {
  for (const WindowRow& r : scan.windows) {
    if (r.exe == exe) return &r;
  }
  return nullptr;
}

// Each test gets its own X display under a temp dir and a client connection for making and
// destroying windows. It also gets a desktop whose window source is X11 on that display, while
// every other part stays the empty simulated scene.
class DesktopPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing X server program skips the test. Any other start failure fails it.
    auto display = XDisplay::start(dir.path());
    if (!display) {
      if (is_missing(display.error())) GTEST_SKIP() << "no X server to test on: " << display.error();
      FAIL() << display.error();
    }
    // The local shares the member's name, so this-> is what stores the result into the member.
    this->display.emplace(std::move(*display));
    auto client = XClient::connect(this->display->name());
    ASSERT_TRUE(client) << client.error();
    this->client.emplace(std::move(*client));
    // The simulated desktop is copied first so that the X11 source assigned next replaces only its
    // window part.
    desktop = sim.desktop();
    desktop.windows = platform::make_x11_window_source({.display = this->display->name()});
  }

  // The peer, or none when it could not start (a missing program marks the test skipped).
  std::optional<testing::ChildProcess> start(std::expected<testing::ChildProcess, std::string> started) {
    // A missing program is recorded in skipped instead of skipping here. GTEST_SKIP inside a
    // helper returns only from the helper, so the test body checks skipped afterwards with
    // SKIP_IF_MISSING.
    if (started) return std::move(*started);
    if (is_missing(started.error())) {
      skipped = started.error();
    } else {
      ADD_FAILURE() << started.error();
    }
    return std::nullopt;
  }

  // Writes a 30 s test video at dir/name. On failure it records the error in skipped and still
  // returns the path, so callers must check SKIP_IF_MISSING before using it.
  std::filesystem::path video(const std::string& name) {
    const auto path = dir.path() / name;
    auto made = testing::make_test_video(path, 30s);
    if (!made) skipped = made.error();
    return path;
  }

  // A failed scan adds a non-fatal failure and yields an empty WindowScan. Polling loops therefore
  // keep going instead of aborting.
  WindowScan scan() {
    auto scanned = scan_windows(ScanEnv{desktop, SystemClock::instance()});
    EXPECT_TRUE(scanned) << scanned.error();
    return scanned.value_or(WindowScan{});
  }

  // Scans until `done` holds (bounded); the last scan.
  WindowScan scan_until(const std::function<bool(const WindowScan&)>& done) {
    WindowScan last;
    XClient::wait_until([&] { return done(last = scan()); });
    return last;
  }

  // Gives `window` the focus until a scan passes `done`: a player still starting up may take the
  // focus back once, later than any fixed wait would allow on a busy machine.
  WindowScan focus_until(platform::WindowHandle window, const std::function<bool(const WindowScan&)>& done) {
    WindowScan last;
    // Every attempt activates the window again before scanning. A skip recorded by xdotool ends
    // the wait at once, so the caller can skip right after.
    XClient::wait_until([&] {
      xdotool({"windowactivate", testing::window_id_text(window)});
      return !skipped.empty() || done(last = scan());
    });
    return last;
  }

  // The id of the first listed window whose title satisfies `test`.
  std::optional<platform::WindowHandle> window_titled(const std::function<bool(std::string_view)>& test) {
    auto handles = desktop.windows->top_level_windows();
    if (!handles) return std::nullopt;
    for (platform::WindowHandle h : *handles) {
      if (auto t = desktop.windows->window_title(h); t && test(*t)) return h;
    }
    return std::nullopt;
  }

  // A missing xdotool is recorded as a skip and passes the assert. Any other failure is fatal only
  // to this helper, since ASSERT in a void function just returns from it, so the test goes on.
  void xdotool(const std::vector<std::string>& args) {
    auto done = testing::xdotool(*display, args);
    if (!done && is_missing(done.error())) skipped = done.error();
    ASSERT_TRUE(done || is_missing(done.error())) << done.error();
  }

  // Gathers whatever player logs exist in the temp dir, each prefixed with its file name, for
  // failure messages.
  std::string logs() {
    std::string out;
    for (const char* name : {"mpv.log", "vlc.log", "chromium.log", "firefox.log"}) {
      if (std::filesystem::exists(dir.path() / name)) out += name + (": " + testing::read_file(dir.path() / name));
    }
    return out;
  }

  testing::TempDir dir;
  std::optional<XDisplay> display;
  std::optional<XClient> client;
  platform::SimDesktop sim{platform::SimScene{}};
  platform::Desktop desktop;
  // Empty until a helper meets a missing program. It then holds that program's error text for the
  // skip message.
  std::string skipped;
};

// Must be used in the test body itself so GTEST_SKIP returns from the test. It has no braces, so
// it is written as a statement followed by a semicolon.
#define SKIP_IF_MISSING()                                   \
  if (!skipped.empty()) GTEST_SKIP() << "peer: " << skipped

TEST_F(DesktopPeers, PlayerWindowsGiveRowsForegroundAndCandidates) {
  // Both videos are made before the first skip check, so one check covers both.
  const auto show = video("Show.Name.S01E03.1080p.WEB-DL.mkv");
  const auto other = video("Other.Show.S02E04.720p.mkv");
  SKIP_IF_MISSING();
  // Both players start before the check. The optional handles are kept until the test ends, so the
  // players run for the whole test.
  auto mpv = start(testing::start_mpv_window(*display, show, dir.path()));
  auto vlc = start(testing::start_vlc_window(*display, other, dir.path()));
  SKIP_IF_MISSING();

  // The wait requires candidates, not just rows. Otherwise the checks below could run against a
  // window whose title does not yet name the file.
  WindowScan s = scan_until([](const WindowScan& s) {
    const WindowRow* m = row_of(s, "mpv");
    const WindowRow* v = row_of(s, "vlc");
    return m && v && m->candidate && v->candidate;
  });
  const WindowRow* m = row_of(s, "mpv");
  const WindowRow* v = row_of(s, "vlc");
  ASSERT_TRUE(m && v) << logs();
  EXPECT_EQ(m->title, "Show.Name.S01E03.1080p.WEB-DL.mkv - mpv");
  EXPECT_EQ(m->role, "player");
  EXPECT_EQ(m->source, "mpv");
  EXPECT_EQ(m->decision, "candidate");
  ASSERT_TRUE(m->candidate);
  EXPECT_EQ(m->candidate->title, "Show Name");
  EXPECT_EQ(m->candidate->season, 1u);
  EXPECT_EQ(m->candidate->episode, 3u);
  EXPECT_EQ(m->candidate->app, "mpv");
  EXPECT_EQ(m->candidate->detector, DetectorKind::WindowTitle);
  // Only the suffix of VLC's title is pinned, not the part before it.
  EXPECT_TRUE(v->title.ends_with(" - VLC media player")) << v->title;
  EXPECT_EQ(v->role, "player");
  EXPECT_EQ(v->source, "vlc");
  EXPECT_EQ(v->decision, "candidate");
  ASSERT_TRUE(v->candidate);
  EXPECT_EQ(v->candidate->title, "Other Show");
  EXPECT_EQ(v->candidate->season, 2u);
  EXPECT_EQ(v->candidate->episode, 4u);
  EXPECT_EQ(v->candidate->app, "vlc");

  // Focus moves to VLC, then to a window of no known player.
  const auto vlc_window = window_titled([](std::string_view t) { return t.ends_with(" - VLC media player"); });
  ASSERT_TRUE(vlc_window);
  s = focus_until(*vlc_window, [](const WindowScan& s) { return s.foreground && s.foreground->exe == "vlc"; });
  SKIP_IF_MISSING();
  ASSERT_TRUE(s.foreground);
  EXPECT_EQ(s.foreground->exe, "vlc");
  EXPECT_EQ(s.foreground->role, "player");
  // A known player in the foreground refers back to its own row and carries no candidate of its
  // own.
  EXPECT_EQ(s.foreground->decision, "info only: foreground window (player; see its row above)");
  EXPECT_FALSE(s.foreground->candidate);

  // The test process itself makes a plain window named "Notes". Its exe is therefore this test
  // binary's name, which is no known player.
  const std::uint32_t own = client->create({.net_wm_name = "Notes"});
  ASSERT_TRUE(client->wait_managed(own));
  s = focus_until(own, [](const WindowScan& s) { return s.foreground && s.foreground->title == "Notes"; });
  ASSERT_TRUE(s.foreground);
  EXPECT_EQ(s.foreground->exe, "windows_scan_linux_test");
  EXPECT_EQ(s.foreground->role, "foreground");
  EXPECT_EQ(s.foreground->decision, "info only: foreground window (not a known player)");

  // A minimised player still counts.
  const auto mpv_window = window_titled([](std::string_view t) { return t.ends_with(" - mpv"); });
  ASSERT_TRUE(mpv_window);
  // With --sync, xdotool returns only once the window is minimised, so one scan afterwards is
  // enough, with no wait loop.
  xdotool({"windowminimize", "--sync", testing::window_id_text(*mpv_window)});
  s = scan();
  m = row_of(s, "mpv");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->decision, "candidate");

  // The whole cycle with media sessions off finds both episodes from the window titles alone.
  Runtime runtime{1, 2};
  http::Client http_client = std::move(*build_http_client());
  CycleSources sources;
  // Points the cycle's scan at this fixture's X desktop. The lambda captures this, which stays
  // valid because get() below blocks until the cycle ends.
  sources.scan = [this](std::uint32_t options) {
    return scan_windows_blocking(ScanEnv{desktop, SystemClock::instance()}, options);
  };
  Settings settings;
  settings.detect_media_sessions = false;
  settings.detect_window_titles = true;
  // co_spawn with use_future runs the cycle on the runtime's executor, and get() blocks this
  // thread until the report is ready.
  const CycleReport report =
      asio::co_spawn(runtime.executor(), run_detection_cycle(runtime, settings, http_client, false, sources),
                     asio::use_future)
          .get();
  EXPECT_EQ(report.detectors.window_titles, "ok");
  EXPECT_EQ(report.detectors.media_sessions, "off");
  // Each candidate becomes a "source: title SxEy" string, and the list is sorted so the order
  // between the two players is not asserted. A missing season or episode shows as 0.
  std::vector<std::string> found;
  for (const NowPlaying& c : report.candidates) {
    EXPECT_EQ(c.detector, DetectorKind::WindowTitle);
    found.push_back(c.source + ": " + c.title + " S" + std::to_string(c.season.value_or(0)) + "E" +
                    std::to_string(c.episode.value_or(0)));
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"mpv: Show Name S1E3", "vlc: Other Show S2E4"}));
}

TEST_F(DesktopPeers, BrowserWindowsInformAndNameTheirSite) {
  // The page title depends on the request path: a path starting with /firefox gets the S02E07
  // title, and any other path gets the S01E03 one. This gives each browser a different site and
  // episode.
  testing::LocalHttpServer pages([](const testing::HttpExchange& request) {
    const std::string title = request.target.starts_with("/firefox") ? "Another Show S02E07 | Disney+"
                                                                     : "Show Name S01E03 | Netflix";
    return testing::ScriptedResponse::text(
        200, "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body></body></html>",
        "text/html; charset=utf-8");
  });
  auto chromium = start(testing::start_chromium(*display, pages.base_url() + "/chromium.html", dir.path()));
  auto firefox = start(testing::start_firefox(*display, pages.base_url() + "/firefox.html", dir.path()));
  SKIP_IF_MISSING();

  // Waits until both rows carry a source, meaning the site has been read from the title. A browser
  // row can exist before its page title is in it.
  WindowScan s = scan_until([](const WindowScan& s) {
    const WindowRow* c = row_of(s, "chromium");
    // The Firefox row is looked up under the exe name firefox-esr.
    const WindowRow* f = row_of(s, "firefox-esr");
    return c && f && c->source && f->source;
  });
  const WindowRow* c = row_of(s, "chromium");
  const WindowRow* f = row_of(s, "firefox-esr");
  ASSERT_TRUE(c && f) << logs();
  EXPECT_EQ(c->title, "Show Name S01E03 | Netflix - Chromium");
  EXPECT_EQ(c->role, "browser");
  EXPECT_EQ(c->source, "netflix");
  // A browser row names its site and keeps a parse of the title, but it gives no candidate.
  EXPECT_EQ(c->decision, kInfoOnlyBrowserApp);
  EXPECT_FALSE(c->candidate);
  ASSERT_TRUE(c->parsed);
  EXPECT_EQ(c->parsed->title, "Show Name");
  EXPECT_EQ(c->parsed->season, 1u);
  EXPECT_EQ(c->parsed->episode, 3u);
  // Firefox writes its name after an em dash, in UTF-8.
  EXPECT_EQ(f->title, "Another Show S02E07 | Disney+ \xE2\x80\x94 Mozilla Firefox");
  EXPECT_EQ(f->role, "browser");
  EXPECT_EQ(f->source, "disney");
  EXPECT_EQ(f->decision, kInfoOnlyBrowserApp);
  ASSERT_TRUE(f->parsed);
  EXPECT_EQ(f->parsed->title, "Another Show");
  EXPECT_EQ(f->parsed->episode, 7u);

  const auto chromium_window = window_titled([](std::string_view t) { return t.ends_with(" - Chromium"); });
  ASSERT_TRUE(chromium_window);
  s = focus_until(*chromium_window, [](const WindowScan& s) { return s.foreground && s.foreground->exe == "chromium"; });
  SKIP_IF_MISSING();
  ASSERT_TRUE(s.foreground);
  EXPECT_EQ(s.foreground->role, "browser");
  EXPECT_EQ(s.foreground->source, "netflix");
  EXPECT_EQ(s.foreground->decision, "info only: foreground window (browser; see its row above)");
}

TEST_F(DesktopPeers, AWindowClosedBetweenListAndReadGetsNoRow) {
  // One process opens two windows with mpv-style titles.
  auto player = start(testing::start_titled_windows(
      *display, dir.path(), "mpv", {"Show.A.S01E01.mkv - mpv", "Show.B.S01E02.mkv - mpv"}));
  SKIP_IF_MISSING();
  // Waits for the window manager to list both windows, so the list the scan takes includes the one
  // that is about to close.
  ASSERT_TRUE(XClient::wait_until([&] { return client->client_list().size() == 2; }));
  const auto closing = window_titled([](std::string_view t) { return t.starts_with("Show.A"); });
  ASSERT_TRUE(closing);
  // Activated with --sync so the window to be closed is also the foreground window when the scan
  // starts.
  xdotool({"windowactivate", "--sync", testing::window_id_text(*closing)});
  SKIP_IF_MISSING();

  // Replaces the fixture's window source with a wrapper that destroys the Show.A window right
  // after the list is taken. The lambda captures closing and client by reference, and both live
  // until the test ends.
  desktop.windows = std::make_unique<CloseAfterList>(
      platform::make_x11_window_source({.display = display->name()}),
      [&] { client->destroy(static_cast<std::uint32_t>(*closing)); });
  const WindowScan s = scan();
  // The closed window gets no row at all rather than an empty one. Only Show.B remains.
  ASSERT_EQ(s.windows.size(), 1u);
  EXPECT_EQ(s.windows[0].title, "Show.B.S01E02.mkv - mpv");
  EXPECT_EQ(s.windows[0].decision, "candidate");
  // The foreground window went with it: no title, and no process to name.
  ASSERT_TRUE(s.foreground);
  // The foreground handle is still reported, but its reads fail. The title is therefore empty, and
  // process id 0 is shown as "pid 0".
  EXPECT_EQ(s.foreground->title, "");
  EXPECT_EQ(s.foreground->exe, "pid 0");
  EXPECT_EQ(s.foreground->decision, "info only: foreground window (not a known player)");
}

// Reads one key of a JSON reply.
json::Json parsed(const std::string& text) { return json::Json::parse(text); }

TEST_F(DesktopPeers, TheCoreShowsPlayerWindowsInItsStatusAndReport) {
  // Runs the whole app with its default cycle sources against the real environment, pointed at
  // this test's display.
  const auto show = video("Show.Name.S01E03.1080p.WEB-DL.mkv");
  SKIP_IF_MISSING();
  auto mpv = start(testing::start_mpv_window(*display, show, dir.path()));
  SKIP_IF_MISSING();
  // Waits until mpv's window has its full title before the app starts scanning.
  ASSERT_TRUE(XClient::wait_until([&] {
    const auto w = window_titled([](std::string_view t) { return t == "Show.Name.S01E03.1080p.WEB-DL.mkv - mpv"; });
    return w.has_value();
  })) << logs();

  // The program's own desktop: the display of the environment, no session bus.
  ::setenv("DISPLAY", display->name().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
  testing::AppHarness h;
  // The real cycle sources are installed before h.setup(), so the app runs with them.
  h.app.cycle_sources = std::make_shared<const CycleSources>(default_cycle_sources());
  h.setup();
  const auto call = [&](std::string_view command) {
    // The promise is shared with the reply callback. It stays alive even if call gives up after
    // its wait and returns first.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(dispatch_command(h.app, command, json::Json::object(),
                                 [promise](CommandReply r) { promise->set_value(std::move(r)); }));
    // No reply within 60 s gives "no answer", and the JSON checks below then fail on it.
    if (answer.wait_for(60s) != std::future_status::ready) return std::string("no answer");
    CommandReply r = answer.get();
    // An error reply is prefixed with "error: " so it shows up readably in failure messages.
    return r ? *r : "error: " + r.error();
  };
  // The settings page's "Player windows" status: "ok" reads "connected" there.
  std::string status;
  // Polls the status because the first cycle may not have finished when the app starts.
  EXPECT_TRUE(XClient::wait_until([&] {
    status = call("get_status");
    return parsed(status)["detectors"]["windowTitles"] == "ok";
  })) << status;

  const json::Json report = parsed(call("get_diagnostics"));
  EXPECT_TRUE(report["windowsError"].is_null()) << report.dump();
  bool listed = false;
  for (const json::Json& row : report["windows"]) {
    if (row["exe"] == "mpv") {
      listed = true;
      EXPECT_EQ(row["title"], "Show.Name.S01E03.1080p.WEB-DL.mkv - mpv");
      EXPECT_EQ(row["role"], "player");
      // The only candidate of the desktop wins the evaluation.
      EXPECT_EQ(row["decision"], "USED");
    }
  }
  EXPECT_TRUE(listed) << report["windows"].dump();
}

}  // namespace
}  // namespace tovik::detect
