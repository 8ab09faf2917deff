#include "app/update_loop.hpp"

namespace tovik {
namespace {
constexpr std::chrono::seconds kPassInterval{60};
}  // namespace

UpdateLoopWait update_loop_sleep() {
  return [](MonoClock::duration d) -> asio::awaitable<bool> {
    co_await sleep(d);
    co_return true;
  };
}

asio::awaitable<void> update_loop(UpdateContext& ctx, Runtime& runtime, UpdateLoopWait wait) {
  if (!co_await wait(kPassInterval)) co_return;
  UpdateLoopMemory memory;
  while (true) {
    // A pass waits on the network: it runs on the blocking pool, not on a task thread.
    co_await runtime.run_blocking(Lane::Updates, [&ctx, &memory] {
      update_loop_pass(ctx, memory);
      return true;
    });
    if (!co_await wait(kPassInterval)) co_return;
  }
}

}  // namespace tovik
