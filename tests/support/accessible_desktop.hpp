// A desktop for accessibility tests with real peers: the tests' X display (Xvfb with jwm), a
// private session bus whose services (the accessibility bus and its registry) run inside the
// test's folder, and browsers started on it with the streaming hosts mapped to a local server.
// Windows are read as the program reads them, through the X11 window source.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11_window_source.hpp"
#include "support/peer_process.hpp"
#include "support/x_display.hpp"

namespace tovik::testing {

struct TestWindow {
  platform::WindowHandle handle = 0;
  std::string title;
  std::uint32_t pid = 0;
};

class AccessibleDesktop {
 public:
  // The error says what is missing ("Xvfb is not installed", ...).
  static std::expected<std::unique_ptr<AccessibleDesktop>, std::string> start(const std::filesystem::path& folder);

  const XDisplay& x_display() const { return x_; }
  const std::string& display() const { return x_.name(); }
  const std::string& bus_address() const { return bus_.address(); }
  // The environment of a program of this desktop (display, session bus, folders of its own).
  std::map<std::string, std::string> environment(const std::string& home) const;
  // A window source of this display, as the program makes it.
  std::unique_ptr<platform::X11WindowSource> window_source() const;

  // org.a11y.Status.IsEnabled, read and written as a desktop's settings would.
  std::expected<bool, std::string> accessibility_enabled();
  std::expected<void, std::string> set_accessibility(bool on);
  // The accessibility bus's address (org.a11y.Bus.GetAddress), which starts it.
  std::expected<std::string, std::string> accessibility_bus_address();
  // Calls `method` (interface.member) of `object` of the session bus's `destination` with gdbus
  // arguments; its printed answer.
  std::expected<std::string, std::string> call(const std::string& destination, const std::string& object,
                                               const std::string& method, const std::vector<std::string>& args = {});

  // The visible managed top-level windows of process `pid`, topmost first.
  std::vector<TestWindow> windows_of(std::uint32_t pid);
  // Waits (up to `within`) until `pid` has `count` windows whose titles pass `test`; those
  // windows, topmost first, or none.
  std::optional<std::vector<TestWindow>> wait_for_windows(std::uint32_t pid, std::size_t count,
                                                          const std::function<bool(const std::string&)>& test,
                                                          std::chrono::seconds within = 2 * kDesktopWait);
  std::optional<TestWindow> wait_for_window(std::uint32_t pid, const std::function<bool(const std::string&)>& test,
                                            std::chrono::seconds within = 2 * kDesktopWait);

 private:
  AccessibleDesktop(std::filesystem::path folder, XDisplay x, PrivateSessionBus bus)
      : folder_(std::move(folder)), x_(std::move(x)), bus_(std::move(bus)), windows_(window_source()) {}
  // Runs a program of this desktop and gives its output (bounded wait).
  std::expected<std::string, std::string> output_of(const std::vector<std::string>& argv);

  std::filesystem::path folder_;
  XDisplay x_;
  PrivateSessionBus bus_;
  std::unique_ptr<platform::X11WindowSource> windows_;  // goes before the display
  int runs_ = 0;
};

enum class Browser { Chromium, Firefox };

// A browser of `desktop` showing `url`, with a fresh profile under `folder`; `hosts` resolve to
// 127.0.0.1 (Chromium: on `port`; Firefox: every host, so its addresses carry the port). Media
// play without a gesture, so that a page's video starts by itself, and with sound (Firefox's
// into ALSA's null device), so that the browsers publish their media sessions.
std::expected<ChildProcess, std::string> start_browser(Browser browser, AccessibleDesktop& desktop,
                                                       const std::filesystem::path& folder, const std::string& url,
                                                       const std::vector<std::string>& hosts, std::uint16_t port);

// Opens `url` in a new window of the Chromium that `start_browser` started with `folder`: the
// browser's second start hands it to the first and ends.
std::expected<void, std::string> open_chromium_window(AccessibleDesktop& desktop, const std::filesystem::path& folder,
                                                      const std::string& url);

}  // namespace tovik::testing
