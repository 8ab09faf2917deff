// One connection to an X11 display, kept between scans and shared by the threads that scan at
// the same time (xcb connections are thread-safe). Every wait for the display is bounded: the
// connection is opened on a thread of its own, since xcb's set-up exchange blocks without a
// limit, and replies are awaited by polling the connection's descriptor until a deadline. A
// connection that failed once is replaced by a new one. Depends on libxcb, xcb-ewmh, xcb-res.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tovik::platform::x11 {

using Deadline = std::chrono::steady_clock::time_point;

// How long the display may take to answer one operation (or to accept a new connection).
inline constexpr std::chrono::seconds kAnswerLimit{3};

// What the desktop's standard variables tell of the session the program runs in: whether it
// is a Wayland session (XDG_SESSION_TYPE where the session names its type, else a set
// WAYLAND_DISPLAY). Null stands for an unset variable.
bool is_wayland_session(const char* wayland_display, const char* session_type);
// The same of this process's environment.
bool is_wayland_session();

// Why no window can be listed without a display name: no DISPLAY (over ssh, in a service, on a
// console), or a Wayland session that runs no XWayland.
std::string_view no_display_text(bool wayland_session);
inline constexpr std::string_view kNoDisplaySetText = "no X11 display: DISPLAY is not set, so no windows can be listed";
inline constexpr std::string_view kNoXWaylandText =
    "no X11 display: a Wayland session without XWayland, whose windows cannot be listed";
// What the listing of a Wayland session's XWayland display leaves out.
inline constexpr std::string_view kXWaylandOnlyText =
    "a Wayland session: only XWayland windows are listed (windows of native Wayland programs are not seen)";

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, FreeDeleter>;

// A reply or the X error that came instead (both empty for a request that has no reply).
template <class R>
struct Answer {
  XPtr<R> reply;
  XPtr<xcb_generic_error_t> error;
};

class Connection {
 public:
  // Connects and reads what every scan needs (atoms, the X-Resource version). Blocks.
  static Result<std::unique_ptr<Connection>> open(const std::string& display);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  const xcb_ewmh_connection_t& ewmh() const { return ewmh_; }
  xcb_window_t root() const { return root_; }
  xcb_atom_t wm_state_atom() const { return wm_state_; }
  xcb_atom_t compound_text_atom() const { return compound_text_; }
  // The extension's client-id query (version 1.2) is there.
  bool has_x_resource() const { return has_x_resource_; }
  const std::string& display() const { return display_; }
  // This machine's name, as clients write it into WM_CLIENT_MACHINE.
  const std::string& host_name() const { return host_name_; }

  // Failed once (closed by the display, or too slow to answer): the link opens a new one.
  bool broken() const { return broken_.load(); }
  // The display closed the connection (rather than leaving it without an answer).
  bool closed() const { return xcb_connection_has_error(c_) != 0; }

  // Sends what is queued. The error text when the connection has failed.
  Result<void> flush();

  // The answer to the request with this cookie, awaited until `deadline`.
  template <class R, class Cookie>
  Result<Answer<R>> wait(Cookie cookie, Deadline deadline) {
    auto raw = wait_raw(cookie.sequence, deadline);
    if (!raw) return std::unexpected(raw.error());
    return Answer<R>{XPtr<R>(static_cast<R*>(raw->reply.release())), std::move(raw->error)};
  }

 private:
  Connection() = default;
  Result<Answer<void>> wait_raw(unsigned int sequence, Deadline deadline);
  std::string closed_text() const;

  xcb_connection_t* c_ = nullptr;
  xcb_ewmh_connection_t ewmh_{};
  bool ewmh_ready_ = false;
  xcb_window_t root_ = 0;
  xcb_atom_t wm_state_ = XCB_ATOM_NONE;
  xcb_atom_t compound_text_ = XCB_ATOM_NONE;
  bool has_x_resource_ = false;
  std::string display_;
  std::string host_name_;
  std::atomic<bool> broken_{false};
};

// The connection to one display: the kept one while it works, else a new one.
class DisplayLink {
 public:
  // `display` names the display; none: the DISPLAY of the environment, read at every use (a
  // changed value leads to a new connection).
  explicit DisplayLink(std::optional<std::string> display = std::nullopt);
  ~DisplayLink();

  struct Use {
    std::shared_ptr<Connection> connection;
    bool fresh = false;  // opened for this use
  };
  Result<Use> acquire();

 private:
  struct Attempt;
  std::optional<std::string> display_;
  std::mutex mutex_;
  std::shared_ptr<Connection> current_;
  std::shared_ptr<Attempt> attempt_;
};

// The process's link to the DISPLAY of its environment.
std::shared_ptr<DisplayLink> default_display_link();

}  // namespace tovik::platform::x11
