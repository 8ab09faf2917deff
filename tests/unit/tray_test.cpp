// The tray menu as built from the settings, its menu and icon events, the pause steps and
// the re-sync of the check marks with "pc-settings" after every settings change.
#include "app/tray.hpp"

#include <gtest/gtest.h>

#include "app/patches.hpp"
#include "support/app_harness.hpp"
#include "support/platform_texts.hpp"

namespace tovik {
namespace {

using testing::AppHarness;

// Renders the menu as one line per entry, for comparison: separators are "---", others "id|label",
// check entries get " [x]" or " [ ]", and disabled ones get " (disabled)". Children are indented
// by two spaces and always show a mark, whatever their kind.
std::vector<std::string> flatten(const std::vector<TrayMenuEntry>& menu) {
  std::vector<std::string> out;
  for (const TrayMenuEntry& e : menu) {
    std::string line = e.kind == TrayMenuEntry::Kind::Separator ? "---" : e.id + "|" + e.label;
    if (e.kind == TrayMenuEntry::Kind::Check) line += e.checked ? " [x]" : " [ ]";
    if (!e.enabled) line += " (disabled)";
    out.push_back(line);
    for (const TrayMenuEntry& c : e.children) out.push_back("  " + c.id + "|" + c.label + (c.checked ? " [x]" : " [ ]"));
  }
  return out;
}

TEST(TrayDescription, FourteenEntriesWithTheirMarks) {
  Settings settings = settings_default();
  settings.paused = true;
  settings.base_url = std::string(config::kDevelopmentOrigin);
  // The second argument is the autostart state, as the [x] on the autostart line and the [ ] on
  // the fresh menu's line show.
  const TrayDescription d = tray_description(settings, true);
  EXPECT_EQ(d.id, "tovik");
  EXPECT_EQ(d.tooltip, "Tovik");
  // Left clicks do not open the menu: a left release shows or hides the main window instead, as
  // LeftReleaseTogglesEverythingElseDoesNothing checks.
  EXPECT_FALSE(d.menu_on_left_click);
  // Fourteen top-level entries; flatten turns them into sixteen lines, because the "Base URL"
  // submenu adds its two children.
  ASSERT_EQ(d.menu.size(), 14u);
  EXPECT_EQ(flatten(d.menu), (std::vector<std::string>{
                                 "now|Nothing playing (disabled)", "---", "open|Open Tovik", "up-next|Up Next",
                                 "---", "pause|Pause tracking [x]", "|Base URL", "  base-prod|tovik.example [ ]",
                                 "  base-dev|dev.tovik.example (testing) [x]", "autostart|" + testing::autostart_label() + " [x]",
                                 "settings|Settings…", "diagnostics|Detection status…", "reload|Reload",
                                 "update|Check for updates", "---", "quit|Quit Tovik"}));
  const TrayDescription fresh = tray_description(settings_default(), false);
  // Indexes into the flattened lines: 5 is pause, 7 and 8 are the two site children, and 9 is
  // autostart.
  EXPECT_EQ(flatten(fresh.menu)[5], "pause|Pause tracking [ ]");
  EXPECT_EQ(flatten(fresh.menu)[7], "  base-prod|tovik.example [x]");
  EXPECT_EQ(flatten(fresh.menu)[8], "  base-dev|dev.tovik.example (testing) [ ]");
  EXPECT_EQ(flatten(fresh.menu)[9], "autostart|" + testing::autostart_label() + " [ ]");
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override { h.setup(); }
  // The exact pc-settings emit that ends every settings change, built from the current settings
  // and autostart state.
  std::string pc_settings() {
    return "emit main pc-settings " +
           pc_settings_view_to_json(pc_settings_view_from_settings(h.settings(), autostart(), h.app.config));
  }
  // An unreadable autostart state counts as off.
  bool autostart() {
    auto a = h.shell.autostart_enabled();
    return a && *a;
  }
  AppHarness h;
};

TEST_F(Tray, PauseOnSavesSendsStopClearsAndSyncs) {
  detect::NowPlaying item;
  item.title = "Show";
  h.app.detect_state().current.set(item);
  // The menu has already flipped the mark when the event arrives; the handler takes the new state
  // from the mark.
  h.shell.marks[TrayItem::Pause] = true;  // the menu flipped it
  on_tray_menu_event(h.app, "pause");
  EXPECT_TRUE(h.settings().paused);
  EXPECT_TRUE(load_settings(h.store, h.app.config).paused);
  EXPECT_FALSE(h.app.detect_state().current.get().has_value());
  // The now-line and tooltip that the paused state is expected to show.
  const detect::TrayTexts paused_texts = detect::tray_now_playing_texts(true, std::nullopt);
  // Order matters: the stop is emitted first, then all four check marks are set again, then the
  // paused texts, and pc-settings comes last.
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{
                                 R"(emit main now-playing {"state":"stopped"})", "tray-checked pause true",
                                 "tray-checked base-prod true", "tray-checked base-dev false",
                                 "tray-checked autostart false", "tray-text now " + paused_texts.now_line,
                                 "tooltip " + paused_texts.tooltip, pc_settings()}));

  // Off again: saved, synced, no now-playing, the paused texts stay.
  h.shell.clear();
  h.shell.marks[TrayItem::Pause] = false;
  on_tray_menu_event(h.app, "pause");
  EXPECT_FALSE(h.settings().paused);
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"tray-checked pause false", "tray-checked base-prod true",
                                                        "tray-checked base-dev false",
                                                        "tray-checked autostart false", pc_settings()}));
}

// marks_fail makes reading the mark fail. The failed read is taken as unchecked, so a paused app
// is unpaused.
TEST_F(Tray, UnreadableMarkCountsAsUnchecked) {
  Settings paused = h.settings();
  paused.paused = true;
  h.app.settings_state().replace(paused);
  h.shell.marks_fail = true;
  on_tray_menu_event(h.app, "pause");
  EXPECT_FALSE(h.settings().paused);
}

TEST_F(Tray, CheckedSiteItemIsSetBackWithoutReloading) {
  // Clicking the site that is already chosen cleared its mark.
  h.shell.marks[TrayItem::BaseProd] = false;  // the click cleared it
  on_tray_menu_event(h.app, "base-prod");
  EXPECT_EQ(h.settings().base_url, h.production);
  // The mark is set back, since that site stays chosen.
  EXPECT_EQ(h.shell.marks[TrayItem::BaseProd], true);
  // Gives a navigate or show, which would arrive asynchronously, time to be recorded before the
  // counts below are checked for zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(h.count_calls("navigate"), 0u);
  EXPECT_EQ(h.count_calls("show"), 0u);
  // Even with nothing changed, the sync still emits pc-settings once.
  EXPECT_EQ(h.count_calls("emit main pc-settings"), 1u);
}

TEST_F(Tray, OtherSiteItemSwitchesReloadsAndShows) {
  on_tray_menu_event(h.app, "base-dev");
  EXPECT_EQ(h.settings().base_url, h.development);
  EXPECT_EQ(h.shell.marks[TrayItem::BaseDev], true);
  EXPECT_EQ(h.shell.marks[TrayItem::BaseProd], false);
  EXPECT_EQ(h.count_calls("show main"), 1u);
  // Navigation happens asynchronously, so the test waits for it; the target expected here is the
  // local offline page.
  EXPECT_TRUE(h.wait_for_calls(1, "navigate main tovik://localhost/index.html?offline=1&host=127.0.0.1"));
}

// Which path the settings item takes depends on the page in "main". On the local offline page it
// creates a separate settings window; on a site page it brings "main" forward and asks that page
// to open settings through a tray-action event.
TEST_F(Tray, SettingsItemDependsOnWhatTheMainWindowShows) {
  h.shell.urls["main"] = "tovik://localhost/index.html?offline=1&host=x";
  on_tray_menu_event(h.app, "settings");
  EXPECT_EQ(h.shell.calls(), std::vector<std::string>{"create settings tovik://localhost/settings.html"});
  h.shell.clear();
  h.shell.urls["main"] = h.production + "/shows";
  on_tray_menu_event(h.app, "settings");
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"unminimize main", "show main", "focus main",
                                                        R"(emit main tray-action {"action":"open-settings"})"}));
}

TEST_F(Tray, SimpleItems) {
  on_tray_menu_event(h.app, "up-next");
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"unminimize main", "show main", "focus main",
                                                        R"(emit main tray-action {"action":"open-up-next"})"}));
  h.shell.clear();
  on_tray_menu_event(h.app, "diagnostics");
  EXPECT_EQ(h.shell.calls(), std::vector<std::string>{"create diagnostics tovik://localhost/diagnostics.html"});
  h.shell.clear();
  h.shell.marks[TrayItem::Autostart] = true;
  on_tray_menu_event(h.app, "autostart");
  EXPECT_EQ(h.shell.calls().at(0), "set-autostart true");
  EXPECT_EQ(h.shell.marks[TrayItem::Autostart], true);
  h.shell.clear();
  // Unknown ids do nothing: the empty id, the wrong-case "Quit" and the "now" line's id.
  for (const char* unknown : {"", "Quit", "now", "nothing"}) on_tray_menu_event(h.app, unknown);
  EXPECT_TRUE(h.shell.calls().empty());
  on_tray_menu_event(h.app, "reload");
  // Reload navigates "main" to the production site's /mini page, asynchronously.
  EXPECT_TRUE(h.wait_for_calls(1, "navigate main " + h.production + "/mini"));
}

// With nothing waiting, the item starts a check, which in this harness ends in "error"; the loop
// polls for that for up to 60 s of real time.
TEST_F(Tray, UpdateItemChecksWhenNothingWaits) {
  on_tray_menu_event(h.app, "update");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (update_status_snapshot(h.app.update_context()).status != "error" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(update_status_snapshot(h.app.update_context()).status, "error");
  // A check alone never shows a window.
  EXPECT_EQ(h.count_calls("show"), 0u);
}

TEST_F(Tray, LeftReleaseTogglesEverythingElseDoesNothing) {
  using E = TrayIconEvent;
  // Of all icon events, only a left-button click release has an effect.
  const std::vector<E> ignored = {{E::Kind::Click, E::Button::Right, E::State::Released},
                                  {E::Kind::Click, E::Button::Left, E::State::Pressed},
                                  {E::Kind::DoubleClick, E::Button::Left, E::State::Released},
                                  {E::Kind::Enter, E::Button::Left, E::State::Released},
                                  {E::Kind::Move, E::Button::Left, E::State::Released}};
  for (const E& e : ignored) on_tray_icon_event(h.app, e);
  EXPECT_TRUE(h.shell.calls().empty());
  // With "main" visible and focused, a left release saves the window state and then hides it.
  h.shell.visible.insert("main");
  h.shell.focused.insert("main");
  on_tray_icon_event(h.app, {E::Kind::Click, E::Button::Left, E::State::Released});
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"save-window-state 55", "hide main"}));
}

TEST(SyncTray, DoesNothingBeforeTheTrayIsBuilt) {
  AppHarness h;
  // Settings and detection exist, but the tray has not been built.
  h.app.settings.emplace(settings_default(h.app.config));
  h.app.detect.emplace();
  // No calls at all, not even the pc-settings emit.
  sync_tray_and_emit_pc_settings(h.app);
  EXPECT_TRUE(h.shell.calls().empty());
}

}  // namespace
}  // namespace tovik
