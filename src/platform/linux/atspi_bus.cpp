// The accessibility bus over sd-bus: connecting through org.a11y.Bus, and batches of method
// calls sent at once and read until our own deadline.
#include "platform/linux/atspi_bus.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tovik::platform::atspi {
namespace {

using Clock = std::chrono::steady_clock;

// The session-bus service and object that hand out the accessibility bus and hold org.a11y.Status;
// the service name also serves as the interface of the GetAddress call.
constexpr const char* kA11yBusName = "org.a11y.Bus";
constexpr const char* kA11yBusPath = "/org/a11y/bus";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

using sdbus::BusError;

// sd-bus takes microseconds, and a zero time-out means its own default to sd-bus, so anything not
// above zero becomes 1 µs and fails at once rather than waiting: 2000 ms gives 2,000,000, while 0
// ms or less gives 1.
std::uint64_t micros(std::chrono::milliseconds d) {
  return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) * 1000 : 1;
}

// A missing org.a11y.Bus service (unknown, or a name nobody owns) gets its own message for the
// user; any other error keeps `what` and the error's text.
std::string bus_service_error(const BusError& error, int r, const char* what) {
  if (error.has_name(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.has_name(SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    return "the session has no accessibility bus (at-spi2-core is not installed or not running)";
  }
  return std::string(what) + " (" + error.text(r) + ")";
}

// Errors that mean the application is no longer there, including NoReply, count as Gone; the two
// time-out names count as Timeout; every other named error, such as an unknown method or object,
// counts as Refused.
CallStatus status_of_error(std::string_view name) {
  if (name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
      name == SD_BUS_ERROR_NO_REPLY || name == SD_BUS_ERROR_DISCONNECTED) {
    return CallStatus::Gone;
  }
  if (name == SD_BUS_ERROR_TIMEOUT || name == "org.freedesktop.DBus.Error.TimedOut") return CallStatus::Timeout;
  return CallStatus::Refused;
}

// Bookkeeping for one call in `call_all`, handed to sd-bus as the callback's userdata; `remaining`
// points at the counter all calls of the batch share, and `reply` at the call's slot in the
// result.
struct PendingCall {
  Reply* reply = nullptr;
  bool done = false;
  std::size_t* remaining = nullptr;
};

// `done` stops a call from being counted twice. Each reply lowers the shared counter that ends
// `call_all`'s loop. An error keeps its name, empty when there is none, and the status that name
// maps to; a success takes its own reference to the message so that it outlives the callback.
int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<PendingCall*>(userdata);
  if (pending->done) return 0;
  pending->done = true;
  --*pending->remaining;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    pending->reply->error_name = e != nullptr && e->name != nullptr ? e->name : "";
    pending->reply->status = status_of_error(pending->reply->error_name);
  } else {
    pending->reply->status = CallStatus::Ok;
    pending->reply->message.reset(sd_bus_message_ref(m));
  }
  return 0;
}

}  // namespace

// Sets the session connection's default time-out for method calls, which stays in place for later
// calls on it, then reads the boolean out of the variant that Properties.Get returns.
Result<bool> read_accessibility_enabled(sd_bus* session, std::chrono::milliseconds timeout) {
  sd_bus_set_method_call_timeout(session, micros(timeout));
  BusError error;
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(session, kA11yBusName, kA11yBusPath, kProperties, "Get", error.get(), &raw, "ss",
                                   "org.a11y.Status", "IsEnabled");
  // Taken over before the result is checked, so that the reply, which may be null, is released on
  // every return path.
  MessagePtr reply(raw);
  if (r < 0) return std::unexpected(bus_service_error(error, r, "cannot ask whether accessibility is on"));
  int enabled = 0;
  if (sd_bus_message_read(raw, "v", "b", &enabled) < 0) {
    return std::unexpected(std::string("the accessibility bus answered in an unexpected form"));
  }
  return enabled != 0;
}

// Properties.Set with a variant that holds boolean true; no reply body is read.
Result<void> switch_accessibility_on(sd_bus* session, std::chrono::milliseconds timeout) {
  sd_bus_set_method_call_timeout(session, micros(timeout));
  BusError error;
  const int r = sd_bus_call_method(session, kA11yBusName, kA11yBusPath, kProperties, "Set", error.get(), nullptr,
                                   "ssv", "org.a11y.Status", "IsEnabled", "b", 1);
  if (r < 0) return std::unexpected(bus_service_error(error, r, "accessibility could not be switched on"));
  return {};
}

// Works in two steps: GetAddress on the session bus, then a new client connection of our own to
// the address it gives. An empty address counts as a malformed answer.
Result<std::unique_ptr<Connection>> Connection::open(sd_bus* session, std::chrono::milliseconds timeout) {
  sd_bus_set_method_call_timeout(session, micros(timeout));
  std::string address;
  {
    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(session, kA11yBusName, kA11yBusPath, kA11yBusName, "GetAddress", error.get(), &raw, "");
    MessagePtr reply(raw);
    if (r < 0) return std::unexpected(bus_service_error(error, r, "cannot find the accessibility bus"));
    auto text = read_string(raw);
    if (!text || text->empty()) {
      return std::unexpected(std::string("the accessibility bus answered in an unexpected form"));
    }
    address = std::move(*text);
  }

  // Each step runs only if the one before it succeeded, and `bus` owns the handle from the start,
  // so a failure at any step frees it; the negative result is an errno value, hence strerror(-r).
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  BusPtr bus(raw);
  if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) return std::unexpected("cannot reach the accessibility bus (" + std::string(std::strerror(-r)) + ")");
  // The new connection takes the same default time-out for calls that are made on it without one.
  sd_bus_set_method_call_timeout(raw, micros(timeout));
  return std::unique_ptr<Connection>(new Connection(std::move(bus), std::move(address)));
}

// Returns null when sd-bus cannot build the message; `call_all` skips null calls and leaves their
// reply as Failed.
MessagePtr Connection::new_call(const ObjectRef& target, const char* interface, const char* member) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &raw, target.bus.c_str(), target.path.c_str(), interface,
                                     member) < 0) {
    return nullptr;
  }
  return MessagePtr(raw);
}

std::vector<Reply> Connection::call_all(std::vector<MessagePtr>& calls, std::chrono::milliseconds timeout) {
  std::vector<Reply> replies(calls.size());
  std::vector<PendingCall> pending(calls.size());
  std::vector<sd_bus_slot*> slots(calls.size(), nullptr);
  std::size_t remaining = 0;
  // sd-bus's own time-out lies beyond ours, so that ours decides.
  const std::uint64_t library_timeout = micros(timeout) + 1'000'000;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Every index gets its bookkeeping, so `replies` stays aligned with `calls`. Null calls and
    // calls that fail to send are never counted in `remaining` and keep the default status Failed.
    pending[i] = {&replies[i], false, &remaining};
    if (!calls[i]) continue;
    if (sd_bus_call_async(bus_.get(), &slots[i], calls[i].get(), on_reply, &pending[i], library_timeout) >= 0) {
      ++remaining;
    } else {
      pending[i].done = true;
    }
  }
  // The deadline starts after all calls have been sent, so one timeout covers the whole batch.
  const auto deadline = Clock::now() + timeout;
  while (remaining > 0) {
    // A positive result means sd-bus handled something and more may be queued, so the loop
    // processes again without waiting; zero means nothing is pending, so it waits for at most the
    // time left. Any error leaves the loop.
    const int r = sd_bus_process(bus_.get(), nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    if (sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(left)) < 0) break;
  }
  // Calls still unanswered become Timeout while the connection is open, and Failed once it has
  // closed.
  const bool open = usable();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Releasing the slot cancels the pending callback, which would otherwise later write through
    // pointers into this function's local vectors.
    if (slots[i] != nullptr) sd_bus_slot_unref(slots[i]);  // drops a late reply
    if (!pending[i].done && calls[i]) replies[i].status = open ? CallStatus::Timeout : CallStatus::Failed;
  }
  return replies;
}

// A batch of one.
Reply Connection::call(MessagePtr message, std::chrono::milliseconds timeout) {
  std::vector<MessagePtr> calls;
  calls.push_back(std::move(message));
  return std::move(call_all(calls, timeout).front());
}

bool Connection::usable() const { return sd_bus_is_open(bus_.get()) > 0; }

// At most 64 queued messages are processed, so a busy bus cannot keep this looping; a hang-up
// among them closes the connection and `usable` turns false.
bool Connection::alive() {
  for (int i = 0; i < 64 && usable(); ++i) {
    if (sd_bus_process(bus_.get(), nullptr) <= 0) break;
  }
  return usable();
}

std::optional<std::string> read_string(sd_bus_message* m) {
  const char* s = nullptr;
  // The string sd-bus hands back belongs to the message, so it is copied before the message can be
  // freed.
  if (m == nullptr || sd_bus_message_read(m, "s", &s) < 0 || s == nullptr) return std::nullopt;
  return std::string(s);
}

std::optional<std::uint32_t> read_uint32(sd_bus_message* m) {
  std::uint32_t u = 0;
  if (m == nullptr || sd_bus_message_read(m, "u", &u) < 0) return std::nullopt;
  return u;
}

std::optional<std::string> read_string_variant(sd_bus_message* m) {
  const char* s = nullptr;
  if (m == nullptr || sd_bus_message_read(m, "v", "s", &s) < 0 || s == nullptr) return std::nullopt;
  return std::string(s);
}

std::optional<std::int32_t> read_int32_variant(sd_bus_message* m) {
  std::int32_t i = 0;
  if (m == nullptr || sd_bus_message_read(m, "v", "i", &i) < 0) return std::nullopt;
  return i;
}

std::optional<double> read_double_variant(sd_bus_message* m) {
  double d = 0;
  if (m == nullptr || sd_bus_message_read(m, "v", "d", &d) < 0) return std::nullopt;
  return d;
}

// A list longer than `limit` yields none rather than a shortened list. Example: with a limit of 2,
// a reply of three references gives none.
std::optional<std::vector<ObjectRef>> read_refs(sd_bus_message* m, std::size_t limit) {
  if (m == nullptr || sd_bus_message_enter_container(m, 'a', "(so)") < 0) return std::nullopt;
  std::vector<ObjectRef> out;
  int r = 0;
  const char* bus = nullptr;
  const char* path = nullptr;
  while ((r = sd_bus_message_read(m, "(so)", &bus, &path)) > 0) {
    if (out.size() >= limit) return std::nullopt;
    out.push_back({bus, path});
  }
  if (r < 0 || sd_bus_message_exit_container(m) < 0) return std::nullopt;
  return out;
}

// Keeps the entries in reply order, duplicates included.
std::optional<std::vector<std::pair<std::string, std::string>>> read_string_map(sd_bus_message* m) {
  if (m == nullptr || sd_bus_message_enter_container(m, 'a', "{ss}") < 0) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  int r = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  while ((r = sd_bus_message_read(m, "{ss}", &key, &value)) > 0) out.emplace_back(key, value);
  if (r < 0 || sd_bus_message_exit_container(m) < 0) return std::nullopt;
  return out;
}

}  // namespace tovik::platform::atspi
