// The Linux desktop: media sessions from MPRIS, windows and processes from X11 (and /proc);
// accessibility trees are not read here yet, and every such query says so, so that the readers
// report it instead of finding nothing.
#include "platform/desktop.hpp"
#include "platform/linux/mpris_media_sessions.hpp"
#include "platform/linux/x11_window_source.hpp"

namespace tovik::platform {
namespace {

const std::string kNotAvailable(kNotAvailableText);

class UnavailableAccessibilitySource final : public AccessibilitySource {
 public:
  Result<std::unique_ptr<Automation>> create_automation() override {
    return std::unexpected(kNotAvailable);
  }
  Result<void> accessible_object_from_window(WindowHandle) override {
    return std::unexpected(kNotAvailable);
  }
};

}  // namespace

// Made for each scan; the session bus and the X display connections behind the sources are
// the process's own, kept between scans.
Desktop make_desktop() {
  return Desktop{.media_sessions = make_mpris_media_session_source(),
                 .windows = make_x11_window_source(),
                 .accessibility = std::make_unique<UnavailableAccessibilitySource>()};
}

}  // namespace tovik::platform
