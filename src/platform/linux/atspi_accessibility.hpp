// Accessibility trees of the Linux desktop from AT-SPI2, spoken over D-Bus with sd-bus rather
// than through libatspi: libatspi aborts the process when it was initialised without an
// accessibility bus, keeps process-wide state behind a GLib main loop, and applies its own
// time-outs (800 ms a call, 15 s for a new application); over sd-bus every call is bounded by
// our own deadline, an application that hangs is left alone for a while, and each search
// holds its own connection. libsystemd is linked for the media sessions already.
// A window's tree is the frame of the application with the window's process id whose name is
// the window's title (the frame's extents break a tie); Chromium puts its tab's state into the
// frame's name only, so such a name fits the title too when none is the title itself. Depends
// on sd-bus and the platform's window and accessibility interfaces.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility_source.hpp"
#include "platform/linux/window_rect.hpp"
#include "platform/window_source.hpp"

namespace tovik::platform {

struct AtspiOptions {
  // Replaces the user's session bus (tests run a private one).
  std::optional<std::string> session_bus_address{};
  // The window's position and size on the screen (root coordinates, without the window
  // manager's frame), when the window source can tell; used only to tell apart two frames of
  // one program with the same title.
  std::function<std::optional<WindowRect>(WindowHandle)> window_geometry{};
  // The longest wait for one batch of calls; an application that lets it pass is not asked
  // again for `hung_for`.
  std::chrono::milliseconds call_timeout{2000};
  std::chrono::seconds hung_for{30};
  // Searches walk the tree even where the application has Collection (for comparison).
  bool force_walk = false;
};

// What a reader's row says when a window's program has no accessibility tree.
inline constexpr std::string_view kStartedBeforeAccessibilityText =
    "the browser was started before accessibility was switched on, so its page cannot be read: "
    "restart the browser";
inline constexpr std::string_view kNoTreeText = "the window's program shows no accessibility tree";

// How a frame's name stands to its window's title. Chromium's window "Netflix - Chromium" has
// the frame "Netflix - Audio playing - Chromium" while its tab plays sound (or records, shares
// the screen...): the tab's state, in the user's language, stands before the title's last part.
enum class FrameNameFit { None, WithTabState, Same };
FrameNameFit frame_name_fit(std::string_view frame_name, std::string_view window_title);

// Reads the windows' process ids and titles from `windows`, which must outlive the source.
// Accessibility is switched on (org.a11y.Status.IsEnabled) the first time an automation object
// is made, that is when a reader first needs a tree; until then nothing is asked of the bus.
std::unique_ptr<AccessibilitySource> make_atspi_accessibility_source(WindowSource& windows,
                                                                     AtspiOptions options = {});

}  // namespace tovik::platform
