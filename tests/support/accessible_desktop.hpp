// A desktop for accessibility tests with real peers: an X display (Xvfb with jwm), a private
// session bus whose services (the accessibility bus and its registry) run inside the test's
// folder, browsers started on it with the streaming hosts mapped to a local server, and a
// window source that reports the browsers' real windows as xdotool reads them.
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

#include "platform/window_source.hpp"
#include "support/peer_process.hpp"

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

  const std::string& bus_address() const { return bus_.address(); }
  const std::string& display() const { return display_; }
  // The environment of a program of this desktop (display, session bus, folders of its own).
  std::map<std::string, std::string> environment(const std::string& home) const;

  // org.a11y.Status.IsEnabled, read and written as a desktop's settings would.
  std::expected<bool, std::string> accessibility_enabled();
  std::expected<void, std::string> set_accessibility(bool on);
  // The accessibility bus's address (org.a11y.Bus.GetAddress), which starts it.
  std::expected<std::string, std::string> accessibility_bus_address();

  // The visible top-level windows of process `pid`.
  std::vector<TestWindow> windows_of(std::uint32_t pid);
  // Waits (up to `within`) for a window of `pid` whose title passes `test`.
  std::optional<TestWindow> wait_for_window(std::uint32_t pid, const std::function<bool(const std::string&)>& test,
                                            std::chrono::seconds within = std::chrono::seconds(60));

 private:
  AccessibleDesktop(std::filesystem::path folder, std::string display, ChildProcess x, ChildProcess wm,
                    PrivateSessionBus bus)
      : folder_(std::move(folder)), display_(std::move(display)), x_(std::move(x)), wm_(std::move(wm)),
        bus_(std::move(bus)) {}
  // Runs a program of this desktop and gives its output (bounded wait).
  std::expected<std::string, std::string> output_of(const std::vector<std::string>& argv);

  std::filesystem::path folder_;
  std::string display_;
  ChildProcess x_;
  ChildProcess wm_;
  PrivateSessionBus bus_;
  int runs_ = 0;
};

enum class Browser { Chromium, Firefox };

// A browser of `desktop` showing `url`, with a fresh profile under `folder`; `hosts` resolve to
// 127.0.0.1 (Chromium: on `port`; Firefox: every host, so its addresses carry the port).
std::expected<ChildProcess, std::string> start_browser(Browser browser, AccessibleDesktop& desktop,
                                                       const std::filesystem::path& folder, const std::string& url,
                                                       const std::vector<std::string>& hosts, std::uint16_t port);

// The windows a test found, as the desktop scan's window source would report them.
class FixedWindowSource final : public platform::WindowSource {
 public:
  explicit FixedWindowSource(std::vector<TestWindow> windows) : windows_(std::move(windows)) {}
  void add(TestWindow window) { windows_.push_back(std::move(window)); }
  platform::Result<std::vector<platform::WindowHandle>> top_level_windows() override;
  platform::Result<std::vector<platform::WindowHandle>> child_windows(platform::WindowHandle) override { return {}; }
  std::optional<platform::WindowHandle> foreground_window() override { return std::nullopt; }
  bool is_visible(platform::WindowHandle window) override { return find(window) != nullptr; }
  platform::Result<std::string> window_title(platform::WindowHandle window) override;
  std::uint32_t process_id(platform::WindowHandle window) override;
  platform::Result<std::string> process_image_path(std::uint32_t pid) override;

 private:
  const TestWindow* find(platform::WindowHandle window) const;
  std::vector<TestWindow> windows_;
};

}  // namespace tovik::testing
