// The window part of the scan over scripted desktops: which windows are listed, the catalogue,
// the per-process memory, the duplicate rule, the foreground row and the MovieBox Pro controls.
#include "detect/window_scan.hpp"

#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.hpp"

namespace tovik::detect {
namespace {

struct Scanned {
  std::unique_ptr<platform::SimDesktop> sim;
  std::expected<WindowScan, std::string> scan;
};

ManualClock& test_clock() {
  static ManualClock clock;
  return clock;
}

Scanned scan_scene(std::string_view scene_json) {
  auto scene = platform::read_sim_scene(scene_json);
  if (!scene) {
    ADD_FAILURE() << scene.error();
    return {nullptr, std::unexpected(scene.error())};
  }
  auto sim = std::make_unique<platform::SimDesktop>(std::move(*scene), test_clock());
  const platform::Desktop desktop = sim->desktop();
  auto scan = scan_windows(ScanEnv{desktop, test_clock()});
  return {std::move(sim), std::move(scan)};
}

std::vector<std::string> titles(const std::vector<WindowRow>& rows) {
  std::vector<std::string> out;
  for (const WindowRow& r : rows) out.push_back(r.title);
  return out;
}

TEST(ClassifyExe, CatalogueByLowerCasedFileName) {
  struct Row {
    const char* exe;
    std::optional<std::string_view> role;
  } rows[] = {
      {"VLC.EXE", "player"},
      {"C:\\Program Files\\VideoLAN\\VLC\\vlc.exe", "player"},
      {"/usr/bin/mpv.exe", "player"},
      {"MovieBoxPro.exe", "player"},
      {"chrome.exe", "browser"},
      {"C:\\x\\firefox.exe", "browser"},
      {"Plex HTPC.exe", "app"},
      {"ApplicationFrameHost.exe", "app"},
      {"spotify.exe", std::nullopt},
      {"explorer.exe", std::nullopt},
      // The Linux executables of the same programs.
      {"/usr/bin/vlc", "player"},
      {"mpv", "player"},
      {"/usr/lib/chromium/chromium", "browser"},
      {"/opt/google/chrome/chrome", "browser"},
      {"google-chrome", "browser"},
      {"/usr/lib/firefox-esr/firefox-esr", "browser"},
      {"firefox", "browser"},
      {"brave", "browser"},
      {"msedge", "browser"},
      {"opera", "browser"},
      {"/opt/vivaldi/vivaldi-bin", "browser"},
      {"jellyfinmediaplayer", "app"},
      {"/usr/lib/x86_64-linux-gnu/kodi/kodi-x11", "app"},
      {"Plex", "app"},
      {"nautilus", std::nullopt},
      {"celluloid", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.exe);
    EXPECT_EQ(classify_exe(row.exe), row.role);
  }
  EXPECT_TRUE(is_moviebox_pro_exe("C:\\Apps\\MovieBoxPro.EXE"));
  EXPECT_FALSE(is_moviebox_pro_exe("moviebox.exe"));
}

TEST(ScanWindows, ListsVisibleTitledWindowsOfNamedProcesses) {
  Scanned s = scan_scene(R"json({
    "windows": [
      {"handle": 1, "title": "A.S01E01.mkv - VLC media player", "pid": 10},
      {"handle": 2, "title": "", "pid": 10},
      {"handle": 3, "title": "B.S01E01.mkv - VLC media player", "pid": 10, "visible": false},
      {"handle": 4, "title": "C.S01E01.mkv - VLC media player", "pid": 0},
      {"handle": 5, "title": "D.S01E01.mkv - VLC media player", "pid": 11},
      {"handle": 6, "title": "E.S01E01.mkv - VLC media player", "pid": 12},
      {"handle": 7, "title": "Downloads", "pid": 13},
      {"handle": 8, "title": "F - Google Chrome", "pid": 14},
      {"handle": 9, "title": "G.S01E01.mkv - VLC media player", "pid": 10, "fail": {"title": "Access is denied."}},
      {"handle": 10, "title": "H.S01E01.mkv - VLC media player", "pid": 11},
      {"handle": 11, "title": "Other folder", "pid": 13},
      {"handle": 12, "title": "I.S01E01.mkv - VLC media player", "pid": 10}
    ],
    "processes": [
      {"pid": 10, "image": "C:\\VLC\\vlc.exe"},
      {"pid": 11, "fail": "Access is denied. (0x80070005)"},
      {"pid": 13, "image": "C:\\Windows\\explorer.exe"},
      {"pid": 14, "image": "C:\\Chrome\\chrome.exe"}
    ]})json");
  ASSERT_TRUE(s.scan) << s.scan.error();
  EXPECT_EQ(titles(s.scan->windows), (std::vector<std::string>{"A.S01E01.mkv - VLC media player", "F - Google Chrome",
                                                            "I.S01E01.mkv - VLC media player"}));
  EXPECT_EQ(s.scan->windows[0].role, "player");
  EXPECT_EQ(s.scan->windows[1].role, "browser");
  EXPECT_EQ(s.scan->windows[1].exe, "chrome.exe");
  EXPECT_FALSE(s.scan->foreground);
  // One read per process, however many windows it has; a failed read is remembered too.
  EXPECT_EQ(s.sim->calls("process_image"), 5u);
}

TEST(ScanWindows, DuplicateRule) {
  Scanned s = scan_scene(R"json({
    "windows": [
      {"handle": 1, "title": "Show.S01E02.mkv - VLC media player", "pid": 10},
      {"handle": 2, "title": "Show.S01E02.mkv - VLC media player", "pid": 11},
      {"handle": 3, "title": "Show.S01E03.mkv - VLC media player", "pid": 10},
      {"handle": 4, "title": "Show.S01E02.mkv - mpv", "pid": 12},
      {"handle": 5, "title": "Show.S01E02.mkv - VLC media player", "pid": 10}
    ],
    "processes": [
      {"pid": 10, "image": "C:\\VLC\\vlc.exe"},
      {"pid": 11, "image": "C:\\VLC\\VLC.exe"},
      {"pid": 12, "image": "C:\\mpv\\mpv.exe"}
    ]})json");
  ASSERT_TRUE(s.scan) << s.scan.error();
  const auto& rows = s.scan->windows;
  ASSERT_EQ(rows.size(), 5u);
  const std::string expected[] = {"candidate", std::string(kIgnoredDuplicate), "candidate", "candidate",
                                  std::string(kIgnoredDuplicate)};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].decision, expected[i]);
    EXPECT_EQ(rows[i].candidate.has_value(), expected[i] == "candidate");
    EXPECT_TRUE(rows[i].parsed);
  }
}

TEST(ScanWindows, ForegroundRow) {
  struct Row {
    const char* name;
    const char* foreground;
    std::optional<std::string> exe, role, decision;
  } rows[] = {
      {"browser in front", "3", "chrome.exe", "browser", "info only: foreground window (browser; see its row above)"},
      {"player in front", "1", "vlc.exe", "player", "info only: foreground window (player; see its row above)"},
      {"file manager in front", "2", "explorer.exe", "foreground", "info only: foreground window (not a known player)"},
      {"process that cannot be opened", "4", "pid 4242", "foreground",
       "info only: foreground window (not a known player)"},
      {"process id unknown", "5", "pid 0", "foreground", "info only: foreground window (not a known player)"},
      {"no window in front", "null", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scanned s = scan_scene(std::string(R"json({
      "windows": [
        {"handle": 1, "title": "Show.S01E02.mkv - VLC media player", "pid": 10},
        {"handle": 2, "title": "Downloads", "pid": 11},
        {"handle": 3, "title": "Show S01E02 - Netflix - Google Chrome", "pid": 12},
        {"handle": 4, "title": "Admin tool", "pid": 4242},
        {"handle": 5, "pid": 0}
      ],
      "processes": [
        {"pid": 10, "image": "C:\\VLC\\vlc.exe"},
        {"pid": 11, "image": "C:\\Windows\\explorer.exe"},
        {"pid": 12, "image": "C:\\Chrome\\chrome.exe"},
        {"pid": 4242, "fail": "Access is denied. (0x80070005)"}
      ],
      "foreground": )json") + row.foreground + "}");
    ASSERT_TRUE(s.scan) << s.scan.error();
    EXPECT_EQ(s.scan->windows.size(), 2u);
    ASSERT_EQ(s.scan->foreground.has_value(), row.exe.has_value());
    if (!row.exe) continue;
    const WindowRow& f = *s.scan->foreground;
    EXPECT_EQ(f.exe, row.exe);
    EXPECT_EQ(f.role, row.role);
    EXPECT_EQ(f.decision, row.decision);
    EXPECT_FALSE(f.candidate);
  }
}

TEST(ScanWindows, ForegroundBrowserKeepsTitleAndSite) {
  Scanned s = scan_scene(R"json({
    "windows": [{"handle": 3, "title": "Show S01E02 - Netflix - Google Chrome", "pid": 12}],
    "processes": [{"pid": 12, "image": "C:\\Chrome\\chrome.exe"}],
    "foreground": 3})json");
  ASSERT_TRUE(s.scan);
  ASSERT_TRUE(s.scan->foreground);
  EXPECT_EQ(s.scan->foreground->title, "Show S01E02 - Netflix - Google Chrome");
  EXPECT_EQ(s.scan->foreground->source, "netflix");
  ASSERT_TRUE(s.scan->foreground->parsed);
  EXPECT_EQ(s.scan->foreground->parsed->title, "Show");
}

TEST(ScanWindows, FailedEnumerationIsTheWholeOutcome) {
  Scanned s = scan_scene(R"json({
    "windows": [{"handle": 1, "title": "Show.S01E02.mkv - VLC media player", "pid": 10}],
    "processes": [{"pid": 10, "image": "C:\\VLC\\vlc.exe"}],
    "foreground": 1,
    "fail": {"top_level_windows": "Access is denied. (0x80070005)"}})json");
  ASSERT_FALSE(s.scan);
  EXPECT_EQ(s.scan.error(), "window titles: Access is denied. (0x80070005)");
  EXPECT_EQ(s.sim->calls("foreground_window"), 0u);
}

// The windows of another source, of which the desktop lists only some.
class LimitedWindows final : public platform::WindowSource {
 public:
  explicit LimitedWindows(std::unique_ptr<platform::WindowSource> inner) : inner_(std::move(inner)) {}
  platform::Result<std::vector<platform::WindowHandle>> top_level_windows() override { return inner_->top_level_windows(); }
  platform::Result<std::vector<platform::WindowHandle>> child_windows(platform::WindowHandle w) override {
    return inner_->child_windows(w);
  }
  std::optional<platform::WindowHandle> foreground_window() override { return inner_->foreground_window(); }
  bool is_visible(platform::WindowHandle w) override { return inner_->is_visible(w); }
  platform::Result<std::string> window_title(platform::WindowHandle w) override { return inner_->window_title(w); }
  std::uint32_t process_id(platform::WindowHandle w) override { return inner_->process_id(w); }
  platform::Result<std::string> process_image_path(std::uint32_t pid) override { return inner_->process_image_path(pid); }
  std::optional<std::string> listing_limit() override { return "only some windows are listed"; }

 private:
  std::unique_ptr<platform::WindowSource> inner_;
};

TEST(ScanWindows, SaysWhatALimitedWindowListLeavesOut) {
  auto scene = platform::read_sim_scene(R"json({
    "windows": [{"handle": 1, "title": "Show.S01E02.mkv - VLC media player", "pid": 10}],
    "processes": [{"pid": 10, "image": "C:\\VLC\\vlc.exe"}]})json");
  ASSERT_TRUE(scene) << scene.error();
  platform::SimDesktop sim(std::move(*scene), test_clock());
  platform::Desktop desktop = sim.desktop();
  auto plain = scan_windows(ScanEnv{desktop, test_clock()});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->limit, std::nullopt);
  desktop.windows = std::make_unique<LimitedWindows>(std::move(desktop.windows));
  auto limited = scan_windows(ScanEnv{desktop, test_clock()});
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->limit, "only some windows are listed");
  ASSERT_EQ(limited->windows.size(), 1u);
  EXPECT_EQ(limited->windows[0].decision, "candidate");
}

// A MovieBox Pro window whose controls lie in `children`, each child with the given elements.
std::string moviebox_scene(std::string_view own_elements, std::string_view children, std::string_view fail = "{}") {
  return std::string(R"json({"windows": [{"handle": 1, "title": "MB Show S01E02", "pid": 20, "elements": [)json") +
         std::string(own_elements) + "], \"children\": [" + std::string(children) +
         R"json(]}], "processes": [{"pid": 20, "image": "C:\\MovieBox Pro\\MovieBoxPro.exe"}], "fail": )json" +
         std::string(fail) + "}";
}

std::string child(int handle, std::string_view elements, std::string_view fail = "{}") {
  return "{\"handle\": " + std::to_string(handle) + ", \"pid\": 20, \"elements\": [" + std::string(elements) +
         "], \"fail\": " + std::string(fail) + "}";
}

constexpr std::string_view kClock = R"({"control_type": "Text", "name": " 12:30 / 45:00"})";
std::string slider(std::string_view id, double value, double maximum) {
  return "{\"control_type\": \"Slider\", \"automation_id\": \"" + std::string(id) +
         "\", \"range_value\": " + std::to_string(value) + ", \"range_maximum\": " + std::to_string(maximum) + "}";
}

TEST(ReadMovieBoxAppControls, WalksChildWindowsUntilClockAndBarAreKnown) {
  struct Row {
    const char* name;
    std::string scene;
    std::optional<std::string> clock;
    std::optional<double> bar;
  } rows[] = {
      {"clock in a child window", moviebox_scene(R"({"control_type": "Text", "name": "MB Show S01E02"})",
                                                  child(2, kClock)),
       " 12:30 / 45:00", std::nullopt},
      {"bar 30 of 120", moviebox_scene("", child(2, slider("SliderProgress", 30, 120))), std::nullopt, 0.25},
      {"bar maximum 0", moviebox_scene("", child(2, slider("SliderProgress", 30, 0))), std::nullopt, std::nullopt},
      {"bar above its maximum", moviebox_scene("", child(2, slider("SliderProgress", 150, 120))), std::nullopt, 1.0},
      {"other sliders passed over",
       moviebox_scene("", child(2, slider("SliderVolume", 80, 100) + "," + slider("SliderProgress", 60, 120))),
       std::nullopt, 0.5},
      {"earlier windows win",
       moviebox_scene(slider("SliderProgress", 30, 120),
                      child(2, std::string(kClock) + "," + slider("SliderProgress", 90, 120)) + "," +
                          child(3, R"({"control_type": "Text", "name": "1:00 / 2:00"})")),
       " 12:30 / 45:00", 0.25},
      {"a window whose element fails is skipped",
       moviebox_scene("", child(2, kClock, R"({"element": "The window handle is invalid."})") + "," +
                              child(3, slider("SliderProgress", 30, 120))),
       std::nullopt, 0.25},
      {"a failed automation object skips that window",
       moviebox_scene("", child(2, kClock) + "," + child(3, R"({"control_type": "Text", "name": "1:00 / 2:00"})"),
                      R"({"create_automation": {"text": "Class not registered", "calls": [2]}})"),
       "1:00 / 2:00", std::nullopt},
      {"unreadable range maximum",
       moviebox_scene("", child(2, R"({"control_type": "Slider", "automation_id": "SliderProgress",
                                      "range_value": 30, "range_maximum": 120, "unreadable": ["range_maximum"]})")),
       std::nullopt, std::nullopt},
      {"no child windows", moviebox_scene(std::string(kClock), "", R"({})"), " 12:30 / 45:00", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto scene = platform::read_sim_scene(row.scene);
    ASSERT_TRUE(scene) << scene.error();
    platform::SimDesktop sim(std::move(*scene), test_clock());
    const platform::Desktop desktop = sim.desktop();
    const MovieBoxControls c = read_moviebox_app_controls(desktop, 1);
    EXPECT_EQ(c.clock, row.clock);
    EXPECT_EQ(c.bar, row.bar);
  }
}

TEST(ReadMovieBoxAppControls, StopsOnceBothAreKnown) {
  auto scene = platform::read_sim_scene(moviebox_scene(
      std::string(kClock) + "," + slider("SliderProgress", 30, 120), child(2, kClock) + "," + child(3, kClock)));
  ASSERT_TRUE(scene) << scene.error();
  platform::SimDesktop sim(std::move(*scene), test_clock());
  const platform::Desktop desktop = sim.desktop();
  read_moviebox_app_controls(desktop, 1);
  EXPECT_EQ(sim.calls("create_automation"), 1u);
}

TEST(ReadMovieBoxAppControls, FailedChildEnumerationReadsTheMainWindow) {
  auto scene = platform::read_sim_scene(moviebox_scene(std::string(kClock), child(2, slider("SliderProgress", 30, 120))));
  ASSERT_TRUE(scene) << scene.error();
  scene->windows[0].fail["child_windows"] = platform::SimFailure{"Invalid window handle.", {}};
  platform::SimDesktop sim(std::move(*scene), test_clock());
  const platform::Desktop desktop = sim.desktop();
  const MovieBoxControls c = read_moviebox_app_controls(desktop, 1);
  EXPECT_EQ(c.clock, " 12:30 / 45:00");
  EXPECT_EQ(c.bar, std::nullopt);
}

TEST(ScanWindows, MovieBoxRowUsesItsControls) {
  Scanned s = scan_scene(moviebox_scene("", child(2, std::string(kClock) + "," + slider("SliderProgress", 30, 120))));
  ASSERT_TRUE(s.scan) << s.scan.error();
  ASSERT_EQ(s.scan->windows.size(), 1u);
  const WindowRow& r = s.scan->windows[0];
  EXPECT_EQ(r.exe, "movieboxpro.exe");
  EXPECT_EQ(r.clock, " 12:30 / 45:00");
  ASSERT_TRUE(r.candidate);
  EXPECT_EQ(r.candidate->progress, 0.25);  // the bar wins over the clock
  EXPECT_EQ(r.candidate->detector, DetectorKind::PlayerControls);
  EXPECT_EQ(r.candidate->episode, 2u);
}

}  // namespace
}  // namespace tovik::detect
