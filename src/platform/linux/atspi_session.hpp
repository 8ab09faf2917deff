// One borrowed accessibility-bus connection and what the backend keeps for the whole program:
// the applications' process ids, which applications lack Collection, which hung lately, what
// is known of accessibility's switch. The tree reads (searches, property batches, values) run
// over a session, within its scan's deadline. Internal to the AT-SPI2 backend; depends on
// atspi_bus and atspi_roles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/accessibility_source.hpp"
#include "platform/linux/atspi_bus.hpp"
#include "platform/linux/atspi_roles.hpp"

namespace tovik::platform::atspi {

// More objects than this in one reply or one walk is not a tree we search.
inline constexpr std::size_t kMaxObjects = 20'000;

struct FrameMatch {
  ObjectRef frame;
  std::uint32_t pid = 0;
  std::string title;
};

// What the program keeps between sessions and scans, behind one lock.
struct SharedState {
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;  // connections waiting for the next session
  std::map<std::string, std::chrono::steady_clock::time_point> hung_until;
  std::map<std::string, std::uint32_t> app_pids;  // application bus name -> process id
  std::set<std::string> without_collection;
  std::map<WindowHandle, FrameMatch> frames;
  // The accessibility bus that the memories above are of: a new one (its launcher started
  // again) reuses the applications' names.
  std::string bus_address;
  // Accessibility's switch as last read (none: not read, or unreadable), and what is known of
  // its history, in ms since 1970: the latest moment it was off, the earliest moment since
  // then that it was on, and when this program switched it on.
  std::optional<bool> enabled;
  bool unavailable = false;  // the session has no accessibility bus
  std::string switch_problem;
  std::optional<std::int64_t> off_until;
  std::optional<std::int64_t> on_since;
  std::optional<std::int64_t> switched_on_at;
  // The session bus, for the switch and for finding the accessibility bus; used under its own
  // lock, never while `mutex` is held.
  std::mutex bus_mutex;
  sdbus::BusPtr session_bus;
};

// One scan's deadline for its tree reads, shared by the scan's sessions (steady-clock ticks;
// 0: none).
struct ReadLimit {
  std::atomic<std::chrono::steady_clock::rep> deadline{0};
  std::optional<std::chrono::steady_clock::time_point> get() const {
    const auto ticks = deadline.load();
    if (ticks == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
  }
  // The time left for a call of at most `timeout`: `timeout` itself when the deadline lies
  // beyond it, 0 when it has passed; `cut` says whether the deadline shortened it.
  std::chrono::milliseconds left(std::chrono::milliseconds timeout, bool& cut) const;
};

struct SessionConfig {
  std::chrono::milliseconds call_timeout{2000};
  std::chrono::seconds hung_for{30};
  bool force_walk = false;
};

class Session {
 public:
  Session(std::shared_ptr<SharedState> shared, std::unique_ptr<Connection> connection, SessionConfig config,
          std::shared_ptr<const ReadLimit> limit = nullptr)
      : shared_(std::move(shared)), connection_(std::move(connection)), config_(config), limit_(std::move(limit)) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Connection& connection() { return *connection_; }
  SharedState& shared() { return *shared_; }
  const SessionConfig& config() const { return config_; }

  // Sends the calls (each to `calls[i]`'s destination `targets[i]`), skipping applications that
  // hung lately, and marks those that do not answer now; within the scan's deadline, if any.
  std::vector<Reply> call_all(std::vector<MessagePtr>& calls, const std::vector<const std::string*>& targets);
  Reply call(const ObjectRef& target, MessagePtr message);

  // The error text of a call that did not end Ok.
  std::string failure_text(const Reply& reply) const;

 private:
  std::shared_ptr<SharedState> shared_;
  std::unique_ptr<Connection> connection_;
  SessionConfig config_;
  std::shared_ptr<const ReadLimit> limit_;
};

// An object's properties as one search read them, and its role when it was read.
struct Fetched {
  ElementProperties properties;
  std::optional<std::uint32_t> role;
};

// The objects below `root` that satisfy `condition`, in tree order (at most `limit`, 0 for
// all): a Collection search where the application has one, else a bounded walk.
Result<std::vector<ObjectRef>> find_below(Session& session, const ObjectRef& root, const Condition& condition,
                                          std::size_t limit);
// The `wanted` properties of each object, read in two pipelined rounds.
Result<std::vector<Fetched>> fetch_properties(Session& session, const std::vector<ObjectRef>& objects,
                                              const std::vector<Property>& wanted);
// The value pattern's value: a document's address, an entry's text.
Result<std::string> value_of(Session& session, const ObjectRef& object, std::optional<std::uint32_t> role);

inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

}  // namespace tovik::platform::atspi
