#include "support/runtime.hpp"

namespace tovik {

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  threads_.reserve(task_threads);
  for (unsigned i = 0; i < task_threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr) {});
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

asio::awaitable<void> sleep(MonoClock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

IntervalTimer::IntervalTimer(asio::any_io_executor executor, MonoClock::duration period)
    : timer_(std::move(executor)), schedule_(MonoClock::now(), period) {}

asio::awaitable<MonoTime> IntervalTimer::tick() {
  timer_.expires_at(schedule_.due());
  co_await timer_.async_wait(asio::use_awaitable);
  const MonoTime taken = MonoClock::now();
  schedule_.taken_at(taken);
  co_return taken;
}

}  // namespace tovik
