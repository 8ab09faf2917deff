// The texts about desktop accessibility: why a window's program shows no tree (a restart is
// advised only where it helps) and the diagnostics record's state.
#include "platform/desktop_accessibility.hpp"

#include <gtest/gtest.h>

namespace tovik::platform {
namespace {

// Each row gives the facts known about a window's program and the one text missing_tree_text must
// choose for them; a failing row is printed with its name so it can be found.
TEST(DesktopAccessibilityTexts, AWindowWithoutATreeIsToldItsTrueCause) {
  // A reference instant in the facts' time unit; rows put the program's start one unit, or a few
  // thousand units, before or after it to test each boundary.
  constexpr std::int64_t kSwitched = 1'800'000'000'000;
  struct Row {
    const char* name;
    MissingTreeFacts facts;
    std::string text;
  };
  // The off text for a program that is not a browser, spelled out in full and ending with the
  // advice to restart the program.
  const std::string off_program =
      "desktop accessibility is off, so the window's program publishes no tree to read: to switch it on, run: "
      "gsettings set org.gnome.desktop.interface toolkit-accessibility true, then restart the program";
  // Read together, the rows give these rules. A start at or before off_until counts as a start
  // while off, so a start exactly at kSwitched still advises a restart. A start after on_since
  // means accessibility was already on, so no restart is advised. A start between the two, an
  // unknown start or an unreadable switch gives a browser the "maybe" text.
  const std::vector<Row> rows = {
      {"off, a browser", {.accessibility_on = false, .browser = true}, std::string(kAccessibilityOffText)},
      {"off, another program", {.accessibility_on = false, .browser = false}, off_program},
      // Off now wins over any history: switching it on is the first step.
      {"off, started long after",
       {.accessibility_on = false, .browser = true, .program_started_at = kSwitched + 5000, .on_since = kSwitched},
       std::string(kAccessibilityOffText)},
      {"on, a browser started while it was off",
       {.accessibility_on = true, .browser = true, .program_started_at = kSwitched - 1, .off_until = kSwitched},
       std::string(kStartedBeforeAccessibilityText)},
      {"on, a browser started at the moment it was last seen off",
       {.accessibility_on = true, .browser = true, .program_started_at = kSwitched, .off_until = kSwitched},
       std::string(kStartedBeforeAccessibilityText)},
      {"on, another program started while it was off",
       {.accessibility_on = true, .browser = false, .program_started_at = kSwitched - 1, .off_until = kSwitched},
       std::string(kProgramStartedBeforeAccessibilityText)},
      {"on, a browser started once it was on: a restart cannot help",
       {.accessibility_on = true, .browser = true, .program_started_at = kSwitched + 1, .off_until = kSwitched,
        .on_since = kSwitched},
       std::string(kNoTreeText)},
      {"on, a browser started between the last read off and the first read on",
       {.accessibility_on = true, .browser = true, .program_started_at = kSwitched + 1, .off_until = kSwitched,
        .on_since = kSwitched + 4000},
       std::string(kBrowserMaybeStartedBeforeText)},
      {"on since before the program looked", {.accessibility_on = true, .browser = true, .program_started_at = 5},
       std::string(kBrowserMaybeStartedBeforeText)},
      {"on, another program, nothing known", {.accessibility_on = true, .browser = false}, std::string(kNoTreeText)},
      {"the switch unreadable, a browser", {.browser = true}, std::string(kBrowserMaybeStartedBeforeText)},
      {"the start unknown", {.accessibility_on = true, .browser = true, .off_until = kSwitched, .on_since = kSwitched},
       std::string(kBrowserMaybeStartedBeforeText)},
  };
  // EXPECT_EQ keeps going after a mismatch, so every wrong row is reported, each with its name.
  for (const Row& row : rows) EXPECT_EQ(missing_tree_text(row.facts), row.text) << row.name;
}

// accessibility_status_text joins the state word with, where present, the problem, the switch-on
// day and the advice on how to switch it on.
TEST(DesktopAccessibilityTexts, TheRecordSaysTheStateWhatTovikDidAndHowToSwitchItOn) {
  using State = AccessibilityStatus::State;
  const std::int64_t at = 1'796'212'800'000;  // 2026-12-02 12:00 UTC
  const std::string how =
      "browsers publish no page to read, so the Netflix, Disney+ and MovieBox players cannot be read; to switch it "
      "on, run: gsettings set org.gnome.desktop.interface toolkit-accessibility true, then restart the browser";
  // Builds a status with an empty problem and no switch-on time unless they are given, so each row
  // sets only what it tests.
  const auto status = [](State state, std::string problem = {}, std::optional<std::int64_t> switched = {}) {
    AccessibilityStatus s;
    s.state = state;
    s.problem = std::move(problem);
    s.switched_on_at = switched;
    return s;
  };
  struct Row {
    AccessibilityStatus status;
    std::string text;
  };
  // The same problem string is both the status's input and the expected text's tail: Unavailable
  // puts "not available: " before it. Unknown without a problem reads "not read yet" rather than
  // "unknown: ".
  const std::string no_bus = "the session has no accessibility bus (at-spi2-core is not installed or not running)";
  const std::vector<Row> rows = {
      {status(State::On), "on"},
      {status(State::On, "", at),
       "on (Tovik switched it on on 2026-12-02, once: it stays on for later sessions until you switch it off, and "
       "Tovik never switches it again)"},
      {status(State::Off), "off: " + how},
      {status(State::Off, "", at),
       "off (switched off after Tovik switched it on on 2026-12-02; Tovik leaves it off): " + how},
      {status(State::Unavailable, no_bus), "not available: " + no_bus},
      {status(State::Unknown, "cannot ask whether accessibility is on (Connection timed out)"),
       "unknown: cannot ask whether accessibility is on (Connection timed out)"},
      {status(State::Unknown), "not read yet"},
      {status(State::NotNeeded), "not needed on this platform"},
  };
  for (const Row& row : rows) EXPECT_EQ(accessibility_status_text(row.status), row.text);
}

// Times are milliseconds since the Unix epoch. 86'399'999 is the last millisecond of the first
// day, and 86'400'000 (24 × 3600 × 1000) is the first of the next. -1 must round down to the
// previous day, not toward zero. One case checks a leap day of a year divisible by 400.
TEST(DesktopAccessibilityTexts, DatesAreUtcDays) {
  EXPECT_EQ(utc_date(0), "1970-01-01");
  EXPECT_EQ(utc_date(86'399'999), "1970-01-01");
  EXPECT_EQ(utc_date(86'400'000), "1970-01-02");
  EXPECT_EQ(utc_date(951'782'400'000), "2000-02-29");
  EXPECT_EQ(utc_date(-1), "1969-12-31");
}

}  // namespace
}  // namespace tovik::platform
