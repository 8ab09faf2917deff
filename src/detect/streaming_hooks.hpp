// Where the streaming-player readers (Netflix, Disney+, MovieBox) look into their players'
// windows and rewrite the session rows they improve. Runs inside the scan, after the session
// rows are made and before the window part; only when the enumeration succeeded.
#pragma once

#include <vector>

#include "detect/windows_scan.hpp"

namespace tovik::detect {

// The three readers in their order: Netflix, Disney+, MovieBox. Each may change rows in place;
// with `skip_browsers`, browsers' rows are left as they are.
void apply_streaming_readers(std::vector<MediaSessionRow>& rows, const ScanEnv& env, bool skip_browsers);

}  // namespace tovik::detect
