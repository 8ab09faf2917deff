/*
 * Publishes the "now-playing" event to the main window, records each emission in the shared
 * detection state, and builds the tray's now line and tooltip. Each emit first sends the event
 * through the shell, ignoring its result, then stores the payload with a timestamp. Recording is
 * skipped when no state exists, but re-publication aborts without one.
 */
#include "detect/detect_state.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "support/text.hpp"

namespace tovik::detect {
namespace {

// Setup creates the state before anything can run; its absence is a programming error.
DetectState& require_state(const DetectHost& host, const char* where) {
  // Stops the process rather than continuing without the state that setup is expected to create
  // first.
  if (host.state == nullptr) {
    std::fprintf(stderr, "fatal: %s without a detection state\n", where);
    std::abort();
  }
  return *host.state;
}

}  // namespace

std::string_view main_window_target() { return "main"; }

json::OrderedJson last_emit_to_json(const LastEmit& last) {
  json::OrderedJson out = json::OrderedJson::object();
  out["at"] = last.at;
  // Through its text, so that the payload's keys keep the order the generic value gave them.
  out["payload"] = json::OrderedJson::parse(json::dump(last.payload));
  return out;
}

void remember_last_emit(const DetectHost& host, json::Json payload) {
  if (host.state == nullptr) return;
  // A negative clock reading is stored as 0, because `at` is unsigned.
  const std::int64_t now = host.clock->epoch_millis();
  host.state->last_emit.set(
      LastEmit{now < 0 ? 0 : static_cast<std::uint64_t>(now), std::move(payload)});
}

void emit_now_playing(const DetectHost& host, const NowPlaying& item) {
  (void)host.shell->emit_event(main_window_target(), kNowPlayingEvent, now_playing_to_json(item));
  json::Json value;
  try {
    value = now_playing_to_value(item);
  } catch (const std::exception&) {
    value = nullptr;
  }
  remember_last_emit(host, std::move(value));
}

void emit_now_playing_stopped(const DetectHost& host) {
  json::Json payload = stop_payload();
  (void)host.shell->emit_event(main_window_target(), kNowPlayingEvent, json::dump(payload));
  remember_last_emit(host, std::move(payload));
}

void reemit_current_now_playing(const DetectHost& host) {
  std::optional<NowPlaying> current = require_state(host, "re-publication").current.get();
  if (current) emit_now_playing(host, *current);
}

TrayTexts tray_now_playing_texts(bool tracking_paused, const std::optional<NowPlaying>& item) {
  if (tracking_paused) return {"Tracking paused", "Tovik — tracking paused"};
  if (!item) return {"Nothing playing", "Tovik"};
  std::string label = item->title;
  // Example: title "Dark", season 2, episode 3, progress 0.456 gives "Dark · S2E3 · 46%". An
  // episode without a season gives " · E3".
  if (item->season && item->episode) {
    label += " · S" + std::to_string(*item->season) + "E" + std::to_string(*item->episode);
  } else if (item->episode) {
    label += " · E" + std::to_string(*item->episode);
  }
  if (item->progress) {
    const double p = *item->progress;
    // A NaN or infinite progress shows as 0%.
    const long long percent = std::isfinite(p) ? std::llround(p * 100.0) : 0;
    label += " · " + std::to_string(percent) + "%";
  }
  const std::string word = item->paused ? "Paused" : "Watching";
  return {word + ": " + label, "Tovik — " + word + ": " + label};
}

void update_tray_now_playing(const DetectHost& host, const std::optional<NowPlaying>& item) {
  // Without settings, tracking counts as not paused.
  const bool paused = host.settings != nullptr && host.settings->get().paused;
  const TrayTexts texts = tray_now_playing_texts(paused, item);
  (void)host.shell->set_tray_item_text(TrayItem::Now, text::truncate_chars(texts.now_line, 60));
  (void)host.shell->set_tray_tooltip(text::truncate_chars(texts.tooltip, 120));
}

}  // namespace tovik::detect
