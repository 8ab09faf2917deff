#include "app/hooks.hpp"

#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "app/navigation.hpp"
#include "app/setup.hpp"
#include "app/tray.hpp"
#include "app/windows.hpp"
#include "config/config.hpp"
#include "detect/tasks.hpp"
#include "platform/credential_protector.hpp"
#include "platform/desktop_accessibility.hpp"
#include "support/runtime.hpp"

namespace tovik {
namespace {

// Everything the running application owns. The runtime stops first, so that no task outlives
// the states it works on; stopping aborts the transfers in flight (an update download, a
// look-up, the probe, the sources' requests), so that quitting and restarting never wait for
// the network while this process still holds the single-instance socket.
class Application final : public AppHooks {
 public:
  Application(Shell& shell, const std::filesystem::path& data_folder,
              std::unique_ptr<platform::CredentialProtector> protector)
      : AppHooks(context_),
        protector_(std::move(protector)),
        store_(data_folder, *protector_),
        transport_(CurlTransportOptions{std::string(config::kUserAgent)}),
        context_(shell, store_, runtime_, transport_) {
    context_.cycle_sources = std::make_shared<const detect::CycleSources>(detect::default_cycle_sources(&runtime_));
    context_.accessibility = &platform::program_desktop_accessibility();
  }
  ~Application() override { runtime_.shutdown(); }

 private:
  std::unique_ptr<platform::CredentialProtector> protector_;
  SettingsStore store_;
  CurlUpdateTransport transport_;
  Runtime runtime_;
  AppContext context_;
};

}  // namespace

std::expected<void, std::string> AppHooks::on_setup(const std::vector<std::string>& args) {
  return run_setup(app_, args);
}

bool AppHooks::on_close_requested(std::string_view label) { return on_main_window_event(app_, label); }

// The main window and the pop-ups that its pages open have a policy; the two local page
// windows have none.
bool AppHooks::on_navigation(std::string_view label, std::string_view url, bool user_gesture) {
  if (is_popup_label(label)) return on_popup_navigation(app_, label, url, user_gesture);
  if (label != kMainLabel) return true;
  return tovik::on_navigation(app_, url, user_gesture);
}

bool AppHooks::on_new_window_request(std::string_view label, std::string_view url, bool user_gesture) {
  if (is_popup_label(label)) return on_popup_navigation(app_, label, url, user_gesture);
  if (label != kMainLabel) return true;
  return tovik::on_new_window_request(app_, url, user_gesture);
}

void AppHooks::on_page_load(std::string_view label, std::string_view url) {
  if (label == kMainLabel) tovik::on_page_load(app_, url);
}

void AppHooks::on_tray_menu(std::string_view id) { on_tray_menu_event(app_, id); }

void AppHooks::on_tray_icon(const TrayIconEvent& event) { on_tray_icon_event(app_, event); }

void AppHooks::on_command(std::string_view, std::string_view command, const json::Json& args,
                          ReplyCallback reply) {
  // dispatch_command leaves `reply` alone when it does not handle the call.
  ReplyCallback keep = reply;
  if (!dispatch_command(app_, command, args, std::move(reply))) {
    keep(std::unexpected(unknown_command_error(command)));
  }
}

void AppHooks::on_second_instance(const std::vector<std::string>& args, std::string_view cwd) {
  single_instance_callback(app_, args, cwd);
}

void AppHooks::on_tray_availability(bool available) { tray_availability_changed(app_, available); }

std::unique_ptr<ShellHooks> make_application(Shell& shell, const std::filesystem::path& data_folder) {
  platform::CredentialProtectorOptions options;
  options.data_folder = data_folder;
  options.application_id = std::string(config::kAppIdentifier);
  options.key_label = std::string(config::kProductName) + ": key of the saved player passwords and server tokens";
  auto protector = platform::make_credential_protector(options);
  if (!protector) return nullptr;
  return std::make_unique<Application>(shell, data_folder, std::move(protector));
}

}  // namespace tovik
