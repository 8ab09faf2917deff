// The desktop of the build's backend (Linux here), as the program makes it: windows come from
// the X display of the environment, and without one every window query says why. On a desktop
// of the test's own (Xvfb, jwm, a private session bus with the accessibility bus) the three
// backends work together: two Chromium windows of one title each give their own page, and the
// program's scan and cycle read Chromium playing a Netflix-shaped page with sound (its MPRIS
// session, the Netflix reader over its window's tree, the look-up) beside mpv (MPRIS and its
// window), whose candidates rank as the program ranks them; and Firefox ESR on the same page,
// whose session publishes the page's address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "detect/cycle.hpp"
#include "detect/loop.hpp"
#include "detect/netflix_lookup.hpp"
#include "detect/netflix_lookup_task.hpp"
#include "detect/netflix_player.hpp"
#include "detect/player_windows.hpp"
#include "detect/players.hpp"
#include "detect/servers.hpp"
#include "detect/tasks.hpp"
#include "detect/windows_scan.hpp"
#include "platform/desktop.hpp"
#include "support/accessible_desktop.hpp"
#include "support/desktop_peers.hpp"
#include "support/local_http_server.hpp"
#include "support/recording_shell.hpp"
#include "support/test_paths.hpp"

namespace tovik::platform {
namespace {

using namespace std::chrono_literals;
using testing::HttpExchange;
using testing::ScriptedResponse;
using testing::XClient;

const std::string kNoDisplay("no X11 display: DISPLAY is not set, so no windows can be listed");

TEST(LinuxDesktop, WithoutAnXDisplayTheWindowQueriesSaySo) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) ::unsetenv(name);
  Desktop d = make_desktop();
  ASSERT_TRUE(d.media_sessions && d.windows && d.accessibility);
  EXPECT_EQ(d.windows->top_level_windows(), std::unexpected(kNoDisplay));
  EXPECT_EQ(d.windows->child_windows(1), std::unexpected(kNoDisplay));
  EXPECT_EQ(d.windows->window_title(1), std::unexpected(kNoDisplay));
  EXPECT_EQ(d.windows->foreground_window(), std::nullopt);
  EXPECT_FALSE(d.windows->is_visible(1));
  EXPECT_EQ(d.windows->process_id(1), 0u);
}

constexpr std::uint64_t kVideoId = 80990004;
constexpr const char* kMpvFile = "Show.Name.S01E03.1080p.WEB-DL.mkv";

// Serves `body` as a file that the browser may read in ranges (a looping video seeks back).
ScriptedResponse file_part(const HttpExchange& request, const std::string& body, const std::string& type) {
  const std::string range = request.header("Range");
  std::size_t from = 0;
  if (range.starts_with("bytes=")) from = std::min<std::size_t>(std::stoull(range.substr(6)), body.size());
  ScriptedResponse response = ScriptedResponse::text(range.empty() ? 200 : 206, body.substr(from), type);
  response.headers.emplace_back("Accept-Ranges", "bytes");
  if (!range.empty()) {
    response.reason = "Partial Content";
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                       std::to_string(body.size() - 1) + "/" +
                                                       std::to_string(body.size()));
  }
  return response;
}

class LinuxDesktopPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    detect::netflix_player_memory().clear();
    detect::netflix_lookup_cache().clear();
    auto started = testing::AccessibleDesktop::start(dir_.path());
    if (!started) {
      if (started.error().ends_with(" is not installed")) GTEST_SKIP() << "no desktop: " << started.error();
      FAIL() << started.error();
    }
    desktop_ = std::move(*started);
    // Accessibility on before the browsers start, as a desktop whose user turned it on has it.
    ASSERT_TRUE(desktop_->set_accessibility(true));
    // The program's own desktop: the display and the session bus of its environment.
    // An X11 desktop: no Wayland session around it.
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) {
      if (const char* value = std::getenv(name)) saved_env_.emplace_back(name, value);
      ::unsetenv(name);
    }
    ::setenv("DISPLAY", desktop_->display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop_->bus_address().c_str(), 1);
  }

  void TearDown() override {
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : saved_env_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // A video for a peer; a missing ffmpeg marks the test skipped.
  void make_video(const std::filesystem::path& path, std::chrono::seconds length) {
    auto made = testing::make_test_video(path, length);
    if (made) return;
    if (made.error().ends_with(" is not installed")) {
      skipped_ = made.error();
    } else {
      ADD_FAILURE() << made.error();
    }
  }

  // The peer, or none when it could not start (a missing program marks the test skipped).
  std::optional<testing::ChildProcess> start(std::expected<testing::ChildProcess, std::string> started) {
    if (started) return std::move(*started);
    if (started.error().ends_with(" is not installed")) {
      skipped_ = started.error();
    } else {
      ADD_FAILURE() << started.error();
    }
    return std::nullopt;
  }

  std::string log(const std::string& relative) {
    const auto path = dir_.path() / relative;
    return std::filesystem::exists(path) ? relative + ": " + testing::read_file(path) : std::string();
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::AccessibleDesktop> desktop_;
  std::string skipped_;
  std::vector<std::pair<std::string, std::string>> saved_env_;
};

#define SKIP_IF_MISSING() \
  if (!skipped_.empty()) GTEST_SKIP() << "peer: " << skipped_

// The addresses of the pages in `window`'s tree once the browser has built it (it does after
// the first read of the frame's attributes; a busy machine can take a minute).
std::vector<std::string> page_addresses(Desktop& desktop, WindowHandle window) {
  std::vector<std::string> out;
  XClient::wait_until(
      [&] {
        out.clear();
        (void)desktop.accessibility->accessible_object_from_window(window);
        auto automation = desktop.accessibility->create_automation();
        if (!automation) return false;
        auto frame = (*automation)->element_from_window(window);
        if (!frame) return false;
        auto docs = (*frame)->find_all_descendants(Condition::control_type_is(ControlType::Document), {});
        if (!docs) return false;
        for (std::size_t k = 0; k < (*docs)->length().value_or(0); ++k) {
          if (auto doc = (*docs)->element(k); doc && *doc) out.push_back((*doc)->current_value().value_or(""));
        }
        return std::any_of(out.begin(), out.end(), [](const std::string& a) { return a.find("/watch/") != a.npos; });
      },
      3 * testing::kDesktopWait);
  return out;
}

TEST_F(LinuxDesktopPeers, TwoBrowserWindowsOfOneTitleEachGiveTheirOwnPage) {
  testing::LocalHttpServer server([](const HttpExchange& request) {
    return ScriptedResponse::text(200,
                                  "<!doctype html><html><head><title>Netflix</title></head><body><div>" +
                                      request.target + "</div></body></html>",
                                  "text/html");
  });
  const std::string first_url = "http://www.netflix.com/watch/80990004";
  const std::string second_url = "http://www.netflix.com/watch/80990005";
  const auto folder = dir_.path() / "chromium";
  auto browser = start(testing::start_browser(testing::Browser::Chromium, *desktop_, folder, first_url,
                                              {"www.netflix.com"}, server.port()));
  SKIP_IF_MISSING();
  ASSERT_TRUE(browser);
  const auto pid = static_cast<std::uint32_t>(browser->pid());
  const auto is_player = [](const std::string& t) { return t == "Netflix - Chromium"; };
  ASSERT_TRUE(desktop_->wait_for_window(pid, is_player)) << log("chromium/browser.log");
  auto opened = testing::open_chromium_window(*desktop_, folder, second_url);
  ASSERT_TRUE(opened) << opened.error() << log("chromium/new-window.log");
  auto windows = desktop_->wait_for_windows(pid, 2, is_player);
  ASSERT_TRUE(windows) << log("chromium/browser.log");
  // Both windows of one size, at places of their own.
  auto moved = testing::xdotool(desktop_->x_display(),
                                {"windowmove", "--sync", testing::window_id_text((*windows)[0].handle), "240", "90"});
  if (!moved && moved.error().ends_with(" is not installed")) GTEST_SKIP() << moved.error();
  ASSERT_TRUE(moved) << moved.error();

  // The ids that one X client gives its windows grow: the older window has the smaller one.
  const auto [older, newer] = std::minmax((*windows)[0].handle, (*windows)[1].handle);
  Desktop desktop = make_desktop();
  EXPECT_EQ(page_addresses(desktop, older), std::vector<std::string>{first_url});
  EXPECT_EQ(page_addresses(desktop, newer), std::vector<std::string>{second_url});
}

class LinuxDesktopCycle : public LinuxDesktopPeers {
 protected:
  // The program's scan of this desktop, with the title look-ups going to the local server.
  detect::ScanSnapshot scan() {
    return detect::scan_windows_blocking(detect::ScanOptions{true, false, false, true}.word(), start_lookup_);
  }

  // The program's cycle with its settings' defaults (no player interface, no server).
  detect::CycleReport cycle() {
    detect::CycleSources sources{[this](std::uint32_t options) {
                                   return detect::scan_windows_blocking(options, start_lookup_);
                                 },
                                 detect::query_vlc, detect::query_mpc, detect::query_plex, detect::query_jellyfin};
    return asio::co_spawn(runtime_.executor(),
                          detect::run_detection_cycle(runtime_, Settings{}, http_client_, false, std::move(sources)),
                          asio::use_future)
        .get();
  }

  Runtime runtime_{1, 2};
  http::Client http_client_ = std::move(*detect::build_http_client());
  std::vector<std::uint64_t> lookups_;
  std::mutex lookups_mutex_;
  std::function<void(std::uint64_t)> start_lookup_;
};

const detect::MediaSessionRow* session(const std::vector<detect::MediaSessionRow>& rows,
                                       const std::function<bool(const std::string&)>& id) {
  for (const detect::MediaSessionRow& r : rows) {
    if (id(r.aumid)) return &r;
  }
  return nullptr;
}

const detect::MediaSessionRow* session(const detect::ScanSnapshot& s, const std::function<bool(const std::string&)>& id) {
  return s.media_sessions ? session(*s.media_sessions, id) : nullptr;
}

const detect::WindowRow* window_row(const std::vector<detect::WindowRow>& rows, std::string_view exe) {
  for (const detect::WindowRow& r : rows) {
    if (r.exe == exe) return &r;
  }
  return nullptr;
}

// The rows of a scan, for a failing test's message.
std::string rows_of(const detect::ScanSnapshot& s) {
  std::string out;
  if (s.media_sessions) {
    for (const auto& r : *s.media_sessions) out += "\nsession " + r.aumid + " " + r.status + ": " + r.decision;
  } else {
    out += "\nsessions: " + s.media_sessions.error();
  }
  if (s.windows) {
    for (const auto& r : s.windows->windows) out += "\nwindow " + r.exe + " \"" + r.title + "\": " + r.decision;
  } else {
    out += "\nwindows: " + s.windows.error();
  }
  return out;
}

std::string describe(const detect::NowPlaying& c) {
  return c.source + " " + std::string(detect::detector_kind_name(c.detector)) + ": " + c.title + " S" +
         std::to_string(c.season.value_or(0)) + "E" + std::to_string(c.episode.value_or(0)) +
         (c.paused ? " paused" : " playing");
}

TEST_F(LinuxDesktopCycle, ChromiumAndMpvGiveTheirRowsAndRankInTheProgramsScanAndCycle) {
  // The player page with a playing video, the video, and the video's public title page.
  const std::string clip_path = (dir_.path() / "episode.mp4").string();
  make_video(clip_path, 300s);
  SKIP_IF_MISSING();
  ASSERT_FALSE(HasFailure());
  const std::string clip = testing::read_file(clip_path);
  const std::string player = testing::read_file(testing::test_fixture("pages/netflix-watch-80990004.html"));
  const std::string title = testing::read_file(testing::test_fixture("pages/netflix-title-80990004.html"));
  testing::LocalHttpServer server([&](const HttpExchange& request) {
    const std::string& t = request.target;
    if (t.starts_with("/watch/80990004")) return ScriptedResponse::text(200, player, "text/html");
    if (t == "/media/episode.mp4") return file_part(request, clip, "video/mp4");
    if (t == "/title/80990004") return ScriptedResponse::text(200, title, "text/html");
    return ScriptedResponse::text(404, "");
  });
  detect::NetflixLookupOptions lookup;
  lookup.base_url = server.base_url();
  start_lookup_ = [this, start = detect::netflix_lookup_starter(runtime_, lookup)](std::uint64_t id) {
    {
      std::lock_guard lock(lookups_mutex_);
      lookups_.push_back(id);
    }
    start(id);
  };

  const auto mpv_video = dir_.path() / kMpvFile;
  make_video(mpv_video, 30s);
  auto browser = start(testing::start_browser(testing::Browser::Chromium, *desktop_, dir_.path() / "chromium",
                                              "http://www.netflix.com/watch/80990004?trackId=255",
                                              {"www.netflix.com"}, server.port()));
  auto mpv = start(testing::start_mpv_window(desktop_->x_display(), mpv_video, dir_.path(), desktop_->bus_address()));
  SKIP_IF_MISSING();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(browser && mpv);
  const std::string chromium_id = "chromium.instance" + std::to_string(browser->pid());
  const auto is_chromium = [&](const std::string& id) { return id == chromium_id; };
  const auto is_mpv = [](const std::string& id) { return id == "mpv"; };

  // The scan, until Chromium's session is read through its window's tree and mpv shows up
  // on both sides (the browser builds the page's tree a moment after it is first asked). The
  // tab plays sound, so the window's frame is named "Netflix - Audio playing - Chromium".
  detect::ScanSnapshot s;
  const bool seen = XClient::wait_until(
      [&] {
        s = scan();
        const auto* c = session(s, is_chromium);
        const auto* m = session(s, is_mpv);
        return c && c->candidate && m && m->candidate && s.windows && window_row(s.windows->windows, "mpv") &&
               window_row(s.windows->windows, "mpv")->candidate && window_row(s.windows->windows, "chromium");
      },
      3 * testing::kDesktopWait);
  ASSERT_TRUE(s.media_sessions) << s.media_sessions.error();
  ASSERT_TRUE(s.windows) << s.windows.error();
  ASSERT_TRUE(seen) << rows_of(s) << "\n" << log("mpv.log");

  const detect::MediaSessionRow& netflix = *session(s, is_chromium);
  EXPECT_EQ(netflix.app_kind, "browser");
  EXPECT_EQ(netflix.source, "netflix");
  EXPECT_EQ(netflix.title, "Netflix");
  EXPECT_EQ(netflix.status, "Playing");
  ASSERT_TRUE(netflix.timeline);
  EXPECT_NEAR(netflix.timeline->end, 300.0, 1.0);
  ASSERT_TRUE(netflix.progress);
  EXPECT_EQ(netflix.decision,
            "candidate (show from the Netflix player) + S2:E5 \"Episode Name\" from the Netflix player");
  EXPECT_EQ(netflix.candidate->title, "Show");
  EXPECT_EQ(netflix.candidate->season, 2u);
  EXPECT_EQ(netflix.candidate->episode, 5u);
  // The app keeps its name from one start of the browser to the next.
  EXPECT_EQ(netflix.candidate->app, "chromium");
  {
    std::lock_guard lock(lookups_mutex_);
    EXPECT_EQ(lookups_, std::vector<std::uint64_t>{kVideoId});
  }

  const detect::MediaSessionRow& mpv_session = *session(s, is_mpv);
  EXPECT_EQ(mpv_session.app_kind, "video");
  EXPECT_EQ(mpv_session.title, kMpvFile);
  EXPECT_EQ(mpv_session.decision, "candidate");
  EXPECT_EQ(mpv_session.candidate->title, "Show Name");
  EXPECT_EQ(mpv_session.candidate->season, 1u);
  EXPECT_EQ(mpv_session.candidate->episode, 3u);
  // Its 30 s file is too short for a progress.
  EXPECT_EQ(mpv_session.candidate->progress, std::nullopt);

  const detect::WindowRow& chromium_window = *window_row(s.windows->windows, "chromium");
  EXPECT_EQ(chromium_window.title, "Netflix - Chromium");
  EXPECT_EQ(chromium_window.role, "browser");
  EXPECT_EQ(chromium_window.decision, detect::kInfoOnlyBrowserApp);
  const detect::WindowRow& mpv_window = *window_row(s.windows->windows, "mpv");
  EXPECT_EQ(mpv_window.title, std::string(kMpvFile) + " - mpv");
  EXPECT_EQ(mpv_window.role, "player");
  EXPECT_EQ(mpv_window.decision, "candidate");

  // The look-up went to the title page of the player's id; the cycle then has the episode.
  ASSERT_TRUE(XClient::wait_until([&] {
    const auto state = detect::netflix_lookup_cache().get(kVideoId);
    return state && !std::holds_alternative<detect::NetflixLookupCache::Pending>(*state);
  }));
  detect::CycleReport report;
  ASSERT_TRUE(XClient::wait_until(
      [&] {
        report = cycle();
        const auto* c = session(report.media_sessions, is_chromium);
        return c && c->decision.find("looked up") != std::string::npos && session(report.media_sessions, is_mpv);
      },
      3 * testing::kDesktopWait));
  EXPECT_EQ(report.detectors.media_sessions, "ok");
  EXPECT_EQ(report.detectors.window_titles, "ok");
  EXPECT_EQ(report.detectors.vlc, "off");
  std::multiset<std::string> found;
  for (const detect::NowPlaying& c : report.candidates) found.insert(describe(c));
  // mpv's window shows the playback that its session publishes: only the session counts.
  EXPECT_EQ(found, (std::multiset<std::string>{"netflix media session: Dark S3E4 playing",
                                               "mpv media session: Show Name S1E3 playing"}));
  ASSERT_TRUE(window_row(report.windows, "mpv"));
  EXPECT_EQ(window_row(report.windows, "mpv")->decision,
            "ignored: duplicate of media session \"mpv\" (its state and progress count)");
  // The playing episode with a progress ranks first, then mpv's session.
  auto top = detect::pick_top_candidate(report.candidates);
  ASSERT_TRUE(top);
  EXPECT_EQ(describe(*top), "netflix media session: Dark S3E4 playing");
  EXPECT_TRUE(top->progress);
  EXPECT_EQ(top->link, "https://www.netflix.com/title/80990004");
  EXPECT_EQ(session(report.media_sessions, is_chromium)->decision,
            "candidate (Netflix video 80990004, looked up on netflix.com)");

  // Paused in the browser, the episode gives way to mpv's playing one.
  auto paused = desktop_->call("org.mpris.MediaPlayer2." + chromium_id, "/org/mpris/MediaPlayer2",
                               "org.mpris.MediaPlayer2.Player.Pause");
  ASSERT_TRUE(paused) << paused.error();
  ASSERT_TRUE(XClient::wait_until([&] {
    report = cycle();
    const auto* c = session(report.media_sessions, is_chromium);
    return c && c->status == "Paused" && c->candidate;
  }));
  top = detect::pick_top_candidate(report.candidates);
  ASSERT_TRUE(top);
  EXPECT_EQ(describe(*top), "mpv media session: Show Name S1E3 playing");
  EXPECT_EQ(top->app, "mpv");
  std::lock_guard lock(lookups_mutex_);
  EXPECT_EQ(lookups_.size(), 1u);
}

// Firefox publishes the playing page's address with its session: the program's scan takes the
// video from it, and the labels from the tab's tree, which Firefox shows as Chromium does.
TEST_F(LinuxDesktopCycle, FirefoxOnNetflixIsReadFromItsSessionsAddressAndItsTab) {
  const std::string clip_path = (dir_.path() / "episode.mp4").string();
  make_video(clip_path, 300s);
  SKIP_IF_MISSING();
  ASSERT_FALSE(HasFailure());
  const std::string clip = testing::read_file(clip_path);
  const std::string player = testing::read_file(testing::test_fixture("pages/netflix-watch-80990004.html"));
  testing::LocalHttpServer server([&](const HttpExchange& request) {
    const std::string& t = request.target;
    if (t.starts_with("/watch/80990004")) return ScriptedResponse::text(200, player, "text/html");
    if (t == "/media/episode.mp4") return file_part(request, clip, "video/mp4");
    return ScriptedResponse::text(404, "");
  });
  start_lookup_ = [this](std::uint64_t id) {
    std::lock_guard lock(lookups_mutex_);
    lookups_.push_back(id);
  };
  const std::string url = "http://www.netflix.com:" + std::to_string(server.port()) + "/watch/80990004?trackId=255";
  auto browser = start(testing::start_browser(testing::Browser::Firefox, *desktop_, dir_.path() / "firefox", url, {},
                                              server.port()));
  SKIP_IF_MISSING();
  ASSERT_TRUE(browser);
  const auto is_firefox = [](const std::string& id) { return id.starts_with("firefox.instance"); };
  detect::ScanSnapshot s;
  const bool published = XClient::wait_until(
      [&] {
        s = scan();
        const auto* f = session(s, is_firefox);
        return f && !f->url.empty();
      },
      3 * testing::kDesktopWait);
  if (!published) GTEST_SKIP() << "Firefox published no media session here (no sound output?)" << rows_of(s);
  const auto* firefox = session(s, is_firefox);
  EXPECT_EQ(firefox->url, url);
  EXPECT_EQ(firefox->source, "netflix");
  {
    std::lock_guard lock(lookups_mutex_);
    EXPECT_EQ(lookups_, std::vector<std::uint64_t>{kVideoId});
  }
  ASSERT_TRUE(XClient::wait_until(
      [&] {
        s = scan();
        const auto* f = session(s, is_firefox);
        return f && f->candidate;
      },
      3 * testing::kDesktopWait))
      << rows_of(s);
  firefox = session(s, is_firefox);
  EXPECT_EQ(firefox->decision,
            "candidate (show from the Netflix player) + S2:E5 \"Episode Name\" from the Netflix player");
  EXPECT_EQ(firefox->candidate->title, "Show");
  EXPECT_EQ(firefox->candidate->episode, 5u);
}

// mpv shows its window and publishes its session for one playback. Paused over MPRIS, the tray
// says so at the loop's next tick (the window's title, which knows no pause, no longer outranks
// the session), and playing again it says "Watching" again.
TEST_F(LinuxDesktopCycle, MpvPausedAndPlayedOverMprisShowsInTheTrayAtTheNextTick) {
  const auto video = dir_.path() / "The.Expanse.S02E05.720p.mkv";
  make_video(video, 300s);
  SKIP_IF_MISSING();
  ASSERT_FALSE(HasFailure());
  auto mpv = start(testing::start_mpv_window(desktop_->x_display(), video, dir_.path(), desktop_->bus_address()));
  SKIP_IF_MISSING();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(mpv);
  const auto is_mpv = [](const std::string& id) { return id == "mpv"; };

  testing::RecordingShell shell;
  SettingsState settings{Settings{}};
  detect::DetectState state;
  ManualClock clock;
  detect::LoopMemory memory;
  const detect::DetectHost host{&shell, &settings, &state, &clock};
  detect::CycleReport report;
  // One tick of the loop: the program's cycle over this desktop, then what the loop publishes.
  const auto tick = [&] {
    report = cycle();
    detect::finish_cycle_tick(host, memory, report, clock.mono());
    clock.advance(5s);
    return shell.tray_texts()[TrayItem::Now];
  };
  // What the player itself says of its state.
  const auto player_says = [&](const std::string& status) {
    return XClient::wait_until([&] {
      auto answer = desktop_->call("org.mpris.MediaPlayer2.mpv", "/org/mpris/MediaPlayer2",
                                   "org.freedesktop.DBus.Properties.Get",
                                   {"org.mpris.MediaPlayer2.Player", "PlaybackStatus"});
      return answer && answer->find("'" + status + "'") != std::string::npos;
    });
  };
  const auto control = [&](const std::string& method) {
    auto done = desktop_->call("org.mpris.MediaPlayer2.mpv", "/org/mpris/MediaPlayer2",
                               "org.mpris.MediaPlayer2.Player." + method);
    ASSERT_TRUE(done) << done.error();
  };

  // Until the cycle sees mpv on both sides, the session and the window.
  ASSERT_TRUE(XClient::wait_until(
      [&] {
        report = cycle();
        const auto* s = session(report.media_sessions, is_mpv);
        return s && s->candidate && s->status == "Playing" && window_row(report.windows, "mpv");
      },
      3 * testing::kDesktopWait))
      << log("mpv.log");
  EXPECT_TRUE(tick().starts_with("Watching: The Expanse · S2E5")) << shell.tray_texts()[TrayItem::Now];
  EXPECT_EQ(window_row(report.windows, "mpv")->decision,
            "ignored: duplicate of media session \"mpv\" (its state and progress count)");

  control("Pause");
  ASSERT_TRUE(player_says("Paused"));
  EXPECT_TRUE(tick().starts_with("Paused: The Expanse · S2E5")) << shell.tray_texts()[TrayItem::Now];
  const std::optional<detect::NowPlaying> current = state.current.get();
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->paused);
  EXPECT_EQ(current->detector, detect::DetectorKind::MediaSession);
  EXPECT_NE(shell.tooltip().find("Paused: The Expanse"), std::string::npos) << shell.tooltip();

  control("Play");
  ASSERT_TRUE(player_says("Playing"));
  EXPECT_TRUE(tick().starts_with("Watching: The Expanse · S2E5")) << shell.tray_texts()[TrayItem::Now];
  ASSERT_TRUE(state.current.get());
  EXPECT_FALSE(state.current.get()->paused);
}

// A browser playing a video site's watch page with sound: the program's scan names its session
// by the browser's own name, keeps a stable app, and finds the site that the page's media
// metadata does not name.
class LinuxDesktopBrowserSessions : public LinuxDesktopCycle {
 protected:
  // The scan's row of `browser`'s session once it is a candidate with the page's metadata (or
  // the last row seen).
  // `url` is the page's scheme and host; the page is served on the test's port.
  std::optional<detect::MediaSessionRow> playing_row(testing::Browser browser, const std::string& url,
                                                     const std::string& aumid_prefix) {
    const std::string clip_path = (dir_.path() / "clip.mp4").string();
    make_video(clip_path, 300s);
    if (!skipped_.empty() || HasFailure()) return std::nullopt;
    clip_ = testing::read_file(clip_path);
    page_ = testing::read_file(testing::test_fixture("pages/youtube-watch.html"));
    server_ = std::make_unique<testing::LocalHttpServer>([this](const HttpExchange& request) {
      if (request.target.starts_with("/watch")) return ScriptedResponse::text(200, page_, "text/html");
      if (request.target == "/media/clip.mp4") return file_part(request, clip_, "video/mp4");
      return ScriptedResponse::text(404, "");
    });
    const std::string address = url + ":" + std::to_string(server_->port()) + "/watch?v=abc";
    if (auto started = start(testing::start_browser(browser, *desktop_, dir_.path() / "browser", address, {},
                                                    server_->port()))) {
      browser_.emplace(std::move(*started));
    }
    if (!skipped_.empty() || !browser_) return std::nullopt;
    address_ = address;
    std::optional<detect::MediaSessionRow> row;
    XClient::wait_until(
        [&] {
          const detect::ScanSnapshot s = scan();
          if (const auto* r = session(s, [&](const std::string& id) { return id.starts_with(aumid_prefix); })) {
            row = *r;
          }
          // Until the page's metadata has replaced the document's title in the session.
          return row && row->candidate && row->title == "Some Video Title";
        },
        3 * testing::kDesktopWait);
    return row;
  }

  std::string clip_, page_, address_;
  std::unique_ptr<testing::LocalHttpServer> server_;
  std::optional<testing::ChildProcess> browser_;
};

TEST_F(LinuxDesktopBrowserSessions, ChromiumNamesItselfAndItsWindowNamesTheSite) {
  // The page's own address does not matter here (and the video site's host is one that the
  // browser reaches over https only).
  auto row = playing_row(testing::Browser::Chromium, "http://127.0.0.1", "chromium.instance");
  SKIP_IF_MISSING();
  ASSERT_TRUE(browser_);
  ASSERT_TRUE(row && row->candidate) << (row ? row->decision : "no session") << log("browser/browser.log");
  EXPECT_EQ(row->aumid, "chromium.instance" + std::to_string(browser_->pid()));
  EXPECT_EQ(row->name, "Chromium");
  EXPECT_EQ(row->app_kind, "browser");
  EXPECT_EQ(row->title, "Some Video Title");
  EXPECT_EQ(row->url, "");  // Chromium publishes no address
  // The page's metadata names no site; the browser's window "Some Video Title - YouTube -
  // Chromium" does.
  EXPECT_EQ(row->source, "youtube");
  EXPECT_EQ(row->candidate->source, "youtube");
  EXPECT_EQ(row->candidate->app, "chromium");
}

TEST_F(LinuxDesktopBrowserSessions, FirefoxNamesItselfAndPublishesThePagesAddress) {
  auto row = playing_row(testing::Browser::Firefox, "http://www.youtube.com", "firefox.instance");
  SKIP_IF_MISSING();
  ASSERT_TRUE(browser_);
  ASSERT_TRUE(row && row->candidate) << (row ? row->decision : "no session") << log("browser/browser.log");
  EXPECT_EQ(row->name, "Mozilla firefox-esr");
  EXPECT_EQ(row->app_kind, "browser");
  EXPECT_EQ(row->title, "Some Video Title");
  EXPECT_EQ(row->url, address_);
  EXPECT_EQ(row->source, "youtube");
  EXPECT_EQ(row->candidate->source, "youtube");
  EXPECT_EQ(row->candidate->app, "firefox");
}

}  // namespace
}  // namespace tovik::platform
