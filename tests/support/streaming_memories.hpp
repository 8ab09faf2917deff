// The streaming readers keep what they read between scans (player ids, looked-up titles, the
// Disney+ and MovieBox pages); tests of the readers start each case with all of it forgotten.
#pragma once

#include "detect/disney_player.hpp"
#include "detect/moviebox_page.hpp"
#include "detect/netflix_lookup.hpp"
#include "detect/netflix_player.hpp"

namespace tovik::testing {

inline void forget_streaming_reader_memories() {
  detect::netflix_player_memory().clear();
  detect::netflix_lookup_cache().clear();
  {
    auto [lock, memory] = detect::lock_disney_memory();
    memory = detect::DisneyMemory{};
  }
  auto [lock, memory] = detect::lock_moviebox_memory();
  memory = detect::MovieBoxMemory{};
}

}  // namespace tovik::testing
