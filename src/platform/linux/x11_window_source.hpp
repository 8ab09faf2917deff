// The windows of an X11 desktop (or the XWayland windows of a Wayland session) through xcb and
// EWMH: the window manager's managed top-level windows in their real stacking order, the active
// window, titles, the process of each window (the server's view through X-Resource, else the
// client's own _NET_WM_PID) and child windows; executables from /proc; and, beyond the window
// interface, a window's place on the screen. Depends on the platform interfaces, xcb and /proc
// only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/window_rect.hpp"
#include "platform/window_source.hpp"

namespace tovik::platform {

struct X11WindowOptions {
  // The display to read; none: the DISPLAY of the environment, over one connection that the
  // whole process keeps between scans.
  std::optional<std::string> display{};
  // Asks the server which process owns a window; off, only the window's own _NET_WM_PID counts.
  bool use_x_resource = true;
};

// Answers about a window come from the moment of the first question about any listed window
// after a list (the whole list is read then, in one exchange); the next list starts afresh. One
// source serves one scan at a time; calls from several threads are serialised.
class X11WindowSource : public WindowSource {
 public:
  // The inside of the window (what its program draws, without the window manager's frame) in
  // root coordinates, read when asked: the rectangle that toolkits give as their frame's screen
  // extents on the accessibility bus.
  virtual Result<WindowRect> window_geometry(WindowHandle window) = 0;
};

std::unique_ptr<X11WindowSource> make_x11_window_source(X11WindowOptions options = {});

// `windows.window_geometry` as the accessibility source asks for it: none when the window is
// gone or the display does not answer. `windows` must outlive the function.
std::function<std::optional<WindowRect>(WindowHandle)> window_geometry_of(X11WindowSource& windows);

}  // namespace tovik::platform
