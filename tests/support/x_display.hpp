// A virtual X display of a test's own: Xvfb on a display number that the server picks itself
// (tests run side by side), with the jwm window manager unless asked otherwise; both are
// stopped with their process groups when the object goes. And a small X client through which a
// test makes windows of its own and waits for the window manager to take them.
#pragma once

#include <array>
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

#include "support/peer_process.hpp"

struct xcb_connection_t;

namespace tovik::testing {

// Bound of every wait for the display, the window manager or a peer's window: only a hang
// reaches it.
inline constexpr std::chrono::seconds kDesktopWait{60};

class XDisplay {
 public:
  // The error ends in " is not installed" when Xvfb (or jwm) is missing: the caller skips.
  static std::expected<XDisplay, std::string> start(const std::filesystem::path& folder, bool window_manager = true);

  const std::string& name() const { return name_; }  // ":N"
  pid_t server_pid() const { return server_ ? server_->pid() : -1; }
  // The environment of a program on this display: DISPLAY, no Wayland, no session bus.
  std::map<std::string, std::string> environment() const;

  // Stops jwm; the lists it wrote stay behind on the root window.
  void stop_window_manager() { wm_.reset(); }
  // Stops the server; `restart_server` starts a new one on the same display number.
  void stop_server();
  std::expected<void, std::string> restart_server();

 private:
  XDisplay(std::filesystem::path folder, std::string name, ChildProcess server, std::optional<ChildProcess> wm)
      : folder_(std::move(folder)), name_(std::move(name)), server_(std::move(server)), wm_(std::move(wm)) {}
  std::filesystem::path folder_;
  std::string name_;
  std::optional<ChildProcess> server_;
  std::optional<ChildProcess> wm_;
  // The socket that keeps the display number while the server is stopped.
  struct Closer {
    void operator()(const int* fd) const;
  };
  std::unique_ptr<const int, Closer> held_number_;
};

// The tests' own X client.
class XClient {
 public:
  static std::expected<XClient, std::string> connect(const std::string& display);
  XClient(XClient&& other) noexcept;
  XClient& operator=(XClient&&) = delete;
  ~XClient();

  struct Window {
    std::optional<std::string> net_wm_name{};  // _NET_WM_NAME, UTF8_STRING
    std::optional<std::string> wm_name{};      // WM_NAME, as raw bytes of `wm_name_type`
    std::string wm_name_type = "STRING";
    std::optional<std::uint32_t> net_wm_pid{};
    std::optional<std::string> client_machine{};
    std::uint32_t parent = 0;  // 0: the root window
    bool map = true;
  };
  // Creates (and maps) the window; returns its id once the server has it.
  std::uint32_t create(const Window& window);
  void destroy(std::uint32_t window);
  void unmap(std::uint32_t window);
  // Every request so far has reached the server.
  void sync();

  std::uint32_t root() const { return root_; }
  std::vector<std::uint32_t> client_list();
  // The window manager's frame around `window` (_NET_FRAME_EXTENTS: left, right, top, bottom).
  std::optional<std::array<std::uint32_t, 4>> frame_extents(std::uint32_t window);
  // How many clients the server has (X-Resource), this one included.
  std::size_t server_clients();
  bool window_manager_ready();
  // Waits (bounded) until the window manager lists `window`, or stops listing it.
  bool wait_managed(std::uint32_t window, bool managed = true);
  // Waits (bounded) until `done` holds, checking every 20 ms.
  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = kDesktopWait);

 private:
  XClient(xcb_connection_t* c, std::uint32_t root) : c_(c), root_(root) {}
  std::uint32_t atom(const std::string& name);
  xcb_connection_t* c_ = nullptr;
  std::uint32_t root_ = 0;
};

// Runs xdotool on the display (for example {"windowactivate", "--sync", id}); the error says
// what failed, or that xdotool is not installed.
std::expected<void, std::string> xdotool(const XDisplay& display, const std::vector<std::string>& args);
std::string window_id_text(std::uint64_t window);

}  // namespace tovik::testing
