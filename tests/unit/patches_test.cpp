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
