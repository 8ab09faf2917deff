// Desktop accessibility at the program's start. Browsers publish their pages' trees (which the
// streaming-player readers read) only when accessibility was on when they started, so the
// program switches it on at its start, before the browsers of a session started with it come
// up; at most once for the user: the data folder remembers that it did, and once the user has
// switched it off again the program leaves it off. No Qt.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_accessibility.hpp"
#include "support/clock.hpp"

namespace tovik {

class AppContext;

inline constexpr std::string_view kAccessibilityMemoryFile = "accessibility.json";

// What the data folder remembers: whether (and when, in ms since 1970) this program switched
// accessibility on for the user.
struct AccessibilityMemory {
  bool switched_on = false;
  std::optional<std::int64_t> at{};
  bool operator==(const AccessibilityMemory&) const = default;
};

// Nothing remembered when the file is missing; a file that cannot be read counts as "switched
// on", so that a damaged file never lets the program switch again.
AccessibilityMemory read_accessibility_memory(const std::filesystem::path& folder);
std::expected<void, std::string> write_accessibility_memory(const std::filesystem::path& folder,
                                                            const AccessibilityMemory& memory);

enum class AccessibilityStep { LeaveAlone, SwitchOn };

// Switch on only when it is off, this program never switched it on for this user, and the
// readers that need it may run (media sessions are detected).
AccessibilityStep accessibility_step_at_start(const AccessibilityMemory& memory,
                                              const platform::AccessibilityStatus& status, bool readers_on);

// The start's step, blocking: tells `accessibility` what the folder remembers, reads the
// switch, and when the step says so, remembers first and then switches (a switch that fails
// is forgotten again, so that a later start may try).
void settle_accessibility_at_start(platform::DesktopAccessibility& accessibility, const std::filesystem::path& folder,
                                   bool readers_on, const Clock& clock);

// Runs `settle_accessibility_at_start` on the detection loop's lane, ahead of its first scan;
// nothing when the context has no desktop accessibility.
void start_desktop_accessibility(AppContext& app);

}  // namespace tovik
