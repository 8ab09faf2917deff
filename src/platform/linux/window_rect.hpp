// A window's place on the screen: its top-left corner in the root window's coordinates and its
// size, in pixels. The X11 windows and the AT-SPI2 frames (whose screen extents are given in the
// same terms) meet on it. Depends on nothing.
#pragma once

namespace tovik::platform {

struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowRect&) const = default;
};

}  // namespace tovik::platform
