#include "detect/windows_scan.hpp"

#include "detect/media_sessions.hpp"
#include "detect/streaming_hooks.hpp"
#include "detect/window_scan.hpp"

namespace tovik::detect {

std::uint32_t ScanOptions::word() const {
  return static_cast<std::uint32_t>(detect_media_sessions) |
         static_cast<std::uint32_t>(report_mode) << 8 |
         static_cast<std::uint32_t>(skip_browsers) << 16 |
         static_cast<std::uint32_t>(detect_window_titles) << 24;
}

ScanOptions ScanOptions::from_word(std::uint32_t word) {
  return ScanOptions{(word & 0xFFu) != 0, ((word >> 8) & 0xFFu) != 0, ((word >> 16) & 0xFFu) != 0,
                     ((word >> 24) & 0xFFu) != 0};
}

// Report mode scans both parts whatever the switches say, so that the diagnostics show the
// rows of a switched-off source; the cycle then takes their candidates away.
ScanSnapshot scan_windows_blocking(const ScanEnv& env, std::uint32_t options) {
  const ScanOptions o = ScanOptions::from_word(options);
  ScanSnapshot snapshot{std::vector<MediaSessionRow>{}, WindowScan{}};
  // The tree reads of the scan, from the first on, share one deadline.
  bool limited = false;
  const auto limit_tree_reads = [&] {
    if (limited || !env.desktop.accessibility) return;
    env.desktop.accessibility->limit_tree_reads(env.clock.mono() + env.tree_read_budget);
    limited = true;
  };
  if (o.detect_media_sessions || o.report_mode) {
    snapshot.media_sessions = enumerate_media_sessions(env, o.skip_browsers);
    // The streaming-player readers (Netflix, Disney+, MovieBox) improve the rows of their
    // services here, between the sessions and the windows; not when the enumeration failed.
    if (snapshot.media_sessions) {
      limit_tree_reads();
      apply_streaming_readers(*snapshot.media_sessions, env, o.skip_browsers);
    }
  }
  if (o.detect_window_titles || o.report_mode) {
    limit_tree_reads();
    snapshot.windows = scan_windows(env);
  }
  return snapshot;
}

ScanSnapshot scan_windows_blocking(std::uint32_t options,
                                   const std::function<void(std::uint64_t)>& start_netflix_lookup) {
  const platform::Desktop desktop = platform::make_desktop();
  return scan_windows_blocking(ScanEnv{desktop, SystemClock::instance(), start_netflix_lookup}, options);
}

}  // namespace tovik::detect
