// The events that shape the application's life: a close request of the main window hides it,
// a second launch brings it forward, and `prepare_exit` is the first step of both ways out
// (quit, restart after an update). Reaches the desktop only through the shell interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"

namespace tovik {

// A close request of window `label`: true when the close is prevented (the main window hides).
bool on_main_window_event(AppContext& app, std::string_view label);

// Arguments and working folder of the second launch are dropped unread.
void single_instance_callback(AppContext& app, const std::vector<std::string>& args,
                              std::string_view cwd);

// Saves the window state and sends the stop payload; every failure is ignored.
void prepare_exit(AppContext& app);

// True when one argument, the program path included, is exactly "--hidden".
bool is_hidden_start(const std::vector<std::string>& args);

}  // namespace tovik
