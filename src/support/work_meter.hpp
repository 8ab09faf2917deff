// Counts of the work that text code does, for tests of how that work grows with the length of
// the text and for benchmarks, where a time would depend on the machine. A thread installs a
// meter for a while; without one, each count costs one test of a thread-local pointer.
// Depends only on the standard library.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace tovik {

class Regex;

struct WorkMeter {
  std::size_t regex_calls = 0;
  // The bytes that each regex search walked: from its start to the end of its match, or to the
  // end of the subject when it found none.
  std::size_t regex_bytes = 0;
  // The matching engine's own steps (each pattern item tried at each place, and each character
  // that a repeat gives back), counted only when `count_steps` is set: the pattern then runs in
  // a second form that reports them, without the JIT and without making repeats possessive, so
  // the count is an upper bound of what the fast form does.
  std::size_t regex_steps = 0;
  // The bytes that hand-written scans walked (trims, collapsing, look-ups over the text).
  std::size_t scanned_bytes = 0;
  bool count_steps = false;
  // Every match call as it was made: the pattern, the subject, the start offset, whether the
  // subject was passed as known valid UTF-8 and whether the match had to cover the subject.
  std::function<void(const Regex&, std::string_view, std::size_t, bool, bool)> on_match;

  // The counts that measure work: the engine's steps, the bytes its searches walked and the
  // bytes that hand-written scans walked.
  std::size_t total() const { return regex_steps + regex_bytes + scanned_bytes; }
};

namespace detail {
inline thread_local WorkMeter* t_work_meter = nullptr;
}  // namespace detail

inline WorkMeter* work_meter() { return detail::t_work_meter; }

inline void count_scanned(std::size_t bytes) {
  if (WorkMeter* meter = detail::t_work_meter) [[unlikely]] meter->scanned_bytes += bytes;
}

// Installs a meter on this thread for the scope's life (and puts the one before it back).
class ScopedWorkMeter {
 public:
  explicit ScopedWorkMeter(WorkMeter& meter) : previous_(detail::t_work_meter) { detail::t_work_meter = &meter; }
  ~ScopedWorkMeter() { detail::t_work_meter = previous_; }
  ScopedWorkMeter(const ScopedWorkMeter&) = delete;
  ScopedWorkMeter& operator=(const ScopedWorkMeter&) = delete;

 private:
  WorkMeter* previous_;
};

}  // namespace tovik
