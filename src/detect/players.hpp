// The local players' web interfaces on 127.0.0.1: VLC's JSON status and MPC-HC / MPC-BE's
// variables page, each read into at most one candidate of the player web interface kind.
// The queries block on the network (the cycle runs them on the blocking pool); the readers
// are pure and take the answer as text or JSON.
#pragma once

#include <optional>
#include <string_view>

#include "model/settings.hpp"
#include "detect/cycle.hpp"
#include "detect/now_playing.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace tovik::detect {

inline constexpr std::string_view kVlcNotReachable =
    "VLC web interface not reachable (is VLC running with it enabled?)";
inline constexpr std::string_view kMpcNotReachable =
    "MPC web interface not reachable (is MPC running with it enabled?)";

SourceResult query_vlc(const http::Client& client, const PlayerHttp& vlc);
std::optional<NowPlaying> read_vlc_status(const json::Json& status);

SourceResult query_mpc(const http::Client& client, const PlayerHttp& mpc);
std::optional<NowPlaying> read_mpc_variables(std::string_view page);

}  // namespace tovik::detect
