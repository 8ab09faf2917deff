// Setup, the hook that the shell calls once its event loop is ready: the shared states in
// their fixed order, the hidden flag, the main window on the launcher page, the tray, the
// first load of the service's page and the two background loops. No Qt.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/context.hpp"

namespace tovik {

// Success, or the error of the step that failed (the main window or the tray); after an error
// nothing was started.
std::expected<void, std::string> run_setup(AppContext& app, const std::vector<std::string>& args);

}  // namespace tovik
