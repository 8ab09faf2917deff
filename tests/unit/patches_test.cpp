#include "app/patches.hpp"

#include <gtest/gtest.h>

#include "support/recording_shell.hpp"
#include "support/text.hpp"

namespace tovik {
namespace {

using json::Json;

Json parsed(std::string_view text) { return json::parse(text).value(); }

Settings patched(const Settings& base, std::string_view patch) {
  auto p = read_pc_patch(parsed(patch));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return normalize_settings(apply_pc_patch(base, p.value_or(PcPatch{})));
}

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(PcPatch, ReadErrorsRejectTheWholePatch) {
  struct Row {
    const char* name;
    const char* text;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"not a record", "5", "invalid type: integer `5`, expected struct PcPatch"},
      {"string bool", R"({"paused":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"port too big", R"({"paused":true,"vlc":{"port":70000}})",
       "invalid value: integer `70000`, expected u16"},
      {"fraction port", R"({"mpc":{"port":80.5}})", "invalid type: floating point `80.5`, expected u16"},
      {"player not a record", R"({"vlc":"x"})", "invalid type: string \"x\", expected struct PlayerPatch"},
      {"server not a record", R"({"plex":true})", "invalid type: boolean `true`, expected struct ServerPatch"},
      {"token not text", R"({"jellyfin":{"token":1}})", "invalid type: integer `1`, expected a string"},
      {"too many elements", "[null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 12, expected struct PcPatch with 11 elements"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = read_pc_patch(parsed(row.text));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.error);
  }
}

TEST(PcPatch, AbsentNullAndUnknownLeaveFieldsUnchanged) {
  Settings base = settings_default();
  base.vlc = {true, 1234, "pw"};
  base.paused = true;
  for (const char* text : {"{}", R"({"vlc":null})", R"({"vlc":{}})", R"({"paused":null,"x":1})",
                           "[]", R"({"vlc":{"enabled":null,"port":null,"password":null}})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(patched(base, text), normalize_settings(base));
  }
  EXPECT_FALSE(patched(base, R"({"paused":true,"paused":false})").paused) << "later key wins";
  EXPECT_TRUE(patched(settings_default(), "[true]").paused) << "array form";
}

TEST(PcPatch, AppliesFieldsWithTheirLimits) {
  const Settings base = settings_default();
  EXPECT_EQ(patched(base, R"({"vlc":{"port":0}})").vlc.port, 8080);
  EXPECT_EQ(patched(base, R"({"mpc":{"port":0}})").mpc.port, 13579);

  const std::string long_password = repeat("a", 250);
  EXPECT_EQ(patched(base, R"({"vlc":{"password":")" + long_password + "\"}}").vlc.password,
            repeat("a", 200));
  const std::string astral = repeat("😀", 150) + repeat("b", 50);  // 200 characters, 650 bytes
  EXPECT_EQ(patched(base, R"({"vlc":{"password":")" + astral + "\"}}").vlc.password, astral);
  EXPECT_EQ(patched(base, R"({"mpc":{"password":"  pw  "}})").mpc.password, "  pw  ");

  const Settings s = patched(base, R"({"plex":{"user":"  me  ","token":"\t tok \n"}})");
  EXPECT_EQ(s.plex.user, "me");
  EXPECT_EQ(s.plex.token, "tok");
  const std::string spaced_user = "   " + repeat("ü", 100) + "x";
  EXPECT_EQ(patched(base, R"({"plex":{"user":")" + spaced_user + "\"}}").plex.user, repeat("ü", 100))
      << "trimming comes before the limit";

  // 320 characters: the trailing slashes after the 300th go with the truncation.
  const std::string url = "http://" + repeat("h", 293) + "////" + repeat("x", 16);
  const Settings u = patched(base, R"({"jellyfin":{"enabled":true,"url":")" + url + "\"}}");
  EXPECT_EQ(u.jellyfin.url, "http://" + repeat("h", 293));
  EXPECT_TRUE(u.jellyfin.enabled);
  const Settings blank = patched(base, R"({"jellyfin":{"enabled":true,"url":"   "}})");
  EXPECT_EQ(blank.jellyfin.url, "");
  EXPECT_FALSE(blank.jellyfin.enabled);
  EXPECT_EQ(patched(base, R"({"plex":{"token":""}})").plex.token, "") << "empty clears";
}

TEST(PcPatch, DevSwitchesTheSite) {
  Settings dev = settings_default();
  dev.base_url = "https://dev.tovik.example";
  EXPECT_EQ(patched(dev, R"({"dev":false})").base_url, "https://www.tovik.example");
  EXPECT_EQ(patched(settings_default(), R"({"dev":true})").base_url, "https://dev.tovik.example");
}

TEST(SaveSettings, ReadsTheWholeRecord) {
  auto r = read_save_settings(parsed(R"({"settings":{"paused":true},"autostart":null})")).value();
  EXPECT_TRUE(r.settings.paused);
  EXPECT_EQ(r.settings.version, 0u) << "save keeps the version the caller gave";
  EXPECT_EQ(r.autostart, std::nullopt);
  EXPECT_EQ(read_save_settings(parsed(R"([{},true])")).value().autostart, true);
  EXPECT_EQ(read_save_settings(parsed(R"({"autostart":true})")).error(), "missing field `settings`");
  EXPECT_EQ(read_save_settings(parsed(R"([{}])")).error(),
            "invalid length 1, expected struct SaveSettings with 2 elements");
  EXPECT_EQ(read_save_settings(parsed("null")).error(),
            "invalid type: null, expected struct SaveSettings");
  EXPECT_EQ(read_save_settings(parsed(R"({"settings":{"vlc":{"port":"1"}}})")).error(),
            "invalid type: string \"1\", expected u16");
}

TEST(PcPatch, AMovedAddressWithoutANewCredentialDropsTheStoredOne) {
  Settings base = settings_default();
  base.vlc = {true, 8080, "vlc-pw"};
  base.mpc = {true, 13579, "mpc-pw"};
  base.plex = {true, "http://nas:32400", "plex-token", "me"};
  base.jellyfin = {true, "https://media.example/jf", "jf-token", "you"};
  base = normalize_settings(base);
  struct Row {
    const char* name;
    const char* patch;
    const char* vlc_password;
    const char* plex_token;
    const char* jellyfin_token;
  };
  const std::vector<Row> rows = {
      {"same port", R"({"vlc":{"port":8080}})", "vlc-pw", "plex-token", "jf-token"},
      {"port 0 is the default port", R"({"vlc":{"port":0}})", "vlc-pw", "plex-token", "jf-token"},
      {"other port", R"({"vlc":{"port":9090}})", "", "plex-token", "jf-token"},
      {"other port with a password", R"({"vlc":{"port":9090,"password":"new"}})", "new", "plex-token", "jf-token"},
      {"same origin, other path", R"({"plex":{"url":"http://NAS:32400/plex/"}})", "vlc-pw", "plex-token", "jf-token"},
      {"same origin, blank and slash", R"({"jellyfin":{"url":" https://media.example:443/ "}})", "vlc-pw",
       "plex-token", "jf-token"},
      {"other host", R"({"plex":{"url":"http://evil.example:32400"}})", "vlc-pw", "", "jf-token"},
      {"other port of the host", R"({"plex":{"url":"http://nas:9"}})", "vlc-pw", "", "jf-token"},
      {"other scheme", R"({"jellyfin":{"url":"http://media.example/jf"}})", "vlc-pw", "plex-token", ""},
      {"backslash before the at sign", R"({"plex":{"url":"http://nas:32400\\@evil.example:9"}})", "vlc-pw",
       "plex-token", "jf-token"},
      {"at sign in the path", R"({"jellyfin":{"url":"https://media.example/@evil.example"}})", "vlc-pw",
       "plex-token", "jf-token"},
      {"another notation of the host", R"({"plex":{"url":"http://%6Eas:32400"}})", "vlc-pw", "plex-token",
       "jf-token"},
      {"no address", R"({"plex":{"url":""}})", "vlc-pw", "", "jf-token"},
      {"other host with a token", R"({"plex":{"url":"http://evil.example","token":" t2 "}})", "vlc-pw", "t2",
       "jf-token"},
      {"token alone", R"({"plex":{"token":"t3"}})", "vlc-pw", "t3", "jf-token"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Settings s = patched(base, row.patch);
    EXPECT_EQ(s.vlc.password, row.vlc_password);
    EXPECT_EQ(s.mpc.password, "mpc-pw");
    EXPECT_EQ(s.plex.token, row.plex_token);
    EXPECT_EQ(s.jellyfin.token, row.jellyfin_token);
    EXPECT_EQ(s.plex.user, "me");
    // The site's view then shows that the credential has to be given again.
    EXPECT_EQ(pc_settings_view_from_settings(s, false).plex.has_token, !s.plex.token.empty());
  }
}

TEST(PcPatch, AServerAddressIsKeptAsTheRequestReadsIt) {
  Settings base = settings_default();
  base.plex = {true, "http://nas:32400", "plex-token", ""};
  const Settings s = patched(normalize_settings(base), R"({"plex":{"url":"http://NAS:32400\\@evil.example:9/"}})");
  EXPECT_EQ(s.plex.url, "http://nas:32400/@evil.example:9");
  EXPECT_EQ(s.plex.token, "plex-token");
  EXPECT_EQ(pc_settings_view_from_settings(s, false).plex.url, "http://nas:32400/@evil.example:9");
}

TEST(ServerAddresses, WithoutAUsableFormAreRefusedWithTheField) {
  const std::string userinfo = "holds a user name or a password, which do not belong in a server address";
  const std::string query = "holds a query or a fragment (\"?\" or \"#\"), which do not belong in a server address";
  struct Row {
    const char* name;
    std::string url;
    std::string error;  // after the field's name; empty: read
  };
  const std::vector<Row> rows = {
      {"user name before the host", "http://nas:32400@evil.example:9", userinfo},
      {"user name and a backslash", "http://x@nas:32400\\@evil.example:9", userinfo},
      {"password", "https://:secret@nas", userinfo},
      {"upper-case scheme with a user name", "HTTP://me@nas", userinfo},
      {"question mark before the at sign", "http://nas:32400?@evil.example:9", query},
      {"hash before the at sign", "http://nas:32400#@evil.example:9", query},
      {"host that the HTTP client cannot read", "http://nas!:32400", "cannot be read by the HTTP client (Bad hostname)"},
      {"invalid port", "http://nas:99999", "is not a valid web address (invalid port)"},
      {"nothing after the scheme", "https://", "is not a valid web address (missing host)"},
      {"no scheme: switched off instead", "nas:32400", ""},
      {"another scheme: switched off instead", "ftp://nas", ""},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json url = row.url;
    auto patch = read_pc_patch(Json{{"jellyfin", {{"url", url}}}});
    auto save = read_save_settings(Json{{"settings", {{"plex", {{"url", url}}}}}});
    if (row.error.empty()) {
      EXPECT_TRUE(patch.has_value()) << patch.error();
      EXPECT_TRUE(save.has_value()) << save.error();
    } else {
      EXPECT_EQ(patch.error(), "`jellyfin.url` " + row.error);
      EXPECT_EQ(save.error(), "`settings.plex.url` " + row.error);
    }
  }
}

TEST(AddressControlCharacters, AreRefusedWithTheFieldAndTheCharacter) {
  struct Row {
    const char* name;
    std::string patch;
    std::string error;  // empty: read
  };
  const std::vector<Row> rows = {
      {"NUL", "{\"jellyfin\":{\"url\":\"http://nas/jf\\u0000@evil.example:9/x\"}}",
       "`jellyfin.url` holds the control character U+0000; an address cannot contain control characters"},
      {"line feed inside", "{\"plex\":{\"url\":\"http://nas\\n:32400\"}}",
       "`plex.url` holds the control character U+000A; an address cannot contain control characters"},
      {"delete", "{\"plex\":{\"url\":\"http://na\\u007fs\"}}",
       "`plex.url` holds the control character U+007F; an address cannot contain control characters"},
      {"C1 control", "{\"plex\":{\"url\":\"http://na\\u0085s\"}}",
       "`plex.url` holds the control character U+0085; an address cannot contain control characters"},
      {"white space at the ends is trimmed later", "{\"plex\":{\"url\":\"\\thttp://nas\\r\\n\"}}", ""},
      {"other fields may hold them", "{\"plex\":{\"user\":\"a\\u0000b\"}}", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = read_pc_patch(parsed(row.patch));
    if (row.error.empty()) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), row.error);
    }
  }
  auto save = read_save_settings(parsed("{\"settings\":{\"plex\":{\"url\":\"http://nas\\u0001\"}}}"));
  ASSERT_FALSE(save.has_value());
  EXPECT_EQ(save.error(),
            "`settings.plex.url` holds the control character U+0001; an address cannot contain control characters");
}

TEST(PcSettingsView, HidesCredentialsAndKeepsKeyOrder) {
  Settings s = settings_default();
  s.vlc.password = " ";
  s.plex = {true, "http://nas:32400", "", "me"};
  s.jellyfin.token = "t";
  const PcSettingsView v = pc_settings_view_from_settings(s, true);
  EXPECT_TRUE(v.vlc.has_password) << "a password of white space counts as set";
  EXPECT_FALSE(v.plex.has_token);
  EXPECT_TRUE(v.jellyfin.has_token);
  EXPECT_FALSE(v.dev);
  EXPECT_EQ(pc_settings_view_to_json(v),
            R"({"paused":false,"autostart":true,"dev":false,"skipBrowsers":false,)"
            R"("detectMediaSessions":true,"detectWindowTitles":true,)"
            R"("vlc":{"enabled":false,"port":8080,"hasPassword":true},)"
            R"("mpc":{"enabled":false,"port":13579,"hasPassword":false},)"
            R"("plex":{"enabled":true,"url":"http://nas:32400","user":"me","hasToken":false},)"
            R"("jellyfin":{"enabled":false,"url":"http://localhost:8096","user":"","hasToken":true},)"
            R"("autoUpdate":true,"version":"0.1.5"})");
}

TEST(PcSettingsView, StartAtLoginErrorReadsFalse) {
  Settings s = settings_default();
  s.base_url = "https://dev.tovik.example";
  SettingsState state(s);
  testing::RecordingShell shell;
  shell.autostart = std::unexpected(std::string("no autostart folder"));
  const PcSettingsView v = build_pc_settings_view(state, shell);
  EXPECT_FALSE(v.autostart);
  EXPECT_TRUE(v.dev);
  shell.autostart = true;
  EXPECT_TRUE(build_pc_settings_view(state, shell).autostart);
}

}  // namespace
}  // namespace tovik
