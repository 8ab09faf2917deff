/*
 * Drives the main window and the two local pages through a recording shell that logs each call as
 * a line of text, so each test compares the exact sequence of calls. The toggle hides the main
 * window only when it is visible, focused and not minimised; every other state shows it. Failing
 * shell queries count as false. The page openers create a window once and afterwards only bring it
 * forward.
 */
#include "app/windows.hpp"

#include <gtest/gtest.h>

#include "support/recording_shell.hpp"

namespace tovik {
namespace {

using Calls = std::vector<std::string>;

// Only the first row, in front and not minimised, hides the window. The other three rows all
// expect the same show sequence, so a minimised window that still has the focus is shown rather
// than hidden.
TEST(Windows, ToggleHidesOnlyAWindowInFront) {
  struct Row {
    const char* name;
    bool visible, focused, minimized;
    Calls calls;
  };
  const Calls show = {"unminimize main", "show main", "focus main"};
  const std::vector<Row> rows = {
      {"in front", true, true, false, {"save-window-state 55", "hide main"}},
      {"behind another window", true, false, false, show},
      {"hidden", false, false, false, show},
      {"minimised", true, true, true, show},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::RecordingShell shell;
    if (row.visible) shell.visible.insert("main");
    if (row.focused) shell.focused.insert("main");
    if (row.minimized) shell.minimized.insert("main");
    toggle_main_window(shell);
    EXPECT_EQ(shell.calls(), row.calls);
  }
}

TEST(Windows, FailingQueriesCountAsFalseAndFailuresAreIgnored) {
  testing::RecordingShell shell;
  shell.visible = {"main"};
  shell.focused = {"main"};
  shell.fail_with = "no window";
  toggle_main_window(shell);  // has_window fails too: nothing happens
  EXPECT_TRUE(shell.calls().empty());
  // The failure is cleared and the window set emptied so that show_main_window reaches its own
  // check for a missing main window.
  shell.fail_with.clear();
  shell.windows.clear();
  show_main_window(shell);
  EXPECT_TRUE(shell.calls().empty()) << "no main window, nothing to show";
}

TEST(Windows, LocalPagesAreCreatedOnceThenBroughtForward) {
  testing::RecordingShell shell;
  open_settings_page(shell);
  open_settings_page(shell);
  open_diagnostics_page(shell);
  open_diagnostics_page(shell);
  // The second open of each page adds no create; settings is shown and focused, while diagnostics
  // is also unminimised.
  EXPECT_EQ(shell.calls(), (Calls{"create settings tovik://localhost/settings.html",
                                  "show settings", "focus settings",
                                  "create diagnostics tovik://localhost/diagnostics.html",
                                  "show diagnostics", "unminimize diagnostics", "focus diagnostics"}));
  const auto created = shell.created();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].title, "Tovik Settings");
  EXPECT_EQ(created[0].width, 460);
  EXPECT_EQ(created[0].min_height, 480);
  EXPECT_TRUE(created[0].centered);
  EXPECT_EQ(created[1].title, "Tovik Detection status");
  EXPECT_EQ(created[1].width, 720);
  EXPECT_EQ(created[1].height, 760);
}

TEST(Windows, MainWindowDescription) {
  const WindowDescription d = main_window_description();
  EXPECT_EQ(d.label, "main");
  EXPECT_EQ(d.url, "tovik://localhost/index.html");
  EXPECT_EQ(d.title, "Tovik");
  EXPECT_EQ(d.width, 420);
  EXPECT_EQ(d.height, 720);
  EXPECT_EQ(d.min_width, 360);
  EXPECT_EQ(d.min_height, 540);
  EXPECT_FALSE(d.visible);
  EXPECT_TRUE(d.dark);
  EXPECT_TRUE(d.black_background);
}

}  // namespace
}  // namespace tovik
