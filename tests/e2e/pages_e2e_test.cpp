// The program's own pages in the real web engine, offscreen, over the real application core:
// the launcher's offline form, the settings page saving through the core to the file on disk,
// and the diagnostics page drawing a report of a scripted desktop. Nothing reaches a network:
// the service's origins point at a port of 127.0.0.1 that this test holds bound but closed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/hooks.hpp"
#include "app/settings_store.hpp"
#include "app/update_transport.hpp"
#include "app/windows.hpp"
#include "config/config.hpp"
#include "detect/tasks.hpp"
#include "detect/windows_scan.hpp"
#include "e2e_core.hpp"
#include "e2e_support.hpp"
#include "platform/credential_protector.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "shell/page_table.hpp"
#include "shell/qt_shell.hpp"
#include "shell/scheme_handler.hpp"
#include "shell/web_window.hpp"
#include "support/json.hpp"
#include "support/platform_texts.hpp"
#include "support/runtime.hpp"
#include "support/test_paths.hpp"

namespace tovik::e2e {
namespace {

using shell::QtShell;
using shell::WebWindow;

// Collects, from the first moment of every document, script errors, unhandled rejections and
// policy violations; injected by the engine, so the pages' policy does not apply to it.
const char* kErrorCatcher = R"JS(
(function () {
  window.__pageErrors = [];
  window.addEventListener('error', function (e) { window.__pageErrors.push('error: ' + e.message); });
  window.addEventListener('unhandledrejection', function (e) {
    window.__pageErrors.push('rejection: ' + String(e.reason));
  });
  document.addEventListener('securitypolicyviolation', function (e) {
    window.__pageErrors.push('policy: ' + e.violatedDirective + ' ' + e.blockedURI);
  });
})();
)JS";

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(closed_.port(), 0) << "no port of 127.0.0.1 could be bound";
    origin_ = "http://127.0.0.1:" + std::to_string(closed_.port());
    auto scene = platform::read_sim_scene_file(testing::test_fixture("scenes/desktop-basic.json"));
    ASSERT_TRUE(scene.has_value()) << scene.error();
    sim_ = std::make_unique<platform::SimDesktop>(std::move(*scene));

    shell::QtShellOptions options;
    options.pages = &shell::app_page_table();
    options.window_state_file = dir_.path() / "config" / ".window-state.json";
    options.web_storage_folder = dir_.path() / "web";
    options.autostart_enabled = [this]() -> std::expected<bool, std::string> { return autostart_; };
    options.set_autostart = [this](bool enabled) -> ShellResult {
      autostart_ = enabled;
      return {};
    };
    shell_ = std::make_unique<QtShell>(std::move(options));
    QWebEngineScript catcher;
    catcher.setName(QStringLiteral("test-error-catcher"));
    catcher.setSourceCode(QString::fromUtf8(kErrorCatcher));
    catcher.setInjectionPoint(QWebEngineScript::DocumentCreation);
    catcher.setWorldId(QWebEngineScript::MainWorld);
    catcher.setRunsOnSubFrames(false);
    shell_->profile().scripts()->insert(catcher);
    QObject::connect(shell_.get(), &QtShell::window_created, [this](const QString& label, WebWindow* w) {
      QObject::connect(&w->web_page(), &shell::WebPage::console_message,
                       [this, label](const QString& text, int line, const QString& source) {
                         std::fprintf(stderr, "console %s: %s (%s:%d)\n", qPrintable(label), qPrintable(text),
                                      qPrintable(source), line);
                         console_.push_back(label + ": " + text);
                       });
    });

    std::filesystem::create_directories(data_folder());
    core_ = std::make_unique<Core>(*shell_, data_folder());
    ASSERT_TRUE(core_->protector);
    AppContext& app = core_->context;
    app.config.production_origin = origin_;
    app.config.development_origin = origin_;
    app.config.bare_origin = origin_;
    app.config.update_manifest_url = origin_;
    app.start_update_loop = false;
    app.probe_timeout = std::chrono::milliseconds(3'000);
    platform::SimDesktop* sim = sim_.get();
    app.cycle_sources = std::make_shared<const detect::CycleSources>(sources_with_scan(
        [sim](std::uint32_t scan_options) {
          const platform::Desktop desktop = sim->desktop();
          return detect::scan_windows_blocking(detect::ScanEnv{desktop, SystemClock::instance()}, scan_options);
        }));

    shell_->set_hooks(&core_->hooks);
    shell_->start({"tovik"});
    ASSERT_TRUE(wait_until([&] { return shell_->window(kMainLabel) != nullptr; })) << "setup made no main window";
  }

  void TearDown() override {
    if (shell_) {
      // Every page that was open ran without a script error or a policy violation.
      for (const std::string& label : {std::string(kMainLabel), std::string(kSettingsLabel),
                                       std::string(kDiagnosticsLabel)}) {
        WebWindow* window = shell_->window(label);
        if (!window) continue;
        SCOPED_TRACE(label);
        auto errors = run_js(window->web_page(), QStringLiteral("JSON.stringify(window.__pageErrors)"));
        ASSERT_TRUE(errors);
        EXPECT_EQ(errors->toString().toStdString(), "[]");
      }
      EXPECT_EQ(console_.join('\n').toStdString(), "");
      shell_->set_hooks(nullptr);
    }
    core_.reset();  // the core's tasks end before the shell and the scene go
    shell_.reset();
    sim_.reset();
  }

  std::filesystem::path data_folder() const { return dir_.path() / "data"; }

  QWebEnginePage& page(std::string_view label) { return shell_->window(label)->web_page(); }

  // Whether `script` comes out true in the page within the limit.
  bool wait_js(QWebEnginePage& page, const QString& script, int limit_ms = 60000) {
    return wait_until(
        [&] {
          auto value = run_js(page, script, 2000);
          return value && value->toBool();
        },
        limit_ms);
  }

  std::string text_of(QWebEnginePage& page, const QString& script) {
    auto value = run_js(page, script);
    return value ? value->toString().toStdString() : std::string("<no answer>");
  }

  // The main window on the launcher page in its offline form.
  bool main_window_offline() {
    return wait_js(page(kMainLabel),
                   QStringLiteral("location.search.indexOf('offline=1') !== -1 && document.readyState === 'complete'"
                                  " && !document.getElementById('offline').classList.contains('hidden')"));
  }

  // A window the core opens, once its page has loaded.
  QWebEnginePage* opened(std::string_view label) {
    if (!wait_until([&] { return shell_->window(label) != nullptr; })) return nullptr;
    QWebEnginePage& p = page(label);
    // A new window holds an empty document until its page has started loading.
    if (!wait_js(p, QStringLiteral("location.href.indexOf('tovik://localhost/') === 0"
                                   " && document.readyState === 'complete'"))) {
      return nullptr;
    }
    return &p;
  }

  ClosedPort closed_;
  std::string origin_;
  tovik::testing::TempDir dir_;
  bool autostart_ = false;
  QStringList console_;
  std::unique_ptr<platform::SimDesktop> sim_;
  std::unique_ptr<QtShell> shell_;
  std::unique_ptr<Core> core_;
};

TEST_F(PagesTest, MainWindowShowsTheOfflineFormWhenTheSiteCannotBeReached) {
  ASSERT_TRUE(main_window_offline()) << shell_->window_url(kMainLabel).value_or("<none>");
  QWebEnginePage& main = page(kMainLabel);
  EXPECT_EQ(text_of(main, QStringLiteral("location.origin + location.pathname")), "tovik://localhost/index.html");
  EXPECT_EQ(text_of(main, QStringLiteral("new URLSearchParams(location.search).get('host')")), "127.0.0.1");
  EXPECT_EQ(text_of(main, QStringLiteral("document.getElementById('connecting').className")), "hidden");
  EXPECT_EQ(text_of(main, QStringLiteral("document.querySelector('#offline h1').textContent")),
            "Can't reach 127.0.0.1");
  EXPECT_EQ(text_of(main, QStringLiteral("document.getElementById('retry').textContent")), "Retry now");
  EXPECT_EQ(text_of(main, QStringLiteral("document.getElementById('settings').textContent")), "Settings");
  EXPECT_TRUE(wait_js(main, QStringLiteral("/^(1?[0-9]|20)$/.test(document.getElementById('countdown').textContent)")));
  EXPECT_TRUE(wait_js(main, QStringLiteral("document.querySelector('img').naturalWidth === 256")));

  // The watch over the pages does see a violation: an inline script is refused and reported.
  ASSERT_TRUE(run_js(main, QStringLiteral("var s = document.createElement('script');"
                                          " s.textContent = 'window.inlineRan = true';"
                                          " document.body.appendChild(s); 0")));
  ASSERT_TRUE(wait_js(main, QStringLiteral("window.__pageErrors.length > 0")));
  EXPECT_EQ(text_of(main, QStringLiteral("String(window.inlineRan === true)")), "false");
  EXPECT_TRUE(text_of(main, QStringLiteral("window.__pageErrors[0]")).starts_with("policy: script-src"));
  ASSERT_TRUE(wait_until([&] { return !console_.isEmpty(); }));
  EXPECT_TRUE(console_.join('\n').contains(QStringLiteral("Content Security Policy"))) << console_.join('\n').toStdString();
  ASSERT_TRUE(run_js(main, QStringLiteral("window.__pageErrors = []; 0")));
  console_.clear();

  // Its Settings button reaches the core, which opens the settings window.
  ASSERT_TRUE(run_js(main, QStringLiteral("document.getElementById('settings').click(); 0")));
  ASSERT_NE(opened(kSettingsLabel), nullptr);
  EXPECT_TRUE(core_->hooks.called("main open_settings"));
}

TEST_F(PagesTest, SettingsPageFillsFromTheCoreAndSavesToTheFile) {
  ASSERT_TRUE(main_window_offline());
  open_settings_page(core_->context.shell);
  QWebEnginePage* settings = opened(kSettingsLabel);
  ASSERT_NE(settings, nullptr);

  // Filled from get_settings: the form shows what the core holds.
  const Settings before = settings_state_get(core_->context.settings_state());
  const QString filled = QString::fromStdString("document.getElementById('vlc.port').value === '" +
                                                std::to_string(before.vlc.port) + "'");
  ASSERT_TRUE(wait_js(*settings, filled)) << text_of(*settings, QStringLiteral("document.getElementById('vlc.port').value"));
  EXPECT_TRUE(core_->hooks.called("settings get_settings"));
  EXPECT_EQ(text_of(*settings, QStringLiteral("document.getElementById('mpc.port').value")),
            std::to_string(before.mpc.port));
  EXPECT_EQ(run_js(*settings, QStringLiteral("document.getElementById('detectMediaSessions').checked"))->toBool(),
            before.detect_media_sessions);
  EXPECT_EQ(run_js(*settings, QStringLiteral("document.getElementById('skipBrowsers').checked"))->toBool(),
            before.skip_browsers);
  EXPECT_EQ(text_of(*settings, QStringLiteral("document.getElementById('version').textContent")),
            "v" + std::string(config::kVersion));
  // The labels name this platform's facilities, and the site choice holds the configured sites.
  EXPECT_EQ(text_of(*settings, QStringLiteral("document.getElementById('autostart').closest('.row')"
                                              ".querySelector('.label > span').textContent")),
            tovik::testing::autostart_label());
  EXPECT_EQ(text_of(*settings, QStringLiteral("document.querySelector('.row [data-word=\"mediaSessions\"]').textContent")),
            tovik::testing::for_platform("Media players (MPRIS)", "Windows media sessions"));
  EXPECT_EQ(text_of(*settings, QStringLiteral("Array.from(document.querySelectorAll('input[name=\"baseUrl\"]'))"
                                              ".map(function (e) { return e.value; }).join(' ')")),
            std::string(config::kProductionOrigin) + " " + std::string(config::kDevelopmentOrigin));

  // A change in the form, saved with the Save button.
  const std::string password = "form-pass-7!";
  ASSERT_TRUE(run_js(*settings, QString::fromStdString(
                                    "document.getElementById('vlc.enabled').click();"
                                    "document.getElementById('skipBrowsers').click();"
                                    "document.getElementById('vlc.port').value = '9091';"
                                    "document.getElementById('vlc.password').value = '" + password + "';"
                                    "document.getElementById('plex.user').value = '  alice  ';"
                                    "document.getElementById('save').click(); 0")));
  ASSERT_TRUE(wait_js(*settings, QStringLiteral("document.getElementById('msg').textContent === 'Saved'")))
      << text_of(*settings, QStringLiteral("document.getElementById('msg').textContent"));
  EXPECT_TRUE(core_->hooks.called("settings save_settings"));

  const Settings after = settings_state_get(core_->context.settings_state());
  EXPECT_EQ(after.vlc.port, 9091);
  EXPECT_EQ(after.vlc.password, password);
  EXPECT_EQ(after.vlc.enabled, !before.vlc.enabled);
  EXPECT_EQ(after.skip_browsers, !before.skip_browsers);
  EXPECT_EQ(after.plex.user, "alice");
  EXPECT_EQ(after.base_url, origin_);  // no site button matches the test's origin; it is kept

  // The file holds the change, and the password only in its protected form.
  const std::string file = tovik::testing::read_file(data_folder() / kSettingsFileName);
  EXPECT_EQ(file.find(password), std::string::npos) << file;
  auto parsed = json::parse(file);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_TRUE(parsed->contains(kSettingsKey)) << file;
  const json::Json& stored = (*parsed)[std::string(kSettingsKey)];
  EXPECT_EQ(stored["vlc"]["port"], 9091);
  EXPECT_EQ(stored["vlc"]["enabled"], after.vlc.enabled);
  EXPECT_EQ(stored["skipBrowsers"], after.skip_browsers);
  EXPECT_EQ(stored["plex"]["user"], "alice");
  ASSERT_TRUE(stored["vlc"]["password"].is_string()) << file;
  EXPECT_TRUE(platform::is_protected_form(stored["vlc"]["password"].get<std::string>())) << file;
  // Read back as the next start would, the password comes out as it was entered.
  EXPECT_EQ(load_settings(core_->store, core_->context.config).vlc.password, password);

  // The page shows the saved record, also after a reload.
  ASSERT_TRUE(run_js(*settings, QStringLiteral("window.beforeReload = true; location.reload(); 0")));
  ASSERT_TRUE(wait_js(*settings, QStringLiteral("window.beforeReload === undefined && document.readyState === 'complete'"
                                                " && !!document.getElementById('vlc.port')"
                                                " && document.getElementById('vlc.port').value === '9091'")));
  EXPECT_EQ(text_of(*settings, QStringLiteral("document.getElementById('plex.user').value")), "alice");
  EXPECT_EQ(text_of(*settings, QStringLiteral("document.getElementById('vlc.password').value")), password);
  EXPECT_TRUE(run_js(*settings, QStringLiteral("document.getElementById('vlc.enabled').checked"))->toBool());
}

TEST_F(PagesTest, DiagnosticsPageRendersAReportOfTheScriptedDesktop) {
  ASSERT_TRUE(main_window_offline());
  open_diagnostics_page(core_->context.shell);
  QWebEnginePage* diagnostics = opened(kDiagnosticsLabel);
  ASSERT_NE(diagnostics, nullptr);
  ASSERT_TRUE(wait_js(*diagnostics, QStringLiteral("document.querySelectorAll('#sessions .drow').length > 0"), 30000))
      << text_of(*diagnostics, QStringLiteral("document.getElementById('updated').textContent"));
  EXPECT_TRUE(core_->hooks.called("diagnostics get_diagnostics"));
  EXPECT_EQ(text_of(*diagnostics, QStringLiteral("document.getElementById('preview').className")), "badge hidden");
  EXPECT_EQ(text_of(*diagnostics, QStringLiteral("document.getElementById('updated').textContent.indexOf('error')")),
            "-1");

  // The scene's three sessions, in its order, with their texts.
  EXPECT_EQ(text_of(*diagnostics, QStringLiteral("Array.from(document.querySelectorAll('#sessions .dtitle'))"
                                                 ".map(function (e) { return e.textContent; }).join(' | ')")),
            "mpv | Spotify.exe | MSEdge");
  const std::string sessions = text_of(*diagnostics, QStringLiteral("document.getElementById('sessions').innerText"));
  for (const char* text : {"Show.Name.S02E05.1080p.WEB-DL.mkv", "A Song", "A Band", "An Album", "Playing", "Paused"}) {
    EXPECT_NE(sessions.find(text), std::string::npos) << text << " in\n" << sessions;
  }
  // The mpv session is the one sent; its pill says so.
  EXPECT_EQ(text_of(*diagnostics, QStringLiteral("(function () { var p = document.querySelector('#sessions .drow .dhead .status');"
                                                 " return p.className + ' ' + p.textContent; })()")),
            "status ok USED");
  EXPECT_EQ(text_of(*diagnostics, QStringLiteral("document.getElementById('cand-count').textContent")), "2");
  // The detectors' pills.
  EXPECT_EQ(text_of(*diagnostics, QStringLiteral("(function () { var p = document.getElementById('smtc-status');"
                                                 " return p.className + ' ' + p.textContent; })()")),
            "status ok ok");
  EXPECT_EQ(text_of(*diagnostics, QStringLiteral("(function () { var p = document.getElementById('win-status');"
                                                 " return p.className + ' ' + p.textContent; })()")),
            "status ok ok");

  // The scene's player window and the window in front.
  const std::string windows = text_of(*diagnostics, QStringLiteral("document.getElementById('windows').innerText"));
  for (const char* text : {"Show.Name.S01E02.mkv - VLC media player", "In front: explorer.exe — Downloads"}) {
    EXPECT_NE(windows.find(text), std::string::npos) << text << " in\n" << windows;
  }
  const std::string now = text_of(*diagnostics, QStringLiteral("document.getElementById('now-title').textContent"));
  EXPECT_NE(now.find("Show"), std::string::npos) << now;

  // The record names this platform, whose words head the session list.
  EXPECT_NE(text_of(*diagnostics, QStringLiteral("document.getElementById('version').textContent"))
                .find(" (" + std::string(config::kOsFamily) + ")"),
            std::string::npos);
  EXPECT_EQ(text_of(*diagnostics, QStringLiteral("document.querySelector('h2 [data-word=\"mediaSessions\"]').textContent")),
            tovik::testing::for_platform("Media players (MPRIS)", "Windows media sessions"));
  // The long page scrolls with the stylesheet's own scrollbar, not the engine's default one.
  EXPECT_EQ(text_of(*diagnostics, QStringLiteral("String(window.innerWidth - document.documentElement.clientWidth)")), "12");
}

// The window and tray icon hold every image of the icon set, each size drawn from its own
// image rather than scaled from the largest.
TEST_F(PagesTest, TheWindowIconHasAnImageForEachSizeOfTheIconSet) {
  ASSERT_TRUE(main_window_offline());
  const QIcon icon = QApplication::windowIcon();
  QList<int> sizes;
  for (const QSize& size : icon.availableSizes()) sizes << size.width();
  EXPECT_EQ(sizes, (QList<int>{16, 24, 32, 48, 64, 128, 256}));
  const shell::PageTable& table = shell::app_page_table();
  ASSERT_EQ(table.icons.size(), 7u);
  for (const shell::PageIcon& image : table.icons) {
    SCOPED_TRACE(image.size);
    // Both through a pixmap, which keeps its pixels premultiplied.
    QPixmap own;
    ASSERT_TRUE(own.loadFromData(reinterpret_cast<const uchar*>(image.png.data()), static_cast<uint>(image.png.size()), "PNG"));
    EXPECT_EQ(icon.pixmap(QSize(image.size, image.size)).toImage(), own.toImage());
  }
  // The largest image is the logo of the pages.
  auto logo = shell::serve_page(table, "/logo.png");
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(table.icons.back().png.data()), table.icons.back().png.size()),
            logo->body);
  // The windows carry it.
  ASSERT_NE(shell_->window(kMainLabel), nullptr);
  EXPECT_EQ(shell_->window(kMainLabel)->windowIcon().availableSizes(), icon.availableSizes());
}

}  // namespace
}  // namespace tovik::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A private home for the whole run; each test keeps its own files in its own folder.
  static tovik::testing::TempDir home;
  tovik::e2e::use_private_home(home.path());

  tovik::shell::register_local_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
