// Desktop accessibility as a whole: the switch that makes programs publish their accessibility
// trees (on Linux, browsers only when it was on at their start), what the program knows of it,
// and the texts that say so: in the diagnostics record, and in a reader's row when a window's
// program shows no tree. The texts are pure functions; the backend supplies the facts.
// Depends only on the standard library and the platform's result type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tovik::platform {

struct AccessibilityStatus {
  enum class State {
    Unknown,      // not read (yet), or the read failed: see `problem`
    On,
    Off,
    Unavailable,  // the desktop has no accessibility at all: see `problem`
    NotNeeded,    // this platform's programs publish their trees whatever the setting
  };
  State state = State::Unknown;
  std::string problem{};
  // When this program switched accessibility on (ms since 1970), in this run or an earlier one.
  std::optional<std::int64_t> switched_on_at{};
  bool operator==(const AccessibilityStatus&) const = default;
};

class DesktopAccessibility {
 public:
  virtual ~DesktopAccessibility() = default;
  // Reads the switch now (a short blocking call).
  virtual AccessibilityStatus status() = 0;
  // Switches accessibility on for the user's desktop (where it is kept for later sessions).
  virtual Result<void> switch_on() = 0;
  // This program switched it on at `epoch_millis` (as its data folder remembers).
  virtual void note_switched_on(std::int64_t epoch_millis) = 0;
};

// The program's one desktop accessibility, shared with every scan's accessibility source.
DesktopAccessibility& program_desktop_accessibility();

// How the user switches it on, as the texts say it.
inline constexpr std::string_view kSwitchAccessibilityOnHow =
    "run: gsettings set org.gnome.desktop.interface toolkit-accessibility true";

// What a reader's row says when a window's program has no accessibility tree.
inline constexpr std::string_view kAccessibilityOffText =
    "desktop accessibility is off, so the browser publishes no page to read: to switch it on, run: "
    "gsettings set org.gnome.desktop.interface toolkit-accessibility true, then restart the browser";
inline constexpr std::string_view kStartedBeforeAccessibilityText =
    "the browser was started before accessibility was switched on, so its page cannot be read: "
    "restart the browser";
inline constexpr std::string_view kProgramStartedBeforeAccessibilityText =
    "the window's program was started before accessibility was switched on, so its tree cannot be read: "
    "restart it";
inline constexpr std::string_view kBrowserMaybeStartedBeforeText =
    "the browser publishes no accessibility tree: if it was started before accessibility was switched on, "
    "restart it";
inline constexpr std::string_view kNoTreeText = "the window's program shows no accessibility tree";

// What is known when a window's program (no application on the accessibility bus is its, and
// no frame elsewhere has its window's name and place) shows no tree. Times in ms since 1970.
struct MissingTreeFacts {
  std::optional<bool> accessibility_on{};  // as read in this scan; none: not readable
  bool browser = false;                    // the program is a web browser
  std::optional<std::int64_t> program_started_at{};
  // The latest moment accessibility is known to have been off, and the earliest moment since
  // then that it is known to have been on.
  std::optional<std::int64_t> off_until{};
  std::optional<std::int64_t> on_since{};
};
// The true cause, as far as the facts tell it: "restart" only where a restart helps.
std::string missing_tree_text(const MissingTreeFacts& facts);

// The diagnostics record's "accessibility" text.
std::string accessibility_status_text(const AccessibilityStatus& status);

// "YYYY-MM-DD" (UTC) of a time in ms since 1970.
std::string utc_date(std::int64_t epoch_millis);

}  // namespace tovik::platform
