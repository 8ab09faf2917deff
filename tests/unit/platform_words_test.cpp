/*
 * Checks the per-platform text tables. The Windows set must keep its exact tray, settings and
 * status texts. The Linux set must avoid Windows-only wording and point users to command-line
 * checks. Program names for the web interfaces follow each platform, and no page word may be empty
 * on any platform. The build's chosen set and reported family must match TOVIK_PLATFORM_NAME, and
 * platform_words_index maps a platform name to its position in kAllPlatformWords.
 */
#include "config/platform_words.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"

namespace tovik::config {
namespace {

std::string word(const PlatformWords& words, std::string_view PlatformWords::*member) {
  // The key/member table holds pointers to string_view members, so any page word can be read by
  // key. Copying into std::string lets the checks compare find against std::string::npos.
  return std::string(words.*member);
}

// The Windows build keeps the texts of its tray, settings page and detection status page.
TEST(PlatformWords, WindowsKeepsItsOwnTexts) {
  const PlatformWords& w = kWindowsWords;
  EXPECT_EQ(w.os, "windows");
  EXPECT_EQ(w.autostart, "Start with Windows");
  EXPECT_EQ(w.media_sessions, "Windows media sessions");
  EXPECT_EQ(w.media_sessions_hint, "Netflix, Disney+, Prime Video, Apple TV, Plex, Media Player…");
  EXPECT_EQ(w.reports_note, "to see what Windows reports and why.");
  EXPECT_EQ(w.sessions_note,
            "Everything Windows shows in its media flyout (the volume keys overlay). If your show is not listed "
            "here, the app is not publishing it to Windows.");
  EXPECT_EQ(w.no_sessions, "No media sessions. Nothing is publishing playback to Windows.");
  EXPECT_EQ(w.no_media_hint,
            "Windows reports no media playing. Press a volume key: if the media flyout shows nothing either, the "
            "app does not publish what it plays. Try the browser with the Tovik extension.");
}

TEST(PlatformWords, LinuxNamesWhatLinuxHas) {
  const PlatformWords& l = kLinuxWords;
  EXPECT_EQ(l.os, "linux");
  EXPECT_EQ(l.autostart, "Start at login");
  EXPECT_EQ(l.media_sessions, "Media players (MPRIS)");
  // Loops over every page word, so a new word that uses Windows-only wording fails here too.
  for (const auto& [key, member] : kPageWordKeys) {
    SCOPED_TRACE(std::string(key));
    EXPECT_EQ(word(l, member).find("Windows"), std::string::npos);
    EXPECT_EQ(word(l, member).find("flyout"), std::string::npos);
    EXPECT_EQ(word(l, member).find("volume key"), std::string::npos);
  }
  // How to check that a player publishes itself.
  EXPECT_NE(l.sessions_note.find("playerctl -l"), std::string_view::npos);
  EXPECT_NE(l.no_media_hint.find("busctl --user list"), std::string_view::npos);
}

// The web interfaces' candidates name their programs as the same platform's windows and media
// sessions do, so that one player reads alike from every side.
TEST(PlatformWords, WebInterfaceProgramsCarryThePlatformsNames) {
  EXPECT_EQ(kWindowsWords.vlc_app, "vlc.exe");
  EXPECT_EQ(kWindowsWords.mpc_hc_app, "mpc-hc64.exe");
  EXPECT_EQ(kWindowsWords.mpc_be_app, "mpc-be64.exe");
  EXPECT_EQ(kLinuxWords.vlc_app, "vlc");
  // On Linux both mpc members name the same program, so each of those web-interface candidates
  // matches one process name.
  EXPECT_EQ(kLinuxWords.mpc_hc_app, "mpv");
  EXPECT_EQ(kLinuxWords.mpc_be_app, "mpv");
}

TEST(PlatformWords, EveryPlatformHasEveryPageWord) {
  for (const PlatformWords* words : kAllPlatformWords) {
    SCOPED_TRACE(std::string(words->os));
    // Prints the key of the empty word so the missing text is easy to find.
    for (const auto& [key, member] : kPageWordKeys) EXPECT_FALSE(word(*words, member).empty()) << key;
  }
}

TEST(PlatformWords, TheBuildPlatformPicksTheSetAndTheReportedFamily) {
  // The build picks one set at compile time, and both it and the reported family follow
  // TOVIK_PLATFORM_NAME.
  EXPECT_EQ(kPlatformWords.os, TOVIK_PLATFORM_NAME);
  EXPECT_EQ(kOsFamily, TOVIK_PLATFORM_NAME);
  EXPECT_EQ(platform_words_index("windows"), 0u);
  EXPECT_EQ(platform_words_index("linux"), 1u);
  // An unknown name gives the table size, one past the last index, as its not-found value.
  EXPECT_EQ(platform_words_index("plan9"), kAllPlatformWords.size());
}

}  // namespace
}  // namespace tovik::config
