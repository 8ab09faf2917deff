/*
 * Exercises the detection loop's tick handling against a recording shell and a manual clock. The
 * LoopTicks fixture wires one settings state, detection state, clock and loop memory into a
 * DetectHost. It then feeds finish_cycle_tick one candidate, or none, per tick and advances the
 * clock 5 s after each. paused_tick instead flips the paused setting and runs run_paused_tick.
 * Each test reads back what the shell recorded through payloads(), which also clears the shell, so
 * every check sees only the events since the previous call.
 */
#include "detect/loop.hpp"

#include <gtest/gtest.h>

#include "support/recording_shell.hpp"

namespace tovik::detect {
namespace {

using namespace std::chrono_literals;

// Builds one fixed episode, S2E5 of kind "tv" from a player web interface, so tests vary only
// title, progress and pause; the default progress 0.5 is what the tray shows as 50%.
NowPlaying show(std::string title = "Show Name", std::optional<double> progress = 0.5,
                bool paused = false) {
  NowPlaying n;
  n.title = std::move(title);
  n.season = 2;
  n.episode = 5;
  n.kind = "tv";
  n.progress = progress;
  n.paused = paused;
  n.source = "vlc";
  n.app = "vlc.exe";
  n.detector = DetectorKind::PlayerWebInterface;
  return n;
}

// Drives the loop tick by tick: every tick is 5 s after the previous one.
class LoopTicks : public ::testing::Test {
 protected:
  testing::RecordingShell shell;
  SettingsState settings{Settings{}};
  DetectState state;
  ManualClock clock;
  LoopMemory memory;
  // Declared after the four members it points to, so they are constructed before host takes their
  // addresses; moving it above them would hand it pointers to objects not yet constructed.
  DetectHost host{&shell, &settings, &state, &clock};

  // One tick that runs a cycle whose only candidate is `item` (or none).
  void cycle(std::optional<NowPlaying> item) {
    CycleReport report;
    report.detectors.vlc = "ok";
    if (item) report.candidates.push_back(*item);
    // The tick is stamped with the clock's time before the advance, so once cycle returns, each
    // emission's time lies 5 s behind the clock.
    finish_cycle_tick(host, memory, report, clock.mono());
    clock.advance(5s);
  }
  void paused_tick(bool paused = true) {
    Settings s = settings.get();
    s.paused = paused;
    settings.replace(s);
    // Unpausing only rewrites the setting and runs no paused tick, so the next cycle is the first
    // ordinary tick after the pause.
    if (paused) run_paused_tick(host, memory);
    clock.advance(5s);
  }
  // Every recorded event must be a now-playing event for the main window; the shell is cleared
  // afterwards so the next call returns only newer payloads.
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) {
      EXPECT_EQ(e.label, "main");
      EXPECT_EQ(e.name, "now-playing");
      out.push_back(e.payload);
    }
    shell.clear();
    return out;
  }
  static std::string text(const NowPlaying& n) { return now_playing_to_json(n); }
};

// The exact text a stop sends, compared as a whole string.
const std::string kStop = R"({"state":"stopped"})";

TEST_F(LoopTicks, StartsEmptyAndEmitsTheFirstItem) {
  EXPECT_EQ(state.detectors.get(), DetectorStatuses{});
  EXPECT_FALSE(state.last_emit.get().has_value());
  cycle(show());
  EXPECT_EQ(payloads(), std::vector{text(show())});
  EXPECT_EQ(state.detectors.get().vlc, "ok");
  EXPECT_TRUE(now_playing_eq(state.current.get(), show()));
  EXPECT_EQ(shell.tray_texts()[TrayItem::Now], "Watching: Show Name · S2E5 · 50%");
  const auto last = state.last_emit.get();
  ASSERT_TRUE(last.has_value());
  // The tick ran before cycle advanced the clock by 5 s, hence 5000 ms back from the clock's
  // current epoch time.
  EXPECT_EQ(last->at, static_cast<std::uint64_t>(clock.epoch_millis() - 5000));
  EXPECT_EQ(json::dump(last->payload), json::dump(now_playing_to_value(show())));
}

TEST_F(LoopTicks, OneEmptyCycleIsSilentAndTheItemContinues) {
  cycle(show());
  payloads();
  cycle(std::nullopt);
  EXPECT_TRUE(payloads().empty());
  // After one empty cycle, current is cleared while the tray keeps the last item's text; the loop
  // still remembers the item, so its return on the next tick emits nothing.
  EXPECT_FALSE(state.current.get().has_value());
  EXPECT_EQ(shell.tray_texts()[TrayItem::Now], "Watching: Show Name · S2E5 · 50%");
  cycle(show());
  EXPECT_TRUE(payloads().empty());
  cycle(std::nullopt);
  cycle(show("Other"));  // a changed key after one gap still emits
  EXPECT_EQ(payloads(), std::vector{text(show("Other"))});
}

TEST_F(LoopTicks, TwoEmptyCyclesSendOneStop) {
  cycle(show());
  payloads();
  cycle(std::nullopt);
  cycle(std::nullopt);
  // The second empty cycle in a row is the one that sends the stop; later empty cycles stay silent
  // because nothing is current any more.
  EXPECT_EQ(payloads(), std::vector{kStop});
  EXPECT_EQ(shell.tray_texts()[TrayItem::Now], "Nothing playing");
  EXPECT_EQ(shell.tooltip(), "Tovik");
  cycle(std::nullopt);
  cycle(std::nullopt);
  EXPECT_TRUE(payloads().empty());
}

TEST_F(LoopTicks, EmitsOnceWhenProgressCrossesNinetyPercent) {
  struct Row {
    const char* name;
    std::optional<double> before, after;
    bool emits;
  } rows[] = {{"crossing", 0.85, 0.91, true},
              {"already past", 0.91, 0.95, false},
              {"absent before", std::nullopt, 0.95, false},
              {"absent after", 0.85, std::nullopt, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Resetting the loop memory makes each row start as if nothing had been emitted, so every
    // row's first cycle emits and is discarded; the second cycle comes only 5 s later, well inside
    // the 30 s repeat, so any payload it yields comes from the crossing.
    memory = {};
    cycle(show("Show Name", row.before));
    payloads();
    cycle(show("Show Name", row.after));
    EXPECT_EQ(payloads().size(), row.emits ? 1u : 0u);
  }
}

// The key leaves out letter case, the episode title and the app, but holds the episode number, so
// only the S2E6 item emits.
TEST_F(LoopTicks, KeyIgnoresLetterCaseAndEpisodeTitle) {
  cycle(show());
  payloads();
  cycle(show("SHOW name"));
  NowPlaying titled = show();
  titled.episode_title = "Pilot";
  titled.app = "other.exe";
  cycle(titled);
  EXPECT_TRUE(payloads().empty());
  NowPlaying other_episode = show();
  other_episode.episode = 6;
  cycle(other_episode);
  EXPECT_EQ(payloads().size(), 1u);
}

TEST_F(LoopTicks, RepeatsAPlayingItemEveryThirtySecondsOnly) {
  cycle(show());  // t = 0
  payloads();
  for (int i = 1; i <= 5; ++i) cycle(show());  // t = 5 .. 25
  EXPECT_TRUE(payloads().empty());
  cycle(show());  // t = 30
  EXPECT_EQ(payloads().size(), 1u);

  NowPlaying paused = show("Show Name", 0.5, true);
  cycle(paused);  // paused is part of the key
  EXPECT_EQ(payloads(), std::vector{text(paused)});
  // Ten paused cycles span 50 s, past the 30 s repeat interval, yet nothing is sent: the repeat
  // applies to a playing item only.
  for (int i = 0; i < 10; ++i) cycle(paused);
  EXPECT_TRUE(payloads().empty());
}

TEST_F(LoopTicks, RepetitionCountsWholeSecondsFromTheLoopsOwnEmission) {
  const MonoTime start = clock.mono();
  // These ticks take an explicit time and leave the manual clock alone, so offsets such as 29999
  // ms are exact.
  auto tick_at = [&](MonoClock::duration offset) {
    CycleReport report;
    report.candidates.push_back(show());
    finish_cycle_tick(host, memory, report, start + offset);
  };
  tick_at(0s);
  payloads();
  // 29.999 s after the emission is still under 30 whole seconds, so nothing repeats.
  tick_at(29999ms);
  EXPECT_TRUE(payloads().empty());
  // A re-publication in between changes lastEmit but not the loop's own time.
  reemit_current_now_playing(host);
  EXPECT_EQ(payloads().size(), 1u);
  // Exactly 30 s after the loop's own emission the item repeats once, whatever the re-publication
  // did to lastEmit.
  tick_at(30s);
  EXPECT_EQ(payloads().size(), 1u);
}

TEST_F(LoopTicks, PausingSendsOneStopAndKeepsThePausedTexts) {
  cycle(show());
  payloads();
  paused_tick();
  EXPECT_EQ(payloads(), std::vector{kStop});
  EXPECT_FALSE(state.current.get().has_value());
  EXPECT_EQ(shell.tray_texts()[TrayItem::Now], "Tracking paused");
  EXPECT_EQ(shell.tooltip(), "Tovik — tracking paused");
  state.current.set(show());  // someone else wrote it meanwhile
  // The second paused tick only rewrites the paused tray text and tooltip; it sends no second
  // stop, and it clears the current item that was set from outside.
  paused_tick();
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"tray-text now Tracking paused",
                                                    "tooltip Tovik — tracking paused"}));
  EXPECT_TRUE(payloads().empty());
  EXPECT_FALSE(state.current.get().has_value());
  paused_tick(false);
  cycle(show());  // resumed: the first item goes out at once
  EXPECT_EQ(payloads().size(), 1u);
}

TEST_F(LoopTicks, PausingWithNothingCurrentSendsNothing) {
  paused_tick();
  EXPECT_TRUE(payloads().empty());
}

TEST_F(LoopTicks, FailedShellCallsStillChangeTheState) {
  // Every shell call fails, yet the emission time, the current item and the loop's remembered item
  // are all updated.
  shell.fail_with = "gone";
  cycle(show());
  EXPECT_TRUE(state.last_emit.get().has_value());
  EXPECT_TRUE(state.current.get().has_value());
  EXPECT_TRUE(memory.loop_item.has_value());
}

}  // namespace
}  // namespace tovik::detect
