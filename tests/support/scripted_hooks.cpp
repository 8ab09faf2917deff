/*
 * A scripted set of application hooks for tests. On setup it creates the main window, shows and
 * focuses it unless `--hidden` is passed, and installs a fixed tray menu. Closing the main window
 * saves its state and hides it. Navigation in the main window is allowed for the local scheme,
 * about, data, blob and service-domain pages, while http, https and mailto links are handed to
 * `open_link` and blocked. Tray menu ids and left clicks map to window actions, every command is
 * answered with `kCommandMissing`, and all effects go through `shell_`.
 */
#include "support/scripted_hooks.hpp"

#include <algorithm>

#include "app/windows.hpp"
#include "config/config.hpp"

namespace tovik::testing {
namespace {

using Entry = TrayMenuEntry;

// Fields are filled in `TrayMenuEntry`'s order: kind, id, label, enabled, checked, handle,
// children.
Entry item(std::string id, std::string label, bool enabled = true, std::optional<TrayItem> handle = std::nullopt) {
  return {Entry::Kind::Item, std::move(id), std::move(label), enabled, false, handle, {}};
}
Entry check(std::string id, std::string label, bool checked, TrayItem handle) {
  return {Entry::Kind::Check, std::move(id), std::move(label), true, checked, handle, {}};
}
Entry separator() { return {Entry::Kind::Separator, "", "", true, false, std::nullopt, {}}; }

// Returns the text before the first ':', or empty when there is none: "mailto:a@b" gives "mailto".
std::string_view scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

std::string_view host_of(std::string_view url) {
  const auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest.substr(0, rest.find(':'));
}

bool is_external_kind(std::string_view scheme) { return scheme == "http" || scheme == "https" || scheme == "mailto"; }

bool is_service_page(std::string_view url) {
  const std::string_view scheme = scheme_of(url);
  const std::string_view host = host_of(url);
  const std::string_view domain = config::kServiceDomain;
  const bool below = host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
  return (scheme == "http" || scheme == "https") && (host == domain || below);
}

}  // namespace

TrayDescription scripted_tray_description() {
  TrayDescription d;
  d.id = "tovik";
  d.tooltip = std::string(config::kProductName);
  Entry sites{Entry::Kind::Submenu, "", "Base URL", true, false, std::nullopt, {}};
  sites.children = {check("base-prod", std::string(config::kServiceDomain), true, TrayItem::BaseProd),
                    check("base-dev", std::string(config::kDevelopmentHost) + " (testing)", false, TrayItem::BaseDev)};
  d.menu = {item("now", "Nothing playing", false, TrayItem::Now),
            separator(),
            item("open", "Open Tovik"),
            item("up-next", "Up Next"),
            separator(),
            check("pause", "Pause tracking", false, TrayItem::Pause),
            sites,
            check("autostart", std::string(config::kPlatformWords.autostart), false, TrayItem::Autostart),
            item("settings", "Settings…"),
            item("diagnostics", "Detection status…"),
            item("reload", "Reload"),
            item("update", "Check for updates", true, TrayItem::Update),
            separator(),
            item("quit", "Quit Tovik")};
  return d;
}

std::expected<void, std::string> ScriptedHooks::on_setup(const std::vector<std::string>& args) {
  if (auto made = shell_.create_window(main_window_description()); !made) return made;
  // `--hidden` starts with the window created but neither shown nor focused.
  const bool hidden = std::find(args.begin(), args.end(), "--hidden") != args.end();
  if (!hidden) {
    (void)shell_.show_window(kMainLabel);
    (void)shell_.focus_window(kMainLabel);
  }
  return shell_.create_tray(scripted_tray_description());
}

bool ScriptedHooks::on_close_requested(std::string_view label) {
  if (label != kMainLabel) return false;
  (void)shell_.save_window_state(kWindowStateFlags);
  (void)shell_.hide_window(kMainLabel);
  return true;
}

// Windows other than main may go anywhere. In main, external kinds are opened outside and blocked,
// and any other scheme, such as file, is blocked with nothing opened.
bool ScriptedHooks::on_navigation(std::string_view label, std::string_view url, bool) {
  if (label != kMainLabel) return true;
  const std::string_view scheme = scheme_of(url);
  if (scheme == config::kLocalScheme || scheme == "about" || scheme == "data" || scheme == "blob") return true;
  if (is_service_page(url)) return true;
  if (is_external_kind(scheme)) (void)shell_.open_link(url);
  return false;
}

bool ScriptedHooks::on_new_window_request(std::string_view, std::string_view url, bool) {
  if (is_service_page(url)) return true;
  if (is_external_kind(scheme_of(url))) (void)shell_.open_link(url);
  return false;
}

// Ids without a branch here, such as the check items, "up-next" and "update", do nothing.
void ScriptedHooks::on_tray_menu(std::string_view id) {
  if (id == "open") show_main_window(shell_);
  else if (id == "settings") open_settings_page(shell_);
  else if (id == "diagnostics") open_diagnostics_page(shell_);
  else if (id == "reload") (void)shell_.navigate_window(kMainLabel, config::kLauncherUrl);
  else if (id == "quit") {
    (void)shell_.save_window_state(kWindowStateFlags);
    // The window state is saved before `exit`, matching what closing the window does.
    shell_.exit(0);
  }
}

// Only a left-button click, acted on when the button is released, toggles the window; every other
// icon event is ignored.
void ScriptedHooks::on_tray_icon(const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::State::Released) {
    toggle_main_window(shell_);
  }
}

void ScriptedHooks::on_command(std::string_view, std::string_view, const json::Json&, ReplyCallback reply) {
  reply(std::unexpected(std::string(kCommandMissing)));
}

void ScriptedHooks::on_second_instance(const std::vector<std::string>&, std::string_view) {
  show_main_window(shell_);
}

}  // namespace tovik::testing
