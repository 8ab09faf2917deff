#include "support/runtime.hpp"

namespace tovik {

unsigned Runtime::lane_threads(Lane lane, unsigned cycle_threads) {
  switch (lane) {
    case Lane::Cycle: return cycle_threads == 0 ? 1 : cycle_threads;
    // Requests share a running diagnostics cycle, so one runs at a time; the second thread
    // covers a scan that is left to finish on its own.
    case Lane::Reports: return 2;
    // Each look-up is for another video id and may hang for its whole time-out.
    case Lane::Lookups: return 4;
    // The update loop's pass (a download may trickle for half an hour) beside a check or an
    // installation that the page or the tray asked for.
    case Lane::Updates: return 3;
    case Lane::Probes: return 2;
  }
  return 1;
}

Runtime::Runtime(unsigned task_threads, unsigned cycle_threads) : work_(asio::make_work_guard(io_)) {
  for (std::size_t i = 0; i < kLaneCount; ++i) {
    pools_[i] = std::make_unique<asio::thread_pool>(lane_threads(static_cast<Lane>(i), cycle_threads));
  }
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
  // No queued work starts any more; then what runs is asked to end now, so that transfers in
  // flight end at once rather than at their time-outs.
  for (auto& pool : pools_) pool->stop();
  stop_.request_stop();
  work_.reset();
  io_.stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (auto& pool : pools_) pool->join();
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
