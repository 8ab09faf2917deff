/*
 * Describes the three application windows, each loading a page under the local origin, and brings
 * them to the user through the shell: existing windows are shown and focused, missing secondary
 * ones are created from their description. The main window is never created here, only shown or
 * hidden when it exists. Results of shell calls are discarded.
 */
#include "app/windows.hpp"

#include "config/config.hpp"

namespace tovik {
namespace {

std::string local_page(std::string_view file) {
  // E.g. "index.html" becomes the local origin followed by "/index.html".
  return std::string(config::kLocalOrigin) + "/" + std::string(file);
}

}  // namespace

WindowDescription main_window_description() {
  WindowDescription d;
  d.label = std::string(kMainLabel);
  d.url = local_page("index.html");
  d.title = "Tovik";
  d.width = 420;
  d.height = 720;
  d.min_width = 360;
  d.min_height = 540;
  d.resizable = true;
  d.centered = false;  // the shell's default placement, or the saved one
  d.visible = false;   // setup shows it unless started hidden
  return d;
}

// Fields not set here, such as resizable, centred and visible, keep the defaults of
// `WindowDescription`.
WindowDescription settings_window_description() {
  WindowDescription d;
  d.label = std::string(kSettingsLabel);
  d.url = local_page("settings.html");
  d.title = "Tovik Settings";
  d.width = 460;
  d.height = 680;
  d.min_width = 380;
  d.min_height = 480;
  return d;
}

WindowDescription diagnostics_window_description() {
  WindowDescription d;
  d.label = std::string(kDiagnosticsLabel);
  d.url = local_page("diagnostics.html");
  d.title = "Tovik Detection status";
  d.width = 720;
  d.height = 760;
  d.min_width = 420;
  d.min_height = 480;
  return d;
}

void show_main_window(Shell& shell) {
  // Without a main window nothing happens; this never creates it.
  if (!shell.has_window(kMainLabel)) return;
  (void)shell.unminimize_window(kMainLabel);
  (void)shell.show_window(kMainLabel);
  (void)shell.focus_window(kMainLabel);
}

void toggle_main_window(Shell& shell) {
  if (!shell.has_window(kMainLabel)) return;
  const bool visible = shell.is_window_visible(kMainLabel);
  const bool focused = shell.is_window_focused(kMainLabel);
  const bool minimized = shell.is_window_minimized(kMainLabel);
  // Hides only a window that the user is looking at: visible, focused and not minimised; any other
  // case shows it instead.
  if (!minimized && visible && focused) {
    (void)shell.save_window_state(kWindowStateFlags);
    (void)shell.hide_window(kMainLabel);
    return;
  }
  show_main_window(shell);
}

void open_settings_page(Shell& shell) {
  // Unlike the diagnostics window, the settings window is not unminimised.
  if (shell.has_window(kSettingsLabel)) {
    // A minimised settings window stays minimised.
    (void)shell.show_window(kSettingsLabel);
    (void)shell.focus_window(kSettingsLabel);
    return;
  }
  (void)shell.create_window(settings_window_description());
}

void open_diagnostics_page(Shell& shell) {
  if (shell.has_window(kDiagnosticsLabel)) {
    (void)shell.show_window(kDiagnosticsLabel);
    (void)shell.unminimize_window(kDiagnosticsLabel);
    (void)shell.focus_window(kDiagnosticsLabel);
    return;
  }
  (void)shell.create_window(diagnostics_window_description());
}

}  // namespace tovik
