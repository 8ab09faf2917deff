// The three streaming-player readers as the desktop scan runs them over its media-session
// rows: Netflix, then Disney+, then MovieBox, each reading windows once and only when a row
// asks for it. With "Ignore browsers" on, a browser's row stays as the session part made it
// (skipped) and asks for no read: a browser that the extension already tracks is not tracked
// twice. Blocking (accessibility reads); runs on the scan's thread.
#pragma once

#include <vector>

#include "detect/netflix_player.hpp"
#include "detect/windows_scan.hpp"
#include "platform/desktop.hpp"

namespace tovik::detect {

void run_streaming_readers(std::vector<MediaSessionRow>& rows, const platform::Desktop& desktop,
                           const NetflixReaderHooks& netflix, bool skip_browsers = false);

}  // namespace tovik::detect
