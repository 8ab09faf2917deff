// The scan's call of the streaming-player readers. Title look-ups start through the scan's
// environment; a scan without a starter marks the id as failed (and retries it after 20 s)
// rather than leaving it pending for ever.
#include "detect/streaming_hooks.hpp"

#include "detect/streaming_readers.hpp"

namespace tovik::detect {

void apply_streaming_readers(std::vector<MediaSessionRow>& rows, const ScanEnv& env, bool skip_browsers) {
  NetflixReaderHooks hooks;
  hooks.clock = &env.clock;
  hooks.start_lookup = env.start_netflix_lookup;
  run_streaming_readers(rows, env.desktop, hooks, skip_browsers);
}

}  // namespace tovik::detect
