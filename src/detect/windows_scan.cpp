#include "detect/windows_scan.hpp"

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

// The desktop scan (media sessions, then player, browser and app windows with the foreground
// window) fills in here. Until it does, both parts come back empty and successful, as a part
// that the options leave out does.
ScanSnapshot scan_windows_blocking(std::uint32_t options) {
  (void)options;
  return ScanSnapshot{std::vector<MediaSessionRow>{}, WindowScan{}};
}

}  // namespace tovik::detect
