// The shared detection state (each part behind its own lock, locked only to copy or replace
// it), the publication of "now-playing" to the main window with the record of the last
// emission, and the tray's now line and tooltip. Reaches the desktop only through the shell
// interface; no asio, no I/O besides shell calls.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "model/settings.hpp"
#include "model/shell.hpp"
#include "detect/cycle.hpp"
#include "detect/now_playing.hpp"
#include "platform/credential_protector.hpp"
#include "platform/desktop_accessibility.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace tovik::detect {

// One part of a shared state: copied out and replaced whole, never held across other work.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
    // The old value is released here, outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct LastEmit {
  std::uint64_t at = 0;  // ms since 1970, taken just before storing
  json::Json payload;    // value form of the item, the stop payload, or null
};

// {"at":..., "payload":...}; the payload keeps its keys in ascending order.
json::OrderedJson last_emit_to_json(const LastEmit& last);

struct DetectState {
  Guarded<std::optional<LastEmit>> last_emit;
  Guarded<std::optional<NowPlaying>> current;
  Guarded<DetectorStatuses> detectors;
  Guarded<std::optional<std::uint64_t>> last_site_load;
  Guarded<std::optional<std::uint64_t>> last_page_pull;
};

// What the detection engine needs of the application: the shell, the settings, the detection
// state (absent only before setup has made it) and the clock.
struct DetectHost {
  Shell* shell = nullptr;
  const SettingsState* settings = nullptr;
  DetectState* state = nullptr;
  const Clock* clock = &SystemClock::instance();
  // Where the key of the stored credentials lives, for the diagnostics record; none: "none".
  const platform::CredentialProtector* credentials = nullptr;
  // Desktop accessibility, for the diagnostics record; none: not read.
  platform::DesktopAccessibility* accessibility = nullptr;
};

// The label of the windows that receive every event of the application.
std::string_view main_window_target();
inline constexpr std::string_view kNowPlayingEvent = "now-playing";

void emit_now_playing(const DetectHost& host, const NowPlaying& item);
void emit_now_playing_stopped(const DetectHost& host);
void remember_last_emit(const DetectHost& host, json::Json payload);
// Emits `current` again, if there is one; leaves the tray and the loop's memory alone.
void reemit_current_now_playing(const DetectHost& host);

struct TrayTexts {
  std::string now_line;
  std::string tooltip;
  bool operator==(const TrayTexts&) const = default;
};
TrayTexts tray_now_playing_texts(bool tracking_paused, const std::optional<NowPlaying>& item);
// Sets the now item (first 60 characters) and the tooltip (first 120); failures are ignored.
void update_tray_now_playing(const DetectHost& host, const std::optional<NowPlaying>& item);

}  // namespace tovik::detect
