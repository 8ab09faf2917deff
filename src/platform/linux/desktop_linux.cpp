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
  std::unique_ptr<X11WindowSource> windows = make_x11_window_source();
  // The trees are found through the windows' process ids and titles; two frames of one program
  // with the same title (two browser windows on the same page) are told apart by where their
  // windows lie on the screen. The accessibility source goes first when the desktop goes, so
  // the window source outlives every use.
  AtspiOptions options;
  options.window_geometry = window_geometry_of(*windows);
  Desktop desktop{.media_sessions = make_mpris_media_session_source(), .windows = nullptr, .accessibility = nullptr};
  desktop.accessibility = make_atspi_accessibility_source(*windows, std::move(options));
  desktop.windows = std::move(windows);
  return desktop;
}

}  // namespace tovik::platform
