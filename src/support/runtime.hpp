// The asynchronous runtime: one io_context run by a few task threads for coroutine tasks, and a
// thread pool for blocking work (scans, HTTP requests). Tasks are asio::awaitable coroutines.
// Only modules that run tasks include this header: asio is slow to compile.
// A task is a coroutine function that takes what it uses as parameters (by value, or by
// reference to objects that outlive it); never a capturing lambda coroutine, whose captures
// die with the lambda before the task has run. And no temporary with a destructor inside a
// co_await expression (`co_await f(std::string("x"))`, `co_await run_blocking([s] {...})`):
// g++ 12 destroys such temporaries twice. Make the operation first, then await it:
// `auto op = f(...); co_await std::move(op);`.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/clock.hpp"

namespace tovik {

class Runtime {
 public:
  explicit Runtime(unsigned task_threads = 2, unsigned blocking_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Starts a task and forgets it. An exception that escapes the task ends only that task.
  void spawn(asio::awaitable<void> task);

  // Runs `f` on the blocking pool and resumes the caller with its result (or its exception).
  // `f` travels as a parameter of a coroutine function: g++ 12 destroys the init-captures of
  // a lambda coroutine twice, which frees whatever a non-trivial `f` owns twice.
  template <class F>
  auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
    auto work = call_blocking(std::move(f));
    auto op = asio::co_spawn(blocking_.get_executor(), std::move(work), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  // Stops the task threads and the pool and waits for them. Idempotent.
  void shutdown();

 private:
  template <class F>
  static auto call_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
    co_return f();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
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
