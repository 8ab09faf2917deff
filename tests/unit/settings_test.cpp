#include "model/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/settings_store.hpp"
#include "support/test_paths.hpp"
#include "support/url.hpp"

namespace tovik {
namespace {

using json::Json;

constexpr std::string_view kProd = "https://www.tovik.example";
constexpr std::string_view kDev = "https://dev.tovik.example";

Json parsed(std::string_view text) { return json::parse(text).value(); }

TEST(Settings, DefaultsMatchTheTable) {
  const Settings s = settings_default();
  EXPECT_EQ(s.base_url, kProd);
  EXPECT_FALSE(s.paused);
  EXPECT_FALSE(s.skip_browsers);
  EXPECT_EQ(s.version, 1u);
  EXPECT_TRUE(s.detect_media_sessions);
  EXPECT_TRUE(s.detect_window_titles);
  EXPECT_EQ(s.vlc, (PlayerHttp{false, 8080, ""}));
  EXPECT_EQ(s.mpc, (PlayerHttp{false, 13579, ""}));
  EXPECT_EQ(s.plex, (ServerSettings{false, "http://localhost:32400", "", ""}));
  EXPECT_EQ(s.jellyfin, (ServerSettings{false, "http://localhost:8096", "", ""}));
  EXPECT_TRUE(s.auto_update);
}

TEST(Settings, JsonTextKeepsDeclaredOrder) {
  EXPECT_EQ(json::dump(settings_to_json(settings_default())),
            R"({"baseUrl":"https://www.tovik.example","paused":false,"skipBrowsers":false,)"
            R"("version":1,"detectMediaSessions":true,"detectWindowTitles":true,)"
            R"("vlc":{"enabled":false,"port":8080,"password":""},)"
            R"("mpc":{"enabled":false,"port":13579,"password":""},)"
            R"("plex":{"enabled":false,"url":"http://localhost:32400","token":"","user":""},)"
            R"("jellyfin":{"enabled":false,"url":"http://localhost:8096","token":"","user":""},)"
            R"("autoUpdate":true})");
}

TEST(Settings, DeserializeErrorsNameTheRecord) {
  struct Row {
    const char* name;
    const char* text;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"null", "null", "invalid type: null, expected struct Settings"},
      {"string", "\"x\"", "invalid type: string \"x\", expected struct Settings"},
      {"fraction version", R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {"string version", R"({"version":"1"})", "invalid type: string \"1\", expected u32"},
      {"negative version", R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {"string port", R"({"vlc":{"port":"8080"}})", "invalid type: string \"8080\", expected u16"},
      {"port too big", R"({"mpc":{"port":65536}})", "invalid value: integer `65536`, expected u16"},
      {"null player", R"({"vlc":null})", "invalid type: null, expected struct PlayerHttp"},
      {"null server", R"({"plex":null})", "invalid type: null, expected struct ServerSettings"},
      {"null base", R"({"baseUrl":null})", "invalid type: null, expected a string"},
      {"number bool", R"({"paused":0})", "invalid type: integer `0`, expected a boolean"},
      {"twelve elements", "[\"a\",false,false,1,true,true,{},{},{},{},true,1]",
       "invalid length 12, expected struct Settings with 11 elements"},
      {"long player array", R"({"vlc":[true,1,"",4]})",
       "invalid length 4, expected struct PlayerHttp with 3 elements"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = deserialize_settings(parsed(row.text));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.error);
  }
}

TEST(Settings, DeserializeMissingKeysAndForms) {
  auto empty = deserialize_settings(parsed("{}")).value();
  Settings expected = settings_default();
  expected.version = 0;  // a missing version reads as 0
  EXPECT_EQ(empty, expected);

  auto nested = deserialize_settings(parsed(R"({"vlc":{"enabled":true},"plex":{}})")).value();
  EXPECT_EQ(nested.vlc, (PlayerHttp{true, 0, ""})) << "nested missing keys take false, 0, empty";
  EXPECT_EQ(nested.plex, (ServerSettings{}));

  auto object = deserialize_settings(parsed(
      R"({"baseUrl":"https://dev.tovik.example","paused":true,"skipBrowsers":true,"version":1,)"
      R"("detectMediaSessions":false,"detectWindowTitles":false,"vlc":{"enabled":true,"port":9090,"password":"p"},)"
      R"("mpc":[true,1234,"q"],"plex":{"enabled":true,"url":"http://p","token":"t","user":"u"},)"
      R"("jellyfin":[false,"http://j","k","v"],"autoUpdate":false,"other":[1,2]})")).value();
  auto array = deserialize_settings(parsed(
      R"(["https://dev.tovik.example",true,true,1,false,false,{"enabled":true,"port":9090,"password":"p"},)"
      R"([true,1234,"q"],{"enabled":true,"url":"http://p","token":"t","user":"u"},)"
      R"([false,"http://j","k","v"],false])")).value();
  EXPECT_EQ(object, array);
  EXPECT_EQ(object.mpc, (PlayerHttp{true, 1234, "q"}));
  EXPECT_EQ(object.jellyfin, (ServerSettings{false, "http://j", "k", "v"}));

  auto short_array = deserialize_settings(parsed(R"(["https://x",true])")).value();
  EXPECT_EQ(short_array.version, 0u);
  EXPECT_TRUE(short_array.paused);
  EXPECT_TRUE(short_array.auto_update);

  auto dup = deserialize_settings(parsed(R"({"paused":true,"paused":false})")).value();
  EXPECT_FALSE(dup.paused);
}

TEST(Settings, NormalizeBaseUrlPortsAndServers) {
  struct Row {
    const char* name;
    std::string base_in;
    std::string base_out;
  };
  const std::vector<Row> bases = {
      {"production", std::string(kProd), std::string(kProd)},
      {"development with slashes and space", std::string(kDev) + "// ", std::string(kDev)},
      {"surrounding unicode space", "\u00A0" + std::string(kDev) + "\u3000", std::string(kDev)},
      {"letter case", "https://DEV.tovik.example", std::string(kProd)},
      {"path", std::string(kDev) + "/mini", std::string(kProd)},
      {"empty", "", std::string(kProd)},
      {"other site", "https://evil.example", std::string(kProd)},
  };
  for (const Row& row : bases) {
    SCOPED_TRACE(row.name);
    Settings s = settings_default();
    s.base_url = row.base_in;
    EXPECT_EQ(normalize_settings(s).base_url, row.base_out);
  }

  Settings s = settings_default();
  s.vlc.port = 0;
  s.mpc.port = 0;
  s.plex = {true, "  http://nas:32400//  ", "tok", "me"};
  s.jellyfin = {true, "nas:8096", "", ""};
  const Settings n = normalize_settings(s);
  EXPECT_EQ(n.vlc.port, 8080);
  EXPECT_EQ(n.mpc.port, 13579);
  EXPECT_EQ(n.plex, (ServerSettings{true, "http://nas:32400", "tok", "me"}));
  EXPECT_EQ(n.jellyfin, (ServerSettings{false, "nas:8096", "", ""}));

  Settings e = settings_default();
  e.plex = {true, "", "", ""};
  e.jellyfin = {true, "HTTP://upper", "", ""};
  EXPECT_FALSE(normalize_settings(e).plex.enabled);
  EXPECT_FALSE(normalize_settings(e).jellyfin.enabled) << "the scheme test is case-sensitive";
  Settings keep = settings_default();
  keep.vlc.port = 1;
  keep.vlc.password = "  spaced  ";
  EXPECT_EQ(normalize_settings(keep).vlc, (PlayerHttp{false, 1, "  spaced  "}));
}

TEST(Settings, NormalizeServerUrlIsAFixedPoint) {
  // Blanks between trailing slashes come off with them in one go, so that a normalised record
  // stays as it is when it is normalised again at the next load.
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"blank before the slash", "http://nas:32400 /", "http://nas:32400"},
      {"blanks between slashes", " http://nas / /\u00A0/ ", "http://nas"},
      {"only slashes and blanks", " / / ", ""},
      {"blank inside the path is written as the URL rules write it", "http://nas/a b/", "http://nas/a%20b"},
      {"a path of slashes only", "http://nas:32400/./", "http://nas:32400"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Settings s = settings_default();
    s.plex = {true, row.in, "", ""};
    const Settings once = normalize_settings(s);
    EXPECT_EQ(once.plex.url, row.out);
    EXPECT_EQ(normalize_settings(once), once);
  }
}

TEST(Settings, NormalizeKeepsEachServerAddressAsTheRequestReadsIt) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
    bool enabled;  // after normalisation, the server having been on
  };
  const std::vector<Row> rows = {
      {"plain", "http://nas:32400", "http://nas:32400", true},
      {"upper-case host", "http://NAS.Local:32400/", "http://nas.local:32400", true},
      {"default port", "https://media.example:443/jf/", "https://media.example/jf", true},
      {"backslash before the at sign", "http://127.0.0.1:5000\\@127.0.0.2:6000", "http://127.0.0.1:5000/@127.0.0.2:6000",
       true},
      {"two backslashes", "http://127.0.0.1:5000\\\\@127.0.0.2:6000", "http://127.0.0.1:5000//@127.0.0.2:6000", true},
      {"IPv4 in hexadecimal", "http://0x7f.2:6000", "http://127.0.0.2:6000", true},
      {"IPv4 as one number", "http://2130706434:6000", "http://127.0.0.2:6000", true},
      {"IPv4 with a trailing dot", "http://127.0.0.2.:6000", "http://127.0.0.2:6000", true},
      {"percent-encoded host", "http://%31%32%37.0.0.2:6000", "http://127.0.0.2:6000", true},
      {"IPv6", "http://[0:0::1]:8096", "http://[::1]:8096", true},
      {"international name", "http://b\u00fccher.example", "http://xn--bcher-kva.example", true},
      {"full-width name", "http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54:5000",
       "http://localhost:5000", true},
      // The switch follows the text as typed, as before; the address is still written out.
      {"upper-case scheme", "HTTP://nas:32400", "http://nas:32400", false},
      {"no slashes after the scheme", "http:nas:32400", "http://nas:32400", false},
      // No usable form: kept as it is, never asked (the query says why).
      {"user name and password", "http://me:pw@nas:32400", "http://me:pw@nas:32400", true},
      {"a query", "http://nas:32400/?x=1", "http://nas:32400/?x=1", true},
      {"a host the HTTP client cannot read", "http://a!b:32400", "http://a!b:32400", true},
      {"not a valid address", "http://exa mple:32400", "http://exa mple:32400", true},
      {"no scheme", "nas:32400", "nas:32400", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Settings s = settings_default();
    s.plex = {true, row.in, "tok", ""};
    const Settings once = normalize_settings(s);
    EXPECT_EQ(once.plex.url, row.out);
    EXPECT_EQ(once.plex.enabled, row.enabled);
    EXPECT_EQ(normalize_settings(once), once);
  }
}

TEST(Settings, ServerAddressesAndTheirRequests) {
  EXPECT_EQ(server_address(" http://NAS:32400// ").value(), "http://nas:32400");
  EXPECT_EQ(server_request_address("http://nas:32400/plex/", "/status/sessions").value(),
            "http://nas:32400/plex/status/sessions");
  EXPECT_EQ(server_request_address("http://127.0.0.1:5000\\@127.0.0.2:6000", "/Sessions?activeWithinSeconds=60").value(),
            "http://127.0.0.1:5000/@127.0.0.2:6000/Sessions?activeWithinSeconds=60");
  struct Row {
    const char* name;
    std::string url;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"user name", "http://me@nas:32400", "holds a user name or a password, which do not belong in a server address"},
      {"password", "https://:pw@nas", "holds a user name or a password, which do not belong in a server address"},
      {"query", "http://nas:32400?@127.0.0.2:6000",
       "holds a query or a fragment (\"?\" or \"#\"), which do not belong in a server address"},
      {"empty query", "http://nas:32400/?",
       "holds a query or a fragment (\"?\" or \"#\"), which do not belong in a server address"},
      {"fragment", "http://nas:32400#@127.0.0.2:6000",
       "holds a query or a fragment (\"?\" or \"#\"), which do not belong in a server address"},
      {"host that the HTTP client refuses", "http://a!b:32400",
       "cannot be read by the HTTP client (Bad hostname)"},
      {"invalid host", "http://exa mple", "is not a valid web address (invalid host)"},
      {"other scheme", "ftp://nas", "is not an http or https address"},
      {"blank", "  ", "is not a valid web address (relative URL without a base)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(server_address(row.url).error(), row.error);
    EXPECT_EQ(server_request_address(row.url, "/status/sessions").error(), row.error);
    const bool http = row.url.starts_with("http");
    EXPECT_EQ(server_address_problem(row.url), http ? std::optional(row.error) : std::nullopt);
  }
  // Texts that name no http address are switched off by normalisation, not refused.
  for (const char* text : {"", "nas:32400", "ftp://nas", "  "}) EXPECT_EQ(server_address_problem(text), std::nullopt) << text;
  EXPECT_EQ(server_address_problem("HTTPS:nas"), std::nullopt);
  EXPECT_NE(server_address_problem("HTTPS://me@nas"), std::nullopt);

  EXPECT_EQ(server_origin("http://NAS:32400/plex/"), "http://nas:32400");
  EXPECT_EQ(server_origin("http://127.0.0.1:5000\\@127.0.0.2:6000"), "http://127.0.0.1:5000");
  EXPECT_EQ(server_origin(" nas:32400 "), server_origin("nas:32400"));
  EXPECT_NE(server_origin("http://me@nas:32400"), server_origin("http://nas:32400"));
  EXPECT_EQ(player_address(0, 8080), "http://127.0.0.1:8080");
  EXPECT_EQ(player_address(9090, 8080), "http://127.0.0.1:9090");
}

// Every address of the web-platform-tests URL data, as typed and as the URL rules write it:
// normalising twice changes nothing, and a kept address is asked at its own origin.
TEST(Settings, ServerAddressesOfTheUrlTestDataAreAFixedPointAndKeepTheirOrigin) {
  const Json data = parsed(testing::read_file(testing::test_fixture("wpt-url/urltestdata.json")));
  std::size_t usable = 0;
  for (const Json& item : data) {
    if (!item.is_object()) continue;
    for (const char* key : {"input", "href"}) {
      if (!item.contains(key)) continue;
      const std::string text = item.at(key).get<std::string>();
      SCOPED_TRACE(text);
      Settings s = settings_default();
      s.jellyfin = {true, text, "tok", ""};
      const Settings once = normalize_settings(s);
      EXPECT_EQ(normalize_settings(once), once);
      auto address = server_address(once.jellyfin.url);
      if (!address) continue;
      ++usable;
      EXPECT_EQ(*address, once.jellyfin.url);
      auto request = server_request_address(once.jellyfin.url, "/Sessions?activeWithinSeconds=60");
      ASSERT_TRUE(request.has_value()) << request.error();
      EXPECT_EQ(url::parse(*request)->origin(), server_origin(once.jellyfin.url));
    }
  }
  EXPECT_GT(usable, 100u);
}

TEST(SettingsState, ConcurrentReadersSeeWholeRecords) {
  Settings a = settings_default();
  Settings b = settings_default();
  b.base_url = std::string(kDev);
  b.paused = true;
  b.vlc.password = std::string(200, 'x');
  SettingsState state(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const Settings s = settings_state_get(state);
        if (!(s == a) && !(s == b)) ++torn;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) state.replace(i % 2 ? a : b);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace tovik
