// The texts about desktop accessibility.
#include "platform/desktop_accessibility.hpp"

#include <chrono>

namespace tovik::platform {

// Only a read that showed the switch off takes this branch: an unreadable switch (none) goes on to
// the start-time checks below, as an on one does.
std::string missing_tree_text(const MissingTreeFacts& facts) {
  if (facts.accessibility_on == false) {
    if (facts.browser) return std::string(kAccessibilityOffText);
    return "desktop accessibility is off, so the window's program publishes no tree to read: to switch it on, " +
           std::string(kSwitchAccessibilityOnHow) + ", then restart the program";
  }
  const auto started = facts.program_started_at;
  // Started while accessibility was off: only a new start makes it publish its tree.
  if (started && facts.off_until && *started <= *facts.off_until) {
    return std::string(facts.browser ? kStartedBeforeAccessibilityText : kProgramStartedBeforeAccessibilityText);
  }
  // Started while it was on: a restart changes nothing.
  if (started && facts.on_since && *started >= *facts.on_since) return std::string(kNoTreeText);
  // Neither rule settles it, because the start time is unknown or lies between off_until and
  // on_since: a browser gets the hedged restart advice, any other program the plain text.
  return std::string(facts.browser ? kBrowserMaybeStartedBeforeText : kNoTreeText);
}

std::string utc_date(std::int64_t epoch_millis) {
  using namespace std::chrono;
  // floor rounds toward the past, so a time before 1970 lands on the earlier day: -1 ms gives
  // 1969-12-31.
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(epoch_millis)));
  const year_month_day ymd(day);
  // Pads month and day to two digits, so 3 becomes "03"; the year is not padded.
  auto two = [](unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return std::to_string(static_cast<int>(ymd.year())) + "-" + two(static_cast<unsigned>(ymd.month())) + "-" +
         two(static_cast<unsigned>(ymd.day()));
}

std::string accessibility_status_text(const AccessibilityStatus& status) {
  using State = AccessibilityStatus::State;
  // Shared by both Off cases below.
  const std::string consequence =
      "browsers publish no page to read, so the Netflix, Disney+ and MovieBox players cannot be read; to switch "
      "it on, " + std::string(kSwitchAccessibilityOnHow) + ", then restart the browser";
  switch (status.state) {
    case State::On:
      if (status.switched_on_at) {
        return "on (Tovik switched it on on " + utc_date(*status.switched_on_at) +
               ", once: it stays on for later sessions until you switch it off, and Tovik never switches it again)";
      }
      return "on";
    case State::Off:
      if (status.switched_on_at) {
        return "off (switched off after Tovik switched it on on " + utc_date(*status.switched_on_at) +
               "; Tovik leaves it off): " + consequence;
      }
      return "off: " + consequence;
    case State::Unavailable: return "not available: " + status.problem;
    case State::NotNeeded: return "not needed on this platform";
    // Unknown leaves the switch: an empty problem means nothing was read yet, otherwise it is the
    // failed read's text.
    case State::Unknown: break;
  }
  return status.problem.empty() ? std::string("not read yet") : "unknown: " + status.problem;
}

}  // namespace tovik::platform
