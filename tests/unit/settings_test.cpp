#include "model/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/settings_store.hpp"
#include "support/test_paths.hpp"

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
      {"blank inside the path stays", "http://nas/a b/", "http://nas/a b"},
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
