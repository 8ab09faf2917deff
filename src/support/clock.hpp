// Time: wall-clock milliseconds since 1970 for time stamps, and a monotonic clock for waits and
// ages. Code that decides by time takes a `Clock&` so that tests can drive it by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tovik {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// Milliseconds since 1970-01-01 from the system's precise clock; 0 for a clock set before 1970.
std::int64_t now_epoch_millis();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t epoch_millis() const = 0;
  virtual MonoTime mono() const = 0;
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  std::int64_t epoch_millis() const override { return now_epoch_millis(); }
  MonoTime mono() const override { return MonoClock::now(); }
  static SystemClock& instance();
};

// A clock that moves only when told; for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t epoch_millis = 1'700'000'000'000)
      : epoch_(epoch_millis) {}
  std::int64_t epoch_millis() const override { return epoch_.load(); }
  MonoTime mono() const override { return MonoTime{} + std::chrono::nanoseconds(mono_ns_.load()); }
  void advance(std::chrono::nanoseconds d) {
    mono_ns_ += d.count();
    epoch_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  void set_epoch_millis(std::int64_t v) { epoch_ = v; }

 private:
  std::atomic<std::int64_t> epoch_;
  std::atomic<std::int64_t> mono_ns_{std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::hours(1)).count()};
};

}  // namespace tovik

namespace tovik {

// When the ticks of a fixed-period interval are due. The first tick is due at `start`. A tick
// taken more than `tolerance` after it was due counts as missed: the next one is then due one
// period after the moment it was taken, so that ticks never come in a burst to catch up.
// Otherwise the next tick is due one period after the previous due time.
class IntervalSchedule {
 public:
  IntervalSchedule(MonoTime start, MonoClock::duration period,
                   MonoClock::duration tolerance = std::chrono::milliseconds(5))
      : due_(start), period_(period), tolerance_(tolerance) {}

  MonoTime due() const { return due_; }

  // Records that the due tick was taken at `taken` and returns the next due time.
  MonoTime taken_at(MonoTime taken) {
    due_ = taken > due_ + tolerance_ ? taken + period_ : due_ + period_;
    return due_;
  }

 private:
  MonoTime due_;
  MonoClock::duration period_;
  MonoClock::duration tolerance_;
};

}  // namespace tovik
