// The streaming title look-up: scraping of title pages shaped like the service's own, the
// unescaping of titles, and the look-up task against a local server (pages, a redirect, a 404
// and a server that never answers, a redirect that leaves https).
#include "detect/netflix_lookup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "detect/netflix_lookup_task.hpp"
#include "support/local_http_server.hpp"
#include "support/test_paths.hpp"

namespace tovik::detect {
namespace {

using testing::HttpExchange;
using testing::LocalHttpServer;
using testing::ScriptedResponse;

// Wraps a JSON payload in a minimal page so that the payload sits in the last script, after other
// script text that holds its own braces and quotes. Every fixture page below is built with it.
std::string html(const std::string& data) {
  return "<!DOCTYPE html><html><head><title>Netflix</title></head><body><div id=\"appMountPoint\"></div>"
         "<script>window.netflix = window.netflix || {}; netflix.reactContext = {\"models\":{}};</script>"
         "<script>netflix.graphqlCache = " + data + ";</script></body></html>";
}

// A show opening its seasons list, three seasons, and an episode of the third.
const std::string kShowPage = html(
    R"j({"data":{"__typename":"Query","unifiedEntity":{"__typename":"Show","videoId":80100172,)j"
    R"j("unifiedEntityId":"Video:80100172","title":"Dark","isPlayable":true,)j"
    R"j("seasons":{"__typename":"SeasonConnection","totalCount":3,"edges":[)j"
    R"j({"__typename":"SeasonEdge","node":{"__typename":"Season","videoId":80100173,"number":1,"title":"Season 1"}},)j"
    R"j({"__typename":"SeasonEdge","node":{"__typename":"Season","videoId":80100174,"number":2,"title":"Season 2"}},)j"
    R"j({"__typename":"SeasonEdge","node":{"__typename":"Season","videoId":80100175,"number":3,"title":"Season 3",)j"
    R"j("episodes":{"__typename":"EpisodeConnection","edges":[{"__typename":"EpisodeEdge","node":)j"
    R"j({"__typename":"Episode","videoId":80990004,"number":4,"title":"Caf\u00e9 \"Noir\"","runtimeSec":3420,)j"
    R"j("contextualSynopsis":{"__typename":"Synopsis","text":"{braces} in \"text\""}}}]}}}]}}}})j");

// Movie fixture with a runtime and a nested image object whose `url` is not a title. The rows
// below expect it to be read as a film with runtime 6480 and no season or episode.
const std::string kFilmPage = html(
    R"j({"data":{"__typename":"Query","unifiedEntity":{"__typename":"Movie","videoId":70111111,)j"
    R"j("title":"Some Film","runtimeSec":6480,"boxart":{"__typename":"Image","url":"https://img.example/a.jpg"}}}})j");

// A bare Episode with no enclosing Show or Movie. The rows below expect nullopt for it, so an
// episode alone never yields a title.
const std::string kLoneEpisodePage = html(
    R"j({"__typename":"Episode","videoId":5,"number":1,"title":"Pilot","runtimeSec":1500})j");

TEST(ScrapeTitle, UnescapesTheFirstTitleField) {
  struct Row {
    const char* name;
    std::string object;
    std::optional<std::string> expected;
  };
  // Each object is scanned as plain text, so it need not be complete. Only the first `title` key
  // counts, and a `name` key is never a substitute.
  const std::vector<Row> rows = {
      {"plain", R"j({"__typename":"Show","title":"Dark","other":"x")j", "Dark"},
      {"unicode and newline", R"j("title":"Caf\u00e9\nNoir")j", "Caf\u00e9 Noir"},
      {"surrogate half", R"j("title":"A\uD83DB")j", "AB"},
      {"escaped quote, backslash and slash", R"j("title":"a \"b\" c\\d\/e")j", "a \"b\" c\\d/e"},
      {"hex escape", R"j("title":"\x41\x4")j", "A\x04"},
      {"digits that do not read", R"j("title":"x\uZZZZy")j", "xy"},
      {"short escape at the end", R"j("title":"x\u4")j", "x\u0004"},
      {"non-ASCII kept", R"j("title":"Æon \u2013 Flux")j", "Æon \u2013 Flux"},
      {"empty", R"j("title":"")j", ""},
      {"first of two", R"j("title":"One","title":"Two")j", "One"},
      {"none", R"j({"__typename":"Show","name":"Dark"})j", std::nullopt},
  };
  for (const Row& row : rows) {
    // Labels each row, so a failing expectation names the case it came from.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(scrape_title(row.object), row.expected);
  }
}

// The page always yields the show's title when a Show is present. For example, an id the page
// lacks (12345) or a season's id (80100173) still gives {title "Dark"}. Episode 80990004 adds its
// fields plus season 3, taken from the Season node that encloses it. A film page gives nothing
// unless its own id matches.
TEST(ScrapeTitlePage, DescribesEpisodesShowsAndFilms) {
  struct Row {
    const char* name;
    const std::string* page;
    std::uint64_t id;
    std::optional<NetflixTitle> expected;
  };
  const std::vector<Row> rows = {
      {"episode after three seasons", &kShowPage, 80990004,
       NetflixTitle{.title = "Dark", .episode_title = "Caf\u00e9 \"Noir\"", .season = 3, .episode = 4, .runtime = 3420}},
      {"the show itself", &kShowPage, 80100172, NetflixTitle{.title = "Dark"}},
      {"an id the page does not hold", &kShowPage, 12345, NetflixTitle{.title = "Dark"}},
      {"a season id is not a title", &kShowPage, 80100173, NetflixTitle{.title = "Dark"}},
      {"film", &kFilmPage, 70111111, NetflixTitle{.title = "Some Film", .runtime = 6480, .is_movie = true}},
      {"film page without the id", &kFilmPage, 1, std::nullopt},
      {"episode without its show", &kLoneEpisodePage, 5, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(scrape_title_page(*row.page, row.id), row.expected);
  }
}

TEST(ScrapeTitlePage, EpisodeBeforeAnySeasonHasNoSeason) {
  // Here the Episode sits directly under `seasons`, with no Season node before it.
  const std::string page = html(
      R"j({"__typename":"Show","videoId":1,"title":"Mini","seasons":{"__typename":"Episode","videoId":2,"number":1,"title":"One"}})j");
  // The episode number and episode title are filled in, but `season` stays unset because no Season
  // was passed on the way.
  EXPECT_EQ(scrape_title_page(page, 2), (NetflixTitle{.title = "Mini", .episode_title = "One", .episode = 1}));
}

// Only the whole string may match the `S<n>:E<n>` or `E<n>` form. A missing colon, a prefix, a
// trailing newline or a five-digit number (E12345) all fail.
TEST(PlayerEpisodeLabel, MatchesOnlyTheWholeLabel) {
  EXPECT_TRUE(is_player_episode_label("S2:E5"));
  EXPECT_TRUE(is_player_episode_label("E5"));
  EXPECT_FALSE(is_player_episode_label("S2E5"));
  EXPECT_FALSE(is_player_episode_label("Episode E5"));
  EXPECT_FALSE(is_player_episode_label("E12345"));
  EXPECT_FALSE(is_player_episode_label("E5\n"));
}

// The look-up cache is reached through a function and persists between tests, so it is emptied
// before each test. The runtime that runs the tasks is shut down after each test.
class NetflixLookupTask : public ::testing::Test {
 protected:
  void SetUp() override { netflix_lookup_cache().clear(); }
  void TearDown() override { runtime.shutdown(); }

  // Starts the task as the reader does and waits (bounded) for it to leave `Pending`.
  NetflixLookupCache::State look_up(std::uint64_t id, const std::string& base,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(15),
                                    std::string ca_file = {}) {
    NetflixLookupOptions options;
    options.base_url = base;
    options.timeout = timeout;
    options.ca_file = std::move(ca_file);
    // With the fixture's manual clock, the `at` time of a failure is a value the test can predict
    // and compare.
    options.clock = &clock;
    // The entry is marked Pending first, as the reader does before starting a task. The loop below
    // then detects the end of the task by the state changing away from Pending.
    netflix_lookup_cache().store(id, NetflixLookupCache::Pending{});
    // The starter returns a callable. Calling it with the id launches the task on `runtime`.
    netflix_lookup_starter(runtime, options)(id);
    // 6000 polls of 10 ms give about a minute, which is well past the default 15-second request
    // timeout.
    for (int i = 0; i < 6000; ++i) {
      auto state = netflix_lookup_cache().get(id);
      if (state && !std::holds_alternative<NetflixLookupCache::Pending>(*state)) return *state;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the look-up did not end";
    // Returning Pending makes the callers' `get_if` on Done or Failed yield null, so their ASSERT
    // stops the test.
    return NetflixLookupCache::Pending{};
  }

  // Time only moves when the test calls `advance`.
  ManualClock clock;
  Runtime runtime;
};

TEST_F(NetflixLookupTask, StoresTheScrapedEpisodeAndAsksLikeABrowser) {
  LocalHttpServer server([](const HttpExchange& request) {
    // The bare title path answers with a relative redirect to a localised path. The expected title
    // can only come from following that redirect.
    if (request.target == "/title/80990004") return ScriptedResponse::redirect(302, "/de-en/title/80990004");
    if (request.target == "/de-en/title/80990004") return ScriptedResponse::text(200, kShowPage, "text/html");
    return ScriptedResponse::text(404, "");
  });
  const auto state = look_up(80990004, server.base_url());
  const auto* done = std::get_if<NetflixLookupCache::Done>(&state);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->title,
            (NetflixTitle{.title = "Dark", .episode_title = "Caf\u00e9 \"Noir\"", .season = 3, .episode = 4, .runtime = 3420}));
  const auto requests = server.requests();
  // Exactly two requests are expected: one for the redirect and one for the page. Both must look
  // like a plain browser GET with no credentials.
  ASSERT_EQ(requests.size(), 2u);
  for (const HttpExchange& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0 "
              "Safari/537.36");
    EXPECT_EQ(request.header("Accept-Language"), "en-US,en;q=0.8");
    EXPECT_FALSE(request.has_header("Authorization"));
  }
}

// Every path serves the film page, which lacks id 42. A page that loads but lacks the id ends as
// Done with no title, not as Failed.
TEST_F(NetflixLookupTask, PageWithoutTheIdIsDoneWithNone) {
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::text(200, kFilmPage, "text/html"); });
  const auto state = look_up(42, server.base_url());
  const auto* done = std::get_if<NetflixLookupCache::Done>(&state);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->title, std::nullopt);
}

TEST_F(NetflixLookupTask, StatusOutsideSuccessIsFailedWithTheStatusLine) {
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::text(404, "not here"); });
  // The clock is moved 5 s before the look-up. A failure time equal to `clock.mono()` therefore
  // shows that the time comes from the options' clock.
  clock.advance(std::chrono::seconds(5));
  const auto state = look_up(1, server.base_url());
  const auto* failed = std::get_if<NetflixLookupCache::Failed>(&state);
  ASSERT_NE(failed, nullptr);
  // A status outside success becomes "netflix.com HTTP <code> <reason phrase>".
  EXPECT_EQ(failed->error, "netflix.com HTTP 404 Not Found");
  EXPECT_EQ(failed->at, clock.mono());
}

TEST_F(NetflixLookupTask, ServerThatNeverAnswersIsFailedWithTheTimeOut) {
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::hang(); });
  // A 300 ms timeout against a handler that never responds. Only the "netflix.com: " prefix and
  // the words "timed out" are checked, since the rest of the message comes from the HTTP layer.
  const auto state = look_up(1, server.base_url(), std::chrono::milliseconds(300));
  const auto* failed = std::get_if<NetflixLookupCache::Failed>(&state);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->error.starts_with("netflix.com: ")) << failed->error;
  EXPECT_NE(failed->error.find("timed out"), std::string::npos) << failed->error;
  server.stop();
}

// The page comes over https: a redirect from there to plain http is refused before anything
// is sent to the http address, while one to another https address is followed.
TEST_F(NetflixLookupTask, RedirectThatLeavesHttpsIsFailed) {
  testing::TempDir dir;
  const auto tls = testing::make_test_tls(dir.path());
  // The test is skipped, not failed, when no certificate can be generated on this machine.
  if (!tls) GTEST_SKIP() << "cannot make a test certificate (openssl missing?)";
  // Captured by reference because the handler must exist before either server starts, and the
  // ports are known only after that.
  std::string plain_url, secure_url;
  auto handler = [&](const HttpExchange& request) {
    // `/title/1` on the secure server redirects to the plain server. This is the case that must be
    // refused.
    if (request.target == "/title/1") return ScriptedResponse::redirect(302, plain_url + "/title/1");
    // `/title/70111111` redirects with 301 to a path on the same secure server, so the redirect is
    // followed.
    if (request.target == "/title/70111111") return ScriptedResponse::redirect(301, secure_url + "/de-en/title/70111111");
    if (request.target == "/de-en/title/70111111") return ScriptedResponse::text(200, kFilmPage, "text/html");
    return ScriptedResponse::text(404, "");
  };
  LocalHttpServer plain(handler);
  LocalHttpServer secure(handler, {.protocol = testing::ServerOptions::Protocol::Https, .tls = tls});
  plain_url = plain.base_url();
  secure_url = secure.base_url();

  // The test certificate is passed as `ca_file`, so the task accepts the local TLS server.
  const auto refused = look_up(1, secure_url, std::chrono::seconds(15), tls->certificate.string());
  const auto* failed = std::get_if<NetflixLookupCache::Failed>(&refused);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, "netflix.com: refused a redirect from https to http");
  // The plain server must have received nothing. The redirect is refused before any connection to
  // it.
  EXPECT_TRUE(plain.requests().empty());

  const auto followed = look_up(70111111, secure_url, std::chrono::seconds(15), tls->certificate.string());
  const auto* done = std::get_if<NetflixLookupCache::Done>(&followed);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->title, (NetflixTitle{.title = "Some Film", .runtime = 6480, .is_movie = true}));
  // The secure server saw three requests, all over TLS: the refused `/title/1`, then
  // `/title/70111111` and the page it redirects to.
  EXPECT_EQ(secure.over_tls(), (std::vector<bool>{true, true, true}));
}

TEST_F(NetflixLookupTask, RefusedConnectionIsFailed) {
  // `unused_port` gives a port where nothing listens. Only the prefix is checked because the
  // connection error text comes from the system.
  const auto state = look_up(1, "http://127.0.0.1:" + std::to_string(LocalHttpServer::unused_port()));
  const auto* failed = std::get_if<NetflixLookupCache::Failed>(&state);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->error.starts_with("netflix.com: ")) << failed->error;
}

}  // namespace
}  // namespace tovik::detect

namespace tovik::detect {
namespace {

// Two 300,000-character strings, the second ending in escaped quotes, sit inside the Show and the
// Season. The later Episode must still be found.
TEST(ScrapeTitlePage, LongStringsInsideObjectsDoNotHideLaterObjects) {
  const std::string synopsis(300'000, 'a');
  const std::string page = html(
      R"j({"__typename":"Show","videoId":1,"title":"Long","synopsis":")j" + synopsis +
      R"j(","seasons":{"__typename":"Season","title":"S1","blurb":")j" + synopsis +
      R"j(\"x\" ","episodes":{"__typename":"Episode","videoId":2,"number":7,"title":"Seven"}}})j");
  // Season 1 is expected even though the Season object has no `number` field.
  EXPECT_EQ(scrape_title_page(page, 2),
            (NetflixTitle{.title = "Long", .episode_title = "Seven", .season = 1, .episode = 7}));
}

}  // namespace
}  // namespace tovik::detect
