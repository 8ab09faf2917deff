// Tests of how the work of text code grows with the length of its input: titles of one shape
// at two lengths, and the work meter's count of each call (regex engine steps and the bytes its
// searches walked, and the bytes that hand-written scans walked). No clock is read, so the
// tests do not depend on the machine.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/work_meter.hpp"

namespace tovik::testing {

// A shape of title: `head`, then `piece` as often as a length takes.
struct TitleShape {
  std::string name;
  std::string head;
  std::string piece;
};

// A named call over one title.
using TitleCall = std::pair<std::string, std::function<void(const std::string&)>>;

// A title of at least `length` bytes: `head`, then `piece` as often as it takes (whole pieces, so
// that titles of one shape differ only in how often the piece stands there).
inline std::string repeated_title(const std::string& head, const std::string& piece, std::size_t length) {
  std::string out = head;
  while (out.size() < length) out += piece;
  return out;
}

// The work of one call as the work meter counts it, with the engine's steps.
inline std::size_t work_of(const std::function<void()>& call) {
  WorkMeter meter;
  meter.count_steps = true;
  ScopedWorkMeter scope(meter);
  call();
  return meter.total();
}

// Ten times a title's length costs about ten times the work for every shape and call; a step
// that read the rest of the title again for each piece would cost about a hundred times. The
// bound, fifteen times, leaves room for the fixed work of a call.
inline void expect_work_grows_in_proportion(const std::vector<TitleShape>& shapes, const std::vector<TitleCall>& calls) {
  for (const TitleShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string short_title = repeated_title(shape.head, shape.piece, 1'000);
    const std::string long_title = repeated_title(shape.head, shape.piece, 10'000);
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(name);
      const std::size_t short_work = work_of([&] { call(short_title); });
      const std::size_t long_work = work_of([&] { call(long_title); });
      EXPECT_GT(short_work, 0u);
      EXPECT_LE(long_work, 15 * short_work) << "work " << short_work << " at 1,000 bytes, " << long_work << " at 10,000";
    }
  }
}

}  // namespace tovik::testing
