/*
 * Reads the wall clock and provides the one process-wide SystemClock.
 */
#include "support/clock.hpp"

namespace tovik {

std::int64_t now_epoch_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

SystemClock& SystemClock::instance() {
  // A function-local static, so it is built once, thread-safely, on first use.
  static SystemClock clock;
  return clock;
}

}  // namespace tovik
