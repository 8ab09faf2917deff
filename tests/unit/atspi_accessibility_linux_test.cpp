// The AT-SPI2 accessibility backend: the role and rule mapping as tables; real peers for the
// rest, their windows read through the X11 window source: the accessibility bus of a private
// session with an application of the test's own that answers, lacks Collection, hangs, answers
// garbage, quits mid-read, has two frames of one title or reaches the bus through another
// process; Chromium and Firefox ESR for addresses, entries, sliders, ids and classes; the
// switch, which only an explicit call turns on; the deadline that a scan's reads share; and
// what a window without a tree is told.
#include "platform/linux/atspi_accessibility.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/desktop.hpp"
#include "platform/linux/atspi_roles.hpp"
#include "support/clock.hpp"
#include "support/accessible_desktop.hpp"
#include "support/desktop_peers.hpp"
#include "support/keyring_peer.hpp"
#include "support/local_http_server.hpp"
#include "support/test_paths.hpp"

namespace tovik::platform {
namespace {

using namespace std::chrono_literals;
using atspi::Rule;
using testing::Browser;

// The error of a result, or "no error" when it has a value.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("no error") : result.error();
}

TEST(AtspiRoles, MapsRolesToControlTypes) {
  const std::vector<std::pair<std::uint32_t, ControlType>> rows = {
      {atspi::role::kDocumentWeb, ControlType::Document}, {atspi::role::kDocumentFrame, ControlType::Document},
      {atspi::role::kEntry, ControlType::Edit},           {atspi::role::kPasswordText, ControlType::Edit},
      {atspi::role::kStatic, ControlType::Text},          {atspi::role::kSection, ControlType::Text},
      {atspi::role::kText, ControlType::Text},            {atspi::role::kLabel, ControlType::Text},
      {atspi::role::kHeading, ControlType::Text},         {atspi::role::kSlider, ControlType::Slider},
      {atspi::role::kPushButton, ControlType::Button},    {atspi::role::kToggleButton, ControlType::Button},
      {atspi::role::kList, ControlType::List},            {atspi::role::kListItem, ControlType::ListItem},
      {atspi::role::kLink, ControlType::Hyperlink},       {atspi::role::kImage, ControlType::Image},
      {atspi::role::kGrouping, ControlType::Group},       {atspi::role::kPanel, ControlType::Group},
      {atspi::role::kScrollPane, ControlType::Pane},      {atspi::role::kFrame, ControlType::Window},
      {atspi::role::kWindow, ControlType::Window},        {atspi::role::kComboBox, static_cast<ControlType>(50003)},
      {67 /* unknown */, ControlType::Custom},            {500, ControlType::Custom},
  };
  for (const auto& [role, type] : rows) {
    SCOPED_TRACE(role);
    EXPECT_EQ(atspi::control_type_of_role(role), type);
  }
}

TEST(AtspiRoles, SaysConditionsAsMatchRulesWhereARuleCan) {
  using C = Condition;
  struct Row {
    const char* name;
    Condition condition;
    std::optional<Rule> rule;
  };
  const std::vector<std::uint32_t> sliders = atspi::roles_of_control_type(ControlType::Slider);
  std::vector<std::uint32_t> text_or_slider = atspi::roles_of_control_type(ControlType::Text);
  text_or_slider.insert(text_or_slider.end(), sliders.begin(), sliders.end());
  const std::vector<Row> rows = {
      {"true", C::always(), Rule{}},
      {"documents", C::control_type_is(ControlType::Document),
       Rule{.roles = atspi::roles_of_control_type(ControlType::Document)}},
      {"class", C::class_name_is("watch-video"), Rule{.attributes = {{"class", "watch-video"}}}},
      {"id", C::automation_id_is("81234567"), Rule{.attributes = {{"id", "81234567"}}}},
      {"text or slider", C::any_of({C::control_type_is(ControlType::Text), C::control_type_is(ControlType::Slider)}),
       Rule{.roles = text_or_slider}},
      {"slider with id", C::all_of({C::control_type_is(ControlType::Slider), C::automation_id_is("SliderProgress")}),
       Rule{.roles = sliders, .attributes = {{"id", "SliderProgress"}}}},
      {"text and slider", C::all_of({C::control_type_is(ControlType::Text), C::control_type_is(ControlType::Slider)}),
       Rule{.matches_nothing = true}},
      {"two ids", C::all_of({C::automation_id_is("a"), C::automation_id_is("b")}), Rule{.matches_nothing = true}},
      {"text or class (walked)", C::any_of({C::control_type_is(ControlType::Text), C::class_name_is("x")}),
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto rule = atspi::rule_for(row.condition);
    ASSERT_EQ(rule.has_value(), row.rule.has_value());
    if (!rule) continue;
    EXPECT_EQ(rule->roles, row.rule->roles);
    EXPECT_EQ(rule->roles_excluded, row.rule->roles_excluded);
    EXPECT_EQ(rule->attributes, row.rule->attributes);
    EXPECT_EQ(rule->matches_nothing, row.rule->matches_nothing);
  }
  // Custom is every role that has no type of its own.
  const auto custom = atspi::rule_for(C::control_type_is(ControlType::Custom));
  ASSERT_TRUE(custom);
  EXPECT_TRUE(custom->roles_excluded);
  EXPECT_TRUE(atspi::condition_matches(C::control_type_is(ControlType::Custom), {.role = 67}));
  EXPECT_FALSE(atspi::condition_matches(C::control_type_is(ControlType::Custom), {.role = atspi::role::kStatic}));
}

TEST(AtspiFrames, AFrameFitsItsWindowByTitleOrByTitleWithATabsState) {
  using F = FrameNameFit;
  struct Row {
    const char* frame;
    const char* window;
    FrameNameFit fit;
  };
  const std::vector<Row> rows = {
      {"Netflix - Chromium", "Netflix - Chromium", F::Same},
      {"Netflix - Audio playing - Chromium", "Netflix - Chromium", F::WithTabState},
      {"Netflix - Lecture audio en cours - Chromium", "Netflix - Chromium", F::WithTabState},
      {"A - B - Audio muted - Chromium", "A - B - Chromium", F::WithTabState},
      {"Untitled", "Untitled", F::Same},
      // Another page's frame, a page whose title goes on, a state with no browser after it.
      {"Netflix - Chromium", "Disney+ - Chromium", F::None},
      {"Netflix - Season 2 - Episode 5 - Chromium", "Netflix - Chromium", F::None},
      {"Netflix - Audio playing", "Netflix - Chromium", F::None},
      {"Netflix -  - Chromium", "Netflix - Chromium", F::None},
      {"Netflix - Audio playing - Chromium", "Netflix", F::None},
      {"Netflix-Audio playing - Chromium", "Netflix - Chromium", F::None},
      {"", "Netflix - Chromium", F::None},
  };
  for (const Row& r : rows) EXPECT_EQ(frame_name_fit(r.frame, r.window), r.fit) << r.frame << " / " << r.window;
}

class AtspiPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::AccessibleDesktop::start(dir_.path());
    if (!started) GTEST_SKIP() << "no accessibility bus: " << started.error();
    desktop_ = std::move(*started);
  }
  AtspiOptions options(std::chrono::milliseconds timeout = 2000ms) {
    AtspiOptions o;
    o.session_bus_address = desktop_->bus_address();
    o.call_timeout = timeout;
    return o;
  }
  testing::TempDir dir_;
  std::unique_ptr<testing::AccessibleDesktop> desktop_;
  std::vector<testing::ChildProcess> programs_;  // stopped before the desktop
};

class AtspiFakeApplication : public AtspiPeers {
 protected:
  // Starts the test's application in `mode` and a source over its window (the first one).
  void start(const std::string& mode, std::chrono::milliseconds timeout = 1000ms) {
    auto address = desktop_->accessibility_bus_address();
    ASSERT_TRUE(address) << address.error();
    log_ = dir_.path() / "app.log";
    std::filesystem::remove(log_);
    auto app = testing::ChildProcess::start(
        {(testing::binary_dir() / "tests" / "atspi_fake_app").string(), *address, "Fake Player", mode, log_.string()},
        desktop_->environment(dir_.path().string()), dir_.path() / "app.out");
    ASSERT_TRUE(app) << app.error();
    app_.emplace(std::move(*app));
    ASSERT_TRUE(testing::XClient::wait_until([&] { return log_text().find("ready") != std::string::npos || !app_->running(); }));
    ASSERT_NE(log_text().find("ready"), std::string::npos) << testing::read_file(dir_.path() / "app.out");
    auto windows = desktop_->wait_for_windows(static_cast<std::uint32_t>(app_->pid()), mode == "twins" ? 2 : 1,
                                              [](const std::string& t) { return t == "Fake Player"; });
    ASSERT_TRUE(windows) << "the application's windows were not managed";
    app_windows_ = std::move(*windows);
    windows_ = desktop_->window_source();
    backend_ = make_atspi_backend(options(timeout));
    source_ = backend_->scan_source(*windows_, window_geometry_of(*windows_));
    auto automation = source_->create_automation();
    ASSERT_TRUE(automation) << automation.error();
    automation_ = std::move(*automation);
    auto frame = automation_->element_from_window(app_windows_.front().handle);
    ASSERT_TRUE(frame) << frame.error();
    frame_ = *frame;
  }
  std::string log_text() { return std::filesystem::exists(log_) ? testing::read_file(log_) : std::string(); }
  std::size_t searches() {
    const std::string log = log_text();
    std::size_t n = 0;
    for (std::size_t at = log.find("GetMatches"); at != std::string::npos; at = log.find("GetMatches", at + 1)) ++n;
    return n;
  }
  std::filesystem::path log_;
  std::optional<testing::ChildProcess> app_;
  std::vector<testing::TestWindow> app_windows_;
  std::unique_ptr<X11WindowSource> windows_;
  std::shared_ptr<AtspiBackend> backend_;
  std::unique_ptr<AccessibilitySource> source_;
  std::unique_ptr<Automation> automation_;
  ElementPtr frame_;
};

TEST_F(AtspiFakeApplication, SearchesWithCollectionOrByWalkingGiveTheSameElements) {
  for (const char* mode : {"answer", "walk"}) {
    SCOPED_TRACE(mode);
    start(mode);
    if (HasFatalFailure()) return;
    auto documents = frame_->find_all_descendants(Condition::control_type_is(ControlType::Document), {});
    ASSERT_TRUE(documents) << documents.error();
    ASSERT_EQ((*documents)->length(), 1u);
    EXPECT_EQ((*(*documents)->element(0))->current_value(), "https://www.netflix.com/watch/81234567?trackId=1");
    auto texts = frame_->find_all_descendants(Condition::control_type_is(ControlType::Text),
                                              {{Property::Name, Property::ControlType, Property::ClassName}});
    ASSERT_TRUE(texts) << texts.error();
    ASSERT_EQ((*texts)->length(), 1u);
    const ElementProperties& label = (*(*texts)->element(0))->cached();
    EXPECT_EQ(label.name, "S2:E5");
    EXPECT_EQ(label.control_type, ControlType::Text);
    EXPECT_EQ(label.class_name, "fake");
    EXPECT_EQ(label.automation_id, std::nullopt);  // not asked for
    auto slider = frame_->find_first_descendant(Condition::control_type_is(ControlType::Slider),
                                                {{Property::RangeValue, Property::RangeMaximum}});
    ASSERT_TRUE(slider && *slider);
    EXPECT_EQ((*slider)->cached().range_value, 754.0);
    EXPECT_EQ((*slider)->cached().range_maximum, 2640.0);
    // An application without Collection is asked once, then walked.
    EXPECT_EQ(searches(), std::string(mode) == "walk" ? 1u : 3u);
    app_.reset();
  }
}

TEST_F(AtspiFakeApplication, AnApplicationThatMisbehavesGivesItsErrorAndIsNotWaitedForAgain) {
  struct Row {
    const char* mode;
    std::string error;
    std::size_t searches;
  };
  const std::vector<Row> rows = {
      {"hang", "the application did not answer accessibility requests within 1 s", 1},
      {"garbage", "the application answered an accessibility request in an unexpected form", 3},
      {"quit", "the application left the accessibility bus", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    start(row.mode);
    if (HasFatalFailure()) return;
    for (int i = 0; i < 2; ++i) {
      auto found = frame_->find_all_descendants(Condition::control_type_is(ControlType::Document), {});
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), row.error);
    }
    // A hung application is not asked again for a while, in this scan or the next; one that
    // left cannot be.
    auto next_scan = backend_->scan_source(*windows_, window_geometry_of(*windows_));
    auto automation = next_scan->create_automation();
    ASSERT_TRUE(automation) << automation.error();
    if (auto frame = (*automation)->element_from_window(app_windows_.front().handle)) {
      EXPECT_FALSE((*frame)->find_all_descendants(Condition::control_type_is(ControlType::Document), {}));
    }
    EXPECT_EQ(searches(), row.searches);
    app_.reset();
  }
}

// All reads of one scan share one deadline: an application that does not answer costs the time
// left, not its full time-out, and is not held to have hung for it.
TEST_F(AtspiFakeApplication, TheReadsOfAScanEndAtItsDeadline) {
  start("hang", 60'000ms);
  if (HasFatalFailure()) return;
  EXPECT_EQ(source_->reads_stopped(), std::nullopt);
  source_->limit_tree_reads(std::chrono::steady_clock::now() + 1s);
  auto found = frame_->find_all_descendants(Condition::control_type_is(ControlType::Document), {});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), kTreeReadsOutOfTimeText);
  EXPECT_EQ(source_->reads_stopped(), std::string(kTreeReadsOutOfTimeText));
  // Nothing more is sent in this scan.
  EXPECT_EQ(error_of(frame_->find_all_descendants(Condition::always(), {})), kTreeReadsOutOfTimeText);
  EXPECT_EQ(error_of(source_->create_automation()), kTreeReadsOutOfTimeText);
  EXPECT_EQ(searches(), 1u);
  // The next scan asks it again.
  auto next_scan = backend_->scan_source(*windows_, window_geometry_of(*windows_));
  next_scan->limit_tree_reads(std::chrono::steady_clock::now() + 1s);
  auto automation = next_scan->create_automation();
  ASSERT_TRUE(automation) << automation.error();
  auto frame = (*automation)->element_from_window(app_windows_.front().handle);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(error_of((*frame)->find_all_descendants(Condition::always(), {})), kTreeReadsOutOfTimeText);
  EXPECT_EQ(searches(), 2u);
}

// The program makes its desktop for every scan, but its accessibility backend once: an
// application that hung in one scan is not waited for again in the next.
TEST_F(AtspiFakeApplication, TheProgramsScansShareOneBackend) {
  start("hang");
  if (HasFatalFailure()) return;
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
  }
  ::setenv("DISPLAY", desktop_->display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop_->bus_address().c_str(), 1);
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan);
    Desktop desktop = make_desktop();
    ASSERT_TRUE(desktop.windows->top_level_windows());
    auto automation = desktop.accessibility->create_automation();
    ASSERT_TRUE(automation) << automation.error();
    // The second scan leaves it alone from the start: not even its frame is asked for.
    auto frame = (*automation)->element_from_window(app_windows_.front().handle);
    std::string error = frame ? "" : frame.error();
    if (frame) {
      auto found = (*frame)->find_all_descendants(Condition::control_type_is(ControlType::Document), {});
      error = found ? "found" : found.error();
    }
    EXPECT_EQ(error, "the application did not answer accessibility requests within 2 s");
    EXPECT_EQ(frame.has_value(), scan == 0);
  }
  EXPECT_EQ(searches(), 1u);
  ::unsetenv("DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
}

// A program whose accessibility connection comes through another process (a sandbox's proxy)
// has its window's frame found by the frame's name and place.
TEST_F(AtspiFakeApplication, AFrameOnTheBusUnderAnotherProcessIsFoundByItsNameAndPlace) {
  start("proxied");
  if (HasFatalFailure()) return;
  auto documents = frame_->find_all_descendants(Condition::control_type_is(ControlType::Document), {});
  ASSERT_TRUE(documents) << documents.error();
  ASSERT_EQ((*documents)->length(), 1u);
  EXPECT_EQ((*(*documents)->element(0))->current_value(), "https://www.netflix.com/watch/81234567?trackId=1");
}

// The addresses of the documents in `window`'s tree.
std::vector<std::string> addresses_in(Automation& automation, WindowHandle window) {
  std::vector<std::string> out;
  auto frame = automation.element_from_window(window);
  EXPECT_TRUE(frame) << frame.error();
  if (!frame) return out;
  auto docs = (*frame)->find_all_descendants(Condition::control_type_is(ControlType::Document), {});
  EXPECT_TRUE(docs) << docs.error();
  if (!docs) return out;
  for (std::size_t k = 0; k < *(*docs)->length(); ++k) out.push_back((*(*docs)->element(k))->current_value().value_or(""));
  return out;
}

// Two frames of one program with the same title: each window's tree is the frame whose screen
// extents are the window's place, which the X11 window source reads.
// The frame of a program of its own, elsewhere on the screen, is not another window's frame
// for having its name.
TEST_F(AtspiFakeApplication, AFrameOfAnotherProgramElsewhereIsNotAWindowsFrame) {
  start("answer");
  if (HasFatalFailure()) return;
  auto other = testing::start_titled_windows(desktop_->x_display(), dir_.path(), "other-player", {"Fake Player"});
  ASSERT_TRUE(other) << other.error();
  const auto pid = static_cast<std::uint32_t>(other->pid());
  programs_.push_back(std::move(*other));
  const auto window = desktop_->wait_for_window(pid, [](const std::string& t) { return t == "Fake Player"; });
  ASSERT_TRUE(window);
  ASSERT_TRUE(windows_->top_level_windows());
  // Its program has no tree: with accessibility off here, the row says how to switch it on.
  const auto element = automation_->element_from_window(window->handle);
  ASSERT_FALSE(element);
  EXPECT_TRUE(element.error().starts_with("desktop accessibility is off")) << element.error();
  EXPECT_EQ(automation_->missing_tree_reason(window->handle), element.error());
}

TEST_F(AtspiFakeApplication, FramesWithOneTitleAreToldApartByTheirWindowsPlaces) {
  start("twins");
  if (HasFatalFailure()) return;
  ASSERT_EQ(app_windows_.size(), 2u);
  const auto first = windows_->window_geometry(app_windows_[0].handle);
  const auto second = windows_->window_geometry(app_windows_[1].handle);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->width, second->width);
  EXPECT_NE(*first, *second);
  // The application made the window of its first frame first.
  const auto [older, newer] = std::minmax(app_windows_[0].handle, app_windows_[1].handle);
  EXPECT_EQ(addresses_in(*automation_, older), std::vector<std::string>{"https://www.netflix.com/watch/81234567?trackId=1"});
  EXPECT_EQ(addresses_in(*automation_, newer), std::vector<std::string>{"https://www.netflix.com/watch/81234568?trackId=2"});

  // Without the windows' places the first frame of that title stands for both.
  auto blind = make_atspi_accessibility_source(*windows_, options(1000ms));
  auto blind_automation = blind->create_automation();
  ASSERT_TRUE(blind_automation);
  EXPECT_EQ(addresses_in(**blind_automation, app_windows_[0].handle), addresses_in(**blind_automation, app_windows_[1].handle));
}

TEST_F(AtspiPeers, ReadingNeverSwitchesAccessibilityOnOnlyTheSwitchDoes) {
  using Enabled = std::expected<bool, std::string>;
  using State = AccessibilityStatus::State;
  auto windows = desktop_->window_source();
  auto backend = make_atspi_backend(options());
  auto source = backend->scan_source(*windows);
  ASSERT_TRUE(source->create_automation());
  EXPECT_EQ(desktop_->accessibility_enabled(), Enabled(false));
  EXPECT_EQ(backend->status(), (AccessibilityStatus{State::Off, "", std::nullopt}));

  const std::int64_t before = now_epoch_millis();
  ASSERT_TRUE(backend->switch_on());
  EXPECT_EQ(desktop_->accessibility_enabled(), Enabled(true));
  const AccessibilityStatus on = backend->status();
  EXPECT_EQ(on.state, State::On);
  ASSERT_TRUE(on.switched_on_at);
  EXPECT_GE(*on.switched_on_at, before);

  // Switched off by the user: the backend says so and does not switch it on again by itself.
  ASSERT_TRUE(desktop_->set_accessibility(false));
  EXPECT_EQ(backend->status().state, State::Off);
  ASSERT_TRUE(backend->scan_source(*windows)->create_automation());
  EXPECT_EQ(desktop_->accessibility_enabled(), Enabled(false));
}

TEST(AtspiSwitch, ASessionWithoutAnAccessibilityBusSaysSo) {
  testing::TempDir dir;
  // A session bus that starts no services, so no accessibility bus either.
  auto bus = testing::start_bus_without_services(dir.path());
  if (!bus) GTEST_SKIP() << bus.error();
  AtspiOptions o;
  o.session_bus_address = bus->address();
  auto backend = make_atspi_backend(o);
  const AccessibilityStatus status = backend->status();
  EXPECT_EQ(status.state, AccessibilityStatus::State::Unavailable);
  EXPECT_EQ(status.problem, "the session has no accessibility bus (at-spi2-core is not installed or not running)");
  EXPECT_EQ(error_of(backend->switch_on()), status.problem);
  auto windows = make_x11_window_source({.display = ":65000"});
  auto source = make_atspi_accessibility_source(*windows, o);
  EXPECT_EQ(error_of(source->create_automation()), status.problem);
}

// Programs with windows but without a tree (X clients of the test's own that never register):
// what each is told depends on whether it started before accessibility was switched on.
TEST_F(AtspiPeers, AProgramWithoutATreeIsToldItsTrueCause) {
  int started = 0;
  const auto start = [&](const std::string& name, const std::string& title) -> std::optional<testing::TestWindow> {
    const auto folder = dir_.path() / ("program" + std::to_string(++started));
    std::filesystem::create_directories(folder);
    auto program = testing::start_titled_windows(desktop_->x_display(), folder, name, {title});
    EXPECT_TRUE(program) << program.error();
    if (!program) return std::nullopt;
    const auto pid = static_cast<std::uint32_t>(program->pid());
    programs_.push_back(std::move(*program));
    return desktop_->wait_for_window(pid, [&](const std::string& t) { return t == title; });
  };
  const auto error_of = [](AccessibilitySource& source, WindowHandle window) {
    auto automation = source.create_automation();
    if (!automation) return automation.error();
    auto element = (*automation)->element_from_window(window);
    return element ? std::string("a tree") : element.error();
  };
  const auto old_browser = start("chromium", "Old Browser");
  const auto old_program = start("old-program", "Old Program");
  ASSERT_TRUE(old_browser && old_program);
  auto windows = desktop_->window_source();
  ASSERT_TRUE(windows->top_level_windows());
  auto backend = make_atspi_backend(options());
  EXPECT_EQ(error_of(*backend->scan_source(*windows), old_browser->handle), kAccessibilityOffText);

  ASSERT_TRUE(backend->switch_on());
  auto scan = backend->scan_source(*windows);
  EXPECT_EQ(error_of(*scan, old_browser->handle), kStartedBeforeAccessibilityText);
  EXPECT_EQ(error_of(*scan, old_program->handle), kProgramStartedBeforeAccessibilityText);

  // Process start times count in clock ticks: the next program starts a tick later at least.
  std::this_thread::sleep_for(50ms);
  const auto new_browser = start("firefox-esr", "New Browser");
  ASSERT_TRUE(new_browser);
  ASSERT_TRUE(windows->top_level_windows());
  // It started with accessibility on: a restart would not help.
  EXPECT_EQ(error_of(*backend->scan_source(*windows), new_browser->handle), kNoTreeText);

  // A backend that found it on cannot tell, and says so; told of the earlier switch, it can.
  auto later = make_atspi_backend(options());
  EXPECT_EQ(error_of(*later->scan_source(*windows), old_browser->handle), kBrowserMaybeStartedBeforeText);
  EXPECT_EQ(error_of(*later->scan_source(*windows), old_program->handle), kNoTreeText);
  later->note_switched_on(*backend->status().switched_on_at);
  EXPECT_EQ(error_of(*later->scan_source(*windows), old_browser->handle), kStartedBeforeAccessibilityText);
  EXPECT_EQ(error_of(*later->scan_source(*windows), new_browser->handle), kBrowserMaybeStartedBeforeText);
}

// Chromium's tree: the address bar, the page's address, a slider's range, HTML ids and classes.
TEST_F(AtspiPeers, ReadsChromiumsAddressBarPageAndControls) {
  ASSERT_TRUE(desktop_->set_accessibility(true));
  testing::LocalHttpServer server([](const testing::HttpExchange&) {
    return testing::ScriptedResponse::text(200, R"(<!doctype html><html><head><title>Probe Player</title></head>
<body><div class="watch-video" role="group"><div>Show Name</div>
<input type="range" aria-label="Timeline" min="0" max="2640" value="754">
<button id="81234567" aria-label="Play">Play</button></div></body></html>)", "text/html");
  });
  auto browser = testing::start_browser(Browser::Chromium, *desktop_, dir_.path() / "chromium",
                                        "http://www.netflix.com/watch/81234567", {"www.netflix.com"}, server.port());
  if (!browser && browser.error().ends_with(" is not installed")) GTEST_SKIP() << browser.error();
  ASSERT_TRUE(browser) << browser.error();
  auto window = desktop_->wait_for_window(static_cast<std::uint32_t>(browser->pid()),
                                          [](const std::string& t) { return t == "Probe Player - Chromium"; });
  ASSERT_TRUE(window);
  auto windows = desktop_->window_source();
  auto source = make_atspi_accessibility_source(*windows, options());

  // The page's tree is built after the first read of the frame's attributes.
  ElementPtr document;
  std::unique_ptr<Automation> automation;
  for (int i = 0; i < 300 && !document; ++i) {
    ASSERT_TRUE(source->accessible_object_from_window(window->handle));
    automation = std::move(*source->create_automation());
    auto frame = automation->element_from_window(window->handle);
    ASSERT_TRUE(frame) << frame.error();
    auto docs = (*frame)->find_all_descendants(Condition::control_type_is(ControlType::Document), {});
    ASSERT_TRUE(docs) << docs.error();
    for (std::size_t k = 0; k < *(*docs)->length(); ++k) {
      auto d = *(*docs)->element(k);
      if (d->current_value() == "http://www.netflix.com/watch/81234567") document = d;
    }
    if (!document) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(document);
  auto frame = *automation->element_from_window(window->handle);
  auto entries = frame->find_all_descendants(Condition::control_type_is(ControlType::Edit),
                                             {{Property::Name, Property::ClassName}});
  ASSERT_TRUE(entries && *(*entries)->length() >= 1);
  auto bar = *(*entries)->element(0);
  EXPECT_EQ(bar->cached().name, "Address and search bar");
  EXPECT_EQ(bar->cached().class_name, "OmniboxViewViews");
  EXPECT_NE(bar->current_value()->find("netflix.com/watch/81234567"), std::string::npos);

  auto slider = document->find_first_descendant(Condition::control_type_is(ControlType::Slider),
                                                {{Property::Name, Property::RangeValue, Property::RangeMaximum}});
  ASSERT_TRUE(slider && *slider);
  EXPECT_EQ((*slider)->cached().name, "Timeline");
  EXPECT_EQ((*slider)->cached().range_value, 754.0);
  EXPECT_EQ((*slider)->cached().range_maximum, 2640.0);

  auto button = document->find_first_descendant(Condition::automation_id_is("81234567"), {{Property::ControlType}});
  ASSERT_TRUE(button && *button);
  EXPECT_EQ((*button)->cached().control_type, ControlType::Button);
  auto player = document->find_first_descendant(Condition::class_name_is("watch-video"), {{Property::ClassName}});
  ASSERT_TRUE(player && *player);
  EXPECT_EQ((*player)->cached().class_name, "watch-video");

  // The walk finds what Collection finds.
  auto texts = [](AccessibilitySource& s, WindowHandle w) {
    std::vector<std::string> names;
    auto a = *s.create_automation();
    auto f = *a->element_from_window(w);
    auto found = f->find_all_descendants(Condition::control_type_is(ControlType::Text), {{Property::Name}});
    EXPECT_TRUE(found) << found.error();
    if (!found) return names;
    for (std::size_t k = 0; k < *(*found)->length(); ++k) names.push_back((*(*found)->element(k))->cached().name.value_or("?"));
    return names;
  };
  AtspiOptions walking = options();
  walking.force_walk = true;
  auto walker = make_atspi_accessibility_source(*windows, walking);
  const auto collected = texts(*source, window->handle);
  EXPECT_NE(std::find(collected.begin(), collected.end(), "Show Name"), collected.end());
  EXPECT_EQ(texts(*walker, window->handle), collected);
}

// Firefox's tree: the page's address is its DocURL, the address bar's text the full address.
TEST_F(AtspiPeers, ReadsFirefoxsAddressBarAndPage) {
  ASSERT_TRUE(desktop_->set_accessibility(true));
  testing::LocalHttpServer server([](const testing::HttpExchange&) {
    return testing::ScriptedResponse::text(200, R"(<!doctype html><html><head><title>Probe Player</title></head>
<body><div>Show Name</div></body></html>)", "text/html");
  });
  const std::string url = "http://www.netflix.com:" + std::to_string(server.port()) + "/watch/81234567";
  auto browser = testing::start_browser(Browser::Firefox, *desktop_, dir_.path() / "firefox", url, {}, server.port());
  if (!browser && browser.error().ends_with(" is not installed")) GTEST_SKIP() << browser.error();
  ASSERT_TRUE(browser) << browser.error();
  auto window = desktop_->wait_for_window(static_cast<std::uint32_t>(browser->pid()), [](const std::string& t) {
    return t.starts_with("Probe Player \u2014 ");
  });
  ASSERT_TRUE(window);
  auto windows = desktop_->window_source();
  auto source = make_atspi_accessibility_source(*windows, options());
  std::vector<std::string> addresses, labels;
  for (int i = 0; i < 300; ++i) {
    addresses.clear();
    labels.clear();
    auto automation = *source->create_automation();
    auto frame = automation->element_from_window(window->handle);
    ASSERT_TRUE(frame) << frame.error();
    auto docs = (*frame)->find_all_descendants(Condition::control_type_is(ControlType::Document), {});
    ASSERT_TRUE(docs) << docs.error();
    for (std::size_t k = 0; k < *(*docs)->length(); ++k) addresses.push_back((*(*docs)->element(k))->current_value().value_or(""));
    auto texts = (*frame)->find_all_descendants(Condition::control_type_is(ControlType::Text), {{Property::Name}});
    ASSERT_TRUE(texts);
    for (std::size_t k = 0; k < *(*texts)->length(); ++k) labels.push_back((*(*texts)->element(k))->cached().name.value_or(""));
    // The document carries its address a moment before its content is there.
    if (std::find(addresses.begin(), addresses.end(), url) != addresses.end() &&
        std::find(labels.begin(), labels.end(), "Show Name") != labels.end()) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), url), addresses.end());
  // A block holding only text is named by its text.
  std::string all;
  for (const auto& l : labels) all += "[" + l + "]";
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Show Name"), labels.end()) << all;
}

}  // namespace
}  // namespace tovik::platform
