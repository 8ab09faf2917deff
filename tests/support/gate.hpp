// A gate for tests that hold blocking work at a known point: work arrives and waits until the
// test opens the gate (or until the work's stop token is requested, as the runtime does when it
// stops); the test waits, bounded, for a number of arrivals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/cancel.hpp"

namespace tovik::testing {

class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Counts the arrival, then waits until the gate opens or the work's stop is requested.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    if (!changed_.wait(lock, current_stop_token(), [this] { return open_; })) ++stopped_;
  }
  // Whether `count` arrivals came within 20 s.
  bool wait_arrivals(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= count; });
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // How many passes ended because their stop was requested.
  int stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool open_ = false;
  int arrived_ = 0;
  int stopped_ = 0;
};

}  // namespace tovik::testing
