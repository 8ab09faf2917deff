#include "detect/report.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "detect/report_rows.hpp"
#include "detect/report_task.hpp"
#include "support/local_http_server.hpp"
#include "support/recording_shell.hpp"
#include "support/test_paths.hpp"

namespace tovik::detect {
namespace {

using testing::HttpExchange;
using testing::LocalHttpServer;
using testing::ScriptedResponse;

NowPlaying item(std::string title, DetectorKind kind, bool paused = false) {
  NowPlaying n;
  n.title = std::move(title);
  n.paused = paused;
  n.source = "test";
  n.app = "app.exe";
  n.detector = kind;
  return n;
}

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
  std::mutex mutex;
  std::vector<std::uint32_t> scan_options;
  ScanSnapshot snapshot{std::vector<MediaSessionRow>{}, WindowScan{}};
  std::map<std::string, SourceResult> answers;

  SourceResult answer(const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = answers.find(name);
    return it == answers.end() ? SourceResult{std::vector<NowPlaying>{}} : it->second;
  }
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
  ManualClock clock{1'700'000'000'000};
  ScriptedSources scripted;

  DetectHost host() { return DetectHost{&shell, &settings, &state, &clock}; }

  DetectionReport evaluate() { return evaluate_with(scripted.sources()); }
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
  NowPlaying n = episode("Show Name", 1, 2, 0.2, DetectorKind::MediaSession);
  n.episode_title = "Pilot";
  n.source = "netflix";
  n.app = "chrome.exe";
  return n;
}

ScanSnapshot rich_scan() {
  MediaSessionRow chrome;
  chrome.aumid = "Chrome";
  chrome.app_kind = "browser";
  chrome.source = "netflix";
  chrome.title = "Show Name";
  chrome.subtitle = "S1: E2 Pilot";
  chrome.playback_type = "video";
  chrome.status = "playing";
  chrome.timeline = SessionTimeline{0.0, 1500.0, 300.5, 1.25};
  chrome.progress = 0.2;
  chrome.parsed = ParsedTitle{"Show Name", "Pilot", 1, 2, std::nullopt, MediaKind::Tv};
  chrome.decision = "candidate";
  chrome.candidate = show_in_browser();
  MediaSessionRow second = chrome;
  second.aumid = "Chrome.Profile2";

  MediaSessionRow music;
  music.aumid = "Spotify.exe";
  music.app_kind = "music";
  music.title = "Song";
  music.artist = "Band";
  music.album_title = "Album";
  music.album_artist = "Band";
  music.playback_type = "music";
  music.status = "playing";
  music.decision = "info only: music app";

  WindowRow player;
  player.exe = "vlc.exe";
  player.title = "Show.Name.S01E02.mkv - VLC media player";
  player.role = "player";
  player.parsed = ParsedTitle{"Show Name", std::nullopt, 1, 2, std::nullopt, MediaKind::Tv};
  player.clock = "00:05:00 / 00:20:00";
  player.decision = "ignored for now: no progress";
  WindowRow new_tab;
  new_tab.exe = "chrome.exe";
  new_tab.title = "New Tab - Google Chrome";
  new_tab.role = "browser";
  new_tab.decision = "ignored: no known site";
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
  WindowRow foreground;
  foreground.exe = "explorer.exe";
  foreground.title = "Downloads";
  foreground.role = "foreground";
  foreground.decision = "info only: foreground window";

  return ScanSnapshot{std::vector{chrome, second, music}, WindowScan{foreground, {player, new_tab, film}}};
}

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
    NowPlaying vlc = episode("Other Show", 3, 4, std::nullopt, DetectorKind::PlayerWebInterface);
    vlc.source = "vlc";
    vlc.app = "vlc.exe";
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
    scripted.answers["jellyfin"] = std::unexpected(std::string("Jellyfin HTTP 401 Unauthorized"));

    NowPlaying current = show_in_browser();
    current.progress = 0.19;
    state.current.set(current);
    state.last_emit.set(LastEmit{1'699'999'995'000, now_playing_to_value(current)});
    state.last_site_load.set(1'699'999'000'000u);
    state.detectors.set(DetectorStatuses{"ok", "ok", "ok", "off", "ok", "ok"});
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
      R"("jellyfin":true},)"
      R"("detectors":{"mediaSessions":"ok","windowTitles":"ok","vlc":"ok","mpc":"off","plex":"ok",)"
      R"("jellyfin":"Jellyfin HTTP 401 Unauthorized"},)"
      R"("mediaSessions":[)"
      R"({"aumid":"Chrome","appKind":"browser","source":"netflix","title":"Show Name","artist":"",)"
      R"("albumTitle":"","albumArtist":"","subtitle":"S1: E2 Pilot","playbackType":"video",)"
      R"("status":"playing","timeline":{"start":0.0,"end":1500.0,"position":300.5,"updatedAgo":1.25},)"
      R"("progress":0.2,"parsed":{"title":"Show Name","season":1,"episode":2,"episodeTitle":"Pilot",)"
      R"("year":null,"kind":"tv"},"decision":"USED"},)"
      R"({"aumid":"Chrome.Profile2","appKind":"browser","source":"netflix","title":"Show Name",)"
      R"("artist":"","albumTitle":"","albumArtist":"","subtitle":"S1: E2 Pilot","playbackType":"video",)"
      R"("status":"playing","timeline":{"start":0.0,"end":1500.0,"position":300.5,"updatedAgo":1.25},)"
      R"("progress":0.2,"parsed":{"title":"Show Name","season":1,"episode":2,"episodeTitle":"Pilot",)"
      R"("year":null,"kind":"tv"},"decision":"USED"},)"
      R"({"aumid":"Spotify.exe","appKind":"music","source":null,"title":"Song","artist":"Band",)"
      R"("albumTitle":"Album","albumArtist":"Band","subtitle":"","playbackType":"music",)"
      R"("status":"playing","timeline":null,"progress":null,"parsed":null,)"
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
      R"("decision":"USED","parsed":{"episode":2,"episodeTitle":"Pilot","kind":"tv","season":1,)"
      R"("title":"Show Name","year":null},"playbackType":"video","progress":0.2,"source":"netflix",)"
      R"("status":"playing","subtitle":"S1: E2 Pilot","timeline":{"end":1500.0,"position":300.5,)"
      R"("start":0.0,"updatedAgo":1.25},"title":"Show Name"},)"
      R"({"albumArtist":"","albumTitle":"","appKind":"browser","artist":"","aumid":"Chrome.Profile2",)"
      R"("decision":"USED","parsed":{"episode":2,"episodeTitle":"Pilot","kind":"tv","season":1,)"
      R"("title":"Show Name","year":null},"playbackType":"video","progress":0.2,"source":"netflix",)"
      R"("status":"playing","subtitle":"S1: E2 Pilot","timeline":{"end":1500.0,"position":300.5,)"
      R"("start":0.0,"updatedAgo":1.25},"title":"Show Name"},)"
      R"({"albumArtist":"Band","albumTitle":"Album","appKind":"music","artist":"Band",)"
      R"("aumid":"Spotify.exe","decision":"info only: music app","parsed":null,"playbackType":"music",)"
      R"("progress":null,"source":null,"status":"playing","subtitle":"","timeline":null,"title":"Song"})"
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
      R"("settings":{"baseUrl":"https://www.tovik.example","detectMediaSessions":true,)"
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
  auto full = json::parse(detection_report_full_text(report));
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->contains("foreground"));
  EXPECT_TRUE(full->contains("lastEmit"));
  full->erase("foreground");
  full->erase("lastEmit");
  json::Json kept = json::Json::array();
  for (const json::Json& row : (*full)["windows"]) {
    if (row["role"] == "player" || !row["source"].is_null()) kept.push_back(row);
  }
  (*full)["windows"] = kept;
  EXPECT_EQ(json::dump(*full), detection_report_site_text(report));
}

TEST_F(RichReport, KeysRunInTheirOrders) {
  const DetectionReport report = evaluate();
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

}  // namespace
}  // namespace tovik::detect
