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

// Reads the players of the user's session bus over one connection that the whole process keeps
// between scans. `bus_address` replaces the session bus's usual address (tests run a private
// bus); such a source keeps a connection of its own while it lives. A connection that the bus
// closed is replaced by a new one within the same call. Safe to share between threads.
std::unique_ptr<MediaSessionSource> make_mpris_media_session_source(
    std::optional<std::string> bus_address = std::nullopt);

}  // namespace tovik::platform
