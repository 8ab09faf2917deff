// Texts that differ by the platform the program is built for, written out in the tests: a test
// states both and checks the one of its build (TOVIK_PLATFORM_NAME).
#pragma once

#include <string>
#include <string_view>

namespace tovik::testing {

inline std::string for_platform(std::string_view linux_text, std::string_view windows_text) {
  return std::string(std::string_view(TOVIK_PLATFORM_NAME) == "windows" ? windows_text : linux_text);
}

// The tray item and settings switch of start at login.
inline std::string autostart_label() { return for_platform("Start at login", "Start with Windows"); }

// The decision of a session row whose detector is switched off, naming the settings switch.
inline std::string sessions_off_decision() {
  return for_platform("ignored: \"Media players (MPRIS)\" is off in Settings",
                      "ignored: \"Windows media sessions\" is off in Settings");
}

}  // namespace tovik::testing
