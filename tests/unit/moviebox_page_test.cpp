// The MovieBox page reader on scripted desktops: the page's title and clock sections, the
// title memory with its bound, and every decision and detail.
#include "detect/moviebox_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/sim_desktop.hpp"

namespace tovik::detect {
namespace {

using platform::SimDesktop;

// Parses a scripted desktop; on a parse error the failure is recorded and an empty scene is
// returned so the test goes on.
platform::SimScene scene(const std::string& json) {
  auto parsed = platform::read_sim_scene(json);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  return parsed.value_or(platform::SimScene{});
}

// Windows name their process by pid: 5 is the browser, 6 the MovieBox desktop program.
const std::string kProcesses =
    R"j("processes": [{"pid": 5, "image": "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
                     {"pid": 6, "image": "C:\\Program Files\\MovieBox\\MovieBoxPro.exe"}])j";

// A MovieBox tab in Chrome whose player shows `title` and `clock`.
std::string moviebox_tab(const std::string& title, const std::string& clock,
                         const std::string& address = "https://www.movieboxpro.app/tv/123?season=1#player") {
  // The desktop program's window is listed first and also shows a MovieBox address; the browser
  // window has a Document for another site before the one holding the player. The time section's
  // classes are split by a tab, and "vjs-mbp-title-extra" must not count as the title section. The
  // reader must return the given title and clock, not the blank text or "12:00" placed before
  // them. `address`, `title` and `clock` are pasted into the JSON unescaped, so they must hold no
  // quote or backslash.
  return R"j({"windows": [
    {"handle": 9, "title": "MovieBox Pro", "pid": 6, "elements": [{"control_type": "Document", "value": "https://www.movieboxpro.app/"}]},
    {"handle": 8, "title": "Watch online - MovieBox - Google Chrome", "pid": 5, "elements": [
      {"control_type": "Document", "value": "https://www.example.com/"},
      {"control_type": "Document", "value": ")j" + address + R"j(", "children": [
        {"control_type": "Text", "name": "before any section"},
        {"class_name": "vjs-control vjs-mbp-title", "children": [
          {"control_type": "Text", "name": "  "}, {"control_type": "Text", "name": ")j" + title + R"j("}]},
        {"class_name": "vjs-mbp-time-display\tvjs-control", "children": [
          {"control_type": "Text", "name": "12:00"}, {"control_type": "Text", "name": ")j" + clock + R"j("}]},
        {"class_name": "vjs-mbp-title-extra", "children": [{"control_type": "Button", "name": "Next"}]}]}]}],
    )j" + kProcesses + "}";
}

// A row as the media-session scan makes it for a browser playing "Show - MovieBox": the parsed
// title has no episode, so only the page can supply one. Progress 0.022 is 60 s of the default
// 2700 s, the 45:00 that most clocks below show.
MediaSessionRow moviebox_row(double duration = 2700, std::string title = "Show") {
  MediaSessionRow row;
  row.aumid = "Chrome";
  row.app_kind = "browser";
  row.source = "other";
  row.title = title + " - MovieBox";
  row.playback_type = "Video";
  row.status = "Playing";
  row.timeline = SessionTimeline{0, duration, 60, std::nullopt};
  row.progress = 0.022;
  ParsedTitle parsed;
  parsed.title = title;
  row.parsed = parsed;
  row.candidate = build_candidate(parsed, true, 0.022, false, "other", "Chrome", DetectorKind::MediaSession);
  row.decision = "candidate";
  return row;
}

class MovieBoxPageReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The title memory is shared by the whole process; resetting it under its lock keeps titles
    // remembered by one test out of the next.
    auto [lock, memory] = lock_moviebox_memory();
    memory = MovieBoxMemory{};
  }
  // Each call reads the page from a fresh simulated desktop and applies it to a one-row list. The
  // memory is not reset between calls, which is how later calls in a test see what earlier ones
  // stored.
  MediaSessionRow apply(const std::string& json, MediaSessionRow row) {
    SimDesktop sim(scene(json));
    std::vector<MediaSessionRow> rows{std::move(row)};
    apply_moviebox_page(rows, read_moviebox_page(sim.desktop()));
    return rows[0];
  }
};

TEST_F(MovieBoxPageReader, ReadsTheTitleAndClockSectionsOfThePageInABrowser) {
  SimDesktop sim(scene(moviebox_tab("Show S01E04 - MovieBox", "40:10 / 45:00")));
  const auto read = read_moviebox_page(sim.desktop());
  const auto* page = std::get_if<MovieBoxPage>(&read);
  ASSERT_NE(page, nullptr);
  // The address is that of the Document holding the player, not the example.com Document read
  // before it.
  EXPECT_EQ(page->address, "https://www.movieboxpro.app/tv/123?season=1#player");
  EXPECT_EQ(page->title, "Show S01E04 - MovieBox");
  EXPECT_EQ(page->clock, "40:10 / 45:00");
  EXPECT_EQ(sim.calls(9, "element"), 0u);  // the desktop app's window is not a browser's
}

// Firefox gives a block's text as the block's own text, with nothing below it.
TEST_F(MovieBoxPageReader, ASectionsOwnTextCountsAsFirefoxGivesIt) {
  const std::string json = R"j({"windows": [
    {"handle": 8, "title": "Show S01E04 - MovieBox \u2014 Mozilla Firefox", "pid": 5, "elements": [
      {"control_type": "Document", "value": "https://www.movieboxpro.app/tv/123", "children": [
        {"control_type": "Text", "name": "before any section"},
        {"control_type": "Text", "class_name": "vjs-control vjs-mbp-title", "name": " Show S01E04 - MovieBox "},
        {"control_type": "Text", "class_name": "vjs-mbp-time-display vjs-control", "name": "40:10 / 45:00"}]}]}],
    "processes": [{"pid": 5, "image": "/usr/lib/firefox-esr/firefox-esr"}]})j";
  SimDesktop sim(scene(json));
  const auto read = read_moviebox_page(sim.desktop());
  const auto* page = std::get_if<MovieBoxPage>(&read);
  ASSERT_NE(page, nullptr);
  // The spaces around the title text that Firefox gives are trimmed.
  EXPECT_EQ(page->title, "Show S01E04 - MovieBox");
  EXPECT_EQ(page->clock, "40:10 / 45:00");
}

// Firefox publishes the playing page's address with its session: the link without the page.
TEST_F(MovieBoxPageReader, TheAddressThatTheSessionPublishesGivesTheLinkWhenThePageIsNotRead) {
  // This first apply leaves "Show S01E04 - MovieBox" in memory, so in the loop the memory answers
  // for every address and only the link differs.
  apply(moviebox_tab("Show S01E04 - MovieBox", "40:10 / 45:05"), moviebox_row());
  struct Row {
    const char* url;
    std::optional<std::string> link;
  } rows[] = {
      {"https://www.movieboxpro.app/tv/123?season=1#player", "https://www.movieboxpro.app/tv/123?season=1"},
      {"http://www.movieboxpro.app/tv/123", std::nullopt},
      {"https://www.example.com/tv/123", std::nullopt},
      {"", std::nullopt},
  };
  // Only an https address on the MovieBox site gives a link, and the link keeps the query but
  // drops the fragment; plain http, another host and an empty address give none.
  for (const Row& r : rows) {
    MediaSessionRow session = moviebox_row();
    session.url = r.url;
    // With no windows the page cannot be read, so `session.url` is the only place the link can
    // come from.
    const MediaSessionRow row = apply(R"j({"windows": []})j", session);
    EXPECT_EQ(row.decision, "candidate (MovieBox Pro player: \"Show S01E04 - MovieBox\")") << r.url;
    ASSERT_TRUE(row.candidate);
    EXPECT_EQ(row.candidate->link, r.link) << r.url;
  }
}

TEST_F(MovieBoxPageReader, MatchingPageTitleGivesTheEpisodeAndStaysRemembered) {
  MediaSessionRow row = apply(moviebox_tab("Show S01E04 - MovieBox", "40:10 / 45:05"), moviebox_row());
  EXPECT_EQ(row.decision, "candidate (MovieBox Pro player: \"Show S01E04 - MovieBox\")");
  ASSERT_TRUE(row.candidate);
  EXPECT_EQ(row.candidate->title, "Show");
  EXPECT_EQ(row.candidate->season, 1u);
  EXPECT_EQ(row.candidate->episode, 4u);
  // The progress stays the session's, and the page's length of 45:05 still matches the 2700 s
  // session.
  EXPECT_EQ(row.candidate->progress, 0.022);
  EXPECT_EQ(row.candidate->source, "other");
  EXPECT_EQ(row.candidate->app, "Chrome");
  EXPECT_EQ(row.candidate->link, "https://www.movieboxpro.app/tv/123?season=1");
  ASSERT_TRUE(row.parsed);
  EXPECT_EQ(row.parsed->episode, 4u);

  // The user left the tab: the page is not found, the memory still answers.
  row = apply(R"j({"windows": []})j", moviebox_row());
  EXPECT_EQ(row.decision, "candidate (MovieBox Pro player: \"Show S01E04 - MovieBox\")");
  ASSERT_TRUE(row.candidate);
  EXPECT_EQ(row.candidate->episode, 4u);
  // Without the page and without a session address there is no link, though the episode is still
  // remembered.
  EXPECT_FALSE(row.candidate->link);
}

TEST_F(MovieBoxPageReader, AnotherVideoOnThePageIsNamedInTheDetail) {
  struct Row {
    const char* name;
    std::string title;
    std::string clock;
    std::string decision;
  };
  // The first two rows are refused, one because the title names another show, the other because
  // 22:00 differs from the session's 45:00; a blank title counts as none. When the clock cannot be
  // read the title alone is taken, even in lower case. A title without an episode number is quoted
  // in the detail.
  const std::vector<Row> rows = {
      {"another show", "Other S02E01", "1:00 / 45:00",
       "candidate (MovieBox Pro: no episode yet. Switch to the MovieBox tab once while it plays so Tovik can "
       "read it; the MovieBox player shows \"Other S02E01\", another video)"},
      {"clock of another length", "Show S01E05", "1:00 / 22:00",
       "candidate (MovieBox Pro: no episode yet. Switch to the MovieBox tab once while it plays so Tovik can "
       "read it; the MovieBox player shows \"Show S01E05\", another video)"},
      {"no title yet", " ", "1:00 / 45:00",
       "candidate (MovieBox Pro: no episode yet. Switch to the MovieBox tab once while it plays so Tovik can "
       "read it; the MovieBox player shows no title yet)"},
      {"unreadable clock", "show s01e06", "live",
       "candidate (MovieBox Pro player: \"show s01e06\")"},
      {"title without episode", "Show", "1:00 / 45:00",
       "candidate (MovieBox Pro: couldn't find the episode in \"Show\")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp runs again for each row so a title remembered by one row cannot answer for the next.
    SetUp();
    const MediaSessionRow result = apply(moviebox_tab(row.title, row.clock), moviebox_row());
    EXPECT_EQ(result.decision, row.decision);
    // Whatever the page shows, the session's candidate is kept; only the detail in the decision
    // changes.
    ASSERT_TRUE(result.candidate);
  }
}

TEST_F(MovieBoxPageReader, FailedOrMissingPageLeavesTheCandidate) {
  // The "fail" key makes listing top-level windows fail with the given text, which the detail then
  // quotes.
  MediaSessionRow row =
      apply(R"j({"fail": {"top_level_windows": "Access is denied. (0x80070005)"}})j", moviebox_row());
  EXPECT_EQ(row.decision,
            "candidate (MovieBox Pro: no episode yet. Switch to the MovieBox tab once while it plays so Tovik can "
            "read it; reading the MovieBox page failed: Access is denied. (0x80070005))");
  row = apply(R"j({"windows": []})j", moviebox_row());
  EXPECT_EQ(row.decision,
            "candidate (MovieBox Pro: no episode yet. Switch to the MovieBox tab once while it plays so Tovik can "
            "read it)");
  // The candidate keeps the title parsed from the session.
  EXPECT_EQ(row.candidate->title, "Show");
}

TEST_F(MovieBoxPageReader, ShortOrIncompleteSessionsAreUntouched) {
  MediaSessionRow short_one = moviebox_row(59);
  MediaSessionRow no_candidate = moviebox_row();
  no_candidate.candidate.reset();
  MediaSessionRow no_timeline = moviebox_row();
  no_timeline.timeline.reset();
  MediaSessionRow not_a_browser = moviebox_row();
  not_a_browser.app_kind = "video";
  // A 59 s session, a row without a candidate, one without a timeline and one not from a browser
  // each keep the plain decision, and none of them stores a title.
  for (const MediaSessionRow& input : {short_one, no_candidate, no_timeline, not_a_browser}) {
    const MediaSessionRow row = apply(moviebox_tab("Show S01E04", "1:00 / 45:00"), input);
    EXPECT_EQ(row.decision, "candidate");
  }
  auto [lock, memory] = lock_moviebox_memory();
  EXPECT_TRUE(memory.titles.empty());
}

// Memory keys are the parsed title in lower case and the session length in seconds, as in
// "show|2700"; values are page titles. With 50 entries preloaded, the first insert just adds the
// 51st. Removing the show and adding another entry brings the count back to 51 without it, so the
// next insert finds 51 entries, empties the memory and leaves only its own.
TEST_F(MovieBoxPageReader, MemoryIsEmptiedBeforeAnInsertOnceItHoldsFiftyOne) {
  {
    auto [lock, memory] = lock_moviebox_memory();
    for (int i = 0; i < 50; ++i) memory.titles["film " + std::to_string(i) + "|100"] = "Film";
  }
  apply(moviebox_tab("Show S01E04", "1:00 / 45:00"), moviebox_row());
  {
    auto [lock, memory] = lock_moviebox_memory();
    EXPECT_EQ(memory.titles.size(), 51u);
    memory.titles.erase("show|2700");
    memory.titles["one more|1"] = "x";
  }
  apply(moviebox_tab("Show S01E04", "1:00 / 45:00"), moviebox_row());
  auto [lock, memory] = lock_moviebox_memory();
  ASSERT_EQ(memory.titles.size(), 1u);
  EXPECT_EQ(memory.titles.at("show|2700"), "Show S01E04");
}

}  // namespace
}  // namespace tovik::detect
