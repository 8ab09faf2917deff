// What the D-Bus backends (media sessions, accessibility trees) share of sd-bus: owning
// handles of connections and messages, an error that frees itself, and the connection to the
// session bus. Depends on sd-bus (libsystemd) and the platform's result type only.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace tovik::platform::sdbus {

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  bool has_name(const char* name) const { return sd_bus_error_has_name(&error_, name) != 0; }
  // The peer's message when it sent one (its first characters, `text::peer_text`), else the
  // system's text for the code.
  std::string text(int r) const;

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// The session bus at `address`, or the user's session bus; the error says which was missing.
Result<BusPtr> open_session_bus(const std::optional<std::string>& address);

}  // namespace tovik::platform::sdbus
