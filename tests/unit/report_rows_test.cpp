/*
 * Checks the JSON writers for the pieces of a detection report: a session's timeline, a
 * media-session row, a window row and a parsed title. Each test builds a value, dumps it with
 * json::dump and compares the whole text, so key order, number spelling and null handling are all
 * fixed at once. Non-finite doubles and empty optionals come out as null, and whole numbers keep a
 * trailing .0.
 */
#include "detect/report_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovik::detect {
namespace {

// Non-finite inputs that the timeline writer must turn into null rather than into invalid JSON.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Number spelling: 0.1 + 0.2 must come out as 0.30000000000000004, the shortest text that reads
// back to the same double, and 1e21 takes the exponent form.
TEST(SessionTimelineJson, NumbersInShortestFormAndNonFiniteAsNull) {
  struct Row {
    const char* name;
    SessionTimeline timeline;
    std::string expected;
  } rows[] = {
      {"whole values keep .0", {0, 1500, 300, 2.0}, R"({"start":0.0,"end":1500.0,"position":300.0,"updatedAgo":2.0})"},
      {"shortest round trip", {0.1 + 0.2, 1e21, 1.5e-7, std::nullopt},
       R"({"start":0.30000000000000004,"end":1e+21,"position":1.5e-07,"updatedAgo":null})"},
      {"not finite", {kNaN, kInf, -kInf, kNaN}, R"({"start":null,"end":null,"position":null,"updatedAgo":null})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json::dump(session_timeline_to_json(row.timeline)), row.expected);
  }
}

TEST(MediaSessionRowJson, AbsentValuesAreNullAndTheCandidateIsNotWritten) {
  MediaSessionRow row;
  row.aumid = "app";
  row.app_kind = "other";
  // A NaN progress is written as null, just like an absent one.
  row.progress = kNaN;
  row.decision = "ignored: not a video app";
  // A candidate is set, yet the expected text has no key for it, so the candidate is never
  // written.
  row.candidate = NowPlaying{};
  EXPECT_EQ(json::dump(media_session_row_to_json(row)),
            R"({"aumid":"app","name":"","appKind":"other","source":null,"title":"","artist":"","albumTitle":"",)"
            R"("albumArtist":"","subtitle":"","playbackType":"","status":"","timeline":null,"progress":null,)"
            R"("parsed":null,"decision":"ignored: not a video app"})");
  // A finite whole progress reappears as 1.0, followed directly by the next key.
  row.progress = 1.0;
  EXPECT_NE(json::dump(media_session_row_to_json(row)).find(R"("progress":1.0,)"), std::string::npos);
  // The player's own name follows the app id as the bus gives it; the published address is not
  // written.
  row.aumid = "chromium.instance29153";
  row.name = "Chromium";
  row.url = "https://www.example.com/watch";
  // The url field is set here, and the check below finds no trace of it in the text.
  const std::string named = json::dump(media_session_row_to_json(row));
  EXPECT_NE(named.find(R"({"aumid":"chromium.instance29153","name":"Chromium","appKind":)"), std::string::npos);
  EXPECT_EQ(named.find("www.example.com"), std::string::npos);
}

// The clock is an optional string: unset leaves the key out, while an empty string still writes
// "clock":"" between parsed and decision.
TEST(WindowRowJson, TheClockKeyIsLeftOutWithoutAClock) {
  WindowRow row;
  row.exe = "mpv.exe";
  row.title = "Film.2019.mkv - mpv";
  row.role = "player";
  row.source = "mpv";
  row.decision = "candidate";
  EXPECT_EQ(json::dump(window_row_to_json(row)),
            R"({"exe":"mpv.exe","title":"Film.2019.mkv - mpv","role":"player","source":"mpv",)"
            R"("parsed":null,"decision":"candidate"})");
  row.clock = "";
  EXPECT_EQ(json::dump(window_row_to_json(row)),
            R"({"exe":"mpv.exe","title":"Film.2019.mkv - mpv","role":"player","source":"mpv",)"
            R"("parsed":null,"clock":"","decision":"candidate"})");
}

// MediaKind::Unknown is written as null. Every other field stays fixed, so only the kind differs
// between rows.
TEST(ParsedTitleJson, KindNamesAndNulls) {
  struct Row {
    MediaKind kind;
    const char* expected;
  } rows[] = {
      {MediaKind::Tv, R"({"title":"T","season":1,"episode":null,"episodeTitle":null,"year":null,"kind":"tv"})"},
      {MediaKind::Movie, R"({"title":"T","season":1,"episode":null,"episodeTitle":null,"year":null,"kind":"movie"})"},
      {MediaKind::Unknown, R"({"title":"T","season":1,"episode":null,"episodeTitle":null,"year":null,"kind":null})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    ParsedTitle parsed;
    parsed.title = "T";
    parsed.season = 1;
    parsed.kind = row.kind;
    EXPECT_EQ(json::dump(parsed_title_to_json(parsed)), row.expected);
  }
  // An empty optional title is written as the bare literal null, not as an object of nulls.
  EXPECT_EQ(json::dump(parsed_title_to_json(std::optional<ParsedTitle>{})), "null");
}

}  // namespace
}  // namespace tovik::detect
