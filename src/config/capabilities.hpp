// Which page may call which command: the program's permission set (one allow and one deny
// permission per command) and the two capabilities, "local-pages" for the three local pages and
// "service-site" for the service's pages in the main window. The shell asks `command_allowed`
// with the calling window's label and the calling top frame's address as the web engine
// reports them, never with anything the page says about itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovik::config {

inline constexpr std::array<std::string_view, 16> kCommands = {
    "app_info",        "check_update",   "detection_report", "get_diagnostics",
    "get_now_playing", "get_pc_settings", "get_settings",     "get_status",
    "install_update",  "notify",          "open_diagnostics", "open_external",
    "open_mini",       "open_settings",   "save_pc_settings", "save_settings"};

struct Permission {
  std::string identifier;  // "allow-get-now-playing"
  std::string command;     // "get_now_playing"
  bool allow = true;
};

// The 32 permissions, allow and deny for each command, in the commands' order.
std::span<const Permission> app_permissions();

struct Capability {
  std::string_view identifier;
  std::span<const std::string_view> windows;
  bool local_pages;                            // the pages served from the page table
  std::span<const std::string_view> remote_hosts;  // "https://" + host + "/*"
  std::span<const std::string_view> commands;      // the program's commands it grants
  bool events;        // may listen to events and remove its listeners
  bool close_window;  // may close its own window through the shell
};

std::span<const Capability> capabilities();

// The calling page's address as the web engine reports it.
struct CallerPage {
  std::string_view scheme;         // "https", "tovik", ...
  std::string_view host;           // lower case
  std::optional<std::uint16_t> port;  // none: the scheme's default port
  bool has_credentials = false;    // a user name or password in the address
};

enum class ShellAction { ListenEvents, CloseWindow };

bool command_allowed(std::string_view command, std::string_view window_label, const CallerPage& page);
bool shell_action_allowed(ShellAction action, std::string_view window_label, const CallerPage& page);

}  // namespace tovik::config
