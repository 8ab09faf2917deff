// The application core as the shell sees it: one object that owns the runtime, the settings
// store, the updater's transport and the `AppContext`, and answers the shell's hooks with the
// core's functions (setup, close, navigation policy on "main", tray, commands, second launch).
#pragma once

#include <filesystem>
#include <memory>

#include "app/context.hpp"
#include "app/shell_hooks.hpp"

namespace tovik {

class AppHooks : public ShellHooks {
 public:
  explicit AppHooks(AppContext& app) : app_(app) {}

  std::expected<void, std::string> on_setup(const std::vector<std::string>& args) override;
  bool on_close_requested(std::string_view label) override;
  bool on_navigation(std::string_view label, std::string_view url, bool user_gesture) override;
  bool on_new_window_request(std::string_view label, std::string_view url, bool user_gesture) override;
  void on_page_load(std::string_view label, std::string_view url) override;
  void on_tray_menu(std::string_view id) override;
  void on_tray_icon(const TrayIconEvent& event) override;
  void on_command(std::string_view label, std::string_view command, const json::Json& args,
                  ReplyCallback reply) override;
  void on_second_instance(const std::vector<std::string>& args, std::string_view cwd) override;
  void on_tray_availability(bool available) override;

 protected:
  AppContext& app_;
};

// The real application over `shell`, keeping its settings in `data_folder`. Its tasks end
// when it is destroyed, before the shell goes.
std::unique_ptr<ShellHooks> make_application(Shell& shell, const std::filesystem::path& data_folder);

}  // namespace tovik
