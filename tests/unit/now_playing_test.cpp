/*
 * Tests how a detected title becomes a now-playing record and how that record is used.
 * build_candidate turns a parsed title and a raw progress value into a NowPlaying.
 * now_playing_to_json and now_playing_to_value render the record with different key orders.
 * score_candidate and pick_top_candidate rank records, and now_playing_eq compares them. Most
 * tests are tables of rows run under SCOPED_TRACE, so a failing row is named in the output.
 */
#include "detect/now_playing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovik::detect {
namespace {

// Builds a parsed title of kind Tv with both season and episode set, for rows that need a full
// episode.
ParsedTitle episode(std::string title, std::uint32_t season, std::uint32_t number) {
  ParsedTitle p;
  p.title = std::move(title);
  p.season = season;
  p.episode = number;
  p.kind = MediaKind::Tv;
  return p;
}

// Builds a record whose source is "test" and app is "app", so rows that use it differ only in
// detector, paused state, progress and title.
NowPlaying item(DetectorKind detector, bool paused, std::optional<double> progress,
                std::string title = "Show") {
  NowPlaying n;
  n.title = std::move(title);
  n.paused = paused;
  n.progress = progress;
  n.detector = detector;
  n.source = "test";
  n.app = "app";
  return n;
}

// build_candidate is always called with paused false and source "vlc"/app "vlc.exe" here, so each
// row varies only the parsed title and the progress inputs.
TEST(NowPlaying, BuildCandidateRules) {
  struct Row {
    const char* name;
    std::optional<ParsedTitle> parsed;
    bool has_progress;
    double progress;
    std::optional<std::string> title;  // none: no candidate
    std::optional<std::string> kind;
    std::optional<double> expected_progress;
  };
  // The title holds a space, a tab and an ideographic space (U+3000); the rows expect no
  // candidate, so all three count as blank.
  ParsedTitle spaces;
  spaces.title = " \t\u3000";
  ParsedTitle padded;
  padded.title = "  Film  ";
  // A year with an unknown kind is what makes the row below report "movie"; the same title without
  // a year gets no kind.
  ParsedTitle with_year;
  with_year.title = "Film";
  with_year.year = 2019;
  ParsedTitle bare;
  bare.title = "Thing";
  // Progress is rounded to three places and clamped to 0..1: 0.4166 gives 0.417, 0.4164 gives
  // 0.416, -0.2 gives 0.0 and 1.7 gives 1.0. With the progress flag off, the value 0.5 is dropped.
  const Row rows[] = {
      {"no parsed title", std::nullopt, false, 0, std::nullopt, std::nullopt, std::nullopt},
      {"white space only", spaces, false, 0, std::nullopt, std::nullopt, std::nullopt},
      {"keeps surrounding spaces", padded, false, 0, "  Film  ", std::nullopt, std::nullopt},
      {"unknown kind with year is a movie", with_year, false, 0, "Film", "movie", std::nullopt},
      {"unknown kind without year has no kind", bare, false, 0, "Thing", std::nullopt, std::nullopt},
      {"tv", episode("Show", 2, 5), true, 0.4166, "Show", "tv", 0.417},
      {"rounds down", bare, true, 0.4164, "Thing", std::nullopt, 0.416},
      {"clamps below", bare, true, -0.2, "Thing", std::nullopt, 0.0},
      {"clamps above", bare, true, 1.7, "Thing", std::nullopt, 1.0},
      {"progress flag off ignores the value", bare, false, 0.5, "Thing", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = build_candidate(row.parsed, row.has_progress, row.progress, false, "vlc", "vlc.exe",
                             DetectorKind::PlayerWebInterface);
    // The ASSERT makes a row that wrongly yields or withholds a candidate end the whole test,
    // before the dereferences below can touch an empty optional.
    ASSERT_EQ(c.has_value(), row.title.has_value());
    // Rows that expect no candidate have nothing more to check.
    if (!c) continue;
    EXPECT_EQ(c->title, *row.title);
    EXPECT_EQ(c->kind, row.kind);
    EXPECT_EQ(c->progress, row.expected_progress);
    EXPECT_EQ(c->source, "vlc");
    EXPECT_EQ(c->app, "vlc.exe");
    EXPECT_FALSE(c->link.has_value());
  }
  // NaN progress comes through as NaN rather than being clamped to 0 or 1; this call also sets
  // paused true and uses another detector.
  auto nan = build_candidate(bare, true, std::nan(""), true, "s", "a", DetectorKind::WindowTitle);
  // Both the candidate and its progress must exist before isnan dereferences them.
  ASSERT_TRUE(nan && nan->progress);
  EXPECT_TRUE(std::isnan(*nan->progress));
}

// Two renderings are checked. now_playing_to_json writes keys in a fixed order starting with
// title, while json::dump of now_playing_to_value gives them in alphabetical order.
TEST(NowPlaying, JsonForms) {
  NowPlaying full;
  full.title = "Show";
  full.season = 2;
  full.episode = 5;
  full.episode_title = "Pilot";
  full.year = 2020;
  full.kind = "tv";
  full.progress = 0.417;
  full.paused = true;
  full.source = "vlc";
  full.app = "vlc.exe";
  full.link = "https://x.example/1";
  NowPlaying minimal = item(DetectorKind::MediaSession, false, std::nullopt, "Film");
  struct Row {
    const char* name;
    NowPlaying item;
    std::string text;
    std::string value;
  };
  // The four copies differ from minimal only in progress. Absent, infinite and NaN progress all
  // render as null, and whole values keep ".0".
  NowPlaying one = minimal, zero = minimal, infinite = minimal, nan = minimal;
  one.progress = 1.0;
  zero.progress = 0.0;
  infinite.progress = std::numeric_limits<double>::infinity();
  nan.progress = std::nan("");
  const Row rows[] = {
      {"every field", full,
       R"({"title":"Show","season":2,"episode":5,"episodeTitle":"Pilot","year":2020,"kind":"tv","progress":0.417,"state":"paused","source":"vlc","app":"vlc.exe","link":"https://x.example/1"})",
       R"({"app":"vlc.exe","episode":5,"episodeTitle":"Pilot","kind":"tv","link":"https://x.example/1","progress":0.417,"season":2,"source":"vlc","state":"paused","title":"Show","year":2020})"},
      {"absent fields left out, progress null", minimal,
       R"({"title":"Film","progress":null,"state":"playing","source":"test","app":"app"})",
       R"({"app":"app","progress":null,"source":"test","state":"playing","title":"Film"})"},
      {"one", one, R"({"title":"Film","progress":1.0,"state":"playing","source":"test","app":"app"})",
       R"({"app":"app","progress":1.0,"source":"test","state":"playing","title":"Film"})"},
      {"zero", zero, R"({"title":"Film","progress":0.0,"state":"playing","source":"test","app":"app"})",
       R"({"app":"app","progress":0.0,"source":"test","state":"playing","title":"Film"})"},
      {"infinite", infinite, R"({"title":"Film","progress":null,"state":"playing","source":"test","app":"app"})",
       R"({"app":"app","progress":null,"source":"test","state":"playing","title":"Film"})"},
      {"not a number", nan, R"({"title":"Film","progress":null,"state":"playing","source":"test","app":"app"})",
       R"({"app":"app","progress":null,"source":"test","state":"playing","title":"Film"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(now_playing_to_json(row.item), row.text);
    EXPECT_EQ(json::dump(now_playing_to_value(row.item)), row.value);
  }
  // The stop message built as a value must dump to exactly the same text as the constant.
  EXPECT_EQ(json::dump(stop_payload()), kStopPayloadText);
  EXPECT_EQ(play_state_field(true), "paused");
  EXPECT_EQ(play_state_field(false), "playing");
}

// The scores show the size of single factors: tv with a season scores 132, and the same item
// without a season scores 129, so the season bonus is 3.
TEST(NowPlaying, ScoresAndRanking) {
  NowPlaying tv = item(DetectorKind::PlayerWebInterface, false, 0.5);
  tv.kind = "tv";
  tv.season = 1;
  tv.episode = 2;
  NowPlaying tv_without_season = tv;
  tv_without_season.season.reset();
  struct Row {
    const char* name;
    NowPlaying item;
    std::int32_t score;
  } rows[] = {
      {"paused media session without progress", item(DetectorKind::MediaSession, true, std::nullopt), 6},
      {"playing web interface tv with progress", tv, 132},
      {"tv without season gets no bonus", tv_without_season, 129},
      {"playing window title without progress", item(DetectorKind::WindowTitle, false, std::nullopt), 101},
      {"player controls", item(DetectorKind::PlayerControls, true, std::nullopt), 9},
      {"media server playing", item(DetectorKind::MediaServer, false, std::nullopt), 108},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(score_candidate(row.item), row.score);
  }

  const NowPlaying session = item(DetectorKind::MediaSession, false, std::nullopt, "session");
  const NowPlaying paused_web = item(DetectorKind::PlayerWebInterface, true, 0.3, "web");
  // The paused web interface item has progress but loses to a playing media session, so paused
  // state outweighs detector and progress here.
  EXPECT_EQ(pick_top_candidate({paused_web, session})->title, "session");
  const NowPlaying first = item(DetectorKind::MediaSession, false, std::nullopt, "first");
  const NowPlaying second = item(DetectorKind::MediaSession, false, std::nullopt, "second");
  // The two sessions score the same, and the earlier one in the list is picked.
  EXPECT_EQ(pick_top_candidate({first, second, paused_web})->title, "first");
  EXPECT_FALSE(pick_top_candidate({}).has_value());
}

// now_playing_eq takes optionals: an absent record never equals a present one.
TEST(NowPlaying, EqualityComparesEveryField) {
  const NowPlaying a = item(DetectorKind::MediaSession, false, 0.5);
  NowPlaying other_detector = a;
  other_detector.detector = DetectorKind::WindowTitle;
  NowPlaying nan = a;
  nan.progress = std::nan("");
  NowPlaying no_progress = a;
  no_progress.progress.reset();
  EXPECT_TRUE(now_playing_eq(a, a));
  EXPECT_FALSE(now_playing_eq(std::nullopt, a));
  EXPECT_FALSE(now_playing_eq(a, other_detector));
  // NaN progress is never equal, not even to the same record, so an item carrying NaN always
  // compares as changed.
  EXPECT_FALSE(now_playing_eq(nan, nan));
  EXPECT_FALSE(now_playing_eq(a, no_progress));
  // Two records that both lack progress are equal; absent progress is not treated like NaN.
  EXPECT_TRUE(now_playing_eq(no_progress, no_progress));
  EXPECT_EQ(detector_kind_name(DetectorKind::PlayerWebInterface), "player web interface");
}

}  // namespace
}  // namespace tovik::detect
