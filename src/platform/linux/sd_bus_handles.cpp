// The session bus connection and error texts shared by the D-Bus backends.
#include "platform/linux/sd_bus_handles.hpp"

#include <cerrno>
#include <cstring>

#include "support/text.hpp"

namespace tovik::platform::sdbus {

std::string BusError::text(int r) const {
  if (sd_bus_error_is_set(&error_) && error_.message != nullptr && *error_.message != '\0') {
    // The peer wrote it (a player's, an application's error reply): only its start is kept.
    return text::peer_text(error_.message);
  }
  return std::strerror(-r);
}

Result<BusPtr> open_session_bus(const std::optional<std::string>& address) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (address) {
    r = sd_bus_new(&raw);
    BusPtr bus(raw);
    if (r >= 0) r = sd_bus_set_address(raw, address->c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
    if (r < 0) return std::unexpected("cannot reach the session D-Bus (" + std::string(std::strerror(-r)) + ")");
    return bus;
  }
  r = sd_bus_open_user(&raw);
  BusPtr bus(raw);
  if (r == -ENOMEDIUM) {
    return std::unexpected(std::string("no session D-Bus (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)"));
  }
  if (r < 0) return std::unexpected("cannot reach the session D-Bus (" + std::string(std::strerror(-r)) + ")");
  return bus;
}

}  // namespace tovik::platform::sdbus
