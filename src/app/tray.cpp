/*
 * Builds the tray menu from a snapshot of the settings and start-at-login state, and turns its
 * menu and icon events into window, pause, site, update and navigation actions. Menu events are
 * matched by string id, while entries whose mark must be read or set later also carry a TrayItem
 * handle. Each settings change goes through replace_settings. sync_tray_and_emit_pc_settings then
 * realigns the marks and sends "pc-settings" to the main window.
 */
#include "app/tray.hpp"

#include "app/lifecycle.hpp"
#include "app/navigation.hpp"
#include "app/patches.hpp"
#include "app/windows.hpp"
#include "config/config.hpp"
#include "support/runtime.hpp"
#include "support/url.hpp"

namespace tovik {
namespace {

using Entry = TrayMenuEntry;

// Entries are built positionally (kind, id, label, enabled, checked, handle, children), so a plain
// item is never checked and has no children.
Entry item(std::string id, std::string label, bool enabled = true,
           std::optional<TrayItem> handle = std::nullopt) {
  return {Entry::Kind::Item, std::move(id), std::move(label), enabled, false, handle, {}};
}
// A check entry is always enabled and always has a handle, so its mark can be read back and set
// later.
Entry check(std::string id, std::string label, bool checked, TrayItem handle) {
  return {Entry::Kind::Check, std::move(id), std::move(label), true, checked, handle, {}};
}
// Its empty id, like the submenu's, matches no branch of on_tray_menu_event.
Entry separator() { return {Entry::Kind::Separator, "", "", true, false, std::nullopt, {}}; }

// Development means an exact string match with the development origin; any other base URL marks
// the production site.
bool is_development(const Settings& settings, const AppConfig& config) {
  return settings.base_url == config.development_origin;
}

// A failed query counts as off, the same as an answer of false.
bool autostart_on(Shell& shell) {
  auto enabled = shell.autostart_enabled();
  return enabled && *enabled;
}

void emit_to_main(AppContext& app, std::string_view name, const std::string& payload) {
  (void)app.shell.emit_event(detect::main_window_target(), name, payload);
}

// The main window shows a page of one of the service's two origins.
bool main_shows_service(AppContext& app) {
  // Each missing step (no window, no address, an address that does not parse) answers false, so
  // the settings item falls back to the local settings page.
  if (!app.shell.has_window(kMainLabel)) return false;
  auto address = app.shell.window_url(kMainLabel);
  if (!address) return false;
  auto page = url::parse(*address);
  if (!page) return false;
  // Origins are compared whole, so the same host under another scheme or port does not match; a
  // configured origin that fails to parse is skipped.
  for (std::string_view origin : {app.config.production_origin, app.config.development_origin}) {
    auto service = url::parse(origin);
    if (service && url::same_origin(page->structured_origin(), service->structured_origin())) return true;
  }
  return false;
}

void replace_settings(AppContext& app, Settings next) {
  next = normalize_settings(std::move(next), app.config);
  // Kept in memory even when saving failed; a save that could read held-back credentials again
  // gives them back.
  if (auto saved = persist_settings(app.store, next)) next = std::move(*saved);
  // Replacing the state does not touch the tray; callers re-sync it themselves.
  app.settings_state().replace(std::move(next));
}

// Chooses by a snapshot of the status: "ready" or "available" shows the window and installs, and
// any other status runs a check. Both run on the Updates lane of the blocking pool, and their
// results are dropped here.
asio::awaitable<void> tray_update_action(AppContext& app) {
  UpdateContext& ctx = app.update_context();
  const UpdateStatus status = update_status_snapshot(ctx);
  if (status.status == "ready" || status.status == "available") {
    show_main_window(app.shell);
    auto op = app.runtime.run_blocking(Lane::Updates, [&ctx] { (void)install_pending_update(ctx); });
    co_await std::move(op);
  } else {
    auto op = app.runtime.run_blocking(Lane::Updates, [&ctx] { (void)check_for_update(ctx); });
    co_await std::move(op);
  }
}

}  // namespace

// Exactly one of the two site entries starts checked, because both marks come from the same
// is_development answer. The menu does not open on a left click, which leaves that click to
// on_tray_icon_event.
TrayDescription tray_description(const Settings& settings, bool autostart, const AppConfig& config) {
  const bool dev = is_development(settings, config);
  TrayDescription d;
  d.id = std::string(kTrayId);
  d.tooltip = std::string(config::kProductName);
  d.menu_on_left_click = false;
  Entry sites{Entry::Kind::Submenu, "", "Base URL", true, false, std::nullopt, {}};
  sites.children = {
      check("base-prod", std::string(config::kServiceDomain), !dev, TrayItem::BaseProd),
      check("base-dev", std::string(config::kDevelopmentHost) + " (testing)", dev, TrayItem::BaseDev)};
  // The "now" line is disabled and no menu branch handles its id: it only shows text.
  d.menu = {item("now", "Nothing playing", false, TrayItem::Now),
            separator(),
            item("open", "Open Tovik"),
            item("up-next", "Up Next"),
            separator(),
            check("pause", "Pause tracking", settings.paused, TrayItem::Pause),
            std::move(sites),
            check("autostart", std::string(config::kPlatformWords.autostart), autostart, TrayItem::Autostart),
            item("settings", "Settings…"),
            item("diagnostics", "Detection status…"),
            item("reload", "Reload"),
            item("update", "Check for updates", true, TrayItem::Update),
            separator(),
            item("quit", "Quit Tovik")};
  return d;
}

std::expected<void, std::string> build_tray(AppContext& app) {
  const Settings settings = settings_state_get(app.settings_state());
  const bool autostart = autostart_on(app.shell);
  TrayDescription description = tray_description(settings, autostart, app.config);
  app.tray.emplace();
  if (auto made = app.shell.create_tray(description); !made) return std::unexpected(made.error());
  return {};
}

std::string tray_action_json(std::string_view action) {
  json::OrderedJson payload;
  payload["action"] = std::string(action);
  return json::dump(payload);
}

// Unknown ids, including the empty ids of separators and the submenu, fall through and do nothing.
void on_tray_menu_event(AppContext& app, std::string_view id) {
  if (id == "open") {
    show_main_window(app.shell);
  } else if (id == "quit") {
    prepare_exit(app);
    app.shell.exit(0);
  } else if (id == "pause") {
    run_pause_steps(app);
  } else if (id == "update") {
    spawn_tray_update_action(app);
  } else if (id == "reload") {
    spawn_main_navigation(app);
  } else if (id == "up-next") {
    show_main_window(app.shell);
    emit_to_main(app, kTrayActionEvent, tray_action_json("open-up-next"));
  } else if (id == "base-prod") {
    set_base_url(app, app.config.production_origin);
  } else if (id == "base-dev") {
    set_base_url(app, app.config.development_origin);
  } else if (id == "settings") {
    // Only a page of the service can act on "open-settings"; otherwise the local settings page
    // opens.
    if (main_shows_service(app)) {
      show_main_window(app.shell);
      emit_to_main(app, kTrayActionEvent, tray_action_json("open-settings"));
    } else {
      open_settings_page(app.shell);
    }
  } else if (id == "autostart") {
    // As with pause, the shell has already flipped the mark, so it is the requested state; an
    // unreadable mark means off.
    set_autostart(app, app.shell.tray_item_checked(TrayItem::Autostart).value_or(false));
  } else if (id == "diagnostics") {
    open_diagnostics_page(app.shell);
  }
}

// Only a released left click toggles the window; other buttons, double clicks and hover events are
// ignored.
void on_tray_icon_event(AppContext& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::State::Released) {
    toggle_main_window(app.shell);
  }
}

void run_pause_steps(AppContext& app) {
  // The menu has flipped the mark already: it is the new value.
  const bool paused = app.shell.tray_item_checked(TrayItem::Pause).value_or(false);
  Settings next = settings_state_get(app.settings_state());
  next.paused = paused;
  replace_settings(app, std::move(next));
  // Pausing also reports playback as stopped and empties the current item, so nothing stays shown
  // as playing.
  if (paused) {
    detect::emit_now_playing_stopped(app.detect_host());
    app.detect_state().current.set(std::nullopt);
  }
  sync_tray_and_emit_pc_settings(app);
}

void spawn_tray_update_action(AppContext& app) { app.runtime.spawn(tray_update_action(app)); }

// Before the tray exists this is a no-op, so it sends no "pc-settings" event either.
void sync_tray_and_emit_pc_settings(AppContext& app) {
  if (!app.tray_built()) return;
  const Settings settings = settings_state_get(app.settings_state());
  const bool dev = is_development(settings, app.config);
  (void)app.shell.set_tray_item_checked(TrayItem::Pause, settings.paused);
  (void)app.shell.set_tray_item_checked(TrayItem::BaseProd, !dev);
  (void)app.shell.set_tray_item_checked(TrayItem::BaseDev, dev);
  (void)app.shell.set_tray_item_checked(TrayItem::Autostart, autostart_on(app.shell));
  if (settings.paused) detect::update_tray_now_playing(app.detect_host(), std::nullopt);
  // Start at login is read back from the shell rather than taken from a request, so a change the
  // system refused shows in its old state.
  const PcSettingsView view =
      pc_settings_view_from_settings(settings, autostart_on(app.shell), app.config);
  emit_to_main(app, kPcSettingsEvent, pc_settings_view_to_json(view));
}

// `changed` is taken before the overwrite. Picking the site that is already selected still saves
// and re-syncs, which restores the mark the click flipped off, but it neither reloads nor shows
// the window. Picking the other site also navigates the main window and shows it.
void set_base_url(AppContext& app, std::string_view origin) {
  Settings next = settings_state_get(app.settings_state());
  const bool changed = next.base_url != origin;
  next.base_url = std::string(origin);
  replace_settings(app, std::move(next));
  sync_tray_and_emit_pc_settings(app);
  if (changed) {
    spawn_main_navigation(app);
    show_main_window(app.shell);
  }
}

// The result is ignored, because the following sync reads the real state back into the mark and
// the event.
void set_autostart(AppContext& app, bool enabled) {
  (void)app.shell.set_autostart(enabled);
  sync_tray_and_emit_pc_settings(app);
}

}  // namespace tovik
