/*
 * Keeps each thread's current stop token in a thread-local that StopTokenScope swaps in and
 * restores.
 */
#include "support/cancel.hpp"

#include <utility>

namespace tovik {
namespace {

// Default-constructed, with no stop state: stop_possible() is false.
thread_local std::stop_token t_current;

}  // namespace

std::stop_token current_stop_token() { return t_current; }

StopTokenScope::StopTokenScope(std::stop_token token) : previous_(std::exchange(t_current, std::move(token))) {}

StopTokenScope::~StopTokenScope() { t_current = std::move(previous_); }

}  // namespace tovik
