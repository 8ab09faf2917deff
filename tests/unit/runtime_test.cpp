#include "support/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/gate.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using testing::Gate;

TEST(IntervalSchedule, OnTimeTicksKeepTheirGrid) {
  const MonoTime t0{};
  IntervalSchedule s(t0, 5s);
  EXPECT_EQ(s.due(), t0);
  EXPECT_EQ(s.taken_at(t0 + 1ms), t0 + 5s);
  EXPECT_EQ(s.taken_at(t0 + 5s + 5ms), t0 + 10s) << "5 ms late is still on time";
}

TEST(IntervalSchedule, LateTickStartsANewGridWithoutBurst) {
  const MonoTime t0{};
  IntervalSchedule s(t0, 5s);
  s.taken_at(t0);  // due 5 s
  // A cycle of 12 s: the tick due at 5 s is taken at 12 s.
  EXPECT_EQ(s.taken_at(t0 + 12s), t0 + 17s);
  EXPECT_EQ(s.taken_at(t0 + 17s), t0 + 22s);
  EXPECT_EQ(s.taken_at(t0 + 22s + 6ms), t0 + 27s + 6ms);
}

// Coroutines take what they use as parameters: a capturing lambda coroutine would outlive
// its captures.
asio::awaitable<void> blocking_task(Runtime& rt, std::promise<std::pair<int, bool>>& done) {
  const auto caller = std::this_thread::get_id();
  auto pool_thread = co_await rt.run_blocking(Lane::Cycle, [] { return std::this_thread::get_id(); });
  int v = co_await rt.run_blocking(Lane::Updates, [] { return 41 + 1; });
  done.set_value({v, pool_thread != caller});
}

asio::awaitable<void> throwing_task(Runtime& rt, std::promise<std::string>& done) {
  try {
    co_await rt.run_blocking(Lane::Cycle, []() -> int { throw std::runtime_error("scan failed"); });
    done.set_value("no exception");
  } catch (const std::exception& e) {
    done.set_value(e.what());
  }
}

constexpr auto kPeriod = 500ms;

// The three ticks taken, then the moment the long cycle after the first one ended.
asio::awaitable<void> interval_task(std::promise<std::vector<MonoTime>>& done) {
  IntervalTimer timer(co_await asio::this_coro::executor, kPeriod);
  std::vector<MonoTime> taken;
  MonoTime cycle_end{};
  for (int i = 0; i < 3; ++i) {
    taken.push_back(co_await timer.tick());
    if (i == 0) {
      co_await sleep(kPeriod * 5 / 2);  // a long cycle
      cycle_end = MonoClock::now();
    }
  }
  taken.push_back(cycle_end);
  done.set_value(taken);
}

TEST(Runtime, RunsBlockingWorkAndReturnsItsResult) {
  Runtime rt(2, 2);
  std::promise<std::pair<int, bool>> done;
  rt.spawn(blocking_task(rt, done));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto [v, other_thread] = f.get();
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(other_thread);
}

// Blocking work that owns memory (a capture with a destructor) is destroyed exactly once.
asio::awaitable<void> owning_task(Runtime& rt, std::promise<std::string>& done) {
  std::string text(100, 'x');
  auto work = [text] { return text + "!"; };
  auto op = rt.run_blocking(Lane::Lookups, std::move(work));
  done.set_value(co_await std::move(op));
}

TEST(Runtime, BlockingWorkMayOwnWhatItUses) {
  Runtime rt;
  std::promise<std::string> done;
  rt.spawn(owning_task(rt, done));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::string(100, 'x') + "!");
}

TEST(Runtime, ExceptionsFromBlockingWorkReachTheTask) {
  Runtime rt;
  std::promise<std::string> done;
  rt.spawn(throwing_task(rt, done));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "scan failed");
}

TEST(Runtime, IntervalTimerDelaysAfterALateTick) {
  Runtime rt;
  std::promise<std::vector<MonoTime>> done;
  rt.spawn(interval_task(done));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto taken = f.get();
  const MonoTime cycle_end = taken[3];
  // The late second tick comes at once, not a period after the long cycle (the bound leaves a
  // whole period for a busy machine to schedule the task); the third one period after it, not
  // in a burst.
  EXPECT_GE(taken[1], cycle_end);
  EXPECT_LT(taken[1] - cycle_end, kPeriod);
  EXPECT_GE(taken[2] - taken[1], kPeriod);
}

asio::awaitable<void> wait_at_gate(Runtime& rt, Lane lane, Gate& gate) {
  auto op = rt.run_blocking(lane, [&gate] { gate.pass(); });
  co_await std::move(op);
}

asio::awaitable<void> quick_job(Runtime& rt, Lane lane, std::promise<void>& done) {
  auto op = rt.run_blocking(lane, [] { return 0; });
  co_await std::move(op);
  done.set_value();
}

asio::awaitable<void> stop_possible_task(Runtime& rt, std::promise<bool>& seen) {
  auto op = rt.run_blocking(Lane::Probes, [] { return current_stop_token().stop_possible(); });
  seen.set_value(co_await std::move(op));
}

// Every thread of every other lane is held; work of the lane still runs at once.
TEST(Runtime, NoLaneWaitsForTheThreadsOfAnother) {
  const Lane lanes[] = {Lane::Cycle, Lane::Reports, Lane::Lookups, Lane::Updates, Lane::Probes};
  for (const Lane free : lanes) {
    SCOPED_TRACE(static_cast<int>(free));
    Runtime rt(2, 2);
    Gate gate;
    int held = 0;
    for (const Lane busy : lanes) {
      if (busy == free) continue;
      const unsigned threads = Runtime::lane_threads(busy, 2);
      // One more than the lane has threads: the last one queues behind the others.
      for (unsigned i = 0; i <= threads; ++i) rt.spawn(wait_at_gate(rt, busy, gate));
      held += static_cast<int>(threads);
    }
    ASSERT_TRUE(gate.wait_arrivals(held));
    std::promise<void> done;
    rt.spawn(quick_job(rt, free, done));
    EXPECT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    gate.open();
    rt.shutdown();
  }
}

// Blocking work sees the runtime's stop token, and shutdown does not wait for it to end on its
// own: it is asked to stop, and what was queued behind it never starts.
TEST(Runtime, ShutdownStopsRunningWorkAndDropsQueuedWork) {
  Runtime rt(1, 1);
  Gate gate;
  rt.spawn(wait_at_gate(rt, Lane::Cycle, gate));
  ASSERT_TRUE(gate.wait_arrivals(1));
  std::atomic<bool> queued_ran{false};
  asio::post(rt.blocking_executor(Lane::Cycle), [&] { queued_ran = true; });
  EXPECT_FALSE(rt.stop_token().stop_requested());
  auto shutdown = std::async(std::launch::async, [&] { rt.shutdown(); });
  ASSERT_EQ(shutdown.wait_for(20s), std::future_status::ready) << "shutdown waited for the work";
  EXPECT_TRUE(rt.stop_token().stop_requested());
  EXPECT_EQ(gate.stopped(), 1);
  EXPECT_FALSE(queued_ran);
}

TEST(Runtime, StopTokenIsCurrentOnlyInsideBlockingWork) {
  EXPECT_FALSE(current_stop_token().stop_possible());
  Runtime rt;
  std::promise<bool> seen;
  rt.spawn(stop_possible_task(rt, seen));
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  std::stop_source source;
  {
    StopTokenScope scope(source.get_token());
    source.request_stop();
    EXPECT_TRUE(current_stop_token().stop_requested());
  }
  EXPECT_FALSE(current_stop_token().stop_possible());
}

TEST(Runtime, ShutdownIsIdempotent) {
  Runtime rt;
  rt.spawn(sleep(std::chrono::hours(1)));
  rt.shutdown();
  rt.shutdown();
}

TEST(Clock, EpochMillisIsPlausibleAndManualClockMoves) {
  EXPECT_GT(now_epoch_millis(), 1'600'000'000'000);
  ManualClock c(1000);
  const MonoTime m0 = c.mono();
  c.advance(1500ms);
  EXPECT_EQ(c.epoch_millis(), 2500);
  EXPECT_EQ(c.mono() - m0, 1500ms);
}

}  // namespace
}  // namespace tovik
