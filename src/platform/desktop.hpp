// The desktop facilities of the backend chosen at build time (TOVIK_PLATFORM): media sessions,
// windows and accessibility trees. The scripted desktop in sim/ hands out the same three.
#pragma once

#include <memory>
#include <string_view>

#include "platform/accessibility_source.hpp"
#include "platform/media_session_source.hpp"
#include "platform/window_source.hpp"

namespace tovik::platform {

// The error text of every query that the backend cannot answer.
inline constexpr std::string_view kNotAvailableText = "not available on this platform";

struct Desktop {
  std::unique_ptr<MediaSessionSource> media_sessions;
  std::unique_ptr<WindowSource> windows;
  std::unique_ptr<AccessibilitySource> accessibility;
};

// The real desktop of this platform, for one scan: its sources are made anew, over the
// connections and the accessibility backend that the program keeps for its whole life.
Desktop make_desktop();

}  // namespace tovik::platform
