// Accessibility trees of the Linux desktop from AT-SPI2, spoken over D-Bus with sd-bus rather
// than through libatspi: libatspi aborts the process when it was initialised without an
// accessibility bus, keeps process-wide state behind a GLib main loop, and applies its own
// time-outs (800 ms a call, 15 s for a new application); over sd-bus every call is bounded by
// our own deadline, an application that hangs is left alone for a while, and each search
// holds its own connection. libsystemd is linked for the media sessions already.
// One backend lives for the whole program (its connections, the applications that hung, what
// it knows of accessibility's switch); each scan reads through a source of its own, whose
// reads share one deadline. A window's tree is the frame of the application with the window's
// process id whose name is the window's title (the frame's extents break a tie); Chromium puts
// its tab's state into the frame's name only, so such a name fits the title too when none is
// the title itself. A window whose process has no application (a sandboxed program reaches the
// bus through a proxy, under another process id) takes the frame of any application that has
// the window's name and place. Depends on sd-bus and the platform's interfaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility_source.hpp"
#include "platform/desktop_accessibility.hpp"
#include "platform/linux/window_rect.hpp"
#include "platform/window_source.hpp"

namespace tovik::platform {

namespace atspi {
struct SharedState;
class Connection;
}  // namespace atspi

using WindowGeometry = std::function<std::optional<WindowRect>(WindowHandle)>;

struct AtspiOptions {
  // Replaces the user's session bus (tests run a private one).
  std::optional<std::string> session_bus_address{};
  // The window's position and size on the screen (root coordinates, without the window
  // manager's frame), when the window source can tell; used only to tell apart frames with
  // the same name. Only `make_atspi_accessibility_source` uses it.
  WindowGeometry window_geometry{};
  // The longest wait for one batch of calls; an application that lets it pass is not asked
  // again for `hung_for`.
  std::chrono::milliseconds call_timeout{2000};
  std::chrono::seconds hung_for{30};
  // Searches walk the tree even where the application has Collection (for comparison).
  bool force_walk = false;
};

// How a frame's name stands to its window's title. Chromium's window "Netflix - Chromium" has
// the frame "Netflix - Audio playing - Chromium" while its tab plays sound (or records, shares
// the screen...): the tab's state, in the user's language, stands before the title's last part.
enum class FrameNameFit { None, WithTabState, Same };
FrameNameFit frame_name_fit(std::string_view frame_name, std::string_view window_title);

// Whether a program's executable (its file name) is a web browser, whose tree depends on
// accessibility being on when it starts.
bool is_browser_executable(std::string_view file_name);

// The program's accessibility: nothing is switched on here unless `switch_on` is called.
class AtspiBackend final : public DesktopAccessibility, public std::enable_shared_from_this<AtspiBackend> {
 public:
  explicit AtspiBackend(AtspiOptions options);
  ~AtspiBackend() override;
  AtspiBackend(const AtspiBackend&) = delete;
  AtspiBackend& operator=(const AtspiBackend&) = delete;

  // A source for one scan, reading the windows' process ids and titles from `windows`, which
  // must outlive it. Made only through a shared backend.
  std::unique_ptr<AccessibilitySource> scan_source(WindowSource& windows, WindowGeometry window_geometry = {});

  AccessibilityStatus status() override;
  Result<void> switch_on() override;
  void note_switched_on(std::int64_t epoch_millis) override;

  // For the scan sources.
  const AtspiOptions& options() const { return options_; }
  const std::shared_ptr<atspi::SharedState>& shared() const { return shared_; }
  // Reads the switch (within `timeout`) and records what it shows.
  void observe_switch(std::chrono::milliseconds timeout);
  Result<std::unique_ptr<atspi::Connection>> connect(std::chrono::milliseconds timeout);

 private:
  AtspiOptions options_;
  std::shared_ptr<atspi::SharedState> shared_;
};

std::shared_ptr<AtspiBackend> make_atspi_backend(AtspiOptions options = {});

// A source over a backend of its own (for tests and tools): one deadline, if any, for all its
// reads.
std::unique_ptr<AccessibilitySource> make_atspi_accessibility_source(WindowSource& windows,
                                                                     AtspiOptions options = {});

}  // namespace tovik::platform
