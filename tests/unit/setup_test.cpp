// Setup's order and failure paths, the hidden flag, and the life-cycle events: close hides,
// a second launch shows, quitting saves the window state and sends the stop before exit 0.
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "app/tray.hpp"
#include "app/update_transport.hpp"
#include "app/windows.hpp"
#include "detect/netflix_lookup_task.hpp"
#include "detect/players.hpp"
#include "detect/servers.hpp"
#include "detect/tasks.hpp"
#include "support/app_harness.hpp"
#include "support/minisign_tool.hpp"

namespace tovik {
namespace {

using testing::AppHarness;

TEST(RunSetup, HiddenFlagIsTheExactArgument) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool hidden;
  };
  const std::vector<Row> rows = {
      {"no argument", {"tovik"}, false},
      {"exact flag", {"tovik", "--hidden"}, true},
      {"flag as program path", {"--hidden"}, true},
      {"other letter case", {"tovik", "--Hidden"}, false},
      {"value attached", {"tovik", "--hidden=1"}, false},
      {"flag among others", {"tovik", "-v", "--hidden", "x"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_hidden_start(row.args), row.hidden);
  }
}

TEST(RunSetup, VisibleStartShowsAndFocusesBeforeTheTrayAndTheFirstNavigation) {
  AppHarness h;
  ASSERT_TRUE(run_setup(h.app, {"tovik"}).has_value());
  ASSERT_TRUE(h.wait_for_calls(1, "navigate main"));
  const std::vector<std::string> calls = h.shell.calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[0], "create main tovik://localhost/index.html");
  EXPECT_EQ(calls[1], "show main");
  EXPECT_EQ(calls[2], "focus main");
  EXPECT_EQ(calls[3], "create-tray tovik");
  EXPECT_EQ(calls[4], "navigate main " + h.production + "/mini");
  EXPECT_EQ(h.app.local_page_state().get(), "tovik://localhost/index.html");
  EXPECT_FALSE(h.shell.created().at(0).visible);
  EXPECT_TRUE(h.app.tray_built());
  EXPECT_TRUE(h.shell.events().empty());  // setup sends no event
}

TEST(RunSetup, HiddenStartNeverShowsTheWindowButStillLoadsIt) {
  AppHarness h;
  ASSERT_TRUE(run_setup(h.app, {"tovik", "--hidden"}).has_value());
  ASSERT_TRUE(h.wait_for_calls(1, "navigate main"));
  EXPECT_EQ(h.count_calls("show"), 0u);
  EXPECT_EQ(h.count_calls("focus"), 0u);
  EXPECT_EQ(h.count_calls("create-tray"), 1u);
}

TEST(RunSetup, UnreadableSettingsFileGivesTheDefaults) {
  AppHarness h;
  std::ofstream(h.dir.path() / "settings.json") << "{not json";
  ASSERT_TRUE(run_setup(h.app, {"tovik"}).has_value());
  EXPECT_EQ(h.settings(), settings_default(h.app.config));
}

TEST(RunSetup, MainWindowFailureStopsBeforeTheTray) {
  AppHarness h;
  h.shell.fail_with = "no display";
  auto done = run_setup(h.app, {"tovik"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "no display");
  EXPECT_EQ(h.shell.calls(), std::vector<std::string>{"create main tovik://localhost/index.html"});
  EXPECT_FALSE(h.app.tray_built());
  // Every state exists all the same.
  EXPECT_TRUE(h.app.settings && h.app.detect && h.app.local_page && h.app.update);
}

// A shell whose tray cannot be built.
class NoTrayShell : public testing::RecordingShell {
 public:
  ShellResult create_tray(const TrayDescription&) override { return std::unexpected(std::string("no tray")); }
};

TEST(RunSetup, TrayFailureEndsSetupWithoutNavigating) {
  testing::TempDir dir;
  auto protector = platform::make_key_file_protector(dir.path());
  SettingsStore store(dir.path(), *protector);
  testing::OfflineTransport transport;
  Runtime runtime(1, 1);
  NoTrayShell shell;
  AppContext app(shell, store, runtime, transport);
  app.start_update_loop = false;
  auto done = run_setup(app, {"tovik"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "no tray");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const std::string& call : shell.calls()) EXPECT_FALSE(call.starts_with("navigate")) << call;
  runtime.shutdown();
}

TEST(RunSetup, MissingWindowAddressLeavesLocalPageEmpty) {
  // A shell that cannot report the new window's address.
  class NoUrlShell : public testing::RecordingShell {
   public:
    std::optional<std::string> window_url(std::string_view) override { return std::nullopt; }
  };
  testing::TempDir dir;
  auto protector = platform::make_key_file_protector(dir.path());
  SettingsStore store(dir.path(), *protector);
  testing::OfflineTransport transport;
  Runtime runtime(1, 1);
  NoUrlShell shell;
  AppContext app(shell, store, runtime, transport);
  app.start_update_loop = false;
  // Both origins refuse: the probe fails and there is no offline address to go to.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::LocalHttpServer::unused_port());
  app.config.production_origin = refused;
  app.config.development_origin = refused;
  ASSERT_TRUE(run_setup(app, {"tovik"}).has_value());
  EXPECT_FALSE(app.local_page_state().get().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  runtime.shutdown();
  for (const std::string& call : shell.calls()) EXPECT_FALSE(call.starts_with("navigate")) << call;
}

TEST(OnMainWindowEvent, CloseOfMainSavesStateAndHides) {
  AppHarness h;
  h.setup();
  h.shell.visible.insert("main");
  EXPECT_TRUE(on_main_window_event(h.app, "main"));
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"save-window-state 55", "hide main"}));
  EXPECT_FALSE(h.shell.visible.contains("main"));
}

TEST(OnMainWindowEvent, WithoutATrayCloseMinimisesAndSaysSoOnce) {
  AppHarness h;
  h.shell.tray_host = false;
  ASSERT_TRUE(run_setup(h.app, {"tovik"}).has_value());
  ASSERT_TRUE(h.wait_for_calls(1, "navigate main"));
  const std::string told = "notify " + std::string(kNoTrayTitle) + " | " + std::string(kNoTrayBody);
  EXPECT_EQ(h.count_calls(told), 0u) << "a shown window says it at its first close";
  h.shell.clear();
  h.shell.visible.insert("main");
  EXPECT_TRUE(on_main_window_event(h.app, "main"));
  EXPECT_TRUE(on_main_window_event(h.app, "main"));
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"save-window-state 55", "minimize main", told,
                                                        "save-window-state 55", "minimize main"}));
  EXPECT_TRUE(h.shell.minimized.contains("main"));

  // A tray that appears later is used; one that goes away again is told again.
  h.shell.clear();
  h.shell.tray_host = true;
  tray_availability_changed(h.app, true);
  EXPECT_TRUE(on_main_window_event(h.app, "main"));
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"save-window-state 55", "hide main"}));
  h.shell.clear();
  h.shell.tray_host = false;
  tray_availability_changed(h.app, false);
  tray_availability_changed(h.app, false);
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{told}));
}

// At login the tray's panel may come up after the program: a hidden start waits for it before
// it shows itself minimised.
TEST(RunSetup, AHiddenStartWithoutATrayShowsItselfMinimisedOnceNoTrayCame) {
  const std::string told = "notify " + std::string(kNoTrayTitle) + " | " + std::string(kNoTrayBody);
  AppHarness h;
  h.shell.tray_host = false;
  h.app.tray_grace = std::chrono::milliseconds(50);
  ASSERT_TRUE(run_setup(h.app, {"tovik", "--hidden"}).has_value());
  ASSERT_TRUE(h.wait_for_calls(1, told));
  EXPECT_EQ(h.count_calls("show"), 0u);
  EXPECT_EQ(h.count_calls("minimize main"), 1u);

  // The tray came up during the wait: the program stays hidden in it and says nothing.
  AppHarness late;
  late.shell.tray_host = false;
  late.app.tray_grace = std::chrono::milliseconds(300);
  ASSERT_TRUE(run_setup(late.app, {"tovik", "--hidden"}).has_value());
  late.shell.tray_host = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(late.count_calls("minimize"), 0u);
  EXPECT_EQ(late.count_calls("notify"), 0u);

  AppHarness with_tray;
  ASSERT_TRUE(run_setup(with_tray.app, {"tovik", "--hidden"}).has_value());
  EXPECT_EQ(with_tray.count_calls("minimize"), 0u);
  EXPECT_EQ(with_tray.count_calls("notify"), 0u);
}

TEST(OnMainWindowEvent, OtherWindowsClose) {
  AppHarness h;
  h.setup();
  for (const char* label : {"settings", "diagnostics", "Main"}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(on_main_window_event(h.app, label));
  }
  EXPECT_TRUE(h.shell.calls().empty());
}

TEST(OnMainWindowEvent, FailuresAreIgnored) {
  AppHarness h;
  h.setup();
  h.shell.fail_with = "gone";
  EXPECT_TRUE(on_main_window_event(h.app, "main"));
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"save-window-state 55", "hide main"}));
}

TEST(SingleInstanceCallback, SecondLaunchShowsEvenWithHidden) {
  AppHarness h;
  h.setup({"tovik", "--hidden"});
  h.shell.minimized.insert("main");
  single_instance_callback(h.app, {"tovik", "--hidden"}, "/tmp");
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
}

TEST(PrepareExit, QuitSavesStateSendsStopAndExitsWithZero) {
  AppHarness h;
  h.setup();
  on_tray_menu_event(h.app, "quit");
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"save-window-state 55",
                                                        R"(emit main now-playing {"state":"stopped"})",
                                                        "exit 0"}));
  auto last = h.app.detect_state().last_emit.get();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(json::dump(last->payload), R"({"state":"stopped"})");
}

TEST(PrepareExit, UpdaterHostRunsTheSameSteps) {
  AppHarness h;
  h.setup();
  h.app.update_context().host.prepare_exit();
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"save-window-state 55",
                                                        R"(emit main now-playing {"state":"stopped"})"}));
  EXPECT_TRUE(h.app.update_context().host.nothing_current());
  EXPECT_TRUE(h.app.update_context().host.tray_built());
}

// Quitting tears the core down: the runtime stops first. It must not wait for the network:
// here a package trickles in, two look-ups, the site probe and the loop's and a diagnostics
// cycle's requests to four players and servers all hang, with time-outs far beyond the test's
// bounds. Everything in flight is aborted, so the teardown ends at once.
TEST(CoreExit, TearsDownAtOnceWhileNetworkWorkHangs) {
  using namespace std::chrono_literals;
  using testing::HttpExchange;
  using testing::LocalHttpServer;
  using testing::ScriptedResponse;
  auto hang = [](const HttpExchange&) { return ScriptedResponse::hang(); };
  LocalHttpServer site(hang), lookups(hang), vlc(hang), mpc(hang), plex(hang), jellyfin(hang);
  std::vector<testing::RawPart> trickle{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 50000000\r\n\r\n"}};
  for (int i = 0; i < 3000; ++i) trickle.push_back({100ms, std::string(64, 'x')});
  std::string package_url;
  // The package is signed as the offered release (so that its download starts) and comes over
  // https; its bytes never finish arriving.
  const testing::InProcessSigner signer;
  const std::string signature = signer.sign_base64({}, release_comment("9.9.9", update_platform_key()));
  testing::TempDir certificates;
  const auto tls = testing::make_test_tls(certificates.path());
  if (!tls) GTEST_SKIP() << "cannot make a test certificate (openssl missing?)";
  LocalHttpServer updates(
      [&](const HttpExchange& e) {
        if (e.target == "/latest.json") {
          json::Json m = {{"version", "9.9.9"},
                          {"platforms", {{update_platform_key(), {{"url", package_url}, {"signature", signature}}}}}};
          return ScriptedResponse::json(m.dump());
        }
        return ScriptedResponse::raw(trickle, true);
      },
      {.protocol = testing::ServerOptions::Protocol::Both, .tls = tls});
  package_url = updates.base_url("https") + "/package";

  testing::TempDir dir;
  auto protector = platform::make_key_file_protector(dir.path());
  SettingsStore store(dir.path(), *protector);
  Settings settings;
  settings.vlc = PlayerHttp{true, vlc.port(), ""};
  settings.mpc = PlayerHttp{true, mpc.port(), ""};
  settings.plex = ServerSettings{true, plex.base_url(), "token", ""};
  settings.jellyfin = ServerSettings{true, jellyfin.base_url(), "token", ""};
  ASSERT_TRUE(persist_settings(store, settings).has_value());
  CurlUpdateTransport transport({.user_agent = "TestAgent/1.0", .ca_file = tls->certificate.string()});
  auto runtime = std::make_unique<Runtime>();
  testing::RecordingShell shell;
  AppContext app(shell, store, *runtime, transport);
  const std::string site_url = site.base_url();  // the configuration only views it
  app.config.production_origin = site_url;
  app.config.development_origin = site_url;
  app.probe_timeout = 600s;
  app.start_update_loop = false;
  app.update_config.manifest_url = updates.base_url("http") + "/latest.json";
  app.update_config.public_key = signer.public_base64();
  app.update_config.program = dir.path() / "tovik";
  std::ofstream(app.update_config.program) << "the program";
  detect::CycleSources sources{[](std::uint32_t) { return detect::ScanSnapshot{std::vector<detect::MediaSessionRow>{}, detect::WindowScan{}}; },
                               detect::query_vlc, detect::query_mpc, detect::query_plex, detect::query_jellyfin};
  app.cycle_sources = std::make_shared<const detect::CycleSources>(sources);
  ASSERT_TRUE(run_setup(app, {"tovik", "--hidden"}).has_value());

  (void)dispatch_command(app, "install_update", json::Json::object(), [](CommandReply) {});
  (void)dispatch_command(app, "get_diagnostics", json::Json::object(), [](CommandReply) {});
  detect::NetflixLookupOptions lookup;
  lookup.base_url = lookups.base_url();
  lookup.timeout = 600s;
  auto start_lookup = detect::netflix_lookup_starter(*runtime, lookup);
  start_lookup(81000001);
  start_lookup(81000002);

  auto seen = [](const LocalHttpServer& server, std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (server.requests().size() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    return server.requests().size() >= count;
  };
  ASSERT_TRUE(seen(updates, 2)) << "the download did not start";
  ASSERT_TRUE(seen(lookups, 2));
  ASSERT_TRUE(seen(site, 1));
  ASSERT_TRUE(seen(vlc, 2)) << "the loop's and the diagnostics cycle's requests";

  const auto asked = std::chrono::steady_clock::now();
  auto teardown = std::async(std::launch::async, [&] { runtime->shutdown(); });
  ASSERT_EQ(teardown.wait_for(20s), std::future_status::ready) << "the teardown waited for the network";
  const auto took = std::chrono::steady_clock::now() - asked;
  // Loosely bound: the goal of 2 s for the whole exit is measured, not tested.
  EXPECT_LT(took, 10s);
  std::printf("[ measured ] the core's runtime stopped %.1f ms after it was asked\n",
              std::chrono::duration<double, std::milli>(took).count());
}

}  // namespace
}  // namespace tovik
