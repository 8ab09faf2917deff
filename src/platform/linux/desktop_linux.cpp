// The Linux desktop: media sessions from MPRIS, windows and processes from X11 (and /proc),
// accessibility trees from AT-SPI2.
#include "platform/desktop.hpp"
#include "platform/desktop_accessibility.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/mpris_media_sessions.hpp"
#include "platform/linux/x11_window_source.hpp"

namespace tovik::platform {
namespace {

// The program's accessibility, made at its first use and kept until the process ends, so that
// its connections, the applications that hung and what it knows of the switch outlast a scan.
AtspiBackend& program_backend() {
  static const std::shared_ptr<AtspiBackend> backend = make_atspi_backend();
  return *backend;
}

}  // namespace

DesktopAccessibility& program_desktop_accessibility() { return program_backend(); }

// Made for each scan; the session bus and the X display connections behind the sources, and
// the accessibility backend, are the process's own, kept between scans.
Desktop make_desktop() {
  std::unique_ptr<X11WindowSource> windows = make_x11_window_source();
  // The trees are found through the windows' process ids and titles; two frames with the same
  // title (two browser windows on the same page) are told apart by where their windows lie on
  // the screen. The accessibility source goes first when the desktop goes, so the window
  // source outlives every use.
  Desktop desktop{.media_sessions = make_mpris_media_session_source(), .windows = nullptr, .accessibility = nullptr};
  desktop.accessibility = program_backend().scan_source(*windows, window_geometry_of(*windows));
  desktop.windows = std::move(windows);
  return desktop;
}

}  // namespace tovik::platform
