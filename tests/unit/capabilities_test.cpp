/*
 * Checks the command permission rules against a table of caller pages, each marked with whether it
 * should count as a local page, a service-site page or neither. For every caller, window and
 * command, the expected answer is rebuilt from two rules and compared with command_allowed, and
 * two window-level shell actions are checked the same way. A second test pins the generated
 * permission list and the two capability sets by their identifiers and positions.
 */
#include "config/capabilities.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tovik::config {
namespace {

// Commands that a service-site page may call but a local page may not; the matrix subtracts these
// from the local rights.
const std::set<std::string_view> kSiteOnly = {"app_info", "check_update", "detection_report",
                                              "get_pc_settings", "install_update", "save_pc_settings"};
// Commands that only local pages may call; the matrix subtracts these from the site rights, which
// also hold only in the main window.
const std::set<std::string_view> kLocalOnly = {"get_diagnostics", "get_settings", "get_status",
                                               "open_mini", "open_settings", "save_settings"};

// One caller origin, with the rights the rules should grant it: local for the app's own pages and
// site for the service's pages.
struct Caller {
  const char* name;
  CallerPage page;
  bool local;
  bool site;
};

// After the local page and the three allowed site origins, each entry changes one part of an
// allowed origin (scheme, port, host suffix, or host under the local scheme), so each part is
// shown to matter on its own.
const std::vector<Caller> kCallers = {
    {"local page", {"tovik", "localhost", std::nullopt}, true, false},
    {"production", {"https", "www.tovik.example", std::nullopt}, false, true},
    {"bare domain", {"https", "tovik.example", std::nullopt}, false, true},
    {"development", {"https", "dev.tovik.example", std::nullopt}, false, true},
    {"sign-in provider", {"https", "tenant.auth0.com", std::nullopt}, false, false},
    {"plain http service", {"http", "www.tovik.example", std::nullopt}, false, false},
    {"service on another port", {"https", "www.tovik.example", 8443}, false, false},
    {"lookalike host", {"https", "www.tovik.example.evil", std::nullopt}, false, false},
    {"local scheme, other host", {"tovik", "evil", std::nullopt}, false, false},
    {"about:blank", {"about", "", std::nullopt}, false, false},
};

TEST(Capabilities, FullMatrix) {
  for (const Caller& caller : kCallers) {
    for (std::string_view window : {"main", "settings", "diagnostics"}) {
      for (std::string_view command : kCommands) {
        SCOPED_TRACE(std::string(caller.name) + " in " + std::string(window) + ": " + std::string(command));
        // Worked case: production in the settings window calling get_now_playing gives local_right
        // false, and site_right false because the window is not main, so the call must be refused.
        const bool local_right = caller.local && !kSiteOnly.contains(command);
        const bool site_right = caller.site && window == "main" && !kLocalOnly.contains(command);
        EXPECT_EQ(command_allowed(command, window, caller.page), local_right || site_right);
      }
      SCOPED_TRACE(std::string(caller.name) + " in " + std::string(window));
      // Listening to events follows the same split as commands, while closing a window is for
      // local pages alone, in any window.
      EXPECT_EQ(shell_action_allowed(ShellAction::ListenEvents, window, caller.page),
                caller.local || (caller.site && window == "main"));
      EXPECT_EQ(shell_action_allowed(ShellAction::CloseWindow, window, caller.page), caller.local);
    }
  }
  // Even the local page is refused a name outside the command list, and a listed command in a
  // window the rules do not know.
  EXPECT_FALSE(command_allowed("unknown_command", "main", kCallers[0].page));
  EXPECT_FALSE(command_allowed("get_now_playing", "other-window", kCallers[0].page));
}

TEST(Capabilities, PermissionSetHasAllowAndDenyPerCommand) {
  const auto permissions = app_permissions();
  // The 32 entries are one allow and one deny per command, in that order, so index 9 is the deny
  // entry of the fifth command.
  ASSERT_EQ(permissions.size(), 32u);
  EXPECT_EQ(permissions[0].identifier, "allow-app-info");
  EXPECT_EQ(permissions[1].identifier, "deny-app-info");
  EXPECT_EQ(permissions[9].identifier, "deny-get-now-playing");
  EXPECT_EQ(permissions[9].command, "get_now_playing");
  EXPECT_FALSE(permissions[9].allow);
  ASSERT_EQ(capabilities().size(), 2u);
  EXPECT_EQ(capabilities()[0].identifier, "local-pages");
  EXPECT_EQ(capabilities()[1].identifier, "service-site");
}

}  // namespace
}  // namespace tovik::config
