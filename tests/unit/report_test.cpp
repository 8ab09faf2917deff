/*
 * Exercises the detection report from evaluation to text: one detection cycle run over scripted
 * sources, the ranking that orders the candidates by score and gives each a decision, and the full
 * and site JSON forms. The Report fixture gathers a recording shell, the settings, the detection
 * state and a manual clock into a DetectHost. It then runs evaluate_candidates_for_report on the
 * runtime's executor and blocks on a future for the result. ScriptedSources answers the desktop
 * scan and the four network reads from fields that each test fills. RichReport builds a large
 * scene whose two forms are compared with golden texts. The later tests cover pausing, empty and
 * failing scans, the untouched loop state, requests that share one evaluation, real readers over
 * local HTTP servers and a simulated desktop.
 */
#include "detect/report.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "detect/report_rows.hpp"
#include "detect/report_task.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "support/gate.hpp"
#include "support/local_http_server.hpp"
#include "support/recording_shell.hpp"
#include "support/test_paths.hpp"
#include "support/platform_texts.hpp"

namespace tovik::detect {
namespace {

using testing::HttpExchange;
using testing::LocalHttpServer;
using testing::ScriptedResponse;

// Fixes source "test" and app "app.exe", so only the title, the paused flag, the detector and any
// fields set afterwards tell two items apart or change their scores.
NowPlaying item(std::string title, DetectorKind kind, bool paused = false) {
  NowPlaying n;
  n.title = std::move(title);
  n.paused = paused;
  n.source = "test";
  n.app = "app.exe";
  n.detector = kind;
  return n;
}

// Adds season, episode, kind "tv" and an optional progress on top of item. A nullopt progress is
// what makes the ranking tests add the no-progress note to "USED".
NowPlaying episode(std::string title, std::uint32_t season, std::uint32_t ep, std::optional<double> progress,
                   DetectorKind kind, bool paused = false) {
  NowPlaying n = item(std::move(title), kind, paused);
  n.season = season;
  n.episode = ep;
  n.kind = "tv";
  n.progress = progress;
  return n;
}

// The desktop and the four network sources, answering from scripts.
struct ScriptedSources {
  // Guards the recorded options and the reads of snapshot and answers, since the scan and network
  // lambdas run on the runtime's executor while the test thread fills and inspects these fields.
  std::mutex mutex;
  // Each scan call appends its options word, so a test can count the scans and check the mode
  // bits.
  std::vector<std::uint32_t> scan_options;
  // Starts as an empty session list plus an empty window scan, so a fixture that sets nothing gets
  // no rows and no candidates.
  ScanSnapshot snapshot{std::vector<MediaSessionRow>{}, WindowScan{}};
  // Keyed by source name. A name with no entry answers a successful empty list, meaning nothing is
  // playing, not an error.
  std::map<std::string, SourceResult> answers;

  // Copies the answer while holding the lock, so a test may change answers between evaluations.
  SourceResult answer(const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = answers.find(name);
    return it == answers.end() ? SourceResult{std::vector<NowPlaying>{}} : it->second;
  }
  // Every lambda captures this, so the ScriptedSources must outlive every evaluation that uses its
  // sources. The network lambdas ignore the client and the settings, so ports and tokens have no
  // effect on what they answer.
  CycleSources sources() {
    return CycleSources{
        [this](std::uint32_t options) {
          std::lock_guard lock(mutex);
          scan_options.push_back(options);
          return snapshot;
        },
        [this](const http::Client&, const PlayerHttp&) { return answer("vlc"); },
        [this](const http::Client&, const PlayerHttp&) { return answer("mpc"); },
        [this](const http::Client&, const ServerSettings&) { return answer("plex"); },
        [this](const http::Client&, const ServerSettings&) { return answer("jellyfin"); }};
  }
};

class Report : public ::testing::Test {
 protected:
  Runtime runtime{1, 2};
  http::Client client = std::move(*build_http_client());
  SettingsState settings{Settings{}};
  DetectState state;
  testing::RecordingShell shell;
  // Starts at 1'700'000'000'000 ms, the generatedAt of the golden texts. The clock moves only when
  // a test advances it, so two evaluations taken without an advance carry the same time.
  ManualClock clock{1'700'000'000'000};
  ScriptedSources scripted;

  // Both pointers start null, which the report writes as credentialStore "none" and accessibility
  // "not read yet". host() reads them on each call, so a test can assign them between evaluations.
  const platform::CredentialProtector* credentials = nullptr;
  platform::DesktopAccessibility* accessibility = nullptr;
  // Builds a fresh host on each call from pointers to fixture members, so later changes to
  // settings, state or the pointers show up in the next evaluation.
  DetectHost host() { return DetectHost{&shell, &settings, &state, &clock, credentials, accessibility}; }

  DetectionReport evaluate() { return evaluate_with(scripted.sources()); }
  // co_spawn with use_future hands back a std::future, and get() blocks the test thread until the
  // coroutine ends, rethrowing any exception it raised.
  DetectionReport evaluate_with(CycleSources sources) {
    auto future = asio::co_spawn(runtime.executor(),
                                 evaluate_candidates_for_report(host(), runtime, client, std::move(sources)),
                                 asio::use_future);
    return future.get();
  }
};

// ---------------------------------------------------------------------------------------------
// The rich scene of the golden tests: two equal media-session candidates, a music session
// without a timeline, a player window with a clock and no source, a browser window without a
// source, a browser window with a candidate, a foreground row, four player rows.

NowPlaying show_in_browser() {
  // Episode 1x2 with progress 0.2 from a media session. Both browser rows use it as their
  // candidate, and the loop's current item is this same value with a different progress.
  NowPlaying n = episode("Show Name", 1, 2, 0.2, DetectorKind::MediaSession);
  n.episode_title = "Pilot";
  n.source = "netflix";
  n.app = "chrome.exe";
  return n;
}

// Builds the scene that feeds both golden texts. Rows that carry a candidate take part in the
// ranking; the rest keep the decision set here.
ScanSnapshot rich_scan() {
  MediaSessionRow chrome;
  chrome.aumid = "Chrome";
  chrome.app_kind = "browser";
  chrome.source = "netflix";
  chrome.title = "Show Name";
  chrome.subtitle = "S1: E2 Pilot";
  chrome.playback_type = "Video";
  chrome.status = "Playing";
  chrome.timeline = SessionTimeline{0.0, 1500.0, 300.5, 1.25};
  chrome.progress = 0.2;
  chrome.parsed = ParsedTitle{"Show Name", "Pilot", 1, 2, std::nullopt, MediaKind::Tv};
  chrome.decision = "candidate";
  chrome.candidate = show_in_browser();
  // A full copy, candidate included, so the two candidates are equal in every field. In the golden
  // both session rows read "USED", while the candidate list marks only the first one, so the row
  // decisions come from comparing each row's candidate with the chosen item, not from its place in
  // the list.
  MediaSessionRow second = chrome;
  second.aumid = "Chrome.Profile2";

  // No candidate and no timeline, so the row keeps its "info only" decision and writes null for
  // timeline, progress and parsed.
  MediaSessionRow music;
  music.aumid = "Spotify.exe";
  music.app_kind = "music";
  music.title = "Song";
  music.artist = "Band";
  music.album_title = "Album";
  music.album_artist = "Band";
  music.playback_type = "Music";
  music.status = "Playing";
  music.decision = "info only: music app";

  // A parsed title and a clock but no candidate, so its own decision stands. Its "player" role
  // keeps it in the site form even though it has no source.
  WindowRow player;
  player.exe = "vlc.exe";
  player.title = "Show.Name.S01E02.mkv - VLC media player";
  player.role = "player";
  player.parsed = ParsedTitle{"Show Name", std::nullopt, 1, 2, std::nullopt, MediaKind::Tv};
  player.clock = "00:05:00 / 00:20:00";
  player.decision = "ignored for now: no progress";
  // No source and not a player, so the site form drops this row.
  WindowRow new_tab;
  new_tab.exe = "chrome.exe";
  new_tab.title = "New Tab - Google Chrome";
  new_tab.role = "browser";
  new_tab.decision = "ignored: no known site";
  // The parsed kind is Unknown and is written as null, while the candidate says "movie". Each is
  // written as given, without one being reconciled with the other.
  WindowRow film;
  film.exe = "firefox.exe";
  film.title = "Film Name (2010) - YouTube - Mozilla Firefox";
  film.role = "browser";
  film.source = "youtube";
  film.parsed = ParsedTitle{"Film Name", std::nullopt, std::nullopt, std::nullopt, 2010, MediaKind::Unknown};
  film.decision = "candidate";
  NowPlaying film_item = item("Film Name", DetectorKind::WindowTitle);
  film_item.year = 2010;
  film_item.kind = "movie";
  film_item.source = "youtube";
  film_item.app = "firefox.exe";
  film.candidate = film_item;
  // Shown only in the full form; the site form has no foreground key.
  WindowRow foreground;
  foreground.exe = "explorer.exe";
  foreground.title = "Downloads";
  foreground.role = "foreground";
  foreground.decision = "info only: foreground window";

  // The WindowScan takes the foreground row first, then the window list, whose order is the order
  // written.
  return ScanSnapshot{std::vector{chrome, second, music}, WindowScan{foreground, {player, new_tab, film}}};
}

// The secrets and ports set here are what FullFormGolden searches for. The second player is
// disabled, which gives its row the status "off" and the decision "off in Settings".
Settings rich_settings() {
  Settings s;
  s.base_url = "https://www.tovik.example";
  s.vlc = PlayerHttp{true, 8080, "vlc-password"};
  s.mpc = PlayerHttp{false, 13579, ""};
  s.plex = ServerSettings{true, "http://127.0.0.1:32400", "plex-token", ""};
  s.jellyfin = ServerSettings{true, "http://127.0.0.1:8096", "jellyfin-token", "me"};
  return s;
}

class RichReport : public Report {
 protected:
  void SetUp() override {
    settings.replace(rich_settings());
    scripted.snapshot = rich_scan();
    // An episode without progress. The golden gives it score 112, below the 129 of the browser
    // episode with progress.
    NowPlaying vlc = episode("Other Show", 3, 4, std::nullopt, DetectorKind::PlayerWebInterface);
    vlc.source = "vlc";
    vlc.app = "vlc.exe";
    // Both server items are paused. In the golden the episode with progress scores 31 and the film
    // without progress scores 8, far below the playing items.
    NowPlaying plex_first = episode("Plex Show", 2, 3, 0.5, DetectorKind::MediaServer, true);
    plex_first.source = "plex";
    plex_first.app = "Plex Web";
    plex_first.link = "https://app.plex.tv/desktop";
    NowPlaying plex_second = item("Film Two", DetectorKind::MediaServer, true);
    plex_second.year = 2001;
    plex_second.kind = "movie";
    plex_second.source = "plex";
    plex_second.app = "Plex for Windows";
    scripted.answers["vlc"] = std::vector{vlc};
    scripted.answers["plex"] = std::vector{plex_first, plex_second};
    // A failed read: its text becomes the detector status, the player row's status, and the row's
    // decision after "ignored: ".
    scripted.answers["jellyfin"] = std::unexpected(std::string("Jellyfin HTTP 401 Unauthorized"));

    // Current progress 0.19 against the evaluated 0.2, so the golden tells wouldEmit, which comes
    // from this cycle, apart from current, which comes from the loop's state.
    NowPlaying current = show_in_browser();
    current.progress = 0.19;
    state.current.set(current);
    // The payload is a stored value, and the golden writes its keys sorted even in the full form,
    // where every other level keeps its declared order.
    state.last_emit.set(LastEmit{1'699'999'995'000, now_playing_to_value(current)});
    state.last_site_load.set(1'699'999'000'000u);
    // The loop's own statuses. The report shows the statuses of its own cycle instead, which
    // WritesNothingIntoTheDetectionState checks against these.
    state.detectors.set(DetectorStatuses{"ok", "ok", "ok", "off", "ok", "ok"});
    // The query and fragment are cut off, and the page block shows only the address up to the
    // path.
    shell.urls["main"] = "https://www.tovik.example/mini?code=abc#top";
  }
};

// The full form of the rich scene, keys in declared order at every level but the last
// emission's payload; no secret of the settings.
const std::string kRichFull =
      R"({"appVersion":"0.1.5",)"
      R"("os":"linux",)"
      R"("generatedAt":1700000000000,)"
      R"("settings":{"baseUrl":"https://www.tovik.example","paused":false,"skipBrowsers":false,)"
      R"("detectMediaSessions":true,"detectWindowTitles":true,"vlc":true,"mpc":false,"plex":true,)"
      R"("jellyfin":true,"credentialStore":"none","accessibility":"not read yet"},)"
      R"("detectors":{"mediaSessions":"ok","windowTitles":"ok","vlc":"ok","mpc":"off","plex":"ok",)"
      R"("jellyfin":"Jellyfin HTTP 401 Unauthorized"},)"
      R"("mediaSessions":[)"
      R"({"aumid":"Chrome","name":"","appKind":"browser","source":"netflix","title":"Show Name","artist":"",)"
      R"("albumTitle":"","albumArtist":"","subtitle":"S1: E2 Pilot","playbackType":"Video",)"
      R"("status":"Playing","timeline":{"start":0.0,"end":1500.0,"position":300.5,"updatedAgo":1.25},)"
      R"("progress":0.2,"parsed":{"title":"Show Name","season":1,"episode":2,"episodeTitle":"Pilot",)"
      R"("year":null,"kind":"tv"},"decision":"USED"},)"
      R"({"aumid":"Chrome.Profile2","name":"","appKind":"browser","source":"netflix","title":"Show Name",)"
      R"("artist":"","albumTitle":"","albumArtist":"","subtitle":"S1: E2 Pilot","playbackType":"Video",)"
      R"("status":"Playing","timeline":{"start":0.0,"end":1500.0,"position":300.5,"updatedAgo":1.25},)"
      R"("progress":0.2,"parsed":{"title":"Show Name","season":1,"episode":2,"episodeTitle":"Pilot",)"
      R"("year":null,"kind":"tv"},"decision":"USED"},)"
      R"({"aumid":"Spotify.exe","name":"","appKind":"music","source":null,"title":"Song","artist":"Band",)"
      R"("albumTitle":"Album","albumArtist":"Band","subtitle":"","playbackType":"Music",)"
      R"("status":"Playing","timeline":null,"progress":null,"parsed":null,)"
      R"("decision":"info only: music app"})"
      R"(],)"
      R"("mediaSessionsError":null,)"
      R"("windows":[)"
      R"({"exe":"vlc.exe","title":"Show.Name.S01E02.mkv - VLC media player","role":"player",)"
      R"("source":null,"parsed":{"title":"Show Name","season":1,"episode":2,"episodeTitle":null,)"
      R"("year":null,"kind":"tv"},"clock":"00:05:00 / 00:20:00",)"
      R"("decision":"ignored for now: no progress"},)"
      R"({"exe":"chrome.exe","title":"New Tab - Google Chrome","role":"browser","source":null,)"
      R"("parsed":null,"decision":"ignored: no known site"},)"
      R"({"exe":"firefox.exe","title":"Film Name (2010) - YouTube - Mozilla Firefox","role":"browser",)"
      R"("source":"youtube","parsed":{"title":"Film Name","season":null,"episode":null,)"
      R"("episodeTitle":null,"year":2010,"kind":null},)"
      R"("decision":"ignored: lower priority than \"Show Name\""})"
      R"(],)"
      R"("windowsError":null,)"
      R"("foreground":{"exe":"explorer.exe","title":"Downloads","role":"foreground","source":null,)"
      R"("parsed":null,"decision":"info only: foreground window"},)"
      R"("players":[)"
      R"({"name":"VLC web interface","status":"ok","items":[{"title":"Other Show","season":3,"episode":4,)"
      R"("kind":"tv","progress":null,"state":"playing","source":"vlc","app":"vlc.exe"}],)"
      R"("decision":"ignored: lower priority than \"Show Name\""},)"
      R"({"name":"MPC web interface","status":"off","items":[],"decision":"off in Settings"},)"
      R"({"name":"Plex","status":"ok","items":[{"title":"Plex Show","season":2,"episode":3,"kind":"tv",)"
      R"("progress":0.5,"state":"paused","source":"plex","app":"Plex Web",)"
      R"("link":"https://app.plex.tv/desktop"},{"title":"Film Two","year":2001,"kind":"movie",)"
      R"("progress":null,"state":"paused","source":"plex","app":"Plex for Windows"}],)"
      R"("decision":"ignored: lower priority than \"Show Name\""},)"
      R"({"name":"Jellyfin","status":"Jellyfin HTTP 401 Unauthorized","items":[],)"
      R"("decision":"ignored: Jellyfin HTTP 401 Unauthorized"})"
      R"(],)"
      R"("candidates":[)"
      R"({"item":{"title":"Show Name","season":1,"episode":2,"episodeTitle":"Pilot","kind":"tv",)"
      R"("progress":0.2,"state":"playing","source":"netflix","app":"chrome.exe"},)"
      R"("detector":"media session","score":129,"decision":"USED"},)"
      R"({"item":{"title":"Show Name","season":1,"episode":2,"episodeTitle":"Pilot","kind":"tv",)"
      R"("progress":0.2,"state":"playing","source":"netflix","app":"chrome.exe"},)"
      R"("detector":"media session","score":129,"decision":"ignored: lower priority than \"Show Name\""},)"
      R"({"item":{"title":"Other Show","season":3,"episode":4,"kind":"tv","progress":null,)"
      R"("state":"playing","source":"vlc","app":"vlc.exe"},"detector":"player web interface","score":112,)"
      R"("decision":"ignored: lower priority than \"Show Name\""},)"
      R"({"item":{"title":"Film Name","year":2010,"kind":"movie","progress":null,"state":"playing",)"
      R"("source":"youtube","app":"firefox.exe"},"detector":"window title","score":101,)"
      R"("decision":"ignored: lower priority than \"Show Name\""},)"
      R"({"item":{"title":"Plex Show","season":2,"episode":3,"kind":"tv","progress":0.5,"state":"paused",)"
      R"("source":"plex","app":"Plex Web","link":"https://app.plex.tv/desktop"},)"
      R"("detector":"media server","score":31,"decision":"ignored: lower priority than \"Show Name\""},)"
      R"({"item":{"title":"Film Two","year":2001,"kind":"movie","progress":null,"state":"paused",)"
      R"("source":"plex","app":"Plex for Windows"},"detector":"media server","score":8,)"
      R"("decision":"ignored: lower priority than \"Show Name\""})"
      R"(],)"
      R"("wouldEmit":{"title":"Show Name","season":1,"episode":2,"episodeTitle":"Pilot","kind":"tv",)"
      R"("progress":0.2,"state":"playing","source":"netflix","app":"chrome.exe"},)"
      R"("current":{"title":"Show Name","season":1,"episode":2,"episodeTitle":"Pilot","kind":"tv",)"
      R"("progress":0.19,"state":"playing","source":"netflix","app":"chrome.exe"},)"
      R"("lastEmit":{"at":1699999995000,"payload":{"app":"chrome.exe","episode":2,"episodeTitle":"Pilot",)"
      R"("kind":"tv","progress":0.19,"season":1,"source":"netflix","state":"playing",)"
      R"("title":"Show Name"}},)"
      R"("page":{"mainUrl":"https://www.tovik.example/mini","lastSiteLoad":1699999000000,)"
      R"("lastPagePull":null}})";

// The same record in the site form: every key sorted, no "foreground", no "lastEmit", and the
// browser window without a source gone.
const std::string kRichSite =
      R"({"appVersion":"0.1.5",)"
      R"("candidates":[)"
      R"({"decision":"USED","detector":"media session","item":{"app":"chrome.exe","episode":2,)"
      R"("episodeTitle":"Pilot","kind":"tv","progress":0.2,"season":1,"source":"netflix",)"
      R"("state":"playing","title":"Show Name"},"score":129},)"
      R"({"decision":"ignored: lower priority than \"Show Name\"","detector":"media session",)"
      R"("item":{"app":"chrome.exe","episode":2,"episodeTitle":"Pilot","kind":"tv","progress":0.2,)"
      R"("season":1,"source":"netflix","state":"playing","title":"Show Name"},"score":129},)"
      R"({"decision":"ignored: lower priority than \"Show Name\"","detector":"player web interface",)"
      R"("item":{"app":"vlc.exe","episode":4,"kind":"tv","progress":null,"season":3,"source":"vlc",)"
      R"("state":"playing","title":"Other Show"},"score":112},)"
      R"({"decision":"ignored: lower priority than \"Show Name\"","detector":"window title",)"
      R"("item":{"app":"firefox.exe","kind":"movie","progress":null,"source":"youtube","state":"playing",)"
      R"("title":"Film Name","year":2010},"score":101},)"
      R"({"decision":"ignored: lower priority than \"Show Name\"","detector":"media server",)"
      R"("item":{"app":"Plex Web","episode":3,"kind":"tv","link":"https://app.plex.tv/desktop",)"
      R"("progress":0.5,"season":2,"source":"plex","state":"paused","title":"Plex Show"},"score":31},)"
      R"({"decision":"ignored: lower priority than \"Show Name\"","detector":"media server",)"
      R"("item":{"app":"Plex for Windows","kind":"movie","progress":null,"source":"plex",)"
      R"("state":"paused","title":"Film Two","year":2001},"score":8})"
      R"(],)"
      R"("current":{"app":"chrome.exe","episode":2,"episodeTitle":"Pilot","kind":"tv","progress":0.19,)"
      R"("season":1,"source":"netflix","state":"playing","title":"Show Name"},)"
      R"("detectors":{"jellyfin":"Jellyfin HTTP 401 Unauthorized","mediaSessions":"ok","mpc":"off",)"
      R"("plex":"ok","vlc":"ok","windowTitles":"ok"},)"
      R"("generatedAt":1700000000000,)"
      R"("mediaSessions":[)"
      R"({"albumArtist":"","albumTitle":"","appKind":"browser","artist":"","aumid":"Chrome",)"
      R"("decision":"USED","name":"","parsed":{"episode":2,"episodeTitle":"Pilot","kind":"tv","season":1,)"
      R"("title":"Show Name","year":null},"playbackType":"Video","progress":0.2,"source":"netflix",)"
      R"("status":"Playing","subtitle":"S1: E2 Pilot","timeline":{"end":1500.0,"position":300.5,)"
      R"("start":0.0,"updatedAgo":1.25},"title":"Show Name"},)"
      R"({"albumArtist":"","albumTitle":"","appKind":"browser","artist":"","aumid":"Chrome.Profile2",)"
      R"("decision":"USED","name":"","parsed":{"episode":2,"episodeTitle":"Pilot","kind":"tv","season":1,)"
      R"("title":"Show Name","year":null},"playbackType":"Video","progress":0.2,"source":"netflix",)"
      R"("status":"Playing","subtitle":"S1: E2 Pilot","timeline":{"end":1500.0,"position":300.5,)"
      R"("start":0.0,"updatedAgo":1.25},"title":"Show Name"},)"
      R"({"albumArtist":"Band","albumTitle":"Album","appKind":"music","artist":"Band",)"
      R"("aumid":"Spotify.exe","decision":"info only: music app","name":"","parsed":null,"playbackType":"Music",)"
      R"("progress":null,"source":null,"status":"Playing","subtitle":"","timeline":null,"title":"Song"})"
      R"(],)"
      R"("mediaSessionsError":null,)"
      R"("os":"linux",)"
      R"("page":{"lastPagePull":null,"lastSiteLoad":1699999000000,)"
      R"("mainUrl":"https://www.tovik.example/mini"},)"
      R"("players":[)"
      R"({"decision":"ignored: lower priority than \"Show Name\"","items":[{"app":"vlc.exe","episode":4,)"
      R"("kind":"tv","progress":null,"season":3,"source":"vlc","state":"playing","title":"Other Show"}],)"
      R"("name":"VLC web interface","status":"ok"},)"
      R"({"decision":"off in Settings","items":[],"name":"MPC web interface","status":"off"},)"
      R"({"decision":"ignored: lower priority than \"Show Name\"","items":[{"app":"Plex Web","episode":3,)"
      R"("kind":"tv","link":"https://app.plex.tv/desktop","progress":0.5,"season":2,"source":"plex",)"
      R"("state":"paused","title":"Plex Show"},{"app":"Plex for Windows","kind":"movie","progress":null,)"
      R"("source":"plex","state":"paused","title":"Film Two","year":2001}],"name":"Plex","status":"ok"},)"
      R"({"decision":"ignored: Jellyfin HTTP 401 Unauthorized","items":[],"name":"Jellyfin",)"
      R"("status":"Jellyfin HTTP 401 Unauthorized"})"
      R"(],)"
      R"("settings":{"accessibility":"not read yet","baseUrl":"https://www.tovik.example","credentialStore":"none",)"
      R"("detectMediaSessions":true,)"
      R"("detectWindowTitles":true,"jellyfin":true,"mpc":false,"paused":false,"plex":true,)"
      R"("skipBrowsers":false,"vlc":true},)"
      R"("windows":[)"
      R"({"clock":"00:05:00 / 00:20:00","decision":"ignored for now: no progress","exe":"vlc.exe",)"
      R"("parsed":{"episode":2,"episodeTitle":null,"kind":"tv","season":1,"title":"Show Name",)"
      R"("year":null},"role":"player","source":null,"title":"Show.Name.S01E02.mkv - VLC media player"},)"
      R"({"decision":"ignored: lower priority than \"Show Name\"","exe":"firefox.exe",)"
      R"("parsed":{"episode":null,"episodeTitle":null,"kind":null,"season":null,"title":"Film Name",)"
      R"("year":2010},"role":"browser","source":"youtube",)"
      R"("title":"Film Name (2010) - YouTube - Mozilla Firefox"})"
      R"(],)"
      R"("windowsError":null,)"
      R"("wouldEmit":{"app":"chrome.exe","episode":2,"episodeTitle":"Pilot","kind":"tv","progress":0.2,)"
      R"("season":1,"source":"netflix","state":"playing","title":"Show Name"}})";

TEST_F(RichReport, FullFormGolden) {
  const DetectionReport report = evaluate();
  const std::string text = detection_report_full_text(report);
  EXPECT_EQ(text, kRichFull);
  // Looks for each secret and each port as a bare substring of the whole text, so any other value
  // containing these digits would fail the check as well.
  for (const char* secret : {"vlc-password", "plex-token", "jellyfin-token", "8080", "32400"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RichReport, SiteFormGolden) {
  EXPECT_EQ(detection_report_site_text(evaluate()), kRichSite);
}

// Apart from their documented differences, the two forms carry the same values, written alike.
TEST_F(RichReport, FormsCarryTheSameValues) {
  const DetectionReport report = evaluate();
  // The full form is parsed and changed by its documented differences, then compared with the site
  // text.
  auto full = json::parse(detection_report_full_text(report));
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->contains("foreground"));
  EXPECT_TRUE(full->contains("lastEmit"));
  full->erase("foreground");
  full->erase("lastEmit");
  // Mirrors the site form's window filter: a row stays if it is a player or has a source.
  json::Json kept = json::Json::array();
  for (const json::Json& row : (*full)["windows"]) {
    if (row["role"] == "player" || !row["source"].is_null()) kept.push_back(row);
  }
  (*full)["windows"] = kept;
  // Relies on json::Json dumping keys in sorted order, the order the site form writes at every
  // level.
  EXPECT_EQ(json::dump(*full), detection_report_site_text(report));
}

TEST_F(RichReport, KeysRunInTheirOrders) {
  const DetectionReport report = evaluate();
  // OrderedJson keeps the order in which keys appear in the text, so the declared order of the
  // full form and the sorted order of the site form can both be seen.
  auto full = json::OrderedJson::parse(detection_report_full_text(report));
  std::vector<std::string> keys;
  for (const auto& [key, value] : full.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "os", "generatedAt", "settings", "detectors",
                                            "mediaSessions", "mediaSessionsError", "windows", "windowsError",
                                            "foreground", "players", "candidates", "wouldEmit", "current",
                                            "lastEmit", "page"}));
  auto site = json::OrderedJson::parse(detection_report_site_text(report));
  keys.clear();
  for (const auto& [key, value] : site.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "candidates", "current", "detectors", "generatedAt",
                                            "mediaSessions", "mediaSessionsError", "os", "page", "players",
                                            "settings", "windows", "windowsError", "wouldEmit"}));
}

// ---------------------------------------------------------------------------------------------
// The ranking's decisions.

CycleReport cycle_of(std::vector<NowPlaying> candidates) {
  // A cycle holding nothing but candidates, since rank_for_report reads only that list in these
  // tests.
  CycleReport cycle;
  cycle.candidates = std::move(candidates);
  return cycle;
}

// With a single candidate it is always chosen. The notes added to "USED" depend only on the kind,
// on whether season and episode are both known, and on whether there is progress.
TEST(RankForReport, NotesOfTheUsedCandidate) {
  NowPlaying film = item("Film", DetectorKind::PlayerWebInterface);
  film.kind = "movie";
  film.year = 1999;
  NowPlaying film_with_progress = film;
  film_with_progress.progress = 0.4;
  NowPlaying tv_without_season = item("Show", DetectorKind::MediaSession);
  tv_without_season.kind = "tv";
  tv_without_season.episode = 3;
  NowPlaying unknown_kind = item("Something", DetectorKind::WindowTitle);
  unknown_kind.progress = 0.5;
  struct Row {
    const char* name;
    NowPlaying item;
    std::string decision;
  } rows[] = {
      {"tv with season, episode and progress", episode("Show", 1, 2, 0.5, DetectorKind::MediaSession), "USED"},
      {"tv without progress", episode("Show", 1, 2, std::nullopt, DetectorKind::MediaSession),
       "USED (no progress: shown as Now watching, never auto-marked)"},
      {"film with progress", film_with_progress, "USED (movie)"},
      {"film without progress", film, "USED (movie; no progress: shown as Now watching, never auto-marked)"},
      {"tv without season or progress", tv_without_season,
       "USED (couldn't find season/episode: the page matches by title; no progress: shown as Now watching, "
       "never auto-marked)"},
      {"no kind, with progress", unknown_kind, "USED (couldn't find season/episode: the page matches by title)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CycleReport cycle = cycle_of({row.item});
    // The false argument is the paused flag; true would turn every decision into "ignored:
    // tracking paused".
    const RankedCandidates ranked = rank_for_report(cycle, false);
    ASSERT_EQ(ranked.rows.size(), 1u);
    EXPECT_EQ(ranked.rows[0].decision, row.decision);
    // The chosen item must equal the input in every field.
    EXPECT_TRUE(now_playing_eq(ranked.chosen, row.item));
  }
}

// The trailing numbers are the expected scores. Three items tie at 129, so their order shows that
// ties keep the order of collection.
TEST(RankForReport, StableScoreOrderAndTheLowerPriorityText) {
  const NowPlaying low = item("Low", DetectorKind::WindowTitle, true);                  // 1
  const NowPlaying first = episode("Top", 1, 1, 0.1, DetectorKind::MediaSession);       // 129
  NowPlaying twin = episode("Twin", 2, 2, 0.2, DetectorKind::MediaSession);             // 129
  const NowPlaying again = first;                                                       // 129, equal
  // Collected as Low, Top, Twin, Top. Sorted by score, stable on ties: Top, Twin, Top, Low, and
  // only the first row is "USED".
  CycleReport cycle = cycle_of({low, first, twin, again});
  const RankedCandidates ranked = rank_for_report(cycle, false);
  ASSERT_EQ(ranked.rows.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Top", "USED"},
      {"Twin", "ignored: lower priority than \"Top\""},
      {"Top", "ignored: lower priority than \"Top\""},
      {"Low", "ignored: lower priority than \"Top\""}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ranked.rows[i].item.title, expected[i].first);
    EXPECT_EQ(ranked.rows[i].decision, expected[i].second);
  }
  // The scores of the first and last rows pin both ends of the ordering.
  EXPECT_EQ(ranked.rows[0].score, 129);
  EXPECT_EQ(ranked.rows[3].score, 1);
  EXPECT_EQ(ranked.rows[3].detector, "window title");
  // The cycle's own list keeps its collection order.
  EXPECT_EQ(cycle.candidates[0].title, "Low");
}

// The quotes inside the chosen title are copied into the decision unescaped; escaping happens only
// when the text is written as JSON.
TEST(RankForReport, AQuoteInTheChosenTitleIsKeptAsItIs) {
  CycleReport cycle = cycle_of({episode("Say \"Hi\"", 1, 1, 0.1, DetectorKind::MediaSession),
                                item("Other", DetectorKind::WindowTitle)});
  EXPECT_EQ(rank_for_report(cycle, false).rows[1].decision, "ignored: lower priority than \"Say \"Hi\"\"");
}

TEST(CandidateDecisionText, PausedUsedOrLowerPriority) {
  const NowPlaying chosen = episode("Show", 1, 2, std::nullopt, DetectorKind::MediaSession);
  NowPlaying other_kind = chosen;
  other_kind.detector = DetectorKind::WindowTitle;
  // The paused flag wins even for the chosen item itself.
  EXPECT_EQ(candidate_decision_text(true, chosen, chosen), "ignored: tracking paused");
  // "USED" without notes, although the item has no progress.
  EXPECT_EQ(candidate_decision_text(false, chosen, chosen), "USED");
  // Equal in every field, the detector kind included.
  EXPECT_EQ(candidate_decision_text(false, chosen, other_kind), "ignored: lower priority than \"Show\"");
}

// Cuts the address at the first "?" or "#". A custom scheme is accepted, an address with nothing
// to cut comes back unchanged, and text that does not parse as an address gives nullopt.
TEST(AddressWithoutQuery, DropsQueryAndFragment) {
  struct Row {
    const char* address;
    std::optional<std::string> expected;
  } rows[] = {
      {"https://www.tovik.example/mini?code=1#top", "https://www.tovik.example/mini"},
      {"tovik://localhost/offline.html?reason=unreachable", "tovik://localhost/offline.html"},
      {"https://www.tovik.example/", "https://www.tovik.example/"},
      {"not a url", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(address_without_query(row.address), row.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// The evaluation.

TEST_F(RichReport, PausedIgnoresEveryCandidateAndKeepsTheLoopsItem) {
  Settings s = rich_settings();
  s.paused = true;
  settings.replace(s);
  const DetectionReport report = evaluate();
  EXPECT_TRUE(report.settings.paused);
  EXPECT_FALSE(report.would_emit.has_value());
  ASSERT_TRUE(report.current.has_value());
  EXPECT_EQ(report.current->title, "Show Name");
  ASSERT_EQ(report.candidates.size(), 6u);
  // The candidates stay sorted by score while paused, each score no higher than the one before it.
  for (std::size_t i = 0; i < report.candidates.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(report.candidates[i].decision, "ignored: tracking paused");
    if (i > 0) {
      EXPECT_GE(report.candidates[i - 1].score, report.candidates[i].score);
    }
  }
  EXPECT_EQ(report.media_sessions[0].decision, "ignored: tracking paused");
  EXPECT_EQ(report.media_sessions[1].decision, "ignored: tracking paused");
  // Rows with no candidate keep their own decisions; only rows whose candidate took part become
  // "ignored: tracking paused".
  EXPECT_EQ(report.media_sessions[2].decision, "info only: music app");
  EXPECT_EQ(report.windows[0].decision, "ignored for now: no progress");
  EXPECT_EQ(report.windows[2].decision, "ignored: tracking paused");
  EXPECT_EQ(report.foreground->decision, "info only: foreground window");
  EXPECT_EQ(report.players[0].decision, "ignored: tracking paused");
  // A player that is off or that failed keeps its own reason over the paused text.
  EXPECT_EQ(report.players[1].decision, "off in Settings");
  EXPECT_EQ(report.players[2].decision, "ignored: tracking paused");
  EXPECT_EQ(report.players[3].decision, "ignored: Jellyfin HTTP 401 Unauthorized");
}

// One browser window with no candidate and an enabled first player with nothing to answer, so the
// ranking has nothing to choose and every decision comes from the row builders.
TEST_F(Report, NoCandidateKeepsTheBuildersDecisions) {
  WindowRow window;
  window.exe = "chrome.exe";
  window.role = "browser";
  window.decision = "ignored: no known site";
  scripted.snapshot = ScanSnapshot{std::vector<MediaSessionRow>{}, WindowScan{std::nullopt, {window}}};
  Settings s;
  s.vlc.enabled = true;
  settings.replace(s);
  const DetectionReport report = evaluate();
  EXPECT_TRUE(report.candidates.empty());
  EXPECT_FALSE(report.would_emit.has_value());
  EXPECT_EQ(report.windows[0].decision, "ignored: no known site");
  // An enabled player whose read succeeded with no items gets "nothing playing".
  EXPECT_EQ(report.players[0].decision, "nothing playing");
  const std::string full = detection_report_full_text(report);
  // An empty candidate list, and null for wouldEmit, current and lastEmit, appear in that order in
  // the full form.
  EXPECT_NE(full.find(R"("candidates":[],"wouldEmit":null,"current":null,"lastEmit":null,)"), std::string::npos);
  // An absent foreground row is written as null, not left out.
  EXPECT_NE(full.find(R"("foreground":null,)"), std::string::npos);
}

// The first server item is a paused film and loses to the playing episode with progress behind it.
// The row's decision speaks only about the first item, so it reads "lower priority" even though
// its own second item is chosen.
TEST_F(Report, APlayerRowSpeaksOnlyForItsFirstItem) {
  const NowPlaying first = item("First", DetectorKind::MediaServer, true);
  const NowPlaying second = episode("Second", 1, 1, 0.5, DetectorKind::MediaServer);
  scripted.answers["plex"] = std::vector{first, second};
  Settings s;
  s.plex = ServerSettings{true, "http://127.0.0.1:1", "t", ""};
  settings.replace(s);
  const DetectionReport report = evaluate();
  ASSERT_TRUE(report.would_emit.has_value());
  EXPECT_EQ(report.would_emit->title, "Second");
  // Players are written in a fixed order, and the third row belongs to the first media server.
  EXPECT_EQ(report.players[2].name, "Plex");
  EXPECT_EQ(report.players[2].decision, "ignored: lower priority than \"Second\"");
  EXPECT_EQ(report.candidates[0].item.title, "Second");
  EXPECT_EQ(report.candidates[0].decision, "USED");
}

TEST_F(RichReport, WritesNothingIntoTheDetectionState) {
  // Taken before the evaluation, so the checks below can compare the state after it against these
  // values.
  const std::optional<NowPlaying> current = state.current.get();
  const std::optional<LastEmit> last = state.last_emit.get();
  const DetectionReport report = evaluate();
  // The report shows the statuses of its own cycle; the loop's stay as they were.
  EXPECT_EQ(report.detectors.jellyfin, "Jellyfin HTTP 401 Unauthorized");
  EXPECT_EQ(state.detectors.get(), (DetectorStatuses{"ok", "ok", "ok", "off", "ok", "ok"}));
  EXPECT_TRUE(now_playing_eq(state.current.get(), *current));
  EXPECT_EQ(state.last_emit.get()->at, last->at);
  EXPECT_EQ(state.last_emit.get()->payload, last->payload);
  EXPECT_EQ(state.last_site_load.get(), 1'699'999'000'000u);
  EXPECT_FALSE(state.last_page_pull.get().has_value());
  // The recording shell saw no events, so the evaluation sent nothing out.
  EXPECT_TRUE(shell.events().empty());
}

// Session detection off: the scan still runs once and the session rows are still listed, but their
// candidates drop out of the ranking.
TEST_F(RichReport, SwitchedOffScansStillShowTheirRows) {
  Settings s = rich_settings();
  s.detect_media_sessions = false;
  settings.replace(s);
  const DetectionReport report = evaluate();
  ASSERT_EQ(scripted.scan_options.size(), 1u);
  EXPECT_EQ(scripted.scan_options[0] & 0xFF00u, 0x0100u);  // report mode
  EXPECT_EQ(report.detectors.media_sessions, "off");
  ASSERT_EQ(report.media_sessions.size(), 3u);
  // The expected decision comes from a shared helper, because the text differs by platform.
  EXPECT_EQ(report.media_sessions[0].decision, testing::sessions_off_decision());
  ASSERT_TRUE(report.would_emit.has_value());
  // With the browser episodes out, the player episode at 112 beats the window candidate at 101.
  EXPECT_EQ(report.would_emit->title, "Other Show");
  EXPECT_EQ(report.players[0].decision, "USED");
}

// Each half of the scan can fail on its own. An error text leaves its row list empty and the
// foreground null, and both are written next to each other.
TEST_F(Report, ScanFailuresAreErrorTexts) {
  scripted.snapshot = ScanSnapshot{std::unexpected(std::string("media sessions unavailable")),
                                   std::unexpected(std::string("window scan failed"))};
  const DetectionReport report = evaluate();
  EXPECT_EQ(report.media_sessions_error, "media sessions unavailable");
  EXPECT_EQ(report.windows_error, "window scan failed");
  const std::string full = detection_report_full_text(report);
  EXPECT_NE(full.find(R"("mediaSessions":[],"mediaSessionsError":"media sessions unavailable",)"
                      R"("windows":[],"windowsError":"window scan failed","foreground":null,)"),
            std::string::npos);
  const std::string site = detection_report_site_text(report);
  EXPECT_NE(site.find(R"("windows":[],"windowsError":"window scan failed",)"), std::string::npos);
}

TEST_F(Report, SettingsNameWhereTheCredentialKeyLives) {
  // The key file protector reports no store until it has read or saved something.
  EXPECT_EQ(evaluate().settings.credential_store, "none") << "no protector, no key";
  // The temporary directory holds the key file and must outlive the protector.
  testing::TempDir dir;
  auto protector = platform::make_key_file_protector(dir.path());
  credentials = protector.get();
  EXPECT_EQ(evaluate().settings.credential_store, "none") << "nothing read or saved yet";
  // After a successful protect the store is named "key file".
  ASSERT_TRUE(protector->protect({"secret"}));
  EXPECT_EQ(evaluate().settings.credential_store, "key file");
}

// The desktop's accessibility switch, as it is now, with what the program did to it.
TEST_F(Report, SettingsSayWhetherDesktopAccessibilityIsOnAndHowToSwitchItOn) {
  // A desktop whose status the test sets directly. Switching on and its note do nothing, since
  // only status() is read by the report.
  class Desktop final : public platform::DesktopAccessibility {
   public:
    platform::AccessibilityStatus status() override { return now; }
    platform::Result<void> switch_on() override { return {}; }
    void note_switched_on(std::int64_t) override {}
    platform::AccessibilityStatus now;
  } desktop;
  // With no desktop the report writes "not read yet" instead of a status.
  EXPECT_EQ(evaluate().settings.accessibility, "not read yet") << "no desktop accessibility";
  accessibility = &desktop;
  using State = platform::AccessibilityStatus::State;
  // One status that is on, and one that is off with a time of the program's own switching on. The
  // report text must be exactly what accessibility_status_text makes of each.
  for (const platform::AccessibilityStatus& status :
       {platform::AccessibilityStatus{State::On, "", std::nullopt},
        platform::AccessibilityStatus{State::Off, "", 1'796'212'800'000}}) {
    desktop.now = status;
    const DetectionReport report = evaluate();
    EXPECT_EQ(report.settings.accessibility, platform::accessibility_status_text(status));
    EXPECT_NE(detection_report_full_text(report).find(R"("accessibility":")" + report.settings.accessibility + '"'),
              std::string::npos);
  }
  // desktop.now still holds the last status from the loop, the off one with a time, so the text
  // starts with the switched-off phrase.
  EXPECT_TRUE(evaluate().settings.accessibility.starts_with("off (switched off after Tovik switched it on on 2026-12-02"));
}

// The address is taken from the shell's window named "main". The rows cover an address with a
// query and fragment, no window, and a window whose address cannot be read.
TEST_F(Report, MainUrlFromTheMainWindow) {
  struct Row {
    const char* name;
    bool window;
    std::optional<std::string> address;
    std::optional<std::string> expected;
  } rows[] = {
      {"offline page", true, "tovik://localhost/offline.html?reason=unreachable#x", "tovik://localhost/offline.html"},
      {"no main window", false, "https://www.tovik.example/", std::nullopt},
      {"address cannot be read", true, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both maps are cleared for each row, so no row inherits the window or address of the one
    // before it.
    shell.windows.clear();
    shell.urls.clear();
    if (row.window) shell.windows.insert("main");
    // The second row sets an address but no window, so the address alone does not produce a
    // mainUrl.
    if (row.address) shell.urls["main"] = *row.address;
    const DetectionReport report = evaluate();
    EXPECT_EQ(report.page.main_url, row.expected);
    const std::string full = detection_report_full_text(report);
    if (!row.expected) {
      // Without an address the full form still writes the page block, starting with
      // "mainUrl":null.
      EXPECT_NE(full.find(R"("page":{"mainUrl":null,)"), std::string::npos);
    }
  }
}

// The real readers of the player web interfaces and media servers against local servers.
TEST_F(Report, NetworkSourcesOverLocalServers) {
  const std::string status = testing::read_file(testing::test_fixture("peers/vlc-3.0.24-status-playing.json"));
  // Serves a recorded status only on the status path; any other path gets a 404.
  LocalHttpServer vlc([&](const HttpExchange& request) {
    if (request.target.starts_with("/requests/status.json")) return ScriptedResponse::json(status);
    return ScriptedResponse::text(404, "not found");
  });
  const std::string plex_body = testing::read_file(testing::test_fixture("servers/plex-status-sessions.json"));
  LocalHttpServer plex([&](const HttpExchange&) { return ScriptedResponse::json(plex_body); });
  const std::string jellyfin_body = testing::read_file(testing::test_fixture("servers/jellyfin-sessions.json"));
  LocalHttpServer jellyfin([&](const HttpExchange&) { return ScriptedResponse::json(jellyfin_body); });
  Settings s;
  s.vlc = PlayerHttp{true, vlc.port(), "pw"};
  // A port with no server behind it, so this reader fails. Its error text becomes the row status,
  // the "ignored: " decision and the detector status.
  s.mpc = PlayerHttp{true, LocalHttpServer::unused_port(), ""};
  s.plex = ServerSettings{true, plex.base_url(), "plex-token", ""};
  s.jellyfin = ServerSettings{true, jellyfin.base_url(), "jellyfin-token", ""};
  settings.replace(s);
  // Real network readers combined with the scripted scan, whose empty snapshot adds no rows or
  // candidates.
  CycleSources sources = default_cycle_sources();
  sources.scan = scripted.sources().scan;
  const DetectionReport report = evaluate_with(std::move(sources));

  ASSERT_EQ(report.players.size(), 4u);
  EXPECT_EQ(report.players[0].status, "ok");
  EXPECT_EQ(report.players[0].decision, "USED");
  EXPECT_NE(report.players[1].status, "ok");
  // The decision of a failed player is its status text after "ignored: ".
  EXPECT_EQ(report.players[1].decision, "ignored: " + report.players[1].status);
  EXPECT_EQ(report.detectors.mpc, report.players[1].status);
  // Both servers' first items lose against VLC's episode (132 against 131 and 128).
  EXPECT_EQ(report.players[2].decision, "ignored: lower priority than \"Show Name\"");
  EXPECT_EQ(report.players[3].decision, "ignored: lower priority than \"Show Name\"");
  ASSERT_EQ(report.candidates.size(), 5u);
  // Collected VLC, Plex (film, show), Jellyfin (show, film); written by score.
  const std::vector<std::tuple<std::string, std::string, std::int32_t>> expected = {
      {"vlc", "Show Name", 132}, {"jellyfin", "Show Name", 131}, {"plex", "Film Name", 128},
      {"plex", "Show Name", 31}, {"jellyfin", "Film Name", 28}};
  std::vector<std::tuple<std::string, std::string, std::int32_t>> got;
  // Collects source, title and score of every candidate row, in the order written, to compare with
  // the list above.
  for (const CandidateRow& row : report.candidates) got.emplace_back(row.item.source, row.item.title, row.score);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(report.candidates[0].detector, "player web interface");
  EXPECT_EQ(report.candidates[0].decision, "USED");
  EXPECT_EQ(report.candidates[1].detector, "media server");
  EXPECT_EQ(report.would_emit->source, "vlc");
  // Each server answered exactly one request, so one evaluation reads each source once.
  EXPECT_EQ(plex.requests().size(), 1u);
  EXPECT_EQ(jellyfin.requests().size(), 1u);
}

// The two entry points of the diagnostics commands: one evaluation each when they do not overlap.
TEST_F(RichReport, EntryPointsWriteTheTwoForms) {
  // The reference record is evaluated first. The clock does not move, so both entry points must
  // produce the same generatedAt.
  const DetectionReport report = evaluate();
  // Each entry point finds no evaluation running and runs its own.
  SharedEvaluation share;
  auto full = asio::co_spawn(runtime.executor(), diagnostics_full_json(share, host(), runtime, scripted.sources()),
                             asio::use_future)
                  .get();
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full, detection_report_full_text(report));
  auto site = asio::co_spawn(runtime.executor(), diagnostics_site_json(share, host(), runtime, scripted.sources()),
                             asio::use_future)
                  .get();
  ASSERT_TRUE(site.has_value()) << site.error();
  EXPECT_EQ(*site, detection_report_site_text(report));
}

// A diagnostics request that arrives while an evaluation runs gets that evaluation's record,
// in its own form; one that comes after it has ended runs a new one.
TEST_F(Report, RequestsDuringAnEvaluationShareItsRecord) {
  // Holds the scan inside the first evaluation so that the later requests arrive while it still
  // runs.
  testing::Gate gate;
  CycleSources sources = scripted.sources();
  // Each scan notes its arrival at the gate and waits there until the gate opens, then scans as
  // before.
  sources.scan = [&, inner = sources.scan](std::uint32_t options) {
    gate.pass();
    return inner(options);
  };
  SharedEvaluation share;
  auto ask = [&](bool full) {
    auto op = full ? diagnostics_full_json(share, host(), runtime, sources)
                   : diagnostics_site_json(share, host(), runtime, sources);
    return asio::co_spawn(runtime.executor(), std::move(op), asio::use_future);
  };
  // Starts the first evaluation, which stops at the gate during its scan.
  auto first = ask(true);
  ASSERT_TRUE(gate.wait_arrivals(1));
  // Two more requests, one full and one site, arrive while the first evaluation is held.
  auto second = ask(true);
  auto site = ask(false);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls for up to twenty seconds until all three requests wait on the shared evaluation, so
  // opening the gate cannot race their arrival.
  while (share.waiting() < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(share.waiting(), 3u);
  // The clock moves: a round of its own for a request would carry another time.
  clock.advance(std::chrono::seconds(7));
  gate.open();
  const auto a = first.get();
  const auto b = second.get();
  const auto c = site.get();
  ASSERT_TRUE(a && b && c);
  // Both full requests get the same text, that of the one evaluation.
  EXPECT_EQ(*a, *b);
  const auto full_record = json::Json::parse(*a);
  const auto site_record = json::Json::parse(*c);
  // The same generatedAt, even though the clock moved, shows that the site request got that record
  // in its own form rather than running a round of its own.
  EXPECT_EQ(site_record["generatedAt"], full_record["generatedAt"]);
  EXPECT_EQ(site_record.contains("lastEmit"), false);
  EXPECT_EQ(share.waiting(), 0u);
  // Only one scan ran for all three requests.
  EXPECT_EQ(gate.arrived(), 1);

  // The shared evaluation has ended, so a later request runs a new one, with a new time and a
  // second scan.
  clock.advance(std::chrono::seconds(7));
  auto later = ask(true).get();
  ASSERT_TRUE(later.has_value());
  EXPECT_NE(json::Json::parse(*later)["generatedAt"], full_record["generatedAt"]);
  EXPECT_EQ(gate.arrived(), 2);
}

// ---------------------------------------------------------------------------------------------
// Over a scripted desktop: the real scan, its rows and decisions, in both forms.

TEST_F(Report, OverAScriptedDesktop) {
  // Reads a simulated desktop scene from a fixture; the scene's content decides which rows and
  // candidates appear.
  auto scene = platform::read_sim_scene_file(testing::test_fixture("scenes/desktop-basic.json"));
  ASSERT_TRUE(scene.has_value()) << scene.error();
  platform::SimDesktop sim(std::move(*scene), clock);
  const platform::Desktop desktop = sim.desktop();
  CycleSources sources = scripted.sources();
  // The real blocking window scan over the simulated desktop with the fixture's clock, keeping the
  // scripted network sources.
  sources.scan = [&](std::uint32_t options) { return scan_windows_blocking(ScanEnv{desktop, clock}, options); };
  const DetectionReport report = evaluate_with(std::move(sources));

  ASSERT_EQ(report.candidates.size(), 2u);  // the mpv session and the VLC window
  ASSERT_TRUE(report.would_emit.has_value());
  // The item to emit is exactly the first, highest scoring candidate.
  EXPECT_TRUE(now_playing_eq(report.would_emit, report.candidates[0].item));
  EXPECT_TRUE(report.candidates[0].decision.starts_with("USED")) << report.candidates[0].decision;
  for (std::size_t i = 1; i < report.candidates.size(); ++i) {
    // Every other candidate carries the lower priority text for the chosen item.
    EXPECT_EQ(report.candidates[i].decision, lower_priority_decision(*report.would_emit));
  }
  // Every source row with a candidate got the ranking's decision; the others kept their own.
  for (const MediaSessionRow& row : report.media_sessions) {
    SCOPED_TRACE(row.aumid);
    if (row.candidate) {
      // A row's decision is computed from its own candidate, so a row whose candidate equals the
      // chosen item also reads "USED".
      EXPECT_EQ(row.decision, candidate_decision_text(false, report.would_emit, *row.candidate));
    } else {
      // Rows without a candidate never claim to be used.
      EXPECT_FALSE(row.decision.starts_with("USED"));
    }
  }
  for (const WindowRow& row : report.windows) {
    SCOPED_TRACE(row.title);
    if (row.candidate) {
      EXPECT_EQ(row.decision, candidate_decision_text(false, report.would_emit, *row.candidate));
    }
  }
  ASSERT_TRUE(report.foreground.has_value());
  EXPECT_EQ(report.foreground->role, "foreground");

  auto site = json::parse(detection_report_site_text(report));
  ASSERT_TRUE(site.has_value());
  std::size_t kept = 0;
  // Counts the windows that pass the site form's filter: players, and rows with a source.
  for (const WindowRow& row : report.windows) kept += row.role == "player" || row.source ? 1 : 0;
  EXPECT_EQ((*site)["windows"].size(), kept);
  EXPECT_LT(kept, report.windows.size());  // the scene has windows that the site does not get
}

}  // namespace
}  // namespace tovik::detect
