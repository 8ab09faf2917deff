// The three streaming-player readers as the desktop scan runs them over its media-session
// rows: Netflix, then Disney+, then MovieBox, each reading windows once and only when a row
// asks for it. Blocking (accessibility reads); runs on the scan's thread.
#pragma once

#include <vector>

#include "detect/netflix_player.hpp"
#include "detect/windows_scan.hpp"
#include "platform/desktop.hpp"

namespace tovik::detect {

void run_streaming_readers(std::vector<MediaSessionRow>& rows, const platform::Desktop& desktop,
                             const NetflixReaderHooks& netflix);

}  // namespace tovik::detect
