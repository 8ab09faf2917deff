// The window part of the desktop scan: the visible, titled top-level windows with their
// executables, the executable catalogue, the MovieBox Pro application's clock and progress bar
// read through accessibility, the duplicate rule and the foreground row. Reads the desktop
// only through the platform layer; the helpers here serve the streaming-player readers too.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "detect/windows_scan.hpp"
#include "platform/accessibility_source.hpp"
#include "platform/window_source.hpp"

namespace tovik::detect {

// One listed window before evaluation.
struct WindowInfo {
  std::optional<double> bar;  // MovieBox Pro's progress bar, 0..1
  std::string exe;            // file name as the system gives it
  std::string title;
  std::optional<std::string> clock;  // MovieBox Pro's clock text
};

// "player", "browser" or "app" by the lower-cased file name of `exe`; none outside the catalogue.
std::optional<std::string_view> classify_exe(std::string_view exe);

std::optional<std::string> process_image_name(platform::WindowSource& windows, std::uint32_t pid);
std::optional<std::string> window_text(platform::WindowSource& windows, platform::WindowHandle window);
platform::Result<std::unique_ptr<platform::Automation>> create_ui_automation(
    platform::AccessibilitySource& accessibility);

bool is_moviebox_pro_exe(std::string_view exe);

struct MovieBoxControls {
  std::optional<std::string> clock;
  std::optional<double> bar;
};
MovieBoxControls read_moviebox_app_controls(const platform::Desktop& desktop,
                                            platform::WindowHandle window);

// (foreground row, rows), or "window titles: " + the error.
std::expected<WindowScan, std::string> scan_windows(const ScanEnv& env);

inline constexpr std::string_view kIgnoredDuplicate = "ignored: duplicate of another window";

}  // namespace tovik::detect
