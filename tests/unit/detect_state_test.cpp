/*
 * Checks how the detect state becomes tray text and published events. A pure formatter turns the
 * tracking-paused flag and an optional NowPlaying into a menu line and a tooltip. The publishing
 * calls go through a DetectHost that bundles a recording shell, settings, state and a manual
 * clock. Emitting sends an event to the main window and stores the same payload, with the clock's
 * reading, in state.last_emit. The remembered payload therefore matches the event that was sent.
 * Each fixture test builds a fresh host, so recorded events and calls start empty.
 */
#include "detect/detect_state.hpp"

#include <gtest/gtest.h>

#include "support/recording_shell.hpp"
#include "support/text.hpp"

namespace tovik::detect {
namespace {

// Builds a NowPlaying from the varying fields. Source and app are fixed, so every expected text
// and JSON below shares them.
NowPlaying make(std::string title, std::optional<std::uint32_t> season,
                std::optional<std::uint32_t> episode, std::optional<double> progress, bool paused) {
  NowPlaying n;
  n.title = std::move(title);
  n.season = season;
  n.episode = episode;
  n.progress = progress;
  n.paused = paused;
  n.source = "vlc";
  n.app = "vlc.exe";
  return n;
}

// Progress is shown as a rounded percent: 0.416 gives 41.6 and so 42%, 0.125 gives 12.5 and so
// 13%, and NaN gives 0%. A season without an episode adds nothing, while an episode alone shows as
// E7. The tooltip is the bare product name when nothing plays; otherwise it is the name, a dash
// and the line, lower-cased in the tracking-paused case.
TEST(TrayTexts, NowLineAndTooltip) {
  struct Row {
    const char* name;
    bool tracking_paused;
    std::optional<NowPlaying> item;
    std::string now_line, tooltip;
  } rows[] = {
      {"playing episode", false, make("Show Name", 2, 5, 0.416, false),
       "Watching: Show Name · S2E5 · 42%", "Tovik — Watching: Show Name · S2E5 · 42%"},
      {"paused film without progress", false, make("Film Name", {}, {}, {}, true),
       "Paused: Film Name", "Tovik — Paused: Film Name"},
      {"episode only", false, make("Show", {}, 7, {}, false), "Watching: Show · E7", "Tovik — Watching: Show · E7"},
      {"season alone adds nothing", false, make("Show", 3, {}, {}, false), "Watching: Show", "Tovik — Watching: Show"},
      {"half rounds away from zero", false, make("Show", {}, {}, 0.125, false), "Watching: Show · 13%",
       "Tovik — Watching: Show · 13%"},
      {"not a number is 0%", false, make("Show", {}, {}, std::nan(""), false), "Watching: Show · 0%",
       "Tovik — Watching: Show · 0%"},
      {"nothing", false, std::nullopt, "Nothing playing", "Tovik"},
      {"tracking paused wins over an item", true, make("Show", 1, 1, 0.5, false), "Tracking paused",
       "Tovik — tracking paused"},
  };
  // Comparing whole TrayTexts values checks both strings in one expectation, and the trace names
  // the row that failed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tray_now_playing_texts(row.tracking_paused, row.item), (TrayTexts{row.now_line, row.tooltip}));
  }
}

// The host holds pointers to the members declared before it, so it must come last and must not
// outlive them. The clock stands still at one reading, which is what last_emit.at is checked
// against.
class Publication : public ::testing::Test {
 protected:
  testing::RecordingShell shell;
  SettingsState settings{Settings{}};
  DetectState state;
  ManualClock clock{1'700'000'000'123};
  DetectHost host{&shell, &settings, &state, &clock};
};

// The title is 8 characters of accented letters and a space, then 200 x's, which forces both cuts.
// The counts are taken with char_count, so each multi-byte letter counts once, not by its bytes.
TEST_F(Publication, TrayCutsCountCharacters) {
  const std::string title = "Ünïcödé " + std::string(200, 'x');
  update_tray_now_playing(host, make(title, {}, {}, {}, false));
  EXPECT_EQ(text::char_count(shell.tray_texts()[TrayItem::Now]), 60u);
  // The cut menu line must equal the full "Watching: " line passed through truncate_chars, so the
  // cut applies to the formatted line, not to the title alone.
  EXPECT_EQ(shell.tray_texts()[TrayItem::Now], text::truncate_chars("Watching: " + title, 60));
  EXPECT_EQ(text::char_count(shell.tooltip()), 120u);
  // The tooltip keeps its product prefix and the start of the title; only its tail is lost to the
  // 120-character limit.
  EXPECT_TRUE(shell.tooltip().starts_with("Tovik — Watching: Ünïcödé x"));
}

// One emission gives exactly one event, labelled main, whose payload is the item's JSON. last_emit
// holds the same payload together with the clock's reading.
TEST_F(Publication, EmissionsGoToMainAndAreRemembered) {
  const NowPlaying item = make("Show", 1, 2, 0.5, false);
  emit_now_playing(host, item);
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].label, "main");
  EXPECT_EQ(shell.events()[0].payload, now_playing_to_json(item));
  auto last = state.last_emit.get();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->at, 1'700'000'000'123u);
  // The dumped payload has its keys in sorted order, and paused=false becomes a state of playing.
  EXPECT_EQ(json::dump(last->payload),
            R"({"app":"vlc.exe","episode":2,"progress":0.5,"season":1,"source":"vlc","state":"playing","title":"Show"})");

  // last_emit_to_json nests the stored payload under "payload" next to the time under "at".
  EXPECT_EQ(json::dump(last_emit_to_json(*last)),
            R"({"at":1700000000123,"payload":{"app":"vlc.exe","episode":2,"progress":0.5,"season":1,"source":"vlc","state":"playing","title":"Show"}})");

  // The stop emission replaces the remembered payload, so afterwards last_emit holds the stop
  // payload rather than the item.
  emit_now_playing_stopped(host);
  EXPECT_EQ(shell.events()[1].payload, R"({"state":"stopped"})");
  EXPECT_EQ(json::dump(state.last_emit.get()->payload), R"({"state":"stopped"})");
  EXPECT_EQ(main_window_target(), "main");
}

// A host with no state still sends events. remember_last_emit just has nowhere to store, so the
// one recorded event is the stop emission.
TEST_F(Publication, RememberToleratesAMissingState) {
  DetectHost without{&shell, &settings, nullptr, &clock};
  remember_last_emit(without, stop_payload());
  emit_now_playing_stopped(without);
  EXPECT_EQ(shell.events().size(), 1u);
}

// With no current item, reemit sends nothing at all. Once state.current holds an item, it makes
// exactly one emit call to main carrying that item's JSON.
TEST_F(Publication, ReemitSendsTheCurrentItemOnly) {
  reemit_current_now_playing(host);
  EXPECT_TRUE(shell.calls().empty());
  state.current.set(make("Show", 1, 2, {}, true));
  reemit_current_now_playing(host);
  EXPECT_EQ(shell.calls(),
            std::vector<std::string>{"emit main now-playing " + now_playing_to_json(make("Show", 1, 2, {}, true))});
}

}  // namespace
}  // namespace tovik::detect
