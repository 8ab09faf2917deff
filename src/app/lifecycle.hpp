// The events that shape the application's life: a close request of the main window hides it
// to the tray (or minimises it on a desktop without a tray, where a hidden window could not
// be reached), a second launch brings it forward, and `prepare_exit` is the first step of both
// ways out (quit, restart after an update). Reaches the desktop only through the shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"

namespace tovik {

// A close request of window `label`: true when the close is prevented (the main window hides,
// or minimises while no system tray is there).
bool on_main_window_event(AppContext& app, std::string_view label);

inline constexpr std::string_view kNoTrayTitle = "No system tray";
inline constexpr std::string_view kNoTrayBody =
    "This desktop shows no tray icons, so closing the Tovik window minimises it instead of hiding "
    "it in the tray. Start Tovik again to bring it forward.";
// Tells the user once that no system tray was found (again only after one came and went).
void tell_no_tray_once(AppContext& app);
// The shell saw a system tray appear or go away.
void tray_availability_changed(AppContext& app, bool available);
// After `tray_grace`: with still no tray, a main window that was never shown is minimised (so
// that the task bar shows it) and the user is told why.
void spawn_tray_wait(AppContext& app);

// Arguments and working folder of the second launch are dropped unread.
void single_instance_callback(AppContext& app, const std::vector<std::string>& args,
                              std::string_view cwd);

// Saves the window state and sends the stop payload; every failure is ignored.
void prepare_exit(AppContext& app);

// True when one argument, the program path included, is exactly "--hidden".
bool is_hidden_start(const std::vector<std::string>& args);

}  // namespace tovik
