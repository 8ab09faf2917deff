// Start at login on Linux: an XDG autostart entry "<id>.desktop" in the user's autostart folder,
// and the desktop-entry Exec rules it is written and read back with.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.hpp"

namespace tovik::platform {

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else ~/.config/autostart.
std::expected<std::filesystem::path, std::string> user_autostart_folder();

// The entry's service over a given folder (tests pass a temporary one).
std::unique_ptr<Autostart> make_xdg_autostart(const AutostartApp& app, std::filesystem::path folder);

// The Exec value, as it stands in the file, that starts `argv[0]` with the other arguments.
// Fails for a text that the file cannot carry (not UTF-8, control characters).
std::expected<std::string, std::string> desktop_exec_value(const std::vector<std::string>& argv);
// The arguments of an Exec value as it stands in the file; none when it does not read as a
// plain command line (field codes other than "%%" included).
std::optional<std::vector<std::string>> parse_desktop_exec_value(std::string_view value);

}  // namespace tovik::platform
