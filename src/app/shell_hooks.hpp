// What the shell calls in the core: window, tray, navigation and page-load events, IPC calls
// and a second launch. The Qt front end calls these on the main thread, the window hooks for
// every window with its label (the core attaches its policy to "main"); the application core
// implements them. IPC calls arrive only after the shell's capability check.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace tovik {

// The reply of one IPC call: the command's JSON text, or the error text.
using CommandReply = std::expected<std::string, std::string>;
using ReplyCallback = std::function<void(CommandReply)>;

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Pressed, Released };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Released;
};

// Where a navigation or a new-window request comes from.
enum class NavigationKind { Link, Typed, FormSubmit, Redirect, Reload, Other };

class ShellHooks {
 public:
  virtual ~ShellHooks() = default;

  // The event loop is ready: build the application. An error stops the program.
  virtual std::expected<void, std::string> on_setup(const std::vector<std::string>& args) = 0;
  // A close request of window `label`; true keeps the window open.
  virtual bool on_close_requested(std::string_view label) = 0;
  // A main-frame navigation of window `label` to `url`; false refuses it. `user_gesture`: it
  // follows the user's click or key press in that window (a script's navigation does not).
  virtual bool on_navigation(std::string_view label, std::string_view url, bool user_gesture) = 0;
  // A page asked for a new window showing `url`: true lets the shell open it as a pop-up
  // window of its own (a sign-in provider's, say), false opens nothing. `user_gesture` as above.
  virtual bool on_new_window_request(std::string_view label, std::string_view url, bool user_gesture) = 0;
  // Window `label` finished loading `url`.
  virtual void on_page_load(std::string_view label, std::string_view url) = 0;
  virtual void on_tray_menu(std::string_view id) = 0;
  virtual void on_tray_icon(const TrayIconEvent& event) = 0;
  // An IPC call that the capabilities allowed: `args` is the call's JSON object. `reply` may be
  // called later, from any thread.
  virtual void on_command(std::string_view label, std::string_view command, const json::Json& args,
                          ReplyCallback reply) = 0;
  // A second launch handed over its arguments and working folder.
  virtual void on_second_instance(const std::vector<std::string>& args, std::string_view cwd) = 0;
  // A system tray appeared on the desktop or went away.
  virtual void on_tray_availability(bool) {}
};

}  // namespace tovik
