/*
 * Reports launching at login as off, and fails every attempt to switch it with the
 * kAutostartMissing text.
 */
#include "shell/autostart_stub.hpp"

namespace tovik::shell {

std::expected<bool, std::string> autostart_stub_enabled() { return false; }

std::expected<void, std::string> autostart_stub_set(bool) { return std::unexpected(std::string(kAutostartMissing)); }

}  // namespace tovik::shell
