// Scripted core hooks for the shell's end-to-end test, so that the shell's own behaviour is
// tested without the application core: the main window on the launcher page (hidden with
// "--hidden"), close hides it, the tray menu with the program's fourteen entries, a second
// launch shows the window, and every command answers that it is not available. Navigation stays
// on the local pages and the service's hosts.
#pragma once

#include "model/shell.hpp"
#include "app/shell_hooks.hpp"

namespace tovik::testing {

inline constexpr const char* kCommandMissing = "not available yet";

TrayDescription scripted_tray_description();

class ScriptedHooks : public ShellHooks {
 public:
  explicit ScriptedHooks(Shell& shell) : shell_(shell) {}

  std::expected<void, std::string> on_setup(const std::vector<std::string>& args) override;
  bool on_close_requested(std::string_view label) override;
  bool on_navigation(std::string_view label, std::string_view url, bool user_gesture) override;
  bool on_new_window_request(std::string_view label, std::string_view url, bool user_gesture) override;
  void on_page_load(std::string_view, std::string_view) override {}
  void on_tray_menu(std::string_view id) override;
  void on_tray_icon(const TrayIconEvent& event) override;
  void on_command(std::string_view label, std::string_view command, const json::Json& args,
                  ReplyCallback reply) override;
  void on_second_instance(const std::vector<std::string>& args, std::string_view cwd) override;

 private:
  Shell& shell_;
};

}  // namespace tovik::testing
