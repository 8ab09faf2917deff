#include "detect/streaming_hooks.hpp"

namespace tovik::detect {

// The readers are not in yet: until they are, the session rows stand as the scan made them.
void apply_streaming_readers(std::vector<MediaSessionRow>& rows, const ScanEnv& env) {
  (void)rows;
  (void)env;
}

}  // namespace tovik::detect
