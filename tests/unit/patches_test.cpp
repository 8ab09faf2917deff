#include "app/patches.hpp"

#include <gtest/gtest.h>

#include <map>

#include "config/config.hpp"
#include "detect/servers.hpp"
#include "support/local_http_server.hpp"
#include "support/recording_shell.hpp"
#include "support/test_paths.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace tovik {
namespace {

using json::Json;
using testing::HttpExchange;
using testing::LocalHttpServer;
using testing::ScriptedResponse;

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

// Servers on four loopback addresses (Linux answers all of 127.0.0.0/8), each speaking http and
// https on one port and recording every request that reaches it.
class Loopbacks {
 public:
  static constexpr std::array<const char*, 4> kAddresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "::1"};
  static constexpr std::array<const char*, 4> kNames = {"{A}", "{B}", "{C}", "{V}"};

  explicit Loopbacks(const testing::TestTls& tls) {
    for (const char* address : kAddresses) {
      servers_.push_back(std::make_unique<LocalHttpServer>(
          [](const HttpExchange& e) { return ScriptedResponse::json(e.target.starts_with("/Sessions") ? "[]" : "{}"); },
          testing::ServerOptions{.address = address, .protocol = testing::ServerOptions::Protocol::Both, .tls = tls}));
    }
  }
  // `text` with {A}, {B}, {C} and {V} replaced by the ports of the four servers.
  std::string fill(std::string text) const {
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      for (std::size_t at; (at = text.find(kNames[i])) != std::string::npos;) {
        text.replace(at, 3, std::to_string(servers_[i]->port()));
      }
    }
    return text;
  }
  std::size_t size() const { return servers_.size(); }
  const LocalHttpServer& at(std::size_t i) const { return *servers_[i]; }
  // "address:port" of the server that listens where `host` and `port` lead.
  static std::string listening(std::string host, std::uint16_t port) {
    static const std::map<std::string, std::string> kResolved = {
        {"localhost", "127.0.0.1"}, {"localhost.", "127.0.0.1"}, {"[::1]", "::1"}, {"[::ffff:7f00:2]", "127.0.0.2"}};
    if (auto it = kResolved.find(host); it != kResolved.end()) host = it->second;
    return host + ":" + std::to_string(port);
  }

 private:
  std::vector<std::unique_ptr<LocalHttpServer>> servers_;
};

const std::optional<testing::TestTls>& loopback_tls() {
  static testing::TempDir dir;
  static const std::optional<testing::TestTls> tls =
      testing::make_test_tls(dir.path(), {"127.0.0.2", "127.0.0.3", "::1"});
  return tls;
}

// The service's page moves a media server whose token is stored for http://127.0.0.1:{A} to
// addresses that two readers of web addresses could read differently. Whatever the origin rule
// judged (and so whether the token stayed) is where the request then connects, and the token
// never reaches another server.
TEST(ServerAddresses, TheRequestConnectsWhereTheOriginRuleJudged) {
  if (!loopback_tls()) GTEST_SKIP() << "cannot make a test certificate (openssl missing?)";
  const Loopbacks servers(*loopback_tls());
  http::ClientOptions options;
  options.user_agent = std::string(config::kUserAgent);
  options.ca_file = loopback_tls()->certificate.string();
  const http::Client client = std::move(*http::Client::build(options));
  const std::string plex_secret = "plex-secret-of-A", jellyfin_secret = "jellyfin-secret-of-A";
  Settings base = settings_default();
  base.plex = {true, servers.fill("http://127.0.0.1:{A}"), plex_secret, ""};
  base.jellyfin = {true, servers.fill("http://127.0.0.1:{A}"), jellyfin_secret, ""};
  base = normalize_settings(base);

  const std::string userinfo = "holds a user name or a password, which do not belong in a server address";
  const std::string query = "holds a query or a fragment (\"?\" or \"#\"), which do not belong in a server address";
  struct Row {
    const char* name;
    std::string url;
    std::string judged;  // scheme, host and port that the origin rule reads; empty: refused
    bool keeps = false;  // the stored token stays: the same origin as http://127.0.0.1:{A}
    bool must_arrive = true;
    std::string error = {};  // after the field's name, for a refused address
  };
  const std::vector<Row> rows = {
      {"backslash before the at sign", "http://127.0.0.1:{A}\\@127.0.0.2:{B}", "http 127.0.0.1:{A}", true},
      {"two backslashes before the at sign", "http://127.0.0.1:{A}\\\\@127.0.0.2:{B}", "http 127.0.0.1:{A}", true},
      {"backslash and a name before the at sign", "http://127.0.0.1:{A}\\x@127.0.0.2:{B}", "http 127.0.0.1:{A}", true},
      {"backslash after the at sign", "http://127.0.0.1:{A}/@\\127.0.0.2:{B}", "http 127.0.0.1:{A}", true},
      {"backslash after the at sign of another host", "http://127.0.0.2:{B}/x@\\127.0.0.1:{A}", "http 127.0.0.2:{B}"},
      {"at sign in the path", "http://127.0.0.1:{A}/@127.0.0.2:{B}", "http 127.0.0.1:{A}", true},
      {"https and a backslash", "https://127.0.0.1:{A}\\@127.0.0.2:{B}", "https 127.0.0.1:{A}"},
      {"https to another host", "https://127.0.0.3:{C}", "https 127.0.0.3:{C}"},
      {"percent-encoded host", "http://%31%32%37.0.0.2:{B}", "http 127.0.0.2:{B}"},
      {"percent-encoded stored host", "http://%31%32%37.0.0.1:{A}", "http 127.0.0.1:{A}", true},
      {"upper-case host", "http://LOCALHOST:{A}", "http localhost:{A}"},
      {"upper-case scheme", "HTTP://127.0.0.1:{A}/", "http 127.0.0.1:{A}", true},
      {"IPv4 in hexadecimal", "http://0x7f.2:{B}", "http 127.0.0.2:{B}"},
      {"IPv4 as one number", "http://2130706433:{A}", "http 127.0.0.1:{A}", true},
      {"IPv4 in two parts", "http://127.2:{B}", "http 127.0.0.2:{B}"},
      {"IPv4 in octal", "http://0177.0.0.3:{C}", "http 127.0.0.3:{C}"},
      {"IPv6", "http://[::1]:{V}", "http [::1]:{V}"},
      {"IPv6 written out", "http://[0:0:0:0:0:0:0:1]:{V}", "http [::1]:{V}"},
      {"IPv4 inside IPv6", "http://[::ffff:127.0.0.2]:{B}", "http [::ffff:7f00:2]:{B}"},
      {"full-width letters", "http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54:{A}", "http localhost:{A}"},
      {"full-width digits and ideographic full stops",
       "http://\uff11\uff12\uff17\u3002\uff10\u3002\uff10\u3002\uff12:{B}", "http 127.0.0.2:{B}"},
      {"IPv4 with a trailing dot", "http://127.0.0.2.:{B}", "http 127.0.0.2:{B}"},
      // Whether this name resolves depends on the machine's resolver; if it does, it is here.
      {"name with a trailing dot", "http://localhost.:{A}", "http localhost.:{A}", false, false},
      {"same origin with a path", "http://127.0.0.1:{A}/media/", "http 127.0.0.1:{A}", true},
      {"user name before the at sign", "http://127.0.0.1:{A}@127.0.0.2:{B}", "", false, false, userinfo},
      {"user name and a backslash", "http://x@127.0.0.1:{A}\\@127.0.0.2:{B}", "", false, false, userinfo},
      {"question mark before the at sign", "http://127.0.0.1:{A}?@127.0.0.2:{B}", "", false, false, query},
      {"hash before the at sign", "http://127.0.0.1:{A}#@127.0.0.2:{B}", "", false, false, query},
      {"a host that only the URL rules read", "http://127.0.0.1!:{A}", "", false, false,
       "cannot be read by the HTTP client (Bad hostname)"},
  };
  for (const bool jellyfin : {false, true}) {
    const char* field = jellyfin ? "jellyfin" : "plex";
    const std::string& secret = jellyfin ? jellyfin_secret : plex_secret;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(field) + ": " + row.name);
      const std::string url = servers.fill(row.url);
      auto patch = read_pc_patch(Json{{field, {{"enabled", true}, {"url", url}}}});
      if (row.judged.empty()) {
        ASSERT_FALSE(patch.has_value());
        EXPECT_EQ(patch.error(), "`" + std::string(field) + ".url` " + row.error);
        continue;
      }
      ASSERT_TRUE(patch.has_value()) << patch.error();
      const Settings next = normalize_settings(apply_pc_patch(base, *patch));
      const ServerSettings& server = jellyfin ? next.jellyfin : next.plex;
      const ServerSettings& other = jellyfin ? next.plex : next.jellyfin;
      EXPECT_EQ(other, jellyfin ? base.plex : base.jellyfin);

      // What the origin rule judged.
      const auto stored = url::parse(server.url);
      ASSERT_TRUE(stored.has_value()) << server.url;
      const url::Origin origin = stored->structured_origin();
      const std::uint16_t port = origin.port.value_or(*url::default_port(origin.scheme));
      EXPECT_EQ(origin.scheme + " " + origin.host + ":" + std::to_string(port), servers.fill(row.judged));
      EXPECT_EQ(same_server_origin(base.plex.url, server.url), row.keeps);
      EXPECT_EQ(server.token, row.keeps ? secret : "");

      // Where the request goes.
      std::vector<std::size_t> before;
      for (std::size_t i = 0; i < servers.size(); ++i) before.push_back(servers.at(i).requests().size());
      const auto answer = jellyfin ? detect::query_jellyfin(client, server) : detect::query_plex(client, server);
      std::vector<std::string> reached;
      for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto requests = servers.at(i).requests();
        for (std::size_t k = before[i]; k < requests.size(); ++k) {
          reached.push_back(Loopbacks::listening(Loopbacks::kAddresses[i], servers.at(i).port()));
          EXPECT_TRUE(requests[k].target.ends_with(jellyfin ? "/Sessions?activeWithinSeconds=60" : "/status/sessions"))
              << requests[k].target;
          EXPECT_EQ(requests[k].header(jellyfin ? "X-Emby-Token" : "X-Plex-Token"), row.keeps ? secret : "");
        }
      }
      if (row.must_arrive || !reached.empty()) {
        EXPECT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(reached, std::vector<std::string>{Loopbacks::listening(origin.host, port)});
      }
    }
  }
  // No request that carried a token reached any server but the one it was stored for.
  for (std::size_t i = 1; i < servers.size(); ++i) {
    for (const HttpExchange& e : servers.at(i).requests()) {
      for (const auto& [name, value] : e.headers) {
        EXPECT_EQ(value.find(plex_secret), std::string::npos) << Loopbacks::kAddresses[i] << " " << name;
        EXPECT_EQ(value.find(jellyfin_secret), std::string::npos) << Loopbacks::kAddresses[i] << " " << name;
      }
    }
  }
}

}  // namespace
}  // namespace tovik
