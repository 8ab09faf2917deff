// The media-session part of the scan: app ids, session rules with their decision texts, the
// timeline progress and the enumeration with its error rows, over scripted desktops.
#include "detect/media_sessions.hpp"

#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.hpp"

namespace tovik::detect {
namespace {

using platform::kTicksPerSecond;
// The reference "now" handed to timeline_progress; the rows place their last update as an offset
// from it, so only the differences from kNow matter.
constexpr std::int64_t kNow = 133'000'000'000'000'000;  // a date-time in 2022, in ticks

// Each id is checked against the groups in turn, and the first group that matches gives the kind
// and, for video apps, a source name. The rows show that a shared prefix or a contained word alone
// does not pick the group: the music-store id stays Unknown, an id holding a video app's name only
// inside a longer word stays Unknown, and two ids sharing a stem land in music and video.
TEST(ClassifyAppId, FirstMatchingGroupDecides) {
  using K = AppKind::Kind;
  struct Row {
    const char* id;
    AppKind expected;
  } rows[] = {
      {"SpotifyAB.SpotifyMusic_zpdnekdrzrea0!Spotify", {K::MusicApp, {}}},
      {"Microsoft.ZuneMusic_8wekyb3d8bbwe!Microsoft.ZuneMusic", {K::Unknown, {}}},
      {"Microsoft.ZuneVideo_8wekyb3d8bbwe!Microsoft.ZuneVideo", {K::VideoApp, "wmp"}},
      // "zunemusic" together with "video" is no music test; the video table does not know it.
      {"Microsoft.ZuneMusicVideo", {K::Unknown, {}}},
      {"com.youtubemusic.app", {K::MusicApp, {}}},
      {"MSEdge", {K::Browser, {}}},
      {"308046B0AF4A39CB", {K::Browser, {}}},
      {"4DF9E0F8.Netflix_mcm4njqhnhss8!Netflix.App", {K::VideoApp, "netflix"}},
      {"Amazon.PrimeVideo", {K::VideoApp, "prime"}},
      {"WarnerBros.HBOMax", {K::VideoApp, "max"}},
      {"MaxPlayer.exe", {K::VideoApp, "max"}},
      {"somemaxapp", {K::Unknown, {}}},
      {"C:\\Program Files\\VideoLAN\\VLC\\vlc.exe", {K::VideoApp, "vlc"}},
      {"mpc-be64.exe", {K::VideoApp, "mpc"}},
      {"mpv", {K::VideoApp, "mpv"}},
      {"Plexamp", {K::MusicApp, {}}},
      {"Plex", {K::VideoApp, "plex"}},
      {"firefox.instance_1_23", {K::Browser, {}}},
      // The MPRIS names and executables of the Linux browsers.
      {"chromium.instance4242", {K::Browser, {}}},
      {"chrome.instance4242", {K::Browser, {}}},
      {"plasma-browser-integration", {K::Browser, {}}},
      {"/usr/lib/chromium/chromium", {K::Browser, {}}},
      {"firefox-esr", {K::Browser, {}}},
      {"vivaldi-bin", {K::Browser, {}}},
      {"vlc", {K::VideoApp, "vlc"}},
      {"PotPlayerMini64.exe", {K::VideoApp, "potplayer"}},
      {"notepad.exe", {K::Unknown, {}}},
      // Linux music players, by their MPRIS names.
      {"rhythmbox", {K::MusicApp, {}}},
      {"Lollypop", {K::MusicApp, {}}},
      {"elisa", {K::MusicApp, {}}},
      {"amarok", {K::MusicApp, {}}},
      {"strawberry", {K::MusicApp, {}}},
      {"clementine", {K::MusicApp, {}}},
      {"audacious", {K::MusicApp, {}}},
      {"quodlibet", {K::MusicApp, {}}},
      {"GnomeMusic", {K::MusicApp, {}}},
      {"org.gnome.Music", {K::MusicApp, {}}},
      {"cantata", {K::MusicApp, {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(classify_app_id(row.id), row.expected);
  }
}

// Only a trailing ".instance" followed by digits, or by underscore-separated digit groups as in
// "firefox.instance_1_617", is removed. No digits, a trailing underscore, letters after the
// digits, nothing before the dot or more text after the suffix all leave the id unchanged.
TEST(StableAppId, DropsOnlyAnInstanceSuffix) {
  struct Row {
    const char* id;
    const char* expected;
  } rows[] = {
      {"chromium.instance29153", "chromium"},
      {"firefox.instance_1_617", "firefox"},
      {"vlc.instance7389", "vlc"},
      {"mpv", "mpv"},
      {"MSEdge", "MSEdge"},
      {"C:\\Apps\\Player.exe", "C:\\Apps\\Player.exe"},
      {"chromium.instance", "chromium.instance"},
      {"chromium.instance_", "chromium.instance_"},
      {"chromium.instancefoo", "chromium.instancefoo"},
      {"chromium.instance12a", "chromium.instance12a"},
      {".instance12", ".instance12"},
      {"a.instance1.b", "a.instance1.b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(stable_app_id(row.id), row.expected);
  }
}

// A file address yields its last path segment with percent escapes decoded as UTF-8. The scheme
// matches in any case and a localhost host is accepted. "%25" gives a literal percent sign,
// escapes that are not two hex digits stay as written, and a byte that is not valid UTF-8 becomes
// U+FFFD. A folder address, another scheme or a bare name gives an empty string.
TEST(TitleOfFileAddress, TheDecodedFileNameOfAFileAddress) {
  struct Row {
    const char* address;
    std::string expected;
  } rows[] = {
      {"file:///m/Breaking%20Bad%20-%203x07%20-%20One%20Minute.mkv", "Breaking Bad - 3x07 - One Minute.mkv"},
      {"file://localhost/m/Show.Name.S01E02.mkv", "Show.Name.S01E02.mkv"},
      {"FILE:///m/B%C3%A9b%C3%A9%202019.mkv", "B\u00e9b\u00e9 2019.mkv"},
      {"file:///m/100%25%20Wolf.mkv", "100% Wolf.mkv"},
      {"file:///m/bad%zzname%2.mkv", "bad%zzname%2.mkv"},
      {"file:///m/odd%FFbyte.mkv", "odd\ufffdbyte.mkv"},
      {"file:///m/folder/", ""},
      {"https://www.example.com/watch/Show.S01E02.mkv", ""},
      {"Show.S01E02.mkv", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(title_of_file_address(row.address), row.expected);
  }
}

// Progress is (position − start) / (end − start) once the timeline spans at least 60 s. A playing
// session adds the time since its last update, capped at 600 s; a paused one, a last update of 0
// or an update after now adds nothing. With 3000 s, position 1000 s updated 30 s ago gives
// 1030/3000, and updated 1200 s ago gives (1000 + 600)/3000. 3500 s clamps to 1.0, a negative
// position gives no value, and start 100 s with position 1600 s gives 1500/3000 = 0.5.
TEST(TimelineProgress, NeedsAMinuteAndCatchesUpAtMostTenMinutes) {
  const std::int64_t s = kTicksPerSecond;
  struct Row {
    const char* name;
    std::int64_t start, end, position, last_updated;
    bool playing;
    std::optional<double> expected;
  } rows[] = {
      {"45 s timeline", 0, 45 * s, 10 * s, kNow - 30 * s, true, std::nullopt},
      {"exactly 60 s", 0, 60 * s, 30 * s, 0, true, 0.5},
      {"updated 30 s ago", 0, 3000 * s, 1000 * s, kNow - 30 * s, true, 1030.0 / 3000},
      {"updated 20 min ago", 0, 3000 * s, 1000 * s, kNow - 1200 * s, true, 1600.0 / 3000},
      {"paused never extrapolates", 0, 3000 * s, 1000 * s, kNow - 30 * s, false, 1000.0 / 3000},
      {"no last update", 0, 3000 * s, 1000 * s, 0, true, 1000.0 / 3000},
      {"update in the future", 0, 3000 * s, 1000 * s, kNow + 30 * s, true, 1000.0 / 3000},
      {"beyond the end", 0, 3000 * s, 3500 * s, 0, true, 1.0},
      {"negative position", 0, 3000 * s, -1, 0, false, std::nullopt},
      {"relative to the start", 100 * s, 3100 * s, 1600 * s, 0, false, 0.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto p = timeline_progress(row.start, row.end, row.position, row.last_updated, kNow, row.playing);
    // A present/absent mismatch stops the row at once, so the value comparison below runs only
    // when both sides hold a value.
    ASSERT_EQ(p.has_value(), row.expected.has_value());
    if (p) {
      EXPECT_DOUBLE_EQ(*p, *row.expected);
    }
  }
}

// A time before 1970 clamps to kTicksAt1970, ManualClock(1000) lands exactly 10'000'000 ticks
// after it, and the real clock must lie past 1'700'000'000 seconds after 1970.
TEST(NowTicks, NeverBefore1970) {
  EXPECT_EQ(now_ticks(ManualClock(-5000)), platform::kTicksAt1970);
  EXPECT_EQ(now_ticks(ManualClock(1000)), platform::kTicksAt1970 + 10'000'000);
  EXPECT_GT(now_ticks(), platform::kTicksAt1970 + 1'700'000'000 * kTicksPerSecond);
}

// Fills only title, artist and album title; every other SessionFields member keeps its default.
SessionFields titled(std::string title, std::string artist = {}, std::string album = {}) {
  SessionFields f;
  f.title = std::move(title);
  f.artist = std::move(artist);
  f.album_title = std::move(album);
  return f;
}

// Each row checks the app kind, the source, the decision text and whether a candidate and a parsed
// title exist. The rows without a trailing true expect no parsed title: music apps, and apps that
// publish only their own name or nothing.
TEST(SessionRow, DecisionsBySessionKind) {
  struct Row {
    const char* name;
    const char* id;
    SessionFields fields;
    const char* playback_type;
    const char* status;
    bool skip;
    const char* app_kind;
    std::optional<std::string> source;
    std::string decision;
    bool parsed = false;
  } rows[] = {
      {"music app", "Spotify.exe", titled("Show S01E02"), "Music", "Playing", false, "music", std::nullopt,
       "ignored: music app"},
      {"zune music, not published", "Microsoft.ZuneMusic_8wekyb3d8bbwe!Microsoft.ZuneMusic",
       titled("Show.S01E02.mkv"), "(not published)", "Playing", false, "other", "wmp",
       "ignored: not video (unknown app that does not say it is playing video)", true},
      {"zune music, video", "Microsoft.ZuneMusic_8wekyb3d8bbwe!Microsoft.ZuneMusic", titled("Show.S01E02.mkv"),
       "Video", "Playing", false, "other", "wmp", "candidate", true},
      {"zune video", "Microsoft.ZuneVideo_8wekyb3d8bbwe!Microsoft.ZuneVideo", titled("Show.S01E02.mkv"),
       "Unknown", "Paused", false, "video", "wmp", "candidate", true},
      {"browser skipped, site from the title", "MSEdge", titled("Show S01E02 - Netflix"), "Video", "Playing",
       true, "browser", "netflix", "ignored: browser skipped (\"Ignore browsers\" is on in Settings)", true},
      {"browser skipped, no site", "chrome", titled("Show S01E02"), "Video", "Playing", true, "browser",
       "other", "ignored: browser skipped (\"Ignore browsers\" is on in Settings)", true},
      {"linux browser skipped", "chromium.instance4242", titled("Show S01E02 | Netflix"), "(not published)",
       "Playing", true, "browser", "netflix", "ignored: browser skipped (\"Ignore browsers\" is on in Settings)",
       true},
      {"linux browser integration skipped", "plasma-browser-integration", titled("Show S01E02"), "(not published)",
       "Paused", true, "browser", "other", "ignored: browser skipped (\"Ignore browsers\" is on in Settings)", true},
      {"linux browser candidate", "firefox.instance_1_23", titled("Show S01E02"), "(not published)", "Playing",
       false, "browser", "other", "candidate", true},
      {"music site in the artist", "chrome", titled("Show S01E02", "music.youtube.com"), "Video", "Playing",
       false, "browser", std::nullopt, "ignored: music site in the browser", true},
      {"music shop prefix in the title", "chrome", titled("Song - music.amazon.de"), "Unknown", "Playing",
       false, "browser", std::nullopt, "ignored: music site in the browser", true},
      {"browser candidate", "chrome", titled("Show S01E02"), "Video", "Playing", false, "browser", "other",
       "candidate", true},
      {"plex reports music", "Plex", titled("Show S01E02"), "Music", "Playing", false, "video", "plex",
       "ignored: not video (the app reports a music session)", true},
      {"netflix reports music", "Netflix", titled("Show S01E02"), "Music", "Playing", false, "video", "netflix",
       "candidate", true},
      {"netflix publishes only its name", "4DF9E0F8.Netflix_mcm4njqhnhss8!Netflix.App", titled("Netflix"),
       "Video", "Playing", false, "video", "netflix",
       "ignored: the Netflix app publishes only \"Netflix\", not the show. It runs on Microsoft Edge: install "
       "the Tovik extension in Edge to track it"},
      {"streaming app publishes only its name", "Disney.DisneyPlus", titled("Disney+"), "Video", "Playing",
       false, "video", "disney",
       "ignored: the app publishes only its own name, not the show (watch it in a browser with the Tovik "
       "extension instead)"},
      {"desktop player publishes nothing", "vlc", titled(""), "Video", "Playing", false, "video", "vlc",
       "ignored: no usable title (the app published nothing, or only its own name)"},
      {"unknown app with artist, no episode", "SomeVendor.Player", titled("A Title", "Someone"),
       "(not published)", "Playing", false, "other", "windows-app",
       "ignored: not video (unknown app that does not say it is playing video)", true},
      {"unknown app with artist and SxxEyy", "SomeVendor.Player", titled("Show S01E02", "Someone"),
       "(not published)", "Playing", false, "other", "windows-app", "candidate", true},
      {"unknown app, no artist", "SomeVendor.Player", titled("A Title"), "Unknown", "Playing", false, "other",
       "windows-app", "candidate", true},
      {"unknown app reports music", "SomeVendor.Player", titled("Show S01E02"), "Image", "Playing", false,
       "other", "windows-app", "ignored: not video (the app reports a music session)", true},
      {"linux music player with a year in the title", "rhythmbox", titled("Abbey Road (2019 Mix)", "The Band"),
       "(not published)", "Playing", false, "music", std::nullopt, "ignored: music app"},
      {"desktop entry says music", "org.example.TuneBox", titled("Abbey Road (2019 Mix)"), "Music (desktop entry)",
       "Playing", false, "other", "windows-app", "ignored: not video (the app reports a music session)", true},
      {"stopped", "vlc", titled("Show.S01E02.mkv"), "Video", "Stopped", false, "video", "vlc",
       "ignored: status Stopped (only Playing and Paused count)", true},
      {"unknown status", "vlc", titled("Show.S01E02.mkv"), "Video", "Unknown", false, "video", "vlc",
       "ignored: status Unknown (only Playing and Paused count)", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Timeline and progress are left empty, so these rows test only what the rules derive from id,
    // fields, playback type, status and the skip flag.
    const MediaSessionRow r = session_row(row.id, row.fields, row.playback_type, row.status, std::nullopt,
                                          std::nullopt, row.skip);
    EXPECT_EQ(r.app_kind, row.app_kind);
    EXPECT_EQ(r.source, row.source);
    EXPECT_EQ(r.decision, row.decision);
    // A candidate exists exactly when the decision text is "candidate", never alongside an ignored
    // reason.
    EXPECT_EQ(r.candidate.has_value(), row.decision == "candidate");
    EXPECT_EQ(r.parsed.has_value(), row.parsed);
    // The raw id, playback type and status come back unchanged on the row, whatever was decided.
    EXPECT_EQ(r.aumid, row.id);
    EXPECT_EQ(r.playback_type, row.playback_type);
    EXPECT_EQ(r.status, row.status);
  }
}

// The fifth argument is a timeline and the sixth a progress of 1030/3000 = 0.34333…, which both
// the row and the candidate keep to three decimals as 0.343.
TEST(SessionRow, CandidateCarriesProgressPauseAndApp) {
  const MediaSessionRow r = session_row("C:\\Apps\\SomeVendor\\Player.exe", titled("Show.Name.S02E05.mkv"),
                                        "Video", "Paused", SessionTimeline{0, 3000, 1000, 30.0},
                                        1030.0 / 3000, false);
  ASSERT_TRUE(r.candidate);
  EXPECT_EQ(r.progress, 0.343);
  // The title comes from parsing the file name Show.Name.S02E05.mkv: the dots give way to spaces,
  // and S02E05 gives season 2, episode 5.
  EXPECT_EQ(r.candidate->title, "Show Name");
  EXPECT_EQ(r.candidate->season, 2u);
  EXPECT_EQ(r.candidate->episode, 5u);
  EXPECT_EQ(r.candidate->progress, 0.343);
  // Paused follows the status text "Paused".
  EXPECT_TRUE(r.candidate->paused);
  // An id that is a path keeps only its last segment as the app, and an unknown app's source is
  // "windows-app".
  EXPECT_EQ(r.candidate->app, "Player.exe");
  EXPECT_EQ(r.candidate->source, "windows-app");
  EXPECT_EQ(r.candidate->detector, DetectorKind::MediaSession);

  // The app of a browser's session keeps its name from one start of the browser to the next.
  const MediaSessionRow b = session_row("chromium.instance29153", titled("Show S01E02"), "(not published)",
                                        "Playing", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(b.candidate);
  // The row's aumid keeps the instance suffix; only the candidate's app drops it, as stable_app_id
  // does for this id.
  EXPECT_EQ(b.aumid, "chromium.instance29153");
  EXPECT_EQ(b.candidate->app, "chromium");
}

// A site hint is used only when the title names no site: a title ending in a site name wins over
// the hint, and a skipped browser still gets the hinted site. A hint address on a music service
// turns the session into an ignored music site with no source.
TEST(ClassifySession, HintsGiveTheSiteOnlyWhereTheTextsNameNone) {
  const SessionHints youtube{.site = kSiteYoutube, .url = "https://www.youtube.com/watch?v=x"};
  EXPECT_EQ(classify_session("firefox", titled("Some Video"), PlaybackClass::Unpublished, true, std::nullopt, false,
                             youtube).source,
            "youtube");
  EXPECT_EQ(classify_session("firefox", titled("Show S01E02 - Netflix"), PlaybackClass::Unpublished, true,
                             std::nullopt, false, youtube).source,
            "netflix");
  // Skipped browsers name the site too.
  EXPECT_EQ(classify_session("firefox", titled("Some Video"), PlaybackClass::Unpublished, true, std::nullopt, true,
                             youtube).source,
            "youtube");
  // A music service's address makes the session a music site's.
  const auto music = classify_session("firefox", titled("Some Song"), PlaybackClass::Unpublished, true,
                                      std::nullopt, false, SessionHints{.site = std::nullopt, .url = "https://music.youtube.com/watch?v=x"});
  EXPECT_EQ(music.decision, "ignored: music site in the browser");
  EXPECT_EQ(music.source, std::nullopt);
}

// Site lookup tries the fields before the title. A subtitle naming a site beats the title's
// suffix, the title decides once the subtitle is cleared, and an artist holding a site's domain
// beats the title again.
TEST(ClassifySession, SiteComesFromTheFieldsBeforeTheTitle) {
  SessionFields f = titled("Show S01E02 - YouTube");
  f.subtitle = "Netflix";
  EXPECT_EQ(classify_session("chrome", f, PlaybackClass::Video, true, std::nullopt, false).source, "netflix");
  f.subtitle.clear();
  EXPECT_EQ(classify_session("chrome", f, PlaybackClass::Video, true, std::nullopt, false).source, "youtube");
  f.artist = "www.disneyplus.com";
  EXPECT_EQ(classify_session("chrome", f, PlaybackClass::Video, true, std::nullopt, false).source, "disney");
}

// Runs the enumeration over a scene read from JSON text.
std::expected<std::vector<MediaSessionRow>, std::string> enumerate(std::string_view scene_json,
                                                                   const Clock& clock, bool skip = false) {
  // A scene that does not parse becomes an error result prefixed "bad scene: ", which the tests
  // print through their ASSERT messages.
  auto scene = platform::read_sim_scene(scene_json);
  if (!scene) return std::unexpected("bad scene: " + scene.error());
  platform::SimDesktop sim(std::move(*scene), clock);
  const platform::Desktop desktop = sim.desktop();
  return enumerate_media_sessions(ScanEnv{desktop, clock}, skip);
}

// Rows come out in the scene's order, one per session. In the first, the empty artist and missing
// type give "(not published)"; playing, with its last update 30 s ago, it reaches (1000 +
// 30)/3000, kept as 0.343. The second, paused, stays at 1000/3000 = 0.333 despite an age of 1200
// s.
TEST(EnumerateMediaSessions, RowsInTheSystemsOrderWithTimelines) {
  ManualClock clock;
  auto rows = enumerate(R"json({"sessions": [
    {"app_id": "mpv", "status": "Playing",
     "properties": {"title": "Show.Name.S02E05.1080p.WEB-DL.mkv", "artist": ""},
     "timeline": {"start": 0, "end": 3000, "position": 1000, "updated_ago": 30}},
    {"app_id": "vlc", "status": "Paused",
     "properties": {"title": "Film.2019.mkv", "playback_type": "Video"},
     "timeline": {"start": 0, "end": 3000, "position": 1000, "updated_ago": 1200}},
    {"app_id": "SomeVendor.Player", "status": 9, "properties": {"playback_type": 0}},
    {"app_id": "SomeVendor.Player", "status": "Playing", "properties": {"title": "Show S01E01", "playback_type": 7},
     "timeline": {"end": 3000}}
  ]})json", clock);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 4u);

  const MediaSessionRow& mpv = (*rows)[0];
  EXPECT_EQ(mpv.status, "Playing");
  EXPECT_EQ(mpv.playback_type, "(not published)");
  EXPECT_EQ(mpv.subtitle, "");
  ASSERT_TRUE(mpv.timeline);
  EXPECT_EQ(mpv.timeline->end, 3000.0);
  EXPECT_EQ(mpv.timeline->updated_ago, 30.0);
  EXPECT_EQ(mpv.progress, 0.343);
  EXPECT_EQ(mpv.decision, "candidate");

  const MediaSessionRow& vlc = (*rows)[1];
  EXPECT_EQ(vlc.timeline->updated_ago, 1200.0);
  EXPECT_EQ(vlc.progress, 0.333);  // paused: no catching up
  ASSERT_TRUE(vlc.candidate);
  EXPECT_TRUE(vlc.candidate->paused);

  // Numeric status and playback type values in the scene read as "Unknown", and a session without
  // a timeline gets no progress.
  EXPECT_EQ((*rows)[2].status, "Unknown");
  EXPECT_EQ((*rows)[2].playback_type, "Unknown");
  EXPECT_EQ((*rows)[2].timeline, std::nullopt);  // the scene gives it none
  EXPECT_EQ((*rows)[2].progress, std::nullopt);

  // Values that cannot be read count as 0; no last update gives no age.
  const MediaSessionRow& partial = (*rows)[3];
  // With only end given, start and position read as 0, so progress is 0/3000 = 0.0.
  EXPECT_EQ(partial.playback_type, "Unknown");
  ASSERT_TRUE(partial.timeline);
  EXPECT_EQ(partial.timeline->start, 0.0);
  EXPECT_EQ(partial.timeline->position, 0.0);
  EXPECT_EQ(partial.timeline->updated_ago, std::nullopt);
  EXPECT_EQ(partial.progress, 0.0);
}

// A failure reading the app id, the playback status or the media properties turns the session into
// an error row. Status, type and title are blank, the kind is "other", there is no parse or
// candidate, and the decision wraps the failure message. The aumid is blank only when the app id
// itself failed.
TEST(EnumerateMediaSessions, UnreadableSessionsBecomeErrorRows) {
  ManualClock clock;
  auto rows = enumerate(R"json({"sessions": [
    {"fail": {"app_id": "Catastrophic failure (0x8000FFFF)"}, "status": "Playing"},
    {"app_id": "MSEdge", "fail": {"playback_status": "The object has been closed. (0x80000013)"}},
    {"app_id": "MSEdge", "status": "Playing", "fail": {"media_properties": "Element not found. (0x80070490)"}},
    {"app_id": "Chrome", "status": "Playing", "properties": {"title": null, "artist": "Someone"},
     "fail": {"timeline": "Unspecified error (0x80004005)"}}
  ]})json", clock);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 4u);
  const std::string errors[] = {"Catastrophic failure (0x8000FFFF)", "The object has been closed. (0x80000013)",
                                "Element not found. (0x80070490)"};
  const std::string aumids[] = {"", "MSEdge", "MSEdge"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const MediaSessionRow& r = (*rows)[i];
    EXPECT_EQ(r.aumid, aumids[i]);
    EXPECT_EQ(r.app_kind, "other");
    EXPECT_EQ(r.source, std::nullopt);
    EXPECT_EQ(r.status, "");
    EXPECT_EQ(r.playback_type, "");
    EXPECT_EQ(r.title, "");
    EXPECT_EQ(r.timeline, std::nullopt);
    EXPECT_EQ(r.parsed, std::nullopt);
    EXPECT_EQ(r.candidate, std::nullopt);
    EXPECT_EQ(r.decision, "ignored: could not read the session (" + errors[i] + ")");
  }
  // A property or the timeline failing is no error row.
  const MediaSessionRow& r = (*rows)[3];
  // The app id is still classified, a null title reads as empty while the artist is kept, and the
  // failed timeline leaves neither a timeline nor a progress.
  EXPECT_EQ(r.app_kind, "browser");
  EXPECT_EQ(r.title, "");
  EXPECT_EQ(r.artist, "Someone");
  EXPECT_EQ(r.timeline, std::nullopt);
  EXPECT_EQ(r.progress, std::nullopt);
}

// Fields the player publishes about itself fill gaps. A session with no title takes the decoded
// file name of its address, its name comes from its identity, and its desktop entry categories can
// decide the playback type.
TEST(EnumerateMediaSessions, WhatThePlayerPublishesAndSaysOfItselfFillsIn) {
  ManualClock clock;
  auto rows = enumerate(R"json({"sessions": [
    {"app_id": "vlc", "status": "Playing", "identity": "VLC media player", "desktop_entry": "vlc",
     "categories": ["AudioVideo", "Player", "Recorder"],
     "properties": {"url": "file:///m/Breaking%20Bad%20-%203x07%20-%20One%20Minute.mkv"},
     "timeline": {"start": 0, "end": 3000, "position": 1000}},
    {"app_id": "vlc", "status": "Playing",
     "properties": {"title": "  ", "url": "file:///m/Show.Name.S01E02.mkv"}},
    {"app_id": "vlc", "status": "Playing",
     "properties": {"title": "Tagged Title", "url": "file:///m/Show.Name.S01E02.mkv"}},
    {"app_id": "org.example.TuneBox", "status": "Playing", "desktop_entry": "org.example.TuneBox",
     "categories": ["GNOME", "AudioVideo", "Audio", "Player"],
     "properties": {"title": "Abbey Road (2019 Mix)"}},
    {"app_id": "org.example.Watch", "status": "Playing", "desktop_entry": "org.example.Watch",
     "categories": ["AudioVideo", "Audio", "Video", "Player"],
     "properties": {"title": "Some Film (2019)"}},
    {"app_id": "org.example.TuneBox", "status": "Playing", "categories": ["Audio"],
     "properties": {"title": "Some Film (2019)", "playback_type": "Video"}}
  ]})json", clock);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 6u);

  const MediaSessionRow& untagged = (*rows)[0];
  EXPECT_EQ(untagged.name, "VLC media player");
  EXPECT_EQ(untagged.title, "Breaking Bad - 3x07 - One Minute.mkv");
  EXPECT_EQ(untagged.url, "file:///m/Breaking%20Bad%20-%203x07%20-%20One%20Minute.mkv");
  EXPECT_EQ(untagged.playback_type, "(not published)");
  ASSERT_TRUE(untagged.candidate) << untagged.decision;
  // The file-name title parses "3x07" as season 3, episode 7; with no update age, progress is
  // 1000/3000 = 0.333.
  EXPECT_EQ(untagged.candidate->title, "Breaking Bad");
  EXPECT_EQ(untagged.candidate->season, 3u);
  EXPECT_EQ(untagged.candidate->episode, 7u);
  EXPECT_EQ(untagged.candidate->progress, 0.333);
  // A blank title counts as none; a published one stays.
  EXPECT_EQ((*rows)[1].title, "Show.Name.S01E02.mkv");
  // Without an identity, the name stays empty.
  EXPECT_EQ((*rows)[1].name, "");
  EXPECT_EQ((*rows)[2].title, "Tagged Title");

  // Audio without video in the desktop entry: a music session, whatever the title's year says.
  const MediaSessionRow& music = (*rows)[3];
  // Categories with Audio but not Video give the kMusicByDesktopEntry type, which the rules treat
  // like a music report.
  EXPECT_EQ(music.playback_type, kMusicByDesktopEntry);
  EXPECT_EQ(music.decision, "ignored: not video (the app reports a music session)");
  EXPECT_FALSE(music.candidate);
  const MediaSessionRow& video = (*rows)[4];
  // Categories that list Video as well leave the type unpublished, so the year in the title does
  // not block a candidate.
  EXPECT_EQ(video.playback_type, "(not published)");
  EXPECT_EQ(video.decision, "candidate");
  // A published playback type comes first.
  EXPECT_EQ((*rows)[5].playback_type, "Video");
  EXPECT_EQ((*rows)[5].decision, "candidate");
}

// A browser session's site comes first from its address, otherwise from a visible top-level window
// of the same process whose title contains the session's title. Another tab's window, a hidden
// window or an unknown process leaves the site as "other". Window 5's process has no session, so
// nothing is matched to it.
TEST(EnumerateMediaSessions, ABrowsersSiteFromItsAddressOrItsOwnWindow) {
  ManualClock clock;
  const std::string scene = R"json({
    "sessions": [
      {"app_id": "firefox.instance_1_13", "pid": 300, "status": "Playing", "identity": "Mozilla firefox-esr",
       "properties": {"title": "Some Video Title", "artist": "Some Channel",
                      "url": "https://www.youtube.com/watch?v=abc"}},
      {"app_id": "chromium.instance200", "pid": 200, "status": "Playing", "identity": "Chromium",
       "properties": {"title": "Some Video Title", "artist": "Some Channel"}},
      {"app_id": "chromium.instance200", "pid": 200, "status": "Playing",
       "properties": {"title": "A Background Tab"}},
      {"app_id": "chromium.instance201", "pid": 201, "status": "Playing",
       "properties": {"title": "Some Video Title"}},
      {"app_id": "chromium.instance202", "status": "Playing",
       "properties": {"title": "Some Video Title"}}
    ],
    "windows": [
      {"handle": 1, "pid": 300, "title": "Something Else - Netflix — Mozilla Firefox"},
      {"handle": 2, "pid": 200, "title": "(2) Some Video Title - YouTube - Chromium"},
      {"handle": 3, "pid": 200, "title": "Other Page - Netflix - Chromium"},
      {"handle": 4, "pid": 201, "visible": false, "title": "Some Video Title - YouTube - Chromium"},
      {"handle": 5, "pid": 999, "title": "Some Video Title - YouTube - Chromium"}
    ]})json";
  auto parsed = platform::read_sim_scene(scene);
  ASSERT_TRUE(parsed) << parsed.error();
  platform::SimDesktop sim(std::move(*parsed), clock);
  const platform::Desktop desktop = sim.desktop();
  auto rows = enumerate_media_sessions(ScanEnv{desktop, clock}, false);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 5u);

  EXPECT_EQ((*rows)[0].source, "youtube");  // from the address, not from the window
  EXPECT_EQ((*rows)[0].name, "Mozilla firefox-esr");
  ASSERT_TRUE((*rows)[0].candidate);
  // The candidate's app is the id without its instance suffix, while the row's name is the
  // published identity.
  EXPECT_EQ((*rows)[0].candidate->app, "firefox");
  EXPECT_EQ((*rows)[1].source, "youtube");  // its own window shows what plays
  ASSERT_TRUE((*rows)[1].candidate);
  EXPECT_EQ((*rows)[1].candidate->source, "youtube");
  EXPECT_EQ((*rows)[1].candidate->app, "chromium");
  EXPECT_EQ((*rows)[2].source, "other");  // its windows show other tabs
  EXPECT_EQ((*rows)[3].source, "other");  // its only window is hidden
  EXPECT_EQ((*rows)[4].source, "other");  // its process is not known
  // The windows were listed once for the whole enumeration.
  EXPECT_EQ(sim.calls("top_level_windows"), 1u);
}

// When every row's site is settled without a window, the window list is never fetched. Here the
// browser's title already names its site, and the second session is a player whose source comes
// from its app id, even though a window of its process names a site.
TEST(EnumerateMediaSessions, WindowsAreNotReadWhereNoRowNeedsThem) {
  ManualClock clock;
  auto parsed = platform::read_sim_scene(R"json({
    "sessions": [
      {"app_id": "chromium.instance200", "pid": 200, "status": "Playing",
       "properties": {"title": "Show S01E02 - Netflix"}},
      {"app_id": "mpv", "pid": 201, "status": "Playing", "properties": {"title": "Some Video Title"}}
    ],
    "windows": [{"handle": 2, "pid": 201, "title": "Some Video Title - YouTube - Chromium"}]})json");
  ASSERT_TRUE(parsed) << parsed.error();
  platform::SimDesktop sim(std::move(*parsed), clock);
  const platform::Desktop desktop = sim.desktop();
  auto rows = enumerate_media_sessions(ScanEnv{desktop, clock}, false);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)[0].source, "netflix");
  EXPECT_EQ((*rows)[1].source, "mpv");
  EXPECT_EQ(sim.calls("top_level_windows"), 0u);
}

// An enumeration failure replaces all rows with one error prefixed "media sessions: ", even though
// the scene lists a session; an empty scene is a success with no rows.
TEST(EnumerateMediaSessions, FailedEnumerationIsTheWholeOutcome) {
  ManualClock clock;
  auto rows = enumerate(R"json({"sessions": [{"app_id": "mpv", "status": "Playing", "properties": {}}],
    "fail": {"sessions": "Class not registered (0x80040154)"}})json", clock);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "media sessions: Class not registered (0x80040154)");

  auto none = enumerate("{}", clock);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tovik::detect
