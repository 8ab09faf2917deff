/*
 * Decides, tick by tick, whether the detection loop emits an item, a stop or nothing, and applies
 * that decision to the shared state and the shell. The two rule functions only change `LoopMemory`
 * and return a `LoopEmission`. `run_paused_tick` and `finish_cycle_tick` call them, store the
 * current item (and, for a cycle, the detector statuses) in `DetectState`, and then call the emit
 * and tray functions. After an empty cycle the last item is kept; the stop comes on the second
 * empty cycle in a row.
 */
#include "detect/loop.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/text.hpp"

namespace tovik::detect {

bool same_loop_key(const NowPlaying& a, const NowPlaying& b) {
  return a.season == b.season && a.episode == b.episode && a.paused == b.paused &&
         a.source == b.source && text::to_lower_unicode(a.title) == text::to_lower_unicode(b.title);
}

LoopEmission paused_tick_rule(LoopMemory& memory) {
  memory.misses = 0;
  memory.last_emit_at.reset();
  if (!memory.loop_item) return LoopEmission::None;
  memory.loop_item.reset();
  return LoopEmission::Stop;
}

LoopEmission cycle_tick_rule(LoopMemory& memory, const std::optional<NowPlaying>& chosen,
                             MonoTime now) {
  if (!chosen) {
    if (!memory.loop_item) return LoopEmission::None;
    memory.misses += 1;
    // The first empty cycle only counts (misses becomes 1); the second one in a row reaches 2,
    // clears the item and emits the stop.
    if (memory.misses < 2) return LoopEmission::None;
    memory.loop_item.reset();
    memory.last_emit_at = now;
    return LoopEmission::Stop;
  }
  memory.misses = 0;
  const bool changed = !memory.loop_item || !same_loop_key(*memory.loop_item, *chosen);
  // Progress is not part of the loop key, so crossing 0.9 is what emits for an unchanged item. For
  // example, 0.85 on the last tick and 0.92 now emits, while 0.91 followed by 0.95 does not.
  const bool crossed = memory.loop_item && memory.loop_item->progress &&
                       *memory.loop_item->progress < 0.9 && chosen->progress &&
                       *chosen->progress >= 0.9;
  bool repeat = false;
  if (!chosen->paused) {
    // While playing, the item is emitted again once 30 s have passed since the loop's last
    // emission. A paused item repeats only when it changes or crosses 0.9.
    repeat = !memory.last_emit_at ||
             std::chrono::duration_cast<std::chrono::seconds>(now - *memory.last_emit_at).count() >= 30;
  }
  // The item is stored even when nothing is emitted, so the next tick's crossing test compares
  // against this tick's progress.
  memory.loop_item = chosen;
  if (!(changed || crossed || repeat)) return LoopEmission::None;
  memory.last_emit_at = now;
  return LoopEmission::Item;
}

namespace {

DetectState& loop_state(const DetectHost& host) {
  if (host.state == nullptr) {
    std::fprintf(stderr, "fatal: detection loop without a detection state\n");
    std::abort();
  }
  return *host.state;
}

}  // namespace

void run_paused_tick(const DetectHost& host, LoopMemory& memory) {
  DetectState& state = loop_state(host);
  if (paused_tick_rule(memory) == LoopEmission::Stop) emit_now_playing_stopped(host);
  state.current.set(std::nullopt);
  update_tray_now_playing(host, std::nullopt);
}

void finish_cycle_tick(const DetectHost& host, LoopMemory& memory, CycleReport report,
                       MonoTime now) {
  DetectState& state = loop_state(host);
  state.detectors.set(std::move(report.detectors));
  const std::optional<NowPlaying> chosen = pick_top_candidate(std::move(report.candidates));
  state.current.set(chosen);
  switch (cycle_tick_rule(memory, chosen, now)) {
    case LoopEmission::None:
      break;
    case LoopEmission::Stop:
      emit_now_playing_stopped(host);
      update_tray_now_playing(host, std::nullopt);
      break;
    case LoopEmission::Item:
      // Dereferencing is sound because `Item` is only returned when `chosen` holds a value, and
      // `Stop` only when it is empty.
      emit_now_playing(host, *chosen);
      update_tray_now_playing(host, chosen);
      break;
  }
}

}  // namespace tovik::detect
