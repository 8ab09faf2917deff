// The Linux desktop: media sessions from MPRIS, windows and processes from X11 (and /proc),
// accessibility trees from AT-SPI2.
#include "platform/desktop.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/mpris_media_sessions.hpp"
#include "platform/linux/x11_window_source.hpp"

namespace tovik::platform {

// Made for each scan; the session bus and the X display connections behind the sources are
// the process's own, kept between scans.
Desktop make_desktop() {
  Desktop desktop{.media_sessions = make_mpris_media_session_source(),
                  .windows = make_x11_window_source(),
                  .accessibility = nullptr};
  // The trees are found through the windows' process ids and titles.
  desktop.accessibility = make_atspi_accessibility_source(*desktop.windows);
  return desktop;
}

}  // namespace tovik::platform
