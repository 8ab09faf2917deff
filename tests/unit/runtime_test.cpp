#include "support/runtime.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tovik {
namespace {

using namespace std::chrono_literals;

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
  auto pool_thread = co_await rt.run_blocking([] { return std::this_thread::get_id(); });
  int v = co_await rt.run_blocking([] { return 41 + 1; });
  done.set_value({v, pool_thread != caller});
}

asio::awaitable<void> throwing_task(Runtime& rt, std::promise<std::string>& done) {
  try {
    co_await rt.run_blocking([]() -> int { throw std::runtime_error("scan failed"); });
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
  auto op = rt.run_blocking(std::move(work));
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
