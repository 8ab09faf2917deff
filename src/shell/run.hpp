// The program's start: the local scheme, the Qt application, the shell services in their
// order (single instance, window state, settings folder, start at login, notifications,
// links), the core's hooks, setup from the event loop, the loop, and a restart when asked.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "model/shell.hpp"
#include "app/shell_hooks.hpp"
#include "shell/page_table.hpp"

namespace tovik::shell {

struct StartFolders {
  std::filesystem::path data;    // the settings store's folder
  std::filesystem::path config;  // where the window state lives
};

using HooksFactory = std::function<std::unique_ptr<ShellHooks>(Shell& shell, const StartFolders& folders)>;

// Runs the application until it ends and gives the process's exit code.
int run_application(int argc, char** argv, const PageTable& pages, const HooksFactory& make_hooks);

}  // namespace tovik::shell
