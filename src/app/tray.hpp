// The tray icon and its menu: the fourteen entries with their ids, labels and first marks, the
// menu and icon events, the pause steps, the update item's task, and the three operations that
// the commands also call after a settings change (re-sync of the marks with "pc-settings",
// the site switch, start at login). Reaches the desktop only through the shell interface.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "app/shell_hooks.hpp"

namespace tovik {

inline constexpr std::string_view kTrayId = "tovik";
inline constexpr std::string_view kPcSettingsEvent = "pc-settings";
inline constexpr std::string_view kTrayActionEvent = "tray-action";

// The menu as built for these settings and start-at-login state.
TrayDescription tray_description(const Settings& settings, bool autostart,
                                 const AppConfig& config = default_config());
// Keeps `TrayHandles` and builds the icon; an error ends setup.
std::expected<void, std::string> build_tray(AppContext& app);

void on_tray_menu_event(AppContext& app, std::string_view id);
void on_tray_icon_event(AppContext& app, const TrayIconEvent& event);

// The payload of "tray-action": {"action": ...}.
std::string tray_action_json(std::string_view action);

// The "pause" item was clicked: its mark is the new value.
void run_pause_steps(AppContext& app);
// Starts the update item's work (install when one is waiting, else a check) as a task.
void spawn_tray_update_action(AppContext& app);

void sync_tray_and_emit_pc_settings(AppContext& app);
void set_base_url(AppContext& app, std::string_view origin);
void set_autostart(AppContext& app, bool enabled);

}  // namespace tovik
