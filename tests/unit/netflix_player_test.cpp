// The Netflix player reader on scripted desktops: the address and player stages, the labels,
// their memory, and every decision of the rewrite of the Netflix rows.
#include "detect/netflix_player.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "detect/netflix_lookup.hpp"
#include "detect/streaming_readers.hpp"
#include "detect/streaming_window.hpp"
#include "detect/windows_scan.hpp"
#include "platform/sim/sim_desktop.hpp"

namespace tovik::detect {
namespace {

using platform::SimDesktop;

// On a parse error this records a non-fatal failure with the reader's message. It then returns an
// empty scene, so the test goes on and fails at its own checks.
platform::SimScene scene(const std::string& json) {
  auto parsed = platform::read_sim_scene(json);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  return parsed.value_or(platform::SimScene{});
}

// A Netflix tab in Edge whose elements are `elements` (JSON array text).
std::string edge_window(const std::string& elements, const std::string& title = "Netflix - Microsoft Edge") {
  // One visible window (handle 7, pid 12) holding `elements` as its automation tree. Its process
  // image is a browser executable, so the window passes the browser check.
  return R"({"windows": [{"handle": 7, "title": ")" + title + R"(", "pid": 12, "elements": )" +
         elements + R"(}], "processes": [{"pid": 12, "image": "C:\\Program Files\\Microsoft\\Edge\\msedge.exe"}]})";
}

// The id 81234567 is in the address path. The query string after it must not change what is read.
const std::string kWatchDocument =
    R"([{"control_type": "Document", "value": "https://www.netflix.com/watch/81234567?trackId=255&tctx=0"}])";

// The document address is `/browse`, which holds no id. The id can only come from the numeric
// `automation_id` under the `watch-video` element, and the Text names become labels (" Show " is
// expected back trimmed).
const std::string kLabelledPlayer = R"([{"control_type": "Document", "value": "https://www.netflix.com/browse",
  "children": [{"class_name": "watch-video", "children": [
    {"control_type": "Text", "name": " Show "},
    {"control_type": "Text", "name": "S2:E5"},
    {"control_type": "Text", "name": "Episode Name"},
    {"control_type": "Button", "automation_id": "81234567"}]}]}])";

// A media-session row as the app publishes it, with only "Netflix" as its title. The decision is
// preset to the ignored text, so tests can tell whether the readers rewrote it. `status` lets a
// test choose Playing, Paused or Stopped.
MediaSessionRow netflix_row(std::string status = "Playing") {
  MediaSessionRow row;
  row.aumid = "4DF9E0F8.Netflix_mcm4njqhnhss8!Netflix.App";
  row.app_kind = "video";
  row.source = "netflix";
  row.title = "Netflix";
  row.playback_type = "Video";
  row.status = std::move(status);
  row.progress = 0.5;
  row.decision = "ignored: the Netflix app publishes only \"Netflix\"";
  return row;
}

class NetflixPlayer : public ::testing::Test {
 protected:
  // Both the player memory and the look-up cache live across tests, so both are emptied. The hooks
  // record requested ids instead of running look-ups, so no network is used.
  void SetUp() override {
    netflix_player_memory().clear();
    netflix_lookup_cache().clear();
    hooks.clock = &clock;
    hooks.start_lookup = [this](std::uint64_t id) { started.push_back(id); };
  }
  // Each call builds a fresh simulated desktop from the scene and rewrites `rows` in place. It
  // adds the number of `top_level_windows` calls to `reads`, so tests can check whether windows
  // were enumerated at all.
  std::vector<MediaSessionRow> apply(const std::string& scene_json, std::vector<MediaSessionRow> rows) {
    SimDesktop sim(scene(scene_json));
    const auto desktop = sim.desktop();
    run_streaming_readers(rows, desktop, hooks);
    reads += sim.calls("top_level_windows");
    return rows;
  }
  ManualClock clock;
  NetflixReaderHooks hooks;
  std::vector<std::uint64_t> started;
  std::uint32_t reads = 0;
};

TEST_F(NetflixPlayer, ReadsTheIdFromTheWatchAddress) {
  SimDesktop sim(scene(edge_window(kWatchDocument)));
  // The read is tried directly, without any rows, to test the reader alone.
  const auto read = read_netflix_player(sim.desktop());
  const auto* found = std::get_if<NetflixPlayerFound>(&read);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, 81234567u);
  // The watch document has no `watch-video` element, so no labels are collected.
  EXPECT_TRUE(found->labels.empty());
}

TEST_F(NetflixPlayer, ReadsTheIdFromTheNumericAutomationIdUnderWatchVideo) {
  SimDesktop sim(scene(edge_window(kLabelledPlayer)));
  const auto read = read_netflix_player(sim.desktop());
  const auto* found = std::get_if<NetflixPlayerFound>(&read);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, 81234567u);
  // Labels keep tree order and lose their surrounding spaces. The Button carries only the id.
  EXPECT_EQ(found->labels, (std::vector<std::string>{"Show", "S2:E5", "Episode Name"}));
}

// Both the executable path and the title form decide the read. An mpv window with a page title is
// not read. A Firefox image whose title lacks spaces around the dash is not read either.
TEST_F(NetflixPlayer, ReadsTheChromiumAndFirefoxFamiliesOnLinuxToo) {
  struct Row {
    const char* image;
    const char* title;
    bool read;
  } rows[] = {
      {"/usr/lib/chromium/chromium", "Netflix - Chromium", true},
      {"/opt/google/chrome/chrome", "Netflix - Google Chrome", true},
      {"/opt/brave.com/brave/brave", "Netflix - Brave", true},
      {"/opt/microsoft/msedge/msedge", "Netflix - Microsoft Edge", true},
      {"/opt/vivaldi/vivaldi-bin", "Netflix - Vivaldi", true},
      {"/usr/lib/x86_64-linux-gnu/opera/opera", "Netflix - Opera", true},
      {"/usr/lib/firefox-esr/firefox-esr", "Netflix — Mozilla Firefox", true},
      {"/usr/lib/firefox/firefox", "Netflix — Mozilla Firefox Private Browsing", true},
      {"/app/lib/firefox/firefox", "Netflix — Mozilla Firefox", true},
      {"/usr/share/librewolf/librewolf", "Netflix — LibreWolf", true},
      {"/opt/waterfox/waterfox", "Netflix — Waterfox", true},
      {"/opt/floorp/floorp", "Netflix — Floorp", true},
      {"/usr/bin/mpv", "Netflix - mpv", false},
      {"/usr/lib/firefox-esr/firefox-esr", "Netflix—Mozilla Firefox", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.image);
    const std::string json = R"({"windows": [{"handle": 7, "title": ")" + std::string(row.title) +
                             R"(", "pid": 12, "elements": )" + kWatchDocument +
                             R"(}], "processes": [{"pid": 12, "image": ")" + row.image + R"("}]})";
    SimDesktop sim(scene(json));
    const auto read = read_netflix_player(sim.desktop());
    EXPECT_EQ(std::holds_alternative<NetflixPlayerFound>(read), row.read);
  }
}

// A page title is exactly the page name, or the page name followed by " - " or " — " and anything
// after it. For example, "Netflix - Audio playing - Chromium" passes. Case matters, and an en
// dash, a missing space, a colon or any text before the name all fail.
TEST(NetflixPlayerWindows, APageWindowIsThePageAloneOrThePageBeforeTheBrowsersName) {
  struct Row {
    const char* title;
    bool page;
  } rows[] = {
      {"Netflix", true},
      {"Netflix - Chromium", true},
      {"Netflix \u2014 Mozilla Firefox", true},
      {"Netflix - Audio playing - Chromium", true},
      {"Netflixx - Chromium", false},
      {"netflix - Chromium", false},
      {"Netflix: Browse - Chromium", false},
      {"Netflix\u2014Mozilla Firefox", false},
      {"Netflix \u2013 Mozilla Firefox", false},
      {"My Netflix - Chromium", false},
      {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_page_window_title(row.title, "Netflix"), row.page) << row.title;
}

TEST_F(NetflixPlayer, PassesOverWindowsThatAreNotNetflixInABrowser) {
  // The expected result is NoId for all three windows. The first pairs a hyphen title with a
  // Firefox image, the second has a lower-case title, and the third is not visible. Passing over
  // windows is not a failure.
  const std::string json = R"({"windows": [
    {"handle": 1, "title": "Netflix - Mozilla Firefox", "pid": 1, "elements": )" + kWatchDocument + R"(},
    {"handle": 2, "title": "netflix - Microsoft Edge", "pid": 2, "elements": )" + kWatchDocument + R"(},
    {"handle": 3, "title": "Netflix", "pid": 2, "visible": false, "elements": )" + kWatchDocument + R"(}],
    "processes": [{"pid": 1, "image": "C:\\Mozilla Firefox\\firefox.exe"},
                  {"pid": 2, "image": "C:\\Google\\Chrome\\CHROME.EXE"}]})";
  SimDesktop sim(scene(json));
  EXPECT_TRUE(std::holds_alternative<NetflixPlayerNoId>(read_netflix_player(sim.desktop())));
}

TEST_F(NetflixPlayer, AddressStageFailuresFallBackToThePlayerControls) {
  // The address holds 111111111, while the expected id is 81234567 from the automation id. The
  // result therefore proves that the address stage failed and the player stage supplied the id.
  const std::string player = R"([{"control_type": "Document", "value": "https://www.netflix.com/watch/111111111",
    "children": [{"class_name": "watch-video", "children": [{"automation_id": "81234567"}]}]}])";
  for (const char* failure : {R"("fail": {"create_cache_request": {"text": "E_FAIL", "calls": [1]}},)",
                              R"("fail": {"find_all": {"text": "E_FAIL", "calls": [1]}},)"}) {
    SCOPED_TRACE(failure);
    std::string json = edge_window(player);
    if (std::string_view(failure).find("find_all") != std::string_view::npos) {
      // Inserted into the window object, so `find_all` fails on the window's element rather than
      // on the `watch-video` element.
      json.insert(json.find("\"elements\""), failure);  // the window's own element
    } else {
      // Inserted just after the opening brace, at the scene's top level, so only the first
      // `create_cache_request` call fails.
      json.insert(1, failure);
    }
    SimDesktop sim(scene(json));
    const auto read = read_netflix_player(sim.desktop());
    const auto* found = std::get_if<NetflixPlayerFound>(&read);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, 81234567u);
  }
}

TEST_F(NetflixPlayer, FailsWhenTheWindowsOrThePlayerStageCannotBeRead) {
  struct Row {
    const char* name;
    std::string json;
    std::string error;
  };
  // Each of these failures ends the read as Failed with the injected text unchanged. The third
  // fails the second `create_cache_request` call, the one the player stage makes. This contrasts
  // with call 1, which the fallback test survives.
  const std::vector<Row> rows = {
      {"windows", R"j({"fail": {"top_level_windows": "Access is denied. (0x80070005)"}})j",
       "Access is denied. (0x80070005)"},
      {"automation", R"j({"fail": {"create_automation": "Class not registered (0x80040154)"}})j",
       "Class not registered (0x80040154)"},
      {"player cache request",
       edge_window(kWatchDocument).insert(1, R"("fail": {"create_cache_request": {"text": "E_FAIL", "calls": [2]}},)"),
       "E_FAIL"},
      {"search under the player",
       edge_window(R"([{"class_name": "watch-video", "fail": {"find_all": "E_ACCESSDENIED"}}])"), "E_ACCESSDENIED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimDesktop sim(scene(row.json));
    const auto read = read_netflix_player(sim.desktop());
    const auto* failed = std::get_if<NetflixPlayerFailed>(&read);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error, row.error);
  }
}

TEST(NetflixPlayerLabels, TakesShowEpisodeAndEpisodeTitleAroundTheEpisodeLabel) {
  const std::string long_title(201, 'x');
  struct Row {
    const char* name;
    std::vector<std::string> labels;
    std::optional<NetflixPlayerLabels> expected;
  };
  // The first episode label is the anchor. The label just before it is the show and the one just
  // after is the episode title, so "Back" is ignored. A following label longer than 200 bytes, or
  // one that is itself an episode label, is not taken. Spaces around the colon are accepted.
  const std::vector<Row> rows = {
      {"full", {"Back", "Show", "S2:E5", "Episode Name"}, NetflixPlayerLabels{"Show", "Episode Name", 2, 5}},
      {"spaced season", {"Show", "S12 : E105"}, NetflixPlayerLabels{"Show", std::nullopt, 12, 105}},
      {"episode only", {"Film", "E3"}, NetflixPlayerLabels{"Film", std::nullopt, std::nullopt, 3}},
      {"first label", {"S1:E1", "Pilot"}, NetflixPlayerLabels{std::nullopt, "Pilot", 1, 1}},
      {"long title", {"Show", "S1:E2", long_title}, NetflixPlayerLabels{"Show", std::nullopt, 1, 2}},
      {"title at 200 bytes", {"Show", "S1:E2", std::string(200, 'y')},
       NetflixPlayerLabels{"Show", std::string(200, 'y'), 1, 2}},
      {"next is an episode label", {"Show", "E3", "E4"}, NetflixPlayerLabels{"Show", std::nullopt, std::nullopt, 3}},
      {"no episode label", {"Show", "Season 2", "S2E5", "E12345"}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(player_labels(row.labels), row.expected);
  }
}

// The first scan stores Pending and starts one look-up. The second scan finds Pending and starts
// none, so `started` holds the id once.
TEST_F(NetflixPlayer, FirstScanStartsOneLookUpAndLaterScansWaitForIt) {
  auto rows = apply(edge_window(kWatchDocument), {netflix_row()});
  EXPECT_EQ(rows[0].decision, "ignored for now: Netflix video 81234567: looking it up on netflix.com\u2026");
  EXPECT_FALSE(rows[0].candidate);
  rows = apply(edge_window(kWatchDocument), {netflix_row()});
  EXPECT_EQ(rows[0].decision, "ignored for now: Netflix video 81234567: looking it up on netflix.com\u2026");
  EXPECT_EQ(started, (std::vector<std::uint64_t>{81234567}));
  ASSERT_TRUE(netflix_lookup_cache().get(81234567));
  EXPECT_TRUE(std::holds_alternative<NetflixLookupCache::Pending>(*netflix_lookup_cache().get(81234567)));
}

TEST_F(NetflixPlayer, LookedUpEpisodeBecomesACandidateWithTheTitlePageLink) {
  // A finished look-up stored ahead of the scan. The row becomes a candidate with no new look-up
  // started.
  netflix_lookup_cache().store(81234567, NetflixLookupCache::Done{NetflixTitle{
      .title = "Dark", .episode_title = "Secrets", .season = 1, .episode = 1, .runtime = 3060}});
  const auto rows = apply(edge_window(kWatchDocument), {netflix_row("Paused")});
  EXPECT_EQ(rows[0].decision, "candidate (Netflix video 81234567, looked up on netflix.com)");
  ASSERT_TRUE(rows[0].candidate);
  const NowPlaying& item = *rows[0].candidate;
  EXPECT_EQ(item.title, "Dark");
  EXPECT_EQ(item.season, 1u);
  EXPECT_EQ(item.episode, 1u);
  EXPECT_EQ(item.episode_title, "Secrets");
  EXPECT_EQ(item.kind, "tv");
  // Paused comes from the row's status, and progress and app come from the row. The kind is "tv"
  // because the title has an episode, and the link is built from the id.
  EXPECT_TRUE(item.paused);
  EXPECT_EQ(item.progress, 0.5);
  EXPECT_EQ(item.source, "netflix");
  EXPECT_EQ(item.app, "4DF9E0F8.Netflix_mcm4njqhnhss8!Netflix.App");
  EXPECT_EQ(item.link, "https://www.netflix.com/title/81234567");
  ASSERT_TRUE(rows[0].parsed);
  EXPECT_EQ(rows[0].parsed->title, "Dark");
  EXPECT_TRUE(started.empty());
}

TEST_F(NetflixPlayer, LookUpWithoutTheTitleAndFailedLookUpsHaveTheirDecisions) {
  netflix_lookup_cache().store(81234567, NetflixLookupCache::Done{std::nullopt});
  auto rows = apply(edge_window(kWatchDocument), {netflix_row()});
  EXPECT_EQ(rows[0].decision, "ignored: Netflix video 81234567 is not on its public title page");

  // The failure is stamped at the current clock time. At 19,999 ms it is still reported with no
  // new start. At 20,000 ms the look-up is started again, so a failure waits 20 s before a retry.
  netflix_lookup_cache().store(81234567, NetflixLookupCache::Failed{"netflix.com HTTP 404 Not Found", clock.mono()});
  clock.advance(std::chrono::milliseconds(19'999));
  rows = apply(edge_window(kWatchDocument), {netflix_row()});
  EXPECT_EQ(rows[0].decision, "ignored for now: Netflix video 81234567: netflix.com HTTP 404 Not Found");
  EXPECT_TRUE(started.empty());

  clock.advance(std::chrono::milliseconds(1));
  rows = apply(edge_window(kWatchDocument), {netflix_row()});
  EXPECT_EQ(rows[0].decision, "ignored for now: Netflix video 81234567: looking it up on netflix.com\u2026");
  EXPECT_EQ(started, (std::vector<std::uint64_t>{81234567}));
}

TEST_F(NetflixPlayer, WithoutARuntimeTheIdIsMarkedFailedNotPending) {
  // Without a start hook the id is stored as Failed. No later scan then waits on a Pending entry
  // that no task would ever resolve.
  hooks.start_lookup = nullptr;
  const auto rows = apply(edge_window(kWatchDocument), {netflix_row()});
  EXPECT_EQ(rows[0].decision,
            "ignored for now: Netflix video 81234567: netflix.com: the look-up could not be started");
  EXPECT_TRUE(std::holds_alternative<NetflixLookupCache::Failed>(*netflix_lookup_cache().get(81234567)));
}

TEST_F(NetflixPlayer, PlayerLabelsGiveTheShowAndEpisodeWhileTheLookUpIsPending) {
  // The look-up is left pending by the recording hook. The labels alone give the candidate, which
  // has no link because no title page was read.
  const auto rows = apply(edge_window(kLabelledPlayer), {netflix_row()});
  EXPECT_EQ(rows[0].decision,
            "candidate (show from the Netflix player) + S2:E5 \"Episode Name\" from the Netflix player");
  ASSERT_TRUE(rows[0].candidate);
  EXPECT_EQ(rows[0].candidate->title, "Show");
  EXPECT_EQ(rows[0].candidate->season, 2u);
  EXPECT_EQ(rows[0].candidate->episode, 5u);
  EXPECT_EQ(rows[0].candidate->episode_title, "Episode Name");
  EXPECT_EQ(rows[0].candidate->kind, "tv");
  EXPECT_FALSE(rows[0].candidate->link);
}

TEST_F(NetflixPlayer, EpisodeLabelWithoutSeasonOnlyAddsToTheDecision) {
  const std::string player = R"([{"class_name": "watch-video", "children": [
    {"control_type": "Text", "name": "Film"}, {"control_type": "Text", "name": "E3"},
    {"automation_id": "70123456"}]}])";
  // "E3" has no season, so the candidate keeps the show "Film" but leaves season and episode
  // unset. E3 appears only in the decision text.
  const auto rows = apply(edge_window(player), {netflix_row()});
  EXPECT_EQ(rows[0].decision, "candidate (show from the Netflix player) + E3 from the Netflix player");
  ASSERT_TRUE(rows[0].candidate);
  EXPECT_FALSE(rows[0].candidate->season);
  EXPECT_FALSE(rows[0].candidate->episode);
}

TEST_F(NetflixPlayer, RemembersLabelsForWhenThePlayerControlsAreHidden) {
  // This scan stores the labels for id 81234567. The next scan finds only the id under
  // `watch-video` and reuses them.
  apply(edge_window(kLabelledPlayer), {netflix_row()});
  const std::string hidden = R"([{"class_name": "watch-video", "children": [{"automation_id": "81234567"}]}])";
  const auto rows = apply(edge_window(hidden), {netflix_row()});
  EXPECT_EQ(rows[0].decision,
            "candidate (show from the Netflix player) + S2:E5 \"Episode Name\" from the Netflix player");
}

TEST_F(NetflixPlayer, LabelsCompleteALookedUpShowWithoutEpisode) {
  // A show with no episode. The labels fill in season 2, episode 5 and the episode title, and the
  // decision names both sources.
  netflix_lookup_cache().store(81234567, NetflixLookupCache::Done{NetflixTitle{.title = "Dark"}});
  const auto rows = apply(edge_window(kLabelledPlayer), {netflix_row()});
  EXPECT_EQ(rows[0].decision,
            "candidate (Netflix video 81234567, looked up on netflix.com) + S2:E5 \"Episode Name\" from the "
            "Netflix player");
  ASSERT_TRUE(rows[0].parsed);
  EXPECT_EQ(rows[0].parsed->season, 2u);
  EXPECT_EQ(rows[0].parsed->episode, 5u);
  EXPECT_EQ(rows[0].parsed->episode_title, "Episode Name");
}

TEST_F(NetflixPlayer, LabelsLeaveALookedUpFilmAlone) {
  // For a film the labels are ignored. Kind stays "movie" and no episode is added.
  netflix_lookup_cache().store(81234567, NetflixLookupCache::Done{NetflixTitle{
      .title = "Some Film", .runtime = 6480, .is_movie = true}});
  const auto rows = apply(edge_window(kLabelledPlayer), {netflix_row()});
  EXPECT_EQ(rows[0].decision, "candidate (Netflix video 81234567, looked up on netflix.com)");
  ASSERT_TRUE(rows[0].candidate);
  EXPECT_EQ(rows[0].candidate->kind, "movie");
  EXPECT_FALSE(rows[0].candidate->episode);
}

TEST_F(NetflixPlayer, NoReadableIdAndFailedReadsHaveTheirDecisions) {
  // Nothing here yields an id. Reasons: an address without `/watch/`, a 21-digit watch id, another
  // host, automation ids of four or eleven digits, and one containing a letter.
  const std::string no_id = R"([{"control_type": "Document", "value": "https://www.netflix.com/browse"},
    {"control_type": "Document", "value": "https://www.netflix.com/watch/123456789012345678901"},
    {"control_type": "Document", "value": "https://www.example.com/watch/81234567"},
    {"class_name": "watch-video", "children": [{"automation_id": "1234"}, {"automation_id": "12345678901"},
                                               {"automation_id": "12a456"}]}])";
  auto rows = apply(edge_window(no_id), {netflix_row()});
  EXPECT_EQ(rows[0].decision,
            "ignored: Netflix publishes only \"Netflix\", and its player id is not readable yet (open the "
            "Netflix window or tab; it can take a few seconds after playback starts)");
  // A failed window enumeration gives a different decision, one that carries the error text.
  rows = apply(R"j({"fail": {"top_level_windows": "Access is denied. (0x80070005)"}})j", {netflix_row()});
  EXPECT_EQ(rows[0].decision,
            "ignored: Netflix publishes only \"Netflix\" and reading its player failed (Access is denied. "
            "(0x80070005))");
}

// Firefox publishes the playing page's address: the row's video is known without a tree, and
// a window that shows another video gives it nothing.
TEST_F(NetflixPlayer, TheAddressThatTheSessionPublishesNamesItsVideo) {
  // This row carries the playing page's address itself, so its id is known even with no windows.
  MediaSessionRow firefox = netflix_row();
  firefox.app_kind = "browser";
  firefox.aumid = "firefox.instance_1_617";
  firefox.url = "https://www.netflix.com/watch/70000001?trackId=14170286";
  auto rows = apply(R"({"windows": []})", {firefox});
  EXPECT_EQ(rows[0].decision, "ignored for now: Netflix video 70000001: looking it up on netflix.com\u2026");
  EXPECT_EQ(started, (std::vector<std::uint64_t>{70000001}));

  // The window shows another video with its labels: those stay with that video.
  rows = apply(edge_window(kLabelledPlayer), {firefox, netflix_row()});
  EXPECT_EQ(rows[0].decision, "ignored for now: Netflix video 70000001: looking it up on netflix.com\u2026");
  EXPECT_FALSE(rows[0].candidate);
  EXPECT_EQ(rows[1].decision,
            "candidate (show from the Netflix player) + S2:E5 \"Episode Name\" from the Netflix player");
  EXPECT_EQ(started, (std::vector<std::uint64_t>{70000001, 81234567}));

  // Labels remembered for the session's own video complete it, whatever the window shows now.
  firefox.url = "https://www.netflix.com/watch/81234567";
  // The window now has no labels, but the labels stored earlier for 81234567 complete the row
  // through its own address.
  rows = apply(edge_window(kWatchDocument), {firefox});
  EXPECT_EQ(rows[0].decision,
            "candidate (show from the Netflix player) + S2:E5 \"Episode Name\" from the Netflix player");

  // An address of another site, or without a video, names nothing.
  for (const char* url : {"https://www.example.com/watch/70000002", "https://www.netflix.com/browse", ""}) {
    firefox.url = url;
    rows = apply(R"({"windows": []})", {firefox});
    EXPECT_EQ(rows[0].decision,
              "ignored: Netflix publishes only \"Netflix\", and its player id is not readable yet (open the "
              "Netflix window or tab; it can take a few seconds after playback starts)")
        << url;
  }
}

TEST_F(NetflixPlayer, ReadsWindowsOnlyWhenARowNeedsIt) {
  // A stopped row, a row that already has a candidate, and a row from another source all need
  // nothing. No windows are read and their decisions stay as they were.
  MediaSessionRow stopped = netflix_row("Stopped");
  MediaSessionRow with_show = netflix_row();
  with_show.candidate = NowPlaying{};
  with_show.candidate->title = "Known";
  MediaSessionRow other = netflix_row();
  other.source = "hulu";
  const auto rows = apply(edge_window(kWatchDocument), {stopped, with_show, other});
  EXPECT_EQ(reads, 0u);
  EXPECT_EQ(rows[0].decision, stopped.decision);
  EXPECT_TRUE(started.empty());

  // Two rows that need the player share one window read. Both resolve to the same id, so only one
  // look-up starts.
  apply(edge_window(kWatchDocument), {netflix_row(), netflix_row("Paused")});
  EXPECT_EQ(reads, 1u);
  EXPECT_EQ(started.size(), 1u);
}

// Storing 101 entries keeps all 101. Settling a new id while over 100 empties the memory before
// inserting, leaving 1. Settling with nullopt returns what is stored: id 500's labels, and nothing
// for id 1 because it was emptied.
TEST(NetflixPlayerMemory, IsEmptiedBeforeAnInsertWhenItHoldsMoreThanAHundred) {
  NetflixPlayerMemory memory;
  for (std::uint64_t id = 1; id <= 101; ++id) memory.store(id, NetflixPlayerLabels{.episode = 1});
  EXPECT_EQ(memory.size(), 101u);
  memory.settle(500, NetflixPlayerLabels{.episode = 2});
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory.settle(500, std::nullopt), NetflixPlayerLabels{.episode = 2});
  EXPECT_EQ(memory.settle(1, std::nullopt), std::nullopt);
}

TEST_F(NetflixPlayer, TheScanRunsTheReadersOverItsSessionRows) {
  std::string json = edge_window(kLabelledPlayer);
  // The session is put in the scene so that the scan itself builds the row from it.
  json.insert(1, R"("sessions": [{"app_id": "4DF9E0F8.Netflix_mcm4njqhnhss8!Netflix.App", "status": "Playing",
    "properties": {"title": "Netflix", "playback_type": "Video"}}],)");
  SimDesktop sim(scene(json), clock);
  const auto desktop = sim.desktop();
  // This runs the full blocking scan with media-session detection on, so the readers run as part
  // of the scan rather than through `apply`.
  const ScanSnapshot snapshot = scan_windows_blocking(ScanEnv{desktop, clock}, ScanOptions{.detect_media_sessions = true}.word());
  ASSERT_TRUE(snapshot.media_sessions.has_value()) << snapshot.media_sessions.error();
  ASSERT_EQ(snapshot.media_sessions->size(), 1u);
  const MediaSessionRow& row = snapshot.media_sessions->front();
  EXPECT_EQ(row.decision,
            "candidate (show from the Netflix player) + S2:E5 \"Episode Name\" from the Netflix player");
  ASSERT_TRUE(row.candidate);
  EXPECT_EQ(row.candidate->episode, 5u);
}

}  // namespace
}  // namespace tovik::detect
