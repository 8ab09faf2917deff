// The asynchronous runtime: one io_context run by a few task threads for coroutine tasks, and
// pools for blocking work (scans, HTTP requests), one per lane, so that long and independent
// work (an update download, a look-up, the site probe, a diagnostics cycle) never holds the
// threads that the detection loop's cycle waits for. Stopping it first asks the work in flight
// to end (the HTTP client aborts its transfers), then joins every thread: exit never waits for
// the network. Tasks are asio::awaitable coroutines. Only modules that run tasks include this
// header: asio is slow to compile.
// A task is a coroutine function that takes what it uses as parameters (by value, or by
// reference to objects that outlive it); never a capturing lambda coroutine, whose captures
// die with the lambda before the task has run. And no temporary with a destructor inside a
// co_await expression (`co_await f(std::string("x"))`, `co_await run_blocking([s] {...})`):
// g++ 12 destroys such temporaries twice. Make the operation first, then await it:
// `auto op = f(...); co_await std::move(op);`.
#pragma once

#include <asio.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/cancel.hpp"
#include "support/clock.hpp"

namespace tovik {

// Where blocking work runs. Work of one lane never waits for a thread of another.
enum class Lane : std::size_t {
  Cycle = 0,    // the detection loop's scan and its four requests, one after another
  Reports = 1,  // diagnostics cycles (one at a time: requests share a running one)
  Lookups = 2,  // streaming title look-ups (up to 15 s each)
  Updates = 3,  // update checks, downloads (up to 30 min) and installs
  Probes = 4,   // the site probe (8 s)
};
inline constexpr std::size_t kLaneCount = 5;

class Runtime {
 public:
  // `cycle_threads` for the detection loop's lane; the other lanes have sizes of their own.
  explicit Runtime(unsigned task_threads = 2, unsigned cycle_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool::executor_type blocking_executor(Lane lane) { return pool(lane).get_executor(); }
  static unsigned lane_threads(Lane lane, unsigned cycle_threads);

  // Requested when the runtime begins to stop; also the current stop token of every piece of
  // blocking work while it runs (`current_stop_token`).
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Starts a task and forgets it. An exception that escapes the task ends only that task.
  void spawn(asio::awaitable<void> task);

  // Runs `f` on the lane's pool and resumes the caller with its result (or its exception).
  // `f` travels as a parameter of a coroutine function: g++ 12 destroys the init-captures of
  // a lambda coroutine twice, which frees whatever a non-trivial `f` owns twice.
  template <class F>
  auto run_blocking(Lane lane, F f) -> asio::awaitable<std::invoke_result_t<F>> {
    blocking_runs_.fetch_add(1, std::memory_order_relaxed);
    auto work = call_blocking(stop_.get_token(), std::move(f));
    auto op = asio::co_spawn(pool(lane).get_executor(), std::move(work), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  // How many pieces of work `run_blocking` has handed to a pool: each costs a switch of
  // threads there and one back.
  std::uint64_t blocking_runs() const { return blocking_runs_.load(std::memory_order_relaxed); }

  // Asks the work in flight to stop, then stops the task threads and the pools and waits for
  // them; queued work that has not started is dropped. Idempotent.
  void shutdown();

 private:
  template <class F>
  static auto call_blocking(std::stop_token token, F f) -> asio::awaitable<std::invoke_result_t<F>> {
    StopTokenScope scope(std::move(token));
    co_return f();
  }
  asio::thread_pool& pool(Lane lane) { return *pools_[static_cast<std::size_t>(lane)]; }

  std::stop_source stop_;
  std::atomic<std::uint64_t> blocking_runs_{0};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::array<std::unique_ptr<asio::thread_pool>, kLaneCount> pools_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// Suspends the calling task for `d`.
asio::awaitable<void> sleep(MonoClock::duration d);

// A fixed-period interval on the runtime whose first tick is due at once (IntervalSchedule).
class IntervalTimer {
 public:
  IntervalTimer(asio::any_io_executor executor, MonoClock::duration period);
  // Waits for the next due tick; gives the moment it was taken.
  asio::awaitable<MonoTime> tick();

 private:
  asio::steady_timer timer_;
  IntervalSchedule schedule_;
};

}  // namespace tovik
