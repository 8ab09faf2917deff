// Media sessions of the Linux desktop: every MPRIS player on the session D-Bus is one session.
// Depends on sd-bus (libsystemd) and the platform interfaces only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media_session_source.hpp"

namespace tovik::platform {

inline constexpr std::string_view kMprisNamePrefix = "org.mpris.MediaPlayer2.";

// Reads the players of the user's session bus. `bus_address` replaces the session bus's usual
// address (tests run a private bus); each enumeration opens a connection of its own, so the
// source is safe to share between threads and survives a restarted bus.
std::unique_ptr<MediaSessionSource> make_mpris_media_session_source(
    std::optional<std::string> bus_address = std::nullopt);

}  // namespace tovik::platform
