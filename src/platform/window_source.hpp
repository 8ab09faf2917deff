// Top-level and child windows of the desktop and the executables of their processes, the way the
// window scan and the player readers query them. Depends only on the standard library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tovik::platform {

// A window handle as a number; 0 is never a window.
using WindowHandle = std::uint64_t;

class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // The top-level windows in z-order, topmost first.
  virtual Result<std::vector<WindowHandle>> top_level_windows() = 0;
  // Every descendant window of `parent`, in the system's enumeration order.
  virtual Result<std::vector<WindowHandle>> child_windows(WindowHandle parent) = 0;
  // The window in front, if there is one (none, for example, while the desktop is locked).
  virtual std::optional<WindowHandle> foreground_window() = 0;
  virtual bool is_visible(WindowHandle window) = 0;
  // The window's title; the empty text for an untitled window.
  virtual Result<std::string> window_title(WindowHandle window) = 0;
  // The id of the window's process; 0 when it cannot be told.
  virtual std::uint32_t process_id(WindowHandle window) = 0;
  // The full path of the process's executable (UTF-8, a malformed unit replaced by U+FFFD).
  virtual Result<std::string> process_image_path(std::uint32_t process_id) = 0;
  // What the list of top-level windows leaves out on this desktop (the windows of a Wayland
  // session's own programs, for example); none when it holds every window.
  virtual std::optional<std::string> listing_limit() { return std::nullopt; }
};

}  // namespace tovik::platform
