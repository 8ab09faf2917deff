// How often a window's pages may open outside addresses: without a gesture one per window
// and interval, the rest dropped; with a gesture always, which starts the interval anew.
#include "app/outside_links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovik {
namespace {

using namespace std::chrono_literals;

struct Attempt {
  std::chrono::milliseconds at;  // since the start
  std::string label;
  bool gesture;
  bool admitted;
};

TEST(OutsideLinkGate, WithoutAGestureOnePerWindowAndInterval) {
  struct Row {
    std::string name;
    std::vector<Attempt> attempts;
  };
  const std::vector<Row> rows = {
      {"a loop gets one, then one per interval",
       {{0ms, "main", false, true},
        {50ms, "main", false, false},
        {4'999ms, "main", false, false},
        {5'000ms, "main", false, true},
        {5'001ms, "main", false, false},
        {20'000ms, "main", false, true}}},
      {"dropped attempts do not push the interval on",
       {{0ms, "main", false, true}, {1'000ms, "main", false, false}, {5'000ms, "main", false, true}}},
      {"clicks always open",
       {{0ms, "main", true, true}, {10ms, "main", true, true}, {20ms, "main", true, true}}},
      {"a click starts the interval anew",
       {{0ms, "main", false, true},
        {3'000ms, "main", true, true},
        {5'000ms, "main", false, false},
        {8'000ms, "main", false, true}}},
      {"each window has its own interval",
       {{0ms, "main", false, true},
        {1ms, "popup-1", false, true},
        {2ms, "popup-2", false, true},
        {3ms, "popup-1", false, false},
        {4ms, "main", false, false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OutsideLinkGate gate;
    const MonoTime start = MonoTime{} + 1h;
    for (const Attempt& a : row.attempts) {
      SCOPED_TRACE(a.at.count());
      EXPECT_EQ(gate.admit(a.label, a.gesture, start + a.at), a.admitted);
    }
  }
}

}  // namespace
}  // namespace tovik
