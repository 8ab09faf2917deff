// The detection loop's rules, tick by tick: what the loop remembers between ticks, when it
// emits an item or the stop, and one whole tick applied to the shared state and the shell.
// Time comes in as an argument, so tests drive every rule with a hand-moved clock. The task
// that runs ticks every five seconds is in tasks.hpp; no asio here.
#pragma once

#include <cstdint>
#include <optional>

#include "detect/cycle.hpp"
#include "detect/detect_state.hpp"
#include "detect/now_playing.hpp"
#include "support/clock.hpp"

namespace tovik::detect {

// Owned by the loop task alone.
struct LoopMemory {
  std::optional<NowPlaying> loop_item;    // survives one empty cycle
  std::optional<MonoTime> last_emit_at;   // the loop's own last emission
  std::uint32_t misses = 0;               // empty cycles in a row while loop_item is set
};

enum class LoopEmission { None, Item, Stop };

// (lower-cased title, season, episode, paused, source) of both items are equal.
bool same_loop_key(const NowPlaying& a, const NowPlaying& b);

// A tick while tracking is paused: forgets the item; Stop when one was current.
LoopEmission paused_tick_rule(LoopMemory& memory);
// A tick after a cycle that chose `chosen` (or nothing), at monotonic time `now`.
LoopEmission cycle_tick_rule(LoopMemory& memory, const std::optional<NowPlaying>& chosen,
                             MonoTime now);

// Whole ticks with their effects on `DetectState` and the shell.
void run_paused_tick(const DetectHost& host, LoopMemory& memory);
// Stores the cycle's statuses and winner, then emits as the rules say.
void finish_cycle_tick(const DetectHost& host, LoopMemory& memory, CycleReport report,
                       MonoTime now);

}  // namespace tovik::detect
