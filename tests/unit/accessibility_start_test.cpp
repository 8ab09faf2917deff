// Desktop accessibility at the start: switched on at most once for the user, remembered in the
// data folder before it is done, never again once the user has switched it off, only while
// the readers that need it may run; and setup does it.
#include "app/accessibility_start.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "support/app_harness.hpp"
#include "support/test_paths.hpp"

namespace tovik {
namespace {

using State = platform::AccessibilityStatus::State;

// A desktop whose switch the test sets, recording what the program does to it.
class FakeAccessibility final : public platform::DesktopAccessibility {
 public:
  explicit FakeAccessibility(State state) : state_(state) {}
  platform::AccessibilityStatus status() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    return {state_, "", noted_};
  }
  platform::Result<void> switch_on() override {
    std::lock_guard lock(mutex_);
    ++switches_;
    if (!switch_error_.empty()) return std::unexpected(switch_error_);
    state_ = State::On;
    return {};
  }
  void note_switched_on(std::int64_t at) override {
    std::lock_guard lock(mutex_);
    noted_ = at;
  }
  void fail_switch(std::string error) { switch_error_ = std::move(error); }
  int switches() const {
    std::lock_guard lock(mutex_);
    return switches_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::optional<std::int64_t> noted() const {
    std::lock_guard lock(mutex_);
    return noted_;
  }
  State state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  State state_;
  std::string switch_error_;
  int switches_ = 0, reads_ = 0;
  std::optional<std::int64_t> noted_;
};

TEST(AccessibilityAtStart, SwitchesOnlyWhatIsOffOnceAndOnlyForTheReaders) {
  const AccessibilityMemory never{};
  const AccessibilityMemory once{true, 1'700'000'000'000};
  const AccessibilityMemory damaged{true, std::nullopt};
  struct Row {
    const char* name;
    AccessibilityMemory memory;
    State state;
    bool readers_on;
    AccessibilityStep step;
  };
  const std::vector<Row> rows = {
      {"off, never switched", never, State::Off, true, AccessibilityStep::SwitchOn},
      {"off, switched once before: the user switched it off", once, State::Off, true, AccessibilityStep::LeaveAlone},
      {"off, a damaged record", damaged, State::Off, true, AccessibilityStep::LeaveAlone},
      {"off, media sessions not detected", never, State::Off, false, AccessibilityStep::LeaveAlone},
      {"on already", never, State::On, true, AccessibilityStep::LeaveAlone},
      {"not readable", never, State::Unknown, true, AccessibilityStep::LeaveAlone},
      {"no accessibility bus", never, State::Unavailable, true, AccessibilityStep::LeaveAlone},
      {"not needed", never, State::NotNeeded, true, AccessibilityStep::LeaveAlone},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(accessibility_step_at_start(row.memory, {row.state, "", row.memory.at}, row.readers_on), row.step)
        << row.name;
  }
}

TEST(AccessibilityAtStart, TheDataFolderRemembersItAndADamagedRecordCountsAsSwitched) {
  testing::TempDir dir;
  const auto folder = dir.path() / "data";
  EXPECT_EQ(read_accessibility_memory(folder), AccessibilityMemory{});
  ASSERT_TRUE(write_accessibility_memory(folder, {true, 1'765'000'000'123}));
  EXPECT_EQ(read_accessibility_memory(folder), (AccessibilityMemory{true, 1'765'000'000'123}));
  EXPECT_EQ(testing::read_file(folder / "accessibility.json"), "{\"switchedOnAt\":1765000000123}\n");
  for (const std::string& text : std::vector<std::string>{"", "{", "[]", "{\"switchedOnAt\":\"soon\"}",
                                                           "{\"other\":1}", std::string(100'000, ' ')}) {
    std::ofstream(folder / "accessibility.json", std::ios::trunc) << text;
    EXPECT_EQ(read_accessibility_memory(folder), (AccessibilityMemory{true, std::nullopt})) << text.substr(0, 30);
  }
  ASSERT_TRUE(write_accessibility_memory(folder, {}));
  EXPECT_FALSE(std::filesystem::exists(folder / "accessibility.json"));
  EXPECT_EQ(read_accessibility_memory(folder), AccessibilityMemory{});
}

TEST(AccessibilityAtStart, SwitchesOnceRemembersItFirstAndNeverAgain) {
  testing::TempDir dir;
  ManualClock clock(1'765'000'000'000);
  FakeAccessibility desktop(State::Off);
  settle_accessibility_at_start(desktop, dir.path(), true, clock);
  EXPECT_EQ(desktop.switches(), 1);
  EXPECT_EQ(desktop.state(), State::On);
  EXPECT_EQ(desktop.noted(), 1'765'000'000'000);
  EXPECT_EQ(read_accessibility_memory(dir.path()), (AccessibilityMemory{true, 1'765'000'000'000}));

  // The user switches it off; later starts tell the desktop what was done and leave it off.
  FakeAccessibility switched_off(State::Off);
  clock.advance(std::chrono::hours(30));
  settle_accessibility_at_start(switched_off, dir.path(), true, clock);
  EXPECT_EQ(switched_off.switches(), 0);
  EXPECT_EQ(switched_off.noted(), 1'765'000'000'000);
  EXPECT_EQ(read_accessibility_memory(dir.path()), (AccessibilityMemory{true, 1'765'000'000'000}));
}

TEST(AccessibilityAtStart, LeavesItAloneWhenItCannotRememberOrWhenTheReadersAreOff) {
  testing::TempDir dir;
  ManualClock clock;
  // The data folder cannot be made (a file stands where it would be): no switch without memory.
  const auto blocked = dir.path() / "file";
  std::ofstream(blocked) << "x";
  FakeAccessibility desktop(State::Off);
  settle_accessibility_at_start(desktop, blocked / "data", true, clock);
  EXPECT_EQ(desktop.switches(), 0);

  settle_accessibility_at_start(desktop, dir.path(), false, clock);
  EXPECT_EQ(desktop.switches(), 0);
  EXPECT_EQ(read_accessibility_memory(dir.path()), AccessibilityMemory{});
}

TEST(AccessibilityAtStart, ASwitchThatFailsIsForgottenSoThatALaterStartMayTry) {
  testing::TempDir dir;
  ManualClock clock;
  FakeAccessibility desktop(State::Off);
  desktop.fail_switch("accessibility could not be switched on (Access denied)");
  settle_accessibility_at_start(desktop, dir.path(), true, clock);
  EXPECT_EQ(desktop.switches(), 1);
  EXPECT_EQ(desktop.noted(), std::nullopt);
  EXPECT_EQ(read_accessibility_memory(dir.path()), AccessibilityMemory{});
}

TEST(AccessibilityAtStart, SetupSwitchesItOnAtStart) {
  testing::AppHarness h;
  FakeAccessibility desktop(State::Off);
  h.app.accessibility = &desktop;
  h.setup();
  for (int i = 0; i < 60'000 && desktop.switches() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(desktop.switches(), 1);
  // Remembered before it was switched.
  EXPECT_EQ(read_accessibility_memory(h.app.store.path().parent_path()),
            (AccessibilityMemory{true, h.clock.epoch_millis()}));
}

}  // namespace
}  // namespace tovik
