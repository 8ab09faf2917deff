// The streaming-player readers on real browsers of a Linux desktop: Chromium and Firefox ESR
// on local pages shaped like the three players' pages, under Xvfb and jwm with the accessibility
// bus of a private session, the streaming hosts mapped to a local server, the windows read from
// the display. The rows and candidates come out as on the scripted desktops; a skipped
// browser's row stays skipped; with accessibility off the row says how to switch it on, and a
// browser started before it was switched on gives the row that says to restart it.
#include <gtest/gtest.h>

#include <thread>

#include "detect/disney_player.hpp"
#include "detect/moviebox_page.hpp"
#include "detect/netflix_lookup.hpp"
#include "detect/netflix_lookup_task.hpp"
#include "detect/netflix_player.hpp"
#include "detect/now_playing.hpp"
#include "detect/streaming_readers.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "support/accessible_desktop.hpp"
#include "support/local_http_server.hpp"
#include "support/streaming_memories.hpp"
#include "support/test_paths.hpp"

namespace tovik::detect {
namespace {

using namespace std::chrono_literals;
using testing::Browser;
using testing::HttpExchange;
using testing::LocalHttpServer;
using testing::ScriptedResponse;

constexpr std::uint64_t kVideoId = 80990004;
using Enabled = std::expected<bool, std::string>;

const std::string kNetflixPage = R"(<!doctype html><html><head><title>Netflix</title></head><body>
<div class="watch-video" role="group"><div>Show</div><div>S2:E5</div><div>Episode Name</div>
<input type="range" aria-label="Timeline" min="0" max="2640" value="754">
<button id="80990004" aria-label="Play">Play</button></div></body></html>)";

const std::string kDisneyPage = R"(<!doctype html><html><head><title>The Show | Disney+</title></head><body>
<h1 class="title-field hive-video-title">The Show</h1><div>S1:E3 Into the Woods</div>
<input type="range" class="progress-bar" aria-label="Timeline" min="0" max="2400" value="600">
</body></html>)";

const std::string kMovieBoxPage = R"(<!doctype html><html><head><title>Show S01E04 - MovieBox</title></head><body>
<div class="vjs-control vjs-mbp-title">Show S01E04 - MovieBox</div>
<div class="vjs-mbp-time-display vjs-control">40:10 / 45:00</div></body></html>)";

// The public title page of the video: a show opening its seasons, three seasons, the episode.
const std::string& title_page() {
  static const std::string page = testing::read_file(testing::test_fixture("pages/netflix-title-80990004.html"));
  return page;
}

ScriptedResponse serve(const HttpExchange& request) {
  const std::string& t = request.target;
  if (t.starts_with("/watch/80990004")) return ScriptedResponse::text(200, kNetflixPage, "text/html");
  if (t.starts_with("/play/f63db666-b097")) return ScriptedResponse::text(200, kDisneyPage, "text/html");
  if (t.starts_with("/tv/show")) return ScriptedResponse::text(200, kMovieBoxPage, "text/html");
  if (t == "/title/80990004") return ScriptedResponse::text(200, title_page(), "text/html");
  return ScriptedResponse::text(404, "");
}

const std::vector<std::string> kHosts = {"www.netflix.com", "www.disneyplus.com", "www.movieboxpro.example"};

MediaSessionRow netflix_row() {
  MediaSessionRow row;
  row.aumid = "chromium.instance1";
  row.app_kind = "browser";
  row.source = "netflix";
  row.title = "Netflix";
  row.status = "Playing";
  row.progress = 0.5;
  row.decision = "ignored: no usable title";
  return row;
}

MediaSessionRow disney_row() {
  MediaSessionRow row;
  row.aumid = "chromium.instance1";
  row.app_kind = "browser";
  row.source = "disney";
  row.title = "The Show";
  row.status = "Playing";
  row.timeline = SessionTimeline{0, 2400, 600, std::nullopt};
  row.parsed = ParsedTitle{};
  row.parsed->title = "The Show";
  row.decision = "candidate";
  return row;
}

MediaSessionRow moviebox_row() {
  MediaSessionRow row;
  row.aumid = "chromium.instance1";
  row.app_kind = "browser";
  row.source = "other";
  row.title = "Show - MovieBox";
  row.status = "Playing";
  row.timeline = SessionTimeline{0, 2700, 60, std::nullopt};
  row.progress = 0.022;
  ParsedTitle parsed;
  parsed.title = "Show";
  row.parsed = parsed;
  row.candidate = build_candidate(parsed, true, 0.022, false, "other", "chromium.instance1", DetectorKind::MediaSession);
  row.decision = "candidate";
  return row;
}

class StreamingReadersOnBrowsers : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::forget_streaming_reader_memories();
    auto started = testing::AccessibleDesktop::start(dir_.path());
    if (!started) GTEST_SKIP() << "no desktop for the browsers: " << started.error();
    desktop_ = std::move(*started);
  }

  // Starts `browser` on `path` of the streaming `host` and waits for its window.
  void open(Browser browser, const std::string& host, const std::string& path,
            const std::function<bool(const std::string&)>& title_test, const std::string& name = "browser") {
    const std::string url = browser == Browser::Chromium
                                ? "http://" + host + path
                                : "http://" + host + ":" + std::to_string(server_.port()) + path;
    auto child = testing::start_browser(browser, *desktop_, dir_.path() / name, url, kHosts, server_.port());
    if (!child) {
      if (child.error().ends_with(" is not installed")) GTEST_SKIP() << child.error();
      FAIL() << child.error();
    }
    browser_.emplace(std::move(*child));
    platform_.accessibility.reset();
    auto window = desktop_->wait_for_window(static_cast<std::uint32_t>(browser_->pid()), title_test);
    ASSERT_TRUE(window) << "the browser showed no window with the page's title: "
                        << testing::read_file(dir_.path() / name / "browser.log");
    // The desktop as the program wires it, on this test's display and session bus: one
    // backend for the test's whole life, a source over this test's windows.
    auto windows = desktop_->window_source();
    platform::AtspiOptions options;
    options.session_bus_address = desktop_->bus_address();
    if (!backend_) backend_ = platform::make_atspi_backend(options);
    platform_.accessibility = backend_->scan_source(*windows, platform::window_geometry_of(*windows));
    platform_.windows = std::move(windows);
  }

  // Runs the readers until `done` accepts the rows (a browser builds its page's tree a moment
  // after it is first asked for it, and on a machine busy with builds that moment can stretch
  // to a minute), at most for three minutes.
  std::vector<MediaSessionRow> read_until(const std::vector<MediaSessionRow>& rows,
                                          const std::function<bool(const std::vector<MediaSessionRow>&)>& done) {
    std::vector<MediaSessionRow> out;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    do {
      out = rows;
      run_streaming_readers(out, platform_, hooks_);
      if (done(out)) break;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }

  testing::TempDir dir_;
  LocalHttpServer server_{serve};
  std::unique_ptr<testing::AccessibleDesktop> desktop_;
  std::optional<testing::ChildProcess> browser_;
  std::shared_ptr<platform::AtspiBackend> backend_;
  platform::Desktop platform_;
  NetflixReaderHooks hooks_;
};

bool netflix_title(const std::string& title) { return title.starts_with("Netflix - "); }
bool firefox_netflix_title(const std::string& title) { return title.starts_with("Netflix \u2014 "); }

const std::string kSkipped = "ignored: browser skipped (\"Ignore browsers\" is on in Settings)";

// A row as the session part makes it with "Ignore browsers" on.
MediaSessionRow skipped(MediaSessionRow row) {
  row.candidate.reset();
  row.decision = kSkipped;
  return row;
}

TEST_F(StreamingReadersOnBrowsers, NetflixInChromiumGivesTheShowFromThePlayerThenTheLookedUpEpisode) {
  ASSERT_TRUE(desktop_->set_accessibility(true));
  open(Browser::Chromium, "www.netflix.com", "/watch/80990004?trackId=255", netflix_title);
  if (HasFatalFailure() || IsSkipped()) return;
  Runtime runtime;
  NetflixLookupOptions lookup;
  lookup.base_url = server_.base_url();
  std::vector<std::uint64_t> started;
  const auto start = netflix_lookup_starter(runtime, lookup);
  hooks_.start_lookup = [&](std::uint64_t id) {
    started.push_back(id);
    start(id);
  };

  auto rows = read_until({netflix_row()}, [](const auto& r) { return r[0].candidate.has_value(); });
  EXPECT_EQ(rows[0].decision,
            "candidate (show from the Netflix player) + S2:E5 \"Episode Name\" from the Netflix player");
  ASSERT_TRUE(rows[0].candidate);
  EXPECT_EQ(rows[0].candidate->title, "Show");
  EXPECT_EQ(rows[0].candidate->season, 2u);
  EXPECT_EQ(rows[0].candidate->episode, 5u);
  EXPECT_EQ(started, std::vector<std::uint64_t>{kVideoId});

  // The look-up asked the title page of that id; once it is in, the row is the looked-up episode.
  for (int i = 0; i < 600; ++i) {
    auto state = netflix_lookup_cache().get(kVideoId);
    if (state && !std::holds_alternative<NetflixLookupCache::Pending>(*state)) break;
    std::this_thread::sleep_for(100ms);
  }
  rows = read_until({netflix_row()}, [](const auto& r) { return r[0].decision.find("looked up") != std::string::npos; });
  EXPECT_EQ(rows[0].decision, "candidate (Netflix video 80990004, looked up on netflix.com)");
  ASSERT_TRUE(rows[0].candidate);
  EXPECT_EQ(rows[0].candidate->title, "Dark");
  EXPECT_EQ(rows[0].candidate->season, 3u);
  EXPECT_EQ(rows[0].candidate->episode, 4u);
  EXPECT_EQ(rows[0].candidate->link, "https://www.netflix.com/title/80990004");
  EXPECT_EQ(started.size(), 1u);
  bool asked = false;
  for (const HttpExchange& r : server_.requests()) asked = asked || r.target == "/title/80990004";
  EXPECT_TRUE(asked);
  runtime.shutdown();
}

TEST_F(StreamingReadersOnBrowsers, DisneyPlusInChromiumGivesTheEpisodeAndProgressFromThePlayer) {
  ASSERT_TRUE(desktop_->set_accessibility(true));
  open(Browser::Chromium, "www.disneyplus.com", "/play/f63db666-b097?x=1",
       [](const std::string& t) { return t.starts_with("The Show | Disney+"); });
  if (HasFatalFailure() || IsSkipped()) return;
  const auto rows = read_until({disney_row()}, [](const auto& r) { return r[0].decision.find("from the player") != std::string::npos; });
  EXPECT_EQ(rows[0].decision, "candidate (Disney+ 10:00 of 40:00 from the player)");
  ASSERT_TRUE(rows[0].candidate);
  EXPECT_EQ(rows[0].candidate->title, "The Show");
  EXPECT_EQ(rows[0].candidate->season, 1u);
  EXPECT_EQ(rows[0].candidate->episode, 3u);
  EXPECT_EQ(rows[0].candidate->progress, 0.25);
  EXPECT_EQ(rows[0].candidate->link, "http://www.disneyplus.com/play/f63db666-b097");
}

TEST_F(StreamingReadersOnBrowsers, DisneyPlusInFirefoxGivesTheEpisodeAndProgressFromThePlayer) {
  ASSERT_TRUE(desktop_->set_accessibility(true));
  open(Browser::Firefox, "www.disneyplus.com", "/play/f63db666-b097?x=1",
       [](const std::string& t) { return t.starts_with("The Show | Disney+"); });
  if (HasFatalFailure() || IsSkipped()) return;
  // With "Ignore browsers" on, the tab's row stays skipped however long the page is there.
  for (int i = 0; i < 10; ++i) {
    std::vector<MediaSessionRow> ignored{skipped(disney_row())};
    run_streaming_readers(ignored, platform_, hooks_, true);
    ASSERT_EQ(ignored[0].decision, kSkipped);
    ASSERT_FALSE(ignored[0].candidate);
    std::this_thread::sleep_for(100ms);
  }
  const auto rows = read_until({disney_row()}, [](const auto& r) { return r[0].decision.find("from the player") != std::string::npos; });
  EXPECT_EQ(rows[0].decision, "candidate (Disney+ 10:00 of 40:00 from the player)");
  ASSERT_TRUE(rows[0].candidate);
  EXPECT_EQ(rows[0].candidate->season, 1u);
  EXPECT_EQ(rows[0].candidate->episode, 3u);
  EXPECT_EQ(rows[0].candidate->link,
            "http://www.disneyplus.com:" + std::to_string(server_.port()) + "/play/f63db666-b097");
}

TEST_F(StreamingReadersOnBrowsers, MovieBoxInChromiumGivesTheEpisodeOfThePageTitle) {
  ASSERT_TRUE(desktop_->set_accessibility(true));
  open(Browser::Chromium, "www.movieboxpro.example", "/tv/show?season=1#player",
       [](const std::string& t) { return t.starts_with("Show S01E04 - MovieBox"); });
  if (HasFatalFailure() || IsSkipped()) return;
  const auto rows = read_until({moviebox_row()}, [](const auto& r) { return r[0].decision.find("player:") != std::string::npos; });
  EXPECT_EQ(rows[0].decision, "candidate (MovieBox Pro player: \"Show S01E04 - MovieBox\")");
  ASSERT_TRUE(rows[0].candidate);
  EXPECT_EQ(rows[0].candidate->season, 1u);
  EXPECT_EQ(rows[0].candidate->episode, 4u);
  EXPECT_FALSE(rows[0].candidate->link);  // only an https page gives its address as the link
}

TEST_F(StreamingReadersOnBrowsers, NetflixInFirefoxGivesTheShowFromThePlayer) {
  ASSERT_TRUE(desktop_->set_accessibility(true));
  open(Browser::Firefox, "www.netflix.com", "/watch/80990004?trackId=255", firefox_netflix_title);
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<std::uint64_t> started;
  hooks_.start_lookup = [&](std::uint64_t id) { started.push_back(id); };
  MediaSessionRow row = netflix_row();
  row.aumid = "firefox.instance_1_617";
  const auto rows = read_until({row}, [](const auto& r) { return r[0].candidate.has_value(); });
  EXPECT_EQ(rows[0].decision,
            "candidate (show from the Netflix player) + S2:E5 \"Episode Name\" from the Netflix player");
  ASSERT_TRUE(rows[0].candidate);
  EXPECT_EQ(rows[0].candidate->title, "Show");
  EXPECT_EQ(rows[0].candidate->season, 2u);
  EXPECT_EQ(rows[0].candidate->episode, 5u);
  EXPECT_EQ(started, std::vector<std::uint64_t>{kVideoId});
}

TEST_F(StreamingReadersOnBrowsers, MovieBoxInFirefoxGivesTheEpisodeOfThePageTitle) {
  ASSERT_TRUE(desktop_->set_accessibility(true));
  open(Browser::Firefox, "www.movieboxpro.example", "/tv/show?season=1#player",
       [](const std::string& t) { return t.starts_with("Show S01E04 - MovieBox \u2014 "); });
  if (HasFatalFailure() || IsSkipped()) return;
  const auto rows = read_until({moviebox_row()}, [](const auto& r) { return r[0].decision.find("player:") != std::string::npos; });
  EXPECT_EQ(rows[0].decision, "candidate (MovieBox Pro player: \"Show S01E04 - MovieBox\")");
  ASSERT_TRUE(rows[0].candidate);
  EXPECT_EQ(rows[0].candidate->season, 1u);
  EXPECT_EQ(rows[0].candidate->episode, 4u);
}

// Accessibility off: the row says so and how to switch it on. Switched on with the browser
// running, it says to restart the browser, and a browser started then is read.
TEST_F(StreamingReadersOnBrowsers, WithAccessibilityOffTheRowSaysHowToSwitchItOnThenToRestart) {
  ASSERT_EQ(desktop_->accessibility_enabled(), Enabled(false));
  open(Browser::Chromium, "www.netflix.com", "/watch/80990004?trackId=255", netflix_title, "early");
  if (HasFatalFailure() || IsSkipped()) return;
  hooks_.start_lookup = [](std::uint64_t) {};
  std::vector<MediaSessionRow> rows{netflix_row()};
  run_streaming_readers(rows, platform_, hooks_);
  EXPECT_EQ(rows[0].decision, "ignored: Netflix publishes only \"Netflix\" and reading its player failed (" +
                                  std::string(platform::kAccessibilityOffText) + ")");
  // Reading never switches it on.
  EXPECT_EQ(desktop_->accessibility_enabled(), Enabled(false));

  ASSERT_TRUE(backend_->switch_on());
  EXPECT_EQ(desktop_->accessibility_enabled(), Enabled(true));
  rows = {netflix_row()};
  run_streaming_readers(rows, platform_, hooks_);
  EXPECT_EQ(rows[0].decision,
            "ignored: Netflix publishes only \"Netflix\" and reading its player failed (the browser was started "
            "before accessibility was switched on, so its page cannot be read: restart the browser)");
  browser_.reset();
  open(Browser::Chromium, "www.netflix.com", "/watch/80990004?trackId=255", netflix_title, "late");
  if (HasFatalFailure()) return;
  rows = read_until({netflix_row()}, [](const auto& r) { return r[0].candidate.has_value(); });
  EXPECT_EQ(rows[0].decision,
            "candidate (show from the Netflix player) + S2:E5 \"Episode Name\" from the Netflix player");
}

}  // namespace
}  // namespace tovik::detect
