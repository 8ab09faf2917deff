// Media sessions of the Linux desktop: every MPRIS player on the session D-Bus is one session.
// Depends on sd-bus (libsystemd), GLib's key-file reader (desktop entries), support's clock
// and the platform interfaces only.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media_session_source.hpp"
#include "support/clock.hpp"

namespace tovik::platform {

inline constexpr std::string_view kMprisNamePrefix = "org.mpris.MediaPlayer2.";

struct MprisOptions {
  // The whole read (the list of names and every player) ends within this time.
  std::chrono::milliseconds deadline{2000};
  // A player that has not answered by the deadline is left out of the reads for this long,
  // then asked again; each further miss in a row doubles the rest, up to `longest_rest`. A new
  // process under its name is asked at once.
  std::chrono::seconds rest{10};
  std::chrono::seconds longest_rest{300};
  // The clock of that rest; none: the system's.
  const Clock* clock = nullptr;
  // Where the players' desktop entries are looked up; none: the environment's XDG data folders.
  std::optional<std::vector<std::filesystem::path>> desktop_entry_folders{};
};

// Reads the players of the user's session bus over one connection that the whole process keeps
// between scans, together with the players that did not answer and the desktop entries read.
// `bus_address` replaces the session bus's usual address (tests run a private bus); such a
// source keeps a connection and memories of its own while it lives, and only such a source
// takes `options` (the user's bus is always read with the defaults). A connection that the bus
// closed is replaced by a new one within the same call. Safe to share between threads.
std::unique_ptr<MediaSessionSource> make_mpris_media_session_source(
    std::optional<std::string> bus_address = std::nullopt, MprisOptions options = {});

}  // namespace tovik::platform
