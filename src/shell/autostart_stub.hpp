// Start at login, until the desktop backend of the platform layer is wired in: it answers
// that launching at login is off, and a switch fails with a text that says so.
#pragma once

#include <expected>
#include <string>

namespace tovik::shell {

inline constexpr const char* kAutostartMissing = "start at login is not available in this build yet";

std::expected<bool, std::string> autostart_stub_enabled();
std::expected<void, std::string> autostart_stub_set(bool enabled);

}  // namespace tovik::shell
