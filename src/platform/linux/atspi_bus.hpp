// The accessibility bus spoken with sd-bus: accessibility's switch on the session bus, finding
// and connecting to the accessibility bus through it, and method calls sent all at once and read
// until a deadline of our own, so that one round trip serves a whole batch of property reads
// and an application that never answers costs one time-out, not one per call.
// Depends on sd-bus (libsystemd) and the platform's result type only.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/sd_bus_handles.hpp"
#include "platform/result.hpp"

namespace tovik::platform::atspi {

using sdbus::BusPtr;
using sdbus::MessagePtr;

// An accessible object: the bus name of its application and its object path.
struct ObjectRef {
  std::string bus;
  std::string path;
  bool operator==(const ObjectRef&) const = default;
};

// How a call ended. `Refused`: the application answered with an error (it lacks the interface,
// the object is gone, ...); `Gone`: the application left the bus; `Timeout`: no answer in time;
// `OutOfTime`: not sent, or cut short, because the scan's time for tree reads ran out.
enum class CallStatus { Ok, Refused, Gone, Timeout, Failed, OutOfTime };

struct Reply {
  CallStatus status = CallStatus::Failed;
  MessagePtr message;      // the reply when Ok
  std::string error_name;  // the D-Bus error name otherwise, when there was one
};

// org.a11y.Status.IsEnabled on the session bus `session`: whether programs publish trees.
Result<bool> read_accessibility_enabled(sd_bus* session, std::chrono::milliseconds timeout);
// Sets it (the bus launcher keeps it in the user's desktop settings for later sessions).
Result<void> switch_accessibility_on(sd_bus* session, std::chrono::milliseconds timeout);

class Connection {
 public:
  // Finds the accessibility bus through the session bus `session` and connects to it.
  static Result<std::unique_ptr<Connection>> open(sd_bus* session, std::chrono::milliseconds timeout);

  // A method call to `target`, ready for its arguments; null when it cannot be made.
  MessagePtr new_call(const ObjectRef& target, const char* interface, const char* member);

  // Sends every call, then reads the replies until all have come or `timeout` has passed;
  // calls that did not answer by then end as Timeout and their late replies are dropped.
  std::vector<Reply> call_all(std::vector<MessagePtr>& calls, std::chrono::milliseconds timeout);
  Reply call(MessagePtr message, std::chrono::milliseconds timeout);

  // False once the connection to the bus is lost; such a connection is not used again.
  bool usable() const;
  // Reads what the bus sent while the connection waited (a hang-up among it), then `usable`.
  bool alive();
  // The accessibility bus's address, as the session bus gave it.
  const std::string& address() const { return address_; }

 private:
  Connection(BusPtr bus, std::string address) : bus_(std::move(bus)), address_(std::move(address)) {}
  BusPtr bus_;
  std::string address_;
};

// Reading replies. Each returns none when the reply does not have the expected form.
std::optional<std::string> read_string(sd_bus_message* m);
std::optional<std::uint32_t> read_uint32(sd_bus_message* m);
std::optional<std::string> read_string_variant(sd_bus_message* m);        // v holding s
std::optional<std::int32_t> read_int32_variant(sd_bus_message* m);        // v holding i
std::optional<double> read_double_variant(sd_bus_message* m);             // v holding d
std::optional<std::vector<ObjectRef>> read_refs(sd_bus_message* m, std::size_t limit);  // a(so)
std::optional<std::vector<std::pair<std::string, std::string>>> read_string_map(sd_bus_message* m);  // a{ss}

}  // namespace tovik::platform::atspi
