// Start at login: whether the user's session starts the program by itself, hidden. The entry
// always launches the program with exactly one argument, "--hidden". Depends only on the
// standard library.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tovik::platform {

inline constexpr std::string_view kHiddenArgument = "--hidden";

struct AutostartApp {
  std::string id;                 // names the entry, for example "example.tovik.desktop"
  std::string name;               // shown by the desktop's session settings
  std::filesystem::path program;  // absolute path of the program to start
  std::string icon{};             // the icon's name in the desktop's icon theme; empty: none
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<void, std::string> set_enabled(bool enabled) = 0;
  // True when an entry starts this program with "--hidden" at login.
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

// The start-at-login service of this platform, in the user's usual place.
std::unique_ptr<Autostart> make_autostart(const AutostartApp& app);

}  // namespace tovik::platform
