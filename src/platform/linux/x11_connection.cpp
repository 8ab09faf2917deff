/*
 * Opens and keeps an XCB connection to one X11 display, with every wait bounded by a deadline.
 * `Connection::open` connects, finds the chosen screen's root, interns WM_STATE, COMPOUND_TEXT and
 * the EWMH atoms, and checks for X-Resource 1.2 or later. `wait_raw` polls for one request's reply
 * in short slices and marks the connection broken on close, poll failure or timeout. `DisplayLink`
 * hands one shared connection to all callers under its mutex. A broken connection, or one to
 * another display, is dropped and a new one is opened on a detached thread; callers wait for it up
 * to `kAnswerLimit` from that attempt's start.
 */
#include "platform/linux/x11_connection.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <thread>

namespace tovik::platform::x11 {
namespace {

// A reply wait wakes at least this often: another thread scanning over the same connection may
// read our reply off the socket, and the descriptor then stays quiet although it is there.
constexpr int kPollSliceMillis = 10;

// Maps XCB's connection error code to a text; any code other than the two named ones gets the
// general text.
std::string connect_error_text(int code, const std::string& display) {
  switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the X11 display name \"" + display + "\" cannot be read";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the X11 display " + display + " has no such screen";
    default:
      return "cannot connect to the X11 display " + display;
  }
}

// Passing one byte less than the buffer keeps its last byte zero, so even a cut-off name stays
// terminated; a failure gives an empty name.
std::string machine_name() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return std::string(name.data());
}

// No reply (an error or a closed connection) reads as XCB_ATOM_NONE; the error is not collected.
xcb_atom_t intern_reply(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie) {
  XPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

// Every early return destroys `conn`, whose destructor disconnects `c_`, so a half-opened
// connection is not leaked.
Result<std::unique_ptr<Connection>> Connection::open(const std::string& display) {
  std::unique_ptr<Connection> conn(new Connection());
  conn->display_ = display;
  int screen_number = 0;
  conn->c_ = xcb_connect(display.c_str(), &screen_number);
  if (const int code = xcb_connection_has_error(conn->c_); code != 0) {
    return std::unexpected(connect_error_text(code, display));
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(conn->c_));
  // `screen_number` comes from the display name (":0.1" gives 1); a display with fewer screens
  // than that is refused as having no such screen.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) return std::unexpected(connect_error_text(XCB_CONN_CLOSED_INVALID_SCREEN, display));
  conn->root_ = screens.data->root;

  // Everything asked at once, then read; this thread may block, the scan waits with a limit.
  xcb_prefetch_extension_data(conn->c_, &xcb_res_id);
  // 8 and 13 are the byte lengths of the names without their terminating zero.
  const auto wm_state = xcb_intern_atom(conn->c_, 0, 8, "WM_STATE");
  const auto compound_text = xcb_intern_atom(conn->c_, 0, 13, "COMPOUND_TEXT");
  xcb_intern_atom_cookie_t* ewmh_cookies = xcb_ewmh_init_atoms(conn->c_, &conn->ewmh_);
  conn->wm_state_ = intern_reply(conn->c_, wm_state);
  conn->compound_text_ = intern_reply(conn->c_, compound_text);
  if (ewmh_cookies == nullptr || xcb_ewmh_init_atoms_replies(&conn->ewmh_, ewmh_cookies, nullptr) == 0) {
    return std::unexpected("the X11 display " + display + " did not answer its set-up requests");
  }
  // Set only once the EWMH replies are filled in, so that the destructor wipes only a set-up that
  // succeeded.
  conn->ewmh_ready_ = true;
  if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn->c_, &xcb_res_id);
      ext != nullptr && ext->present) {
    XPtr<xcb_res_query_version_reply_t> version(
        xcb_res_query_version_reply(conn->c_, xcb_res_query_version(conn->c_, 1, 2), nullptr));
    // Version 1.2 or later: 1.1 gives false, 1.2 and 2.0 give true.
    conn->has_x_resource_ =
        version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
  }
  // WM_STATE is required; without it the display is treated as closed.
  if (xcb_connection_has_error(conn->c_) != 0 || conn->wm_state_ == XCB_ATOM_NONE) {
    return std::unexpected(conn->closed_text());
  }
  conn->host_name_ = machine_name();
  return conn;
}

Connection::~Connection() {
  if (ewmh_ready_) xcb_ewmh_connection_wipe(&ewmh_);
  // Also frees every reply that a failed scan left unread.
  if (c_ != nullptr) xcb_disconnect(c_);
}

std::string Connection::closed_text() const { return "the X11 display " + display_ + " closed the connection"; }

// `xcb_flush` returns zero or less when the connection has failed; either that or a closed
// connection marks it broken for `DisplayLink`.
Result<void> Connection::flush() {
  if (xcb_flush(c_) <= 0 || closed()) {
    broken_ = true;
    return std::unexpected(closed_text());
  }
  return {};
}

Result<Answer<void>> Connection::wait_raw(unsigned int sequence, Deadline deadline) {
  const int fd = xcb_get_file_descriptor(c_);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Reads what the socket holds without blocking, then looks for this request's answer.
    if (xcb_poll_for_reply(c_, sequence, &reply, &error) != 0) {
      // The reply and error are owned before the closed check, so they are freed on that path too.
      Answer<void> answer{XPtr<void>(reply), XPtr<xcb_generic_error_t>(error)};
      if (closed()) {
        broken_ = true;
        return std::unexpected(closed_text());
      }
      return answer;
    }
    if (closed()) {
      broken_ = true;
      return std::unexpected(closed_text());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // A display that stops answering is given up; the next scan connects anew.
      broken_ = true;
      return std::unexpected("the X11 display " + display_ + " did not answer within " +
                             std::to_string(kAnswerLimit.count()) + " s");
    }
    pollfd p{fd, POLLIN, 0};
    // One slice past what is left, at most 10 ms: with 3 ms left poll waits 4 ms, so the next
    // round sees the deadline passed; with 500 ms left it waits 10 ms.
    const int wait = static_cast<int>(std::min<std::int64_t>(left.count() + 1, kPollSliceMillis));
    // A signal (EINTR) only restarts the loop; the deadline still bounds it.
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) {
      broken_ = true;
      return std::unexpected(closed_text());
    }
  }
}

// One connection attempt, run on a thread of its own; waiters give up at `started` + the limit.
struct DisplayLink::Attempt {
  // Every field after `started` is guarded by `mutex`; `result` holds an empty error until the
  // thread sets it and `done`.
  std::string display;
  std::chrono::steady_clock::time_point started;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  Result<std::shared_ptr<Connection>> result = std::unexpected(std::string());
};

DisplayLink::DisplayLink(std::optional<std::string> display) : display_(std::move(display)) {}
DisplayLink::~DisplayLink() = default;

Result<DisplayLink::Use> DisplayLink::acquire() {
  std::string name;
  if (display_) {
    name = *display_;
  } else if (const char* env = std::getenv("DISPLAY"); env != nullptr) {
    name = env;
  }
  // With no display named, the text tells a Wayland session apart from one with no DISPLAY set.
  if (name.empty()) return std::unexpected(std::string(no_display_text(is_wayland_session())));

  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(mutex_);
    // The second member of `Use` is false for a connection that is reused and true for one just
    // opened.
    if (current_ && !current_->broken() && current_->display() == name) return Use{current_, false};
    current_.reset();
    // Callers asking for the display already being tried join that attempt instead of starting
    // another; a different display replaces it, and the old thread still finishes on its own
    // Attempt.
    if (!attempt_ || attempt_->display != name) {
      attempt_ = std::make_shared<Attempt>();
      attempt_->display = name;
      attempt_->started = std::chrono::steady_clock::now();
      // The thread holds its own reference, so the Attempt outlives every waiter that gave up.
      std::thread([a = attempt_] {
        auto opened = Connection::open(a->display);
        std::lock_guard done_lock(a->mutex);
        if (opened) {
          a->result = std::shared_ptr<Connection>(std::move(*opened));
        } else {
          a->result = std::unexpected(opened.error());
        }
        a->done = true;
        a->done_cv.notify_all();
      }).detach();
    }
    attempt = attempt_;
  }
  {
    std::unique_lock wait_lock(attempt->mutex);
    // The limit counts from the attempt's start, not from this call, so a caller that joins late
    // waits only for what is left.
    if (!attempt->done_cv.wait_until(wait_lock, attempt->started + kAnswerLimit, [&] { return attempt->done; })) {
      // The attempt goes on; a later scan takes its connection once the display answers.
      return std::unexpected("the X11 display " + name + " did not answer within " +
                             std::to_string(kAnswerLimit.count()) + " s");
    }
  }
  std::lock_guard lock(mutex_);
  // Cleared only if no newer attempt replaced this one meanwhile.
  if (attempt_ == attempt) attempt_.reset();
  if (!attempt->result) return std::unexpected(attempt->result.error());
  // Another waiter on the same attempt may already have installed a usable connection; that one is
  // kept and shared.
  if (!current_ || current_->broken() || current_->display() != name) current_ = *attempt->result;
  return Use{current_, true};
}

bool is_wayland_session(const char* wayland_display, const char* session_type) {
  // A session that names its type is believed: an X11 session may hold a nested compositor's
  // WAYLAND_DISPLAY.
  if (session_type != nullptr && session_type[0] != '\0') return std::string_view(session_type) == "wayland";
  // With no session type given, a non-empty WAYLAND_DISPLAY alone decides.
  return wayland_display != nullptr && wayland_display[0] != '\0';
}

bool is_wayland_session() { return is_wayland_session(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE")); }

std::string_view no_display_text(bool wayland_session) {
  return wayland_session ? kNoXWaylandText : kNoDisplaySetText;
}

std::shared_ptr<DisplayLink> default_display_link() {
  // One link for the whole process, made on first call with no display name, so each acquire reads
  // DISPLAY anew.
  static const auto link = std::make_shared<DisplayLink>();
  return link;
}

}  // namespace tovik::platform::x11
