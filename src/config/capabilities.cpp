/*
 * Decides which pages may call which application commands and shell actions. Two fixed
 * capabilities each name the windows they cover, whether they cover the local pages or https pages
 * on listed hosts, and their commands and flags; a request is allowed when any capability both
 * grants it and covers the calling window and page. The permission list is derived from the full
 * command list, with an allow and a deny entry per command.
 */
#include "config/capabilities.hpp"

#include <algorithm>
#include <vector>

#include "config/config.hpp"

namespace tovik::config {
namespace {

constexpr std::array<std::string_view, 3> kLocalWindows = {"main", "settings", "diagnostics"};
constexpr std::array<std::string_view, 1> kMainWindow = {"main"};
constexpr std::array<std::string_view, 3> kServiceHosts = {kProductionHost, kBareHost, kDevelopmentHost};

constexpr std::array<std::string_view, 10> kLocalCommands = {
    "get_diagnostics", "get_settings",    "get_status", "open_mini",        "open_settings",
    "save_settings",   "get_now_playing", "notify",     "open_diagnostics", "open_external"};
constexpr std::array<std::string_view, 10> kServiceCommands = {
    "app_info",        "check_update",     "detection_report", "get_pc_settings",  "install_update",
    "save_pc_settings", "get_now_playing", "notify",           "open_diagnostics", "open_external"};

// The local pages get their commands in all three windows; the service site only in the main
// window and only from the listed hosts.
const std::array<Capability, 2> kCapabilities = {{
    {"local-pages", kLocalWindows, true, {}, kLocalCommands, true, true},
    {"service-site", kMainWindow, false, kServiceHosts, kServiceCommands, true, false},
}};

template <class Range>
bool contains(const Range& range, std::string_view value) {
  return std::find(range.begin(), range.end(), value) != range.end();
}

bool is_local_page(const CallerPage& page) {
  // Scheme and host must match exactly, and any set port or credentials in the address disqualify
  // the page.
  return page.scheme == kLocalScheme && page.host == kLocalHost && !page.port && !page.has_credentials;
}

// The pattern "https://" + host + "/*": scheme and host exactly, the default port, any path.
bool matches_remote(const Capability& c, const CallerPage& page) {
  // A page with a port set fails even if it names a listed host.
  return page.scheme == "https" && !page.port && contains(c.remote_hosts, page.host);
}

bool covered(const Capability& c, std::string_view window_label, const CallerPage& page) {
  if (!contains(c.windows, window_label)) return false;
  return c.local_pages ? is_local_page(page) : matches_remote(c, page);
}

}  // namespace

std::span<const Permission> app_permissions() {
  // Built once on first call; e.g. "check_update" yields "allow-check-update" granting it and
  // "deny-check-update" refusing it.
  static const std::vector<Permission> permissions = [] {
    std::vector<Permission> out;
    for (std::string_view command : kCommands) {
      std::string name(command);
      std::replace(name.begin(), name.end(), '_', '-');
      out.push_back({"allow-" + name, std::string(command), true});
      out.push_back({"deny-" + name, std::string(command), false});
    }
    return out;
  }();
  return permissions;
}

std::span<const Capability> capabilities() { return kCapabilities; }

// E.g. "save_settings" from the main window on a service host is refused: only local-pages lists
// it, and that capability requires a local page.
bool command_allowed(std::string_view command, std::string_view window_label, const CallerPage& page) {
  return std::any_of(kCapabilities.begin(), kCapabilities.end(), [&](const Capability& c) {
    return contains(c.commands, command) && covered(c, window_label, page);
  });
}

bool shell_action_allowed(ShellAction action, std::string_view window_label, const CallerPage& page) {
  return std::any_of(kCapabilities.begin(), kCapabilities.end(), [&](const Capability& c) {
    // Listening to events reads one flag; every other action reads the close-window flag.
    const bool granted = action == ShellAction::ListenEvents ? c.events : c.close_window;
    return granted && covered(c, window_label, page);
  });
}

}  // namespace tovik::config
