// The application core's view of the desktop shell: windows by label, events to pages, the tray
// menu's items, links, notifications, start at login, exit and restart. The Qt front end
// implements it and carries each call out on the main thread; tests use a recording fake.
// Every operation reports failure; callers that the rules tell to ignore it simply go on.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

using ShellResult = std::expected<void, std::string>;

// A window that the core asks the shell to create.
struct WindowDescription {
  std::string label;
  std::string url;    // the page to load
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;   // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool centered = true;
  bool visible = true;
  bool dark = true;              // dark window theme
  bool black_background = true;  // background colour before the page paints
};

// The tray menu items that change at run time (`TrayHandles`), in their order.
enum class TrayItem { Now, Pause, BaseProd, BaseDev, Autostart, Update };

// One entry of the tray menu as the core describes it.
struct TrayMenuEntry {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;     // menu event id; empty for separators and submenus
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::optional<TrayItem> handle;       // the run-time handle this entry answers to
  std::vector<TrayMenuEntry> children;  // a submenu's entries
};

struct TrayDescription {
  std::string id;       // "tovik"
  std::string tooltip;  // "Tovik"
  std::vector<TrayMenuEntry> menu;
  bool menu_on_left_click = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows, by label. A failing query answers false or none.
  virtual bool has_window(std::string_view label) = 0;
  virtual ShellResult show_window(std::string_view label) = 0;
  virtual ShellResult hide_window(std::string_view label) = 0;
  virtual ShellResult unminimize_window(std::string_view label) = 0;
  virtual ShellResult minimize_window(std::string_view label) = 0;
  virtual ShellResult focus_window(std::string_view label) = 0;
  virtual bool is_window_visible(std::string_view label) = 0;
  virtual bool is_window_focused(std::string_view label) = 0;
  virtual bool is_window_minimized(std::string_view label) = 0;
  virtual std::optional<std::string> window_url(std::string_view label) = 0;
  virtual ShellResult navigate_window(std::string_view label, std::string_view url) = 0;
  virtual ShellResult create_window(const WindowDescription& description) = 0;
  // Saves the state of every tracked window with the given aspect flags.
  virtual ShellResult save_window_state(unsigned flags) = 0;

  // Sends event `name` with the JSON text `payload` to the windows labelled `label`.
  virtual ShellResult emit_event(std::string_view label, std::string_view name,
                                 std::string_view payload) = 0;

  // Tray.
  virtual ShellResult create_tray(const TrayDescription& description) = 0;
  // Whether the desktop has a system tray (a StatusNotifier or XEmbed host) to show the icon
  // in now; the shell reports later changes through ShellHooks::on_tray_availability.
  virtual bool tray_available() = 0;
  // The check mark of a check item; none when it cannot be read.
  virtual std::optional<bool> tray_item_checked(TrayItem item) = 0;
  virtual ShellResult set_tray_item_text(TrayItem item, std::string_view text) = 0;
  virtual ShellResult set_tray_item_checked(TrayItem item, bool checked) = 0;
  virtual ShellResult set_tray_item_enabled(TrayItem item, bool enabled) = 0;
  virtual ShellResult set_tray_tooltip(std::string_view text) = 0;

  // Services.
  virtual ShellResult open_link(std::string_view url) = 0;
  // Shows a desktop notification without waiting for the notification service: `done` (may be
  // empty) gets the outcome later, on the main thread, in the order the notifications were
  // given, or at once when the notification is refused before it is sent.
  virtual void notify(std::string_view title, std::string_view body, std::function<void(ShellResult)> done) = 0;
  virtual std::expected<bool, std::string> autostart_enabled() = 0;
  virtual ShellResult set_autostart(bool enabled) = 0;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

}  // namespace tovik
