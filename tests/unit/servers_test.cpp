/*
 * Checks media-server detection for Plex and Jellyfin in three layers. The first is the pure
 * helpers: URL trimming, the user filter, number reading, error texts and the Jellyfin
 * Authorization value. The second is the parsing of session JSON into now-playing entries. The
 * third is whole queries against a LocalHttpServer, which scripts each answer and records every
 * request it receives. In the query tests the handler captures status and body by reference, so
 * setting them between calls changes the next answer without restarting the server.
 */
#include "detect/servers.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/local_http_server.hpp"
#include "support/platform_texts.hpp"
#include "support/test_paths.hpp"

namespace tovik::detect {
namespace {

using namespace std::chrono_literals;
using testing::HttpExchange;
using testing::LocalHttpServer;
using testing::ScriptedResponse;

// Reads a file below the servers fixture folder; the parse result is dereferenced directly, so the
// fixture must be valid JSON.
json::Json fixture(const std::string& name) {
  return *json::parse(testing::read_file(testing::test_fixture("servers/" + name)));
}

// The default token carries spaces on both sides; the Plex test expects the header "tok", which
// shows the query trims it.
ServerSettings server_at(std::string url, std::string token = " tok ", std::string user = "") {
  ServerSettings s;
  s.enabled = true;
  s.url = std::move(url);
  s.token = std::move(token);
  s.user = std::move(user);
  return s;
}

// The built client is dereferenced and moved out, so building must succeed on the test machine.
http::Client client() { return std::move(*build_http_client()); }

TEST(ServerHelpers, TrimUrlMatchUsersReadNumbers) {
  EXPECT_EQ(trim_server_url("http://h:1"), "http://h:1");
  EXPECT_EQ(trim_server_url("http://h:1/"), "http://h:1");
  EXPECT_EQ(trim_server_url(" http://h:1/// \n"), "http://h:1");
  EXPECT_EQ(trim_server_url("  "), "");

  struct UserRow {
    const char* filter;
    std::optional<std::string> user;
    bool matches;
  } users[] = {{" Alice ", "alice", true},  {" Alice ", "ALICE", true},   {" Alice ", "Alice ", false},
               {" Alice ", std::nullopt, false}, {"", std::nullopt, true}, {"  ", "anyone", true},
               {"Ålice", "ålice", false}, {"Ålice", "ÅLICE", true}, {"Ålice", "Ålicf", false}};
  // The rows show that the filter is trimmed and compared without case, while the user name is not
  // trimmed ("Alice " fails). A missing user fails unless the filter is blank, and a blank filter
  // matches anyone. Only ASCII letters fold: "Ålice" matches "ÅLICE" but not "ålice".
  for (const UserRow& row : users) {
    SCOPED_TRACE(std::string(row.filter) + " / " + row.user.value_or("<none>"));
    EXPECT_EQ(user_matches(row.filter, row.user), row.matches);
  }

  // JSON numbers become doubles. Text counts only when it reads fully as a number; a sign and an
  // exponent are allowed ("+1.5", "1e3") but a leading space is not. Booleans, other text and
  // missing keys give nullopt.
  const json::Json object = {{"i", 3}, {"f", 2.5}, {"s", " 4"}, {"t", "+1.5"}, {"e", "1e3"}, {"b", true},
                             {"x", "abc"}};
  EXPECT_EQ(read_number_field(object, "i"), 3.0);
  EXPECT_EQ(read_number_field(object, "f"), 2.5);
  EXPECT_EQ(read_number_field(object, "s"), std::nullopt);
  EXPECT_EQ(read_number_field(object, "t"), 1.5);
  EXPECT_EQ(read_number_field(object, "e"), 1000.0);
  EXPECT_EQ(read_number_field(object, "b"), std::nullopt);
  EXPECT_EQ(read_number_field(object, "x"), std::nullopt);
  EXPECT_EQ(read_number_field(object, "missing"), std::nullopt);

  // Connect and timeout errors become "<name> server not reachable"; any other kind passes its
  // message through.
  EXPECT_EQ(describe_server_error("Plex", {http::ErrorKind::Connect, "refused"}), "Plex server not reachable");
  EXPECT_EQ(describe_server_error("Jellyfin", {http::ErrorKind::Timeout, "slow"}), "Jellyfin server not reachable");
  EXPECT_EQ(describe_server_error("Plex", {http::ErrorKind::Other, "Empty reply from server"}),
            "Empty reply from server");
}

TEST(ServerHelpers, AuthorizationValue) {
  // The key is trimmed, and the device name depends on the build platform.
  EXPECT_EQ(jellyfin_authorization("  key \t"),
            R"(MediaBrowser Client="Tovik Raridoz", Device=")" + testing::for_platform("Linux", "Windows") +
                R"(", DeviceId="tovik-desktop", Version="0.1.5", Token="key")");
}

// The changes are applied as a JSON merge patch. A null removes a key, and nested objects merge,
// so a new Player state keeps the product.
json::Json plex_episode(json::Json changes = json::Json::object()) {
  json::Json s = {{"type", "episode"},     {"grandparentTitle", "Show"}, {"title", "Ep"},
                  {"parentIndex", 1},      {"index", 2},                 {"viewOffset", 30},
                  {"duration", 120},       {"User", {{"title", "alice"}}},
                  {"Player", {{"state", "playing"}, {"product", "Plex Web"}}}};
  s.merge_patch(changes);
  return s;
}

TEST(PlexSessions, ReadsOneSession) {
  struct Row {
    const char* name;
    json::Json session;
    std::string filter;
    std::optional<std::string> title;
    std::optional<std::uint32_t> season = {}, episode = {}, year = {};
    std::optional<double> progress = {};
    bool paused = false;
    std::string app = "Plex Web";
    std::optional<std::string> kind = "tv";
  };
  // The rows are filled by position: title, season, episode, year and progress, then paused, app
  // and kind with their defaults. Progress is viewOffset over duration, 30 / 120 = 0.25, and a
  // zero duration gives none. Buffering counts as playing, while a stopped player, a filtered-out
  // user, an episode without a show title and a track give no entry. A season given as "3" is
  // read, a float year 2019.0 is accepted, and a negative year is expected as 0.
  const Row rows[] = {
      {"episode", plex_episode(), "", "Show", 1, 2, {}, 0.25},
      {"buffering plays", plex_episode({{"Player", {{"state", "buffering"}}}}), "", "Show", 1, 2, {}, 0.25},
      {"paused", plex_episode({{"Player", {{"state", "paused"}}}}), "", "Show", 1, 2, {}, 0.25, true},
      {"stopped", plex_episode({{"Player", {{"state", "stopped"}}}}), "", {}},
      {"season as text, no episode", plex_episode({{"parentIndex", "3"}, {"index", nullptr}}), "", "Show", 3, {}, {}, 0.25},
      {"duration 0", plex_episode({{"duration", 0}}), "", "Show", 1, 2, {}, {}},
      {"no product", plex_episode({{"Player", {{"product", nullptr}}}}), "", "Show", 1, 2, {}, 0.25, false, "Plex"},
      {"other user", plex_episode(), "bob", {}},
      {"no user name with a filter", plex_episode({{"User", nullptr}}), "alice", {}},
      {"no show title", plex_episode({{"grandparentTitle", nullptr}}), "", {}},
      {"track", plex_episode({{"type", "track"}}), "", {}},
      {"movie year as float", json::Json{{"type", "movie"}, {"title", "Film"}, {"year", 2019.0},
                                         {"Player", {{"state", "playing"}}}},
       "", "Film", {}, {}, 2019, {}, false, "Plex", "movie"},
      {"movie negative year", json::Json{{"type", "movie"}, {"title", "Film"}, {"year", -5},
                                         {"Player", {{"state", "playing"}}}},
       "", "Film", {}, {}, 0, {}, false, "Plex", "movie"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = parse_plex_session(row.session, row.filter);
    // A row without a title expects no entry at all, so presence is checked before the fields.
    ASSERT_EQ(c.has_value(), row.title.has_value());
    if (!c) continue;
    EXPECT_EQ(c->title, *row.title);
    EXPECT_EQ(c->season, row.season);
    EXPECT_EQ(c->episode, row.episode);
    EXPECT_EQ(c->year, row.year);
    EXPECT_EQ(c->progress, row.progress);
    EXPECT_EQ(c->paused, row.paused);
    EXPECT_EQ(c->app, row.app);
    EXPECT_EQ(c->kind, row.kind);
    // Every Plex entry carries the same source and detector, whatever the session holds.
    EXPECT_EQ(c->source, "plex");
    EXPECT_EQ(c->detector, DetectorKind::MediaServer);
  }
}

TEST(PlexSessions, ReadsTheSessionListInTheServersOrder) {
  // The fixture order is kept in the output.
  const auto items = read_plex_sessions(fixture("plex-status-sessions.json"), "");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(now_playing_to_json(items[0]),
            R"({"title":"Film Name","year":2019,"kind":"movie","progress":0.25,"state":"playing","source":"plex","app":"Plex Web"})");
  EXPECT_EQ(now_playing_to_json(items[1]),
            R"js({"title":"Show Name","season":2,"episode":5,"episodeTitle":"Pilot","kind":"tv","progress":0.25,"state":"paused","source":"plex","app":"Plex for Android (TV)"})js");
  // The filter " ALICE " is trimmed and case-folded and keeps one of the two sessions.
  EXPECT_EQ(read_plex_sessions(fixture("plex-status-sessions.json"), " ALICE ").size(), 1u);
  // A container without a session list, or a bare array, gives an empty list rather than an error.
  EXPECT_TRUE(read_plex_sessions(json::Json{{"MediaContainer", {{"size", 0}}}}, "").empty());
  EXPECT_TRUE(read_plex_sessions(json::Json::array(), "").empty());
}

TEST(JellyfinSessions, ReadsEpisodesAndMoviesOnly) {
  const auto items = collect_jellyfin_sessions(fixture("jellyfin-sessions.json"), "");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(now_playing_to_json(items[0]),
            R"({"title":"Show Name","season":2,"episode":5,"episodeTitle":"Pilot","kind":"tv","progress":0.25,"state":"playing","source":"jellyfin","app":"Jellyfin Web"})");
  EXPECT_EQ(now_playing_to_json(items[1]),
            R"({"title":"Film Name","year":2019,"kind":"movie","progress":0.5,"state":"paused","source":"jellyfin","app":"Jellyfin Android TV"})");

  const json::Json without_play_state = {{"NowPlayingItem", {{"Type", "Episode"}, {"SeriesName", "Show"},
                                                              {"RunTimeTicks", 100}}}};
  // Without PlayState the entry counts as playing, has no progress, and uses the plain app name
  // "Jellyfin".
  auto c = parse_jellyfin_session(without_play_state, "");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->paused);
  EXPECT_FALSE(c->progress.has_value());
  EXPECT_EQ(c->app, "Jellyfin");
  // With a filter set, a session without a user is dropped.
  EXPECT_FALSE(parse_jellyfin_session(without_play_state, "alice").has_value());
  EXPECT_TRUE(collect_jellyfin_sessions(json::Json::object(), "").empty());
}

TEST(ServerQueries, PlexRequestAndErrors) {
  int status = 200;
  std::string body = testing::read_file(testing::test_fixture("servers/plex-status-sessions.json"));
  // The handler reads status and body at answer time, so the assignments below take effect on the
  // next request.
  LocalHttpServer server([&](const HttpExchange&) { return ScriptedResponse::json(body, status); });
  const http::Client c = client();

  // A leading space and trailing slashes in the address still reach /status/sessions.
  auto result = query_plex(c, server_at(" " + server.base_url() + "// "));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->size(), 2u);
  const HttpExchange sent = server.requests().at(0);
  EXPECT_EQ(sent.target, "/status/sessions");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.header("X-Plex-Token"), "tok");
  EXPECT_EQ(sent.header("X-Plex-Product"), "Tovik Raridoz");
  EXPECT_EQ(sent.header("X-Plex-Client-Identifier"), "tovik-desktop");
  EXPECT_EQ(sent.header("User-Agent"), "TovikRaridoz/0.1.5");

  // A rejected token and a server error each get their own text, the latter with its reason
  // phrase. A body that is not JSON gives a decode error whose tail comes from the parser, so only
  // prefixes are compared.
  struct Row {
    const char* name;
    int status;
    std::string body, error;
  } rows[] = {{"401", 401, "", "Plex rejected the token"},
              {"500", 500, "", "Plex HTTP 500 Internal Server Error"},
              {"not JSON", 200, "<html/>", "error decoding response body: "}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    status = row.status;
    body = row.body;
    auto failed = query_plex(c, server_at(server.base_url()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with(row.error)) << failed.error();
  }
  // A port with nothing listening is a connect failure and reads as not reachable.
  EXPECT_EQ(query_plex(c, server_at("http://127.0.0.1:" + std::to_string(LocalHttpServer::unused_port()))).error(),
            "Plex server not reachable");
  // A blank address fails for another reason than reachability, and still explains itself.
  auto blank = query_plex(c, server_at("   "));
  ASSERT_FALSE(blank.has_value());
  EXPECT_NE(blank.error(), "Plex server not reachable");
  EXPECT_FALSE(blank.error().empty());
}

TEST(ServerQueries, JellyfinRequestAndErrors) {
  int status = 200;
  std::string body = testing::read_file(testing::test_fixture("servers/jellyfin-sessions.json"));
  LocalHttpServer server([&](const HttpExchange&) { return ScriptedResponse::json(body, status); });
  const http::Client c = client();

  auto result = query_jellyfin(c, server_at(server.base_url() + "/", "key", "ALICE"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->size(), 2u);
  const HttpExchange sent = server.requests().at(0);
  // The session list is always asked with a 60-second activity window.
  EXPECT_EQ(sent.target, "/Sessions?activeWithinSeconds=60");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.header("X-Emby-Token"), "key");
  EXPECT_EQ(sent.header("Authorization"), jellyfin_authorization("key"));

  // An object whose Items list is empty is a successful, empty answer.
  body = R"({"Items":[]})";
  result = query_jellyfin(c, server_at(server.base_url()));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());

  status = 401;
  // A 401 speaks of the API key here, not a token; other statuses carry their reason phrase.
  EXPECT_EQ(query_jellyfin(c, server_at(server.base_url())).error(), "Jellyfin rejected the API key");
  status = 404;
  EXPECT_EQ(query_jellyfin(c, server_at(server.base_url())).error(), "Jellyfin HTTP 404 Not Found");

  // A token holding CR LF is refused before anything is sent, as the unchanged request count
  // shows.
  const std::size_t before = server.requests().size();
  EXPECT_EQ(query_jellyfin(c, server_at(server.base_url(), "key\r\nX-Injected: 1")).error(),
            "invalid value for header \"X-Emby-Token\"");
  EXPECT_EQ(server.requests().size(), before);
}

TEST(ServerQueries, AStoredAddressIsAskedAsTheUrlRulesReadItOrNotAtAll) {
  LocalHttpServer stored([](const HttpExchange&) { return ScriptedResponse::json("[]"); });
  LocalHttpServer other([](const HttpExchange&) { return ScriptedResponse::json("[]"); }, {.address = "127.0.0.2"});
  const http::Client c = client();
  const std::string bent = stored.base_url() + "\\@127.0.0.2:" + std::to_string(other.port());

  // A text that an older version kept as typed: the URL rules read host 127.0.0.1 there.
  ASSERT_TRUE(query_plex(c, server_at(bent)).has_value());
  ASSERT_TRUE(query_jellyfin(c, server_at(bent)).has_value());
  ASSERT_EQ(stored.requests().size(), 2u);
  EXPECT_EQ(stored.requests()[0].target, "/@127.0.0.2:" + std::to_string(other.port()) + "/status/sessions");
  EXPECT_EQ(stored.requests()[1].target,
            "/@127.0.0.2:" + std::to_string(other.port()) + "/Sessions?activeWithinSeconds=60");

  // Texts without a usable address are not asked; the status says why.
  const std::string port = std::to_string(stored.port());
  // Address texts with a user name or password, a query, or a host the HTTP client cannot read
  // each get their own status text.
  EXPECT_EQ(query_plex(c, server_at("http://me:pw@127.0.0.1:" + port)).error(),
            "Plex address holds a user name or a password, which do not belong in a server address");
  EXPECT_EQ(query_jellyfin(c, server_at("http://127.0.0.1:" + port + "?@127.0.0.2")).error(),
            "Jellyfin address holds a query or a fragment (\"?\" or \"#\"), which do not belong in a server address");
  EXPECT_EQ(query_plex(c, server_at("http://127.0.0.1!:" + port)).error(),
            "Plex address cannot be read by the HTTP client (Bad hostname)");
  // None of the three refused addresses reached either server.
  EXPECT_EQ(stored.requests().size(), 2u);
  EXPECT_TRUE(other.requests().empty());
}

TEST(ServerQueries, AServerThatNeverAnswersIsNotReachable) {
  // The server accepts the connection but never answers, so only the client's time-out can end the
  // request.
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::hang(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(query_jellyfin(client(), server_at(server.base_url())).error(), "Jellyfin server not reachable");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows the request really waited rather than failing at once; the upper bound
  // shows the time-out ended it and turned it into "not reachable".
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 30s) << "the time-out did not end the request";
}

}  // namespace
}  // namespace tovik::detect
