// The application's three windows by label and the operations that bring them to the user:
// show and toggle the main window, open or bring forward the settings and detection status
// windows. Every failure of a window operation is ignored; the user can try again from the tray.
#pragma once

#include <string_view>

#include "model/shell.hpp"

namespace tovik {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kSettingsLabel = "settings";
inline constexpr std::string_view kDiagnosticsLabel = "diagnostics";
// The pop-up windows that the main window's pages open get labels "popup-1", "popup-2", ...,
// which no capability covers.
inline constexpr std::string_view kPopupLabelPrefix = "popup-";
inline bool is_popup_label(std::string_view label) { return label.starts_with(kPopupLabelPrefix); }

// Window-state aspects: size 1, position 2, maximized 4, visible 8, decorations 16,
// fullscreen 32. Everything but visibility, which setup alone decides.
inline constexpr unsigned kWindowStateFlags = 55;

WindowDescription main_window_description();
WindowDescription settings_window_description();
WindowDescription diagnostics_window_description();

void show_main_window(Shell& shell);
void toggle_main_window(Shell& shell);
void open_settings_page(Shell& shell);
void open_diagnostics_page(Shell& shell);

}  // namespace tovik
