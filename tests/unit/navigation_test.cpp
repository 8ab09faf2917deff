// The main window's navigation policy and its probe of the service's compact page against
// local servers: what stays inside, what goes to the system's handler, what is refused, and
// where the window goes when the site answers, fails or stays silent.
#include "app/navigation.hpp"

#include <gtest/gtest.h>

#include "app/hooks.hpp"
#include "detect/detect_state.hpp"
#include "support/app_harness.hpp"

namespace tovik {
namespace {

using testing::AppHarness;
using testing::ScriptedResponse;

// One expected outcome per address: whether the hook lets the window load it, and the exact
// address it hands to the system, written in the normalized form the hook passes on rather than
// the raw input.
struct PolicyRow {
  const char* url;
  bool allowed;
  const char* opened;  // "" when nothing is handed to the system
};

// Runs a navigation hook over the rows: its answer and what it handed to the system.
template <class Hook>
void check_policy(AppHarness& h, const std::vector<PolicyRow>& rows, Hook hook) {
  for (const PolicyRow& row : rows) {
    SCOPED_TRACE(row.url);
    // Cleared before each row so the recorded calls belong to this row alone.
    h.shell.clear();
    EXPECT_EQ(hook(h.app, row.url), row.allowed);
    // A non-empty opened field means exactly one "open-link" call is expected; an empty one means
    // no call at all.
    const std::vector<std::string> expected =
        *row.opened ? std::vector<std::string>{std::string("open-link ") + row.opened}
                    : std::vector<std::string>{};
    EXPECT_EQ(h.shell.calls(), expected);
  }
}

// Every address in the table must parse; a failed parse fails the test here and also reads as not
// internal.
bool internal(std::string_view address) {
  auto url = url::parse(address);
  EXPECT_TRUE(url.has_value()) << address;
  return url && is_internal_url(*url);
}

// A host matches when it equals the domain or ends in a dot followed by it, so "eviltovik.example"
// (no dot), "tovik.example.evil" (domain not at the end) and an empty host all fail.
TEST(HostMatchesDomain, NeedsTheDotBeforeTheDomain) {
  struct Row {
    const char* host;
    const char* domain;
    bool match;
  };
  const std::vector<Row> rows = {
      {"tovik.example", "tovik.example", true},   {"www.tovik.example", "tovik.example", true},
      {"a.b.tovik.example", "tovik.example", true}, {"eviltovik.example", "tovik.example", false},
      {"tovik.example.evil", "tovik.example", false}, {"example", "tovik.example", false},
      {"", "tovik.example", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(host_matches_domain(row.host, row.domain), row.match);
  }
}

// Internal means about:, data: and blob: addresses, the tovik scheme on localhost, plain http only
// on tovik.localhost and localhost:1420, and https on the service domain in any letter case with
// any subdomain. Auth0, vercel.app and accounts.google.com also count with their subdomains, but
// appleid.apple.com only exactly. Any other scheme fails even on the service host, as the ftp row
// shows.
TEST(IsInternalUrl, FollowsTheSchemeAndHostRules) {
  struct Row {
    const char* url;
    bool internal;
  };
  const std::vector<Row> rows = {
      {"about:blank", true},
      {"data:text/html,hi", true},
      {"blob:https://www.tovik.example/1234", true},
      {"tovik://localhost/settings.html", true},
      {"http://tovik.localhost/index.html", true},
      {"http://localhost:1420/", true},
      {"http://127.0.0.1/", false},  // numeric loopback is not the loopback name
      {"http://[::1]/", false},
      {"https://www.tovik.example/mini", true},
      {"https://dev.tovik.example/", true},
      {"http://WWW.Tovik.Example/x", true},
      {"https://tovik.example/", true},
      {"https://shows.tovik.example/", true},
      {"https://eviltovik.example/", false},
      {"https://tenant.auth0.com/authorize", true},
      {"https://auth0.com/", true},
      {"https://my-app.vercel.app/", true},
      {"https://accounts.google.com/o/oauth2", true},
      {"https://x.accounts.google.com/", true},
      {"https://google.com/", false},
      {"https://appleid.apple.com/auth", true},
      {"https://sub.appleid.apple.com/", false},
      {"https://apple.com/", false},
      {"https://example.org/", false},
      {"mailto:someone@example.org", false},
      {"file:///etc/passwd", false},
      {"ftp://www.tovik.example/", false},
      {"javascript:alert(1)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(internal(row.url), row.internal);
  }
}

// With a click, outside web pages and mailto stay out of the window but go to the system handler,
// the web one normalized (host lower-cased, space sent as %20). File, javascript and unparseable
// addresses are refused with nothing handed over.
TEST(OnNavigation, InternalStaysExternalWebAndMailOpenOtherSchemesAreRefused) {
  AppHarness h;
  h.setup();
  const std::vector<PolicyRow> rows = {
      {"https://www.tovik.example/shows", true, ""},
      {"https://tovik.example/", true, ""},
      {"https://eviltovik.example/", false, "https://eviltovik.example/"},
      {"https://Example.org/a b", false, "https://example.org/a%20b"},
      {"mailto:someone@example.org", false, "mailto:someone@example.org"},
      {"file:///home/user/x.txt", false, ""},
      {"javascript:alert(1)", false, ""},
      {"not a url", false, ""},
  };
  check_policy(h, rows, [](AppContext& app, std::string_view url) { return on_navigation(app, url, true); });
}

// Sign-in providers and the service itself may open a pop-up; a local tovik page is refused
// outright, and ftp is refused without going to the system.
TEST(OnNewWindowRequest, SignInPopUpsOpenOthersGoToTheBrowser) {
  AppHarness h;
  h.setup();
  const std::vector<PolicyRow> rows = {
      {"https://accounts.google.com/signin", true, ""},
      {"https://appleid.apple.com/auth", true, ""},
      {"https://www.tovik.example/help", true, ""},
      {"tovik://localhost/settings.html", false, ""},  // never a local page in a pop-up
      {"https://example.org/", false, "https://example.org/"},
      {"mailto:a@example.org", false, "mailto:a@example.org"},
      {"ftp://example.org/", false, ""},
  };
  check_policy(h, rows, [](AppContext& app, std::string_view url) { return on_new_window_request(app, url, true); });
}

// Pop-ups keep a narrower list than the main window: local pages and data: are refused, while
// about:blank stays allowed. The http local hosts and a subdomain of appleid.apple.com are handed
// to the system instead of loading.
TEST(OnPopupNavigation, StaysOnTheServiceAndTheOutsideDomainsOthersGoToTheBrowser) {
  AppHarness h;
  h.setup();
  const std::vector<PolicyRow> rows = {
      {"about:blank", true, ""},
      {"https://www.tovik.example/signin", true, ""},
      {"https://tovik.example/", true, ""},
      {"https://tenant.auth0.com/authorize", true, ""},
      {"https://preview.vercel.app/", true, ""},
      {"https://accounts.google.com/o/oauth2", true, ""},
      {"https://appleid.apple.com/auth", true, ""},
      {"https://x.appleid.apple.com/", false, "https://x.appleid.apple.com/"},
      {"http://127.0.0.2/", false, "http://127.0.0.2/"},
      {"https://example.org/", false, "https://example.org/"},
      {"https://evilauth0.com/", false, "https://evilauth0.com/"},
      {"http://localhost:8080/", false, "http://localhost:8080/"},
      {"http://tovik.localhost/", false, "http://tovik.localhost/"},
      {"tovik://localhost/settings.html", false, ""},
      {"data:text/html,hi", false, ""},
      {"mailto:a@example.org", false, "mailto:a@example.org"},
      {"javascript:alert(1)", false, ""},
  };
  check_policy(h, rows, [](AppContext& app, std::string_view url) {
    return on_popup_navigation(app, "popup-1", url, true);
  });
  // The hooks give pop-ups this policy for navigations and for their own new windows; the
  // local page windows keep none.
  AppHooks hooks(h.app);
  h.shell.clear();
  EXPECT_FALSE(hooks.on_navigation("popup-3", "https://example.org/a", true));
  EXPECT_FALSE(hooks.on_new_window_request("popup-3", "https://example.org/b", true));
  // Allowed destinations load even without a click, so only the two refused outside addresses
  // reach the shell.
  EXPECT_TRUE(hooks.on_navigation("popup-3", "https://tenant.auth0.com/", false));
  EXPECT_TRUE(hooks.on_navigation("settings", "https://example.org/c", false));
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"open-link https://example.org/a", "open-link https://example.org/b"}));
}

// A page that sends its window to outside addresses without a click, in a loop, starts the
// system's handler once per window and interval; what stays inside is never held back, and
// a click still opens its address at once.
TEST(OnNavigation, WithoutAClickAWindowOpensOneOutsideAddressPerInterval) {
  AppHarness h;
  h.setup();
  AppHooks hooks(h.app);
  h.shell.clear();
  // Twenty rounds 100 ms apart span 1.9 s. In each round the main window and the pop-up each try
  // outside addresses through both hooks while an internal navigation runs.
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_FALSE(hooks.on_navigation("main", "https://example.org/n" + n, false));
    EXPECT_FALSE(hooks.on_new_window_request("main", "mailto:a" + n + "@example.org", false));
    EXPECT_FALSE(hooks.on_navigation("popup-1", "https://example.org/p" + n, false));
    EXPECT_FALSE(hooks.on_new_window_request("popup-1", "https://example.org/w" + n, false));
    // The internal navigation returns true in every round, so the limit never touches it.
    EXPECT_TRUE(hooks.on_navigation("main", "https://www.tovik.example/shows", false));
    h.clock.advance(std::chrono::milliseconds(100));
  }
  // Only the first address per window opens; main's first mailto is held back because its slot in
  // that round went to n0, which shows both hooks share one limit per window.
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"open-link https://example.org/n0", "open-link https://example.org/p0"}));

  h.shell.clear();
  // A click opens at once despite the limit, but the unclicked address right after it is still
  // refused and not handed over.
  EXPECT_FALSE(hooks.on_navigation("main", "https://example.org/clicked", true));
  EXPECT_FALSE(hooks.on_navigation("main", "https://example.org/after", false));
  // Moving the clock forward a whole interval frees the window's slot, so the next unclicked
  // mailto opens.
  h.clock.advance(kOutsideLinkInterval);
  EXPECT_FALSE(hooks.on_new_window_request("main", "mailto:later@example.org", false));
  EXPECT_EQ(h.shell.calls(),
            (std::vector<std::string>{"open-link https://example.org/clicked", "open-link mailto:later@example.org"}));
}

// When the site is reachable, the target is the base address plus "/mini". Otherwise the local
// page's directory gets "index.html" with offline=1 and the base's host; the page's own query and
// fragment are dropped. A base that does not parse leaves the host empty, and a missing or empty
// local page gives no target.
TEST(NavigationTarget, OfflineAddressCarriesTheHost) {
  const std::optional<std::string> page = "tovik://localhost/index.html";
  EXPECT_EQ(navigation_target(true, "https://www.tovik.example", page), "https://www.tovik.example/mini");
  EXPECT_EQ(navigation_target(false, "https://dev.tovik.example", page),
            "tovik://localhost/index.html?offline=1&host=dev.tovik.example");
  EXPECT_EQ(navigation_target(false, "https://www.tovik.example", "tovik://localhost/sub/page.html?x=1#f"),
            "tovik://localhost/sub/index.html?offline=1&host=www.tovik.example");
  EXPECT_EQ(navigation_target(false, "no url", page), "tovik://localhost/index.html?offline=1&host=");
  EXPECT_EQ(navigation_target(false, "https://www.tovik.example", std::nullopt), std::nullopt);
  EXPECT_EQ(navigation_target(false, "https://www.tovik.example", std::string()), std::nullopt);
}

// The probe against a production origin served on 127.0.0.1 that answers as scripted.
TEST(MainNavigationTask, ProbeDecidesBetweenTheSiteAndTheOfflinePage) {
  struct Row {
    const char* name;
    ScriptedResponse response;
    bool reachable;
  };
  const std::vector<Row> rows = {
      {"404 is reachable", ScriptedResponse::text(404, ""), true},
      {"401 is reachable", ScriptedResponse::text(401, ""), true},
      {"200 is reachable", ScriptedResponse::text(200, "page"), true},
      {"503 is offline", ScriptedResponse::text(503, ""), false},
      {"closed connection is offline", ScriptedResponse::close(), false},
      {"silence is offline", ScriptedResponse::hang(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppHarness h([&](const testing::HttpExchange&) { return row.response; });
    // The silent site is the one case that waits for the time-out.
    if (row.name == std::string("silence is offline")) h.app.probe_timeout = std::chrono::milliseconds(500);
    ASSERT_TRUE(run_setup(h.app, {"tovik"}).has_value());
    ASSERT_TRUE(h.wait_for_calls(1, "navigate main"));
    // The scripted site is served on the loopback address, so that is the host the offline page
    // carries.
    const std::string host = "127.0.0.1";
    const std::string expected =
        row.reachable ? "navigate main " + h.production + "/mini"
                      : "navigate main tovik://localhost/index.html?offline=1&host=" + host;
    EXPECT_EQ(h.shell.calls().back(), expected);
    const auto requests = h.site_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].target, "/mini");
  }
}

TEST(MainNavigationTask, RefusedDevelopmentOriginShowsItsHostOffline) {
  AppHarness h;
  ASSERT_TRUE(run_setup(h.app, {"tovik"}).has_value());
  ASSERT_TRUE(h.wait_for_calls(1, "navigate main"));
  // Swaps the base address for the development origin in the live settings, then starts the
  // navigation task again by hand.
  Settings dev = h.settings();
  dev.base_url = h.development;
  h.app.settings_state().replace(dev);
  // Cleared so only the second navigation is checked.
  h.shell.clear();
  spawn_main_navigation(h.app);
  ASSERT_TRUE(h.wait_for_calls(1, "navigate main"));
  EXPECT_EQ(h.shell.calls(),
            std::vector<std::string>{"navigate main tovik://localhost/index.html?offline=1&host=127.0.0.1"});
}

TEST(MainNavigationTask, NoMainWindowNoNavigation) {
  AppHarness h;
  h.setup();
  // With no windows left, the task has nowhere to navigate.
  h.shell.windows.clear();
  spawn_main_navigation(h.app);
  ASSERT_TRUE(testing::LocalHttpServer::unused_port() > 0);
  // Waits up to 60 s for the site server to log a second request. It then waits 100 ms more so a
  // late call would still be seen before checking that none was recorded.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (h.site_server.requests().size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(h.count_calls("navigate"), 0u);
}

// Only loads under the production origin stamp the load time and send the current item to the main
// window. The offline page, the bare service domain, a sign-in page and an origin that merely
// begins with the production one change nothing.
TEST(OnPageLoad, ServicePagesStampAndRepublishOthersDoNothing) {
  AppHarness h;
  h.setup();
  detect::NowPlaying item;
  item.title = "Show";
  item.source = "test";
  h.app.detect_state().current.set(item);
  for (const std::string& other : {std::string("tovik://localhost/index.html?offline=1&host=x"),
                                   std::string("https://tovik.example/"), std::string("https://accounts.google.com/"),
                                   h.production + ".evil/"}) {
    SCOPED_TRACE(other);
    on_page_load(h.app, other);
    EXPECT_FALSE(h.app.detect_state().last_site_load.get().has_value());
  }
  // A fixed clock makes the stamp exact; the query string on the loaded page does not stop the
  // match.
  h.clock.set_epoch_millis(1'700'000'123'456);
  on_page_load(h.app, h.production + "/mini?x=1");
  EXPECT_EQ(h.app.detect_state().last_site_load.get(), 1'700'000'123'456u);
  ASSERT_TRUE(h.wait_for_calls(1, "emit main now-playing"));
  EXPECT_EQ(h.count_calls("emit"), 1u);
}

TEST(OnPageLoad, NothingCurrentSendsNothing) {
  AppHarness h;
  h.setup();
  on_page_load(h.app, h.production + "/mini");
  // The load time is recorded even when nothing is playing.
  EXPECT_TRUE(h.app.detect_state().last_site_load.get().has_value());
  // The wait gives any emit time to arrive before the check that none was sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(1'700));
  EXPECT_EQ(h.count_calls("emit"), 0u);
}

}  // namespace
}  // namespace tovik
