// The self-update's background task: a pass every 60 s on the runtime, the passes themselves
// on its blocking pool. The wait is injected so that tests can run passes without waiting.
// Includes asio: only start-up and the loop's tests include this header.
#pragma once

#include <functional>

#include "app/updater.hpp"
#include "support/runtime.hpp"

namespace tovik {

// Waits the given time on the loop's behalf; answers false to end the loop (only tests do).
using UpdateLoopWait = std::function<asio::awaitable<bool>(MonoClock::duration)>;

// The real wait: a sleep on the runtime, never ending the loop.
UpdateLoopWait update_loop_sleep();

// Waits 60 s, then runs a pass and waits 60 s again, for as long as `wait` answers true.
asio::awaitable<void> update_loop(UpdateContext& ctx, Runtime& runtime,
                                  UpdateLoopWait wait = update_loop_sleep());

}  // namespace tovik
