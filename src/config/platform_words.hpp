// What the program calls the desktop's own facilities on each platform it is built for: the
// start-at-login item, the media-session detector (its switch, its decision texts, its section
// of the diagnostics page), the explanations that tell the user where to look, and the names
// of the programs behind the local players' web interfaces. The build's
// platform (TOVIK_PLATFORM_NAME, from the TOVIK_PLATFORM option) picks the set that the core
// uses; the pages receive every set and choose by the platform that the program reports.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace tovik::config {

struct PlatformWords {
  std::string_view os;  // the family name that the diagnostics record and the settings answer carry
  std::string_view device;              // the device that media servers list this program on
  std::string_view autostart;           // tray item and settings switch
  std::string_view media_sessions;      // settings switch, section of the diagnostics page
  std::string_view media_sessions_hint;  // under the settings switch
  std::string_view reports_note;   // the end of the settings page's "Not detected?" note
  std::string_view sessions_note;  // under the diagnostics page's session heading
  std::string_view no_sessions;    // the session list when nothing publishes
  std::string_view no_media_hint;  // the hint when nothing plays and nothing is a candidate
  // The `app` of the web interfaces' candidates: the programs' names as this platform's
  // windows and media sessions give them.
  std::string_view vlc_app;
  std::string_view mpc_hc_app;
  std::string_view mpc_be_app;
};

inline constexpr PlatformWords kWindowsWords{
    "windows",
    "Windows",
    "Start with Windows",
    "Windows media sessions",
    "Netflix, Disney+, Prime Video, Apple TV, Plex, Media Player…",
    "to see what Windows reports and why.",
    "Everything Windows shows in its media flyout (the volume keys overlay). If your show is not "
    "listed here, the app is not publishing it to Windows.",
    "No media sessions. Nothing is publishing playback to Windows.",
    "Windows reports no media playing. Press a volume key: if the media flyout shows nothing "
    "either, the app does not publish what it plays. Try the browser with the Tovik extension.",
    "vlc.exe",
    "mpc-hc64.exe",
    "mpc-be64.exe",
};

inline constexpr PlatformWords kLinuxWords{
    "linux",
    "Linux",
    "Start at login",
    "Media players (MPRIS)",
    "Browsers (Netflix, Disney+, Prime Video…), VLC, mpv with mpv-mpris",
    "to see what the desktop reports and why.",
    "Every media player that publishes itself on the session bus (MPRIS). If your show is not "
    "listed here, the app is not publishing it: playerctl -l or busctl --user list shows which "
    "players do.",
    "No media players. Nothing is publishing playback on the session bus.",
    "The desktop reports no media playing. Run playerctl -l, or look for org.mpris.MediaPlayer2 "
    "names in busctl --user list: if no player is listed there either, the app does not publish "
    "what it plays. Try the browser with the Tovik extension.",
    // MPC-HC and MPC-BE do not run on Linux: there the variables page is served by mpv.
    "vlc",
    "mpv",
    "mpv",
};

inline constexpr std::array<const PlatformWords*, 2> kAllPlatformWords = {&kWindowsWords, &kLinuxWords};

// The pages' names of the words (the keys of their tables and of the `data-word` attributes).
inline constexpr std::array<std::pair<std::string_view, std::string_view PlatformWords::*>, 7> kPageWordKeys = {{
    {"autostart", &PlatformWords::autostart},
    {"mediaSessions", &PlatformWords::media_sessions},
    {"mediaSessionsHint", &PlatformWords::media_sessions_hint},
    {"reportsNote", &PlatformWords::reports_note},
    {"sessionsNote", &PlatformWords::sessions_note},
    {"noSessions", &PlatformWords::no_sessions},
    {"noMediaHint", &PlatformWords::no_media_hint},
}};

// The index in kAllPlatformWords of the platform named `os`, or the array's size for none.
constexpr std::size_t platform_words_index(std::string_view os) {
  std::size_t n = 0;
  while (n < kAllPlatformWords.size() && kAllPlatformWords[n]->os != os) ++n;
  return n;
}

#ifndef TOVIK_PLATFORM_NAME
#error "TOVIK_PLATFORM_NAME names the platform of the build (the TOVIK_PLATFORM option)"
#endif
static_assert(platform_words_index(TOVIK_PLATFORM_NAME) < kAllPlatformWords.size(),
              "no words for the build's platform");

// The words of the platform this program is built for.
inline constexpr const PlatformWords& kPlatformWords = *kAllPlatformWords[platform_words_index(TOVIK_PLATFORM_NAME)];

}  // namespace tovik::config
