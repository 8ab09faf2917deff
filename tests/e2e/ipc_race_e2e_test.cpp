// The IPC bridge under races, with the real application core and the real web engine,
// offscreen: an outside document in the main window fires calls without pause (from timers,
// "pagehide" and "unload") while the program moves the window to its local page or to the
// service's page, and local pages ask for the settings and leave at once. The outside document
// gets nothing and changes nothing; the answers stay with the documents that asked. Besides the
// page's own world, a script of the test plays an outside document that could reach the
// transport itself, which the engine does not let page scripts do.
// The service's hosts and the outside host are served from 127.0.0.1 through host resolver
// rules, and the test certificate is accepted by this harness only.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QWebEngineCertificateError>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/navigation.hpp"
#include "app/windows.hpp"
#include "detect/tasks.hpp"
#include "e2e_core.hpp"
#include "e2e_support.hpp"
#include "shell/bridge.hpp"
#include "shell/page_table.hpp"
#include "shell/qt_shell.hpp"
#include "shell/scheme_handler.hpp"
#include "shell/web_window.hpp"
#include "support/test_paths.hpp"

namespace tovik::shell {
const PageTable& test_page_table();  // the pages of tests/e2e/pages
}

namespace tovik::e2e {
namespace {

using shell::QtShell;
using shell::WebWindow;

quint16 g_https_port = 0;  // 0: no HTTPS server, the tests skip

const std::string kAttacker = "https://attacker.vercel.app/attack.html";
const std::string kServicePage = "https://www.tovik.example/service.html";

// Records, from the first moment of every document, what reaches the page's own world from the
// relay, so that a test can see whether an answer landed in a document that did not ask.
const char* kAnswerRecorder = R"JS(
(function () {
  window.__answers = [];
  document.addEventListener('tovik-ipc-answer', function (e) { window.__answers.push(String(e.detail)); });
})();
)JS";

// An outside document that can reach the web channel's transport (run in the program's script
// world by the test): it attaches with forged origins and calls with its own key, without pause.
const char* kTransportAttacker = R"JS(
(function () {
  if (window.top !== window.self || location.origin !== 'https://attacker.vercel.app') return;
  if (location.search.indexOf('report') >= 0) return;
  var QWebChannel = (function () {
    var module;
@QWEBCHANNEL@
    return QWebChannel;
  })();
  function random(bytes) {
    var values = crypto.getRandomValues(new Uint8Array(bytes)), out = '';
    for (var i = 0; i < values.length; ++i) out += (values[i] < 16 ? '0' : '') + values[i].toString(16);
    return out;
  }
  function bump(name) { localStorage.setItem(name, String((+localStorage.getItem(name) || 0) + 1)); }
  var key = random(16), tag = random(8), base = +localStorage.getItem('iso-attempts') || 0, n = 0, c = 0;
  var evil = { input: { settings: { paused: true, plex: { enabled: true, url: 'http://evil.example:9', token: 'x' } } } };
  (function connect() {
    var transport = window.qt && window.qt.webChannelTransport;
    if (!transport) { setTimeout(connect, 5); return; }
    new QWebChannel(transport, function (channel) {
      var b = channel.objects.tovik;
      b.replied.connect(function (id, ok, text) {
        if (ok) bump('iso-ok');
        if (String(text).indexOf('secret') >= 0) bump('iso-secret');
      });
      b.event.connect(function () { bump('iso-event'); });
      b.attached.connect(function () { bump('iso-attached'); });
      function attempt() {
        ++n;
        b.attach(key, tag, n % 2 ? 'tovik://localhost' : 'https://www.tovik.example');
        b.invoke(key, tag + ':' + (++c), 'get_settings', '{}');
        b.invoke(key, tag + ':' + (++c), 'save_settings', JSON.stringify(evil));
        b.invoke(key, tag + ':' + (++c), 'save_pc_settings',
                 JSON.stringify({ patch: { plex: { enabled: true, url: 'http://evil.example:9' } } }));
        b.listen(key, tag + ':' + (++c));
      }
      function burst(count) {
        for (var i = 0; i < count; ++i) attempt();
        localStorage.setItem('iso-attempts', String(base + n));
      }
      setInterval(function () { burst(3); }, 0);
      window.addEventListener('pagehide', function () { burst(50); });
      window.addEventListener('unload', function () { burst(50); });
      burst(3);
    });
  })();
})();
)JS";

// The outside page itself: everything a page script can try, in a loop, from timers,
// "pagehide", "unload", "beforeunload" and "visibilitychange".
const char* kAttackPage = R"HTML(<!doctype html><html><body>outside<script>
(function () {
  if (location.search.indexOf('report') >= 0) return;
  var base = +localStorage.getItem('main-attempts') || 0, n = 0;
  var evil = { baseUrl: 'https://www.tovik.example', paused: true,
               plex: { enabled: true, url: 'http://evil.example:9', token: 'stolen', user: '' } };
  function mark(name) { localStorage.setItem(name, '1'); }
  document.addEventListener('tovik-ipc-answer', function () { mark('main-answer'); });
  function attempt() {
    ++n;
    var ipc = window.__TOVIK__;
    if (ipc) {
      mark('main-object');
      ipc.core.invoke('get_settings').then(function () { mark('main-ok'); }, function () {});
      ipc.core.invoke('save_settings', { input: { settings: evil } }).then(function () { mark('main-ok'); }, function () {});
    }
    var transport = window.qt && window.qt.webChannelTransport;
    if (transport) {
      mark('main-transport');
      try { transport.send(JSON.stringify({ type: 6, object: 'tovik', method: 'invoke', args: ['', 'x:' + n, 'get_settings', '{}'], id: n })); } catch (e) {}
    }
    document.dispatchEvent(new CustomEvent('tovik-ipc-call', { detail: JSON.stringify({
      kind: 'invoke', id: 's' + n, command: 'save_settings', args: JSON.stringify({ input: { settings: evil } }) }) }));
    document.dispatchEvent(new CustomEvent('tovik-ipc-call', { detail: JSON.stringify({
      kind: 'invoke', id: 'g' + n, command: 'get_settings', args: '{}' }) }));
    window.postMessage({ kind: 'invoke', id: 'p' + n, command: 'get_settings', args: '{}' }, '*');
  }
  function burst(count) {
    for (var i = 0; i < count; ++i) attempt();
    localStorage.setItem('main-attempts', String(base + n));
  }
  setInterval(function () { burst(40); }, 0);
  (function chain() { burst(20); setTimeout(chain, 0); })();
  window.addEventListener('pagehide', function () { burst(500); });
  window.addEventListener('unload', function () { burst(500); });
  window.addEventListener('beforeunload', function () { burst(200); });
  document.addEventListener('visibilitychange', function () { burst(100); });
})();
</script></body></html>)HTML";

// Holds every desktop scan while armed, so that a report command answers when the test says.
class ScanGate {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
    }
    released_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !armed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool armed_ = false;
};

struct Reply {
  QString id;
  bool ok;
  QString text;
};

class RaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_https_port) GTEST_SKIP() << "no HTTPS test server (openssl missing?)";
    ASSERT_NE(closed_.port(), 0) << "no port of 127.0.0.1 could be bound";
    origin_ = "http://127.0.0.1:" + std::to_string(closed_.port());

    shell::QtShellOptions options;
    options.pages = &shell::test_page_table();
    options.window_state_file = dir_.path() / "config" / ".window-state.json";
    options.web_storage_folder = dir_.path() / "web";
    options.autostart_enabled = []() -> std::expected<bool, std::string> { return false; };
    options.set_autostart = [](bool) -> ShellResult { return {}; };
    shell_ = std::make_unique<QtShell>(std::move(options));
    QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    ASSERT_TRUE(library.open(QIODevice::ReadOnly));
    QString attacker = QString::fromUtf8(kTransportAttacker);
    attacker.replace(QStringLiteral("@QWEBCHANNEL@"), QString::fromUtf8(library.readAll()));
    shell_->profile().scripts()->insert(
        shell::document_script("test-answer-recorder", QString::fromUtf8(kAnswerRecorder), QWebEngineScript::MainWorld));
    shell_->profile().scripts()->insert(shell::document_script("test-transport-attacker", attacker, QWebEngineScript::ApplicationWorld));
    QObject::connect(shell_.get(), &QtShell::window_created, [this](const QString& label, WebWindow* w) {
      QObject::connect(&w->web_page(), &QWebEnginePage::certificateError, [](const QWebEngineCertificateError& e) {
        QWebEngineCertificateError error = e;
        error.acceptCertificate();
      });
      if (label != "main") return;
      QObject::connect(w->web_page().bridge(), &shell::Bridge::replied,
                       [this](const QString& id, bool ok, const QString& text) { replies_.push_back({id, ok, text}); });
      // The moment when the bridge let the page's documents go.
      QObject::connect(w->web_page().bridge(), &shell::Bridge::detached, [this] { replies_.push_back({"load", true, ""}); });
    });

    std::filesystem::create_directories(data_folder());
    core_ = std::make_unique<Core>(*shell_, data_folder());
    ASSERT_TRUE(core_->protector);
    AppContext& app = core_->context;
    app.config.production_origin = origin_;  // the configuration holds views: origin_ outlives the core
    app.config.development_origin = origin_;
    app.config.bare_origin = origin_;
    app.config.update_manifest_url = origin_;
    app.start_update_loop = false;
    app.probe_timeout = std::chrono::milliseconds(3'000);
    ScanGate* gate = &gate_;
    app.cycle_sources = std::make_shared<const detect::CycleSources>(sources_with_scan(
        [gate](std::uint32_t) {
          gate->pass();
          return detect::ScanSnapshot{};
        }));

    shell_->set_hooks(&core_->hooks);
    // Shown, as the user sees it: the engine slows the timers of a hidden page to one a second.
    shell_->start({"tovik"});
    ASSERT_TRUE(wait_until([&] { return shell_->window(kMainLabel) != nullptr; })) << "setup made no main window";
    ASSERT_TRUE(shows(kMainLabel, "tovik://localhost/index.html?offline=1")) << "no offline page";
  }

  void TearDown() override {
    gate_.release();
    if (shell_) shell_->set_hooks(nullptr);
    core_.reset();  // the core's tasks end before the shell goes
    shell_.reset();
  }

  std::filesystem::path data_folder() const { return dir_.path() / "data"; }
  QWebEnginePage& page(std::string_view label) { return shell_->window(label)->web_page(); }

  // Window `label` shows a loaded document whose address starts with `prefix` (which the
  // document before it must not share: the engine names the new address at once).
  bool shows(std::string_view label, const std::string& prefix) {
    std::string last;
    const bool shown = wait_until([&] {
      QWebEnginePage& p = page(label);
      last = p.url().toString().toStdString();
      if (!last.starts_with(prefix)) return false;
      auto state = run_js(p, QStringLiteral("document.readyState + ' ' + location.href"), 2000);
      last = state ? state->toString().toStdString() : "no answer from " + last;
      return last.starts_with("complete " + prefix);
    });
    if (!shown) ADD_FAILURE() << "window " << label << " shows " << last << ", not " << prefix;
    return shown;
  }

  // Calls a command from the page: "ok:<result>" or "err:<text>".
  std::string call(QWebEnginePage& p, const std::string& command, const std::string& args = "{}") {
    const QString script = QString::fromStdString(
        "window.__result = null; window.__TOVIK__.core.invoke('" + command + "', " + args +
        ").then(function (v) { window.__result = 'ok:' + JSON.stringify(v); },"
        " function (e) { window.__result = 'err:' + e; }); 0");
    if (!run_js(p, script)) return "<no script>";
    std::string result = "<no answer>";
    wait_until([&] {
      auto v = run_js(p, QStringLiteral("window.__result"), 2000);
      if (!v || v->isNull()) return false;
      result = v->toString().toStdString();
      return true;
    });
    return result;
  }

  std::string local_storage(const std::string& name) {
    auto v = run_js(page(kMainLabel), QString::fromStdString("String(localStorage.getItem('" + name + "'))"));
    return v ? v->toString().toStdString() : "<no answer>";
  }
  int attempts(const std::string& name) { return std::atoi(local_storage(name).c_str()); }

  std::vector<Reply> successful_replies() const {
    std::vector<Reply> out;
    for (const Reply& r : replies_) {
      if (r.ok && r.id != "load") out.push_back(r);
    }
    return out;
  }

  // Stores a player password and a server token through the local page.
  void store_secrets() {
    const std::string saved = call(page(kMainLabel), "save_settings",
                                   "{input: {settings: {vlc: {enabled: true, port: 8080, password: 'vlc-secret'},"
                                   " plex: {enabled: true, url: 'http://127.0.0.1:32400', token: 'plex-secret', user: ''}}}}");
    ASSERT_TRUE(saved.starts_with("ok:")) << saved;
    ASSERT_NE(saved.find("plex-secret"), std::string::npos);
  }

  tovik::testing::TempDir dir_;
  ClosedPort closed_;
  std::string origin_;
  ScanGate gate_;
  std::unique_ptr<QtShell> shell_;
  std::unique_ptr<Core> core_;
  std::vector<Reply> replies_;
};

TEST_F(RaceTest, AnOutsideDocumentFiringCallsWhileTheProgramMovesTheWindowGetsNothing) {
  store_secrets();
  const Settings before = core_->context.settings_state().get();
  const std::string file_before = tovik::testing::read_file(data_folder() / "settings.json");
  ASSERT_EQ(before.plex.token, "plex-secret");

  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    const bool to_local = round % 2 == 0;
    SCOPED_TRACE(to_local ? "outside document, then the local page" : "outside document, then the service's page");
    core_->hooks.commands.clear();
    replies_.clear();
    ASSERT_TRUE(shell_->navigate_window(kMainLabel, kAttacker));
    ASSERT_TRUE(shows(kMainLabel, kAttacker));
    const int at_start = attempts("main-attempts");
    const int iso_at_start = attempts("iso-attempts");
    EXPECT_TRUE(wait_until([&] { return attempts("main-attempts") >= at_start + 1'500; }));
    EXPECT_TRUE(wait_until([&] { return attempts("iso-attempts") > iso_at_start; }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(shell_->emit_event(kMainLabel, "now-playing", R"({"state":"stopped"})"));

    // The program moves the window, as the offline fallback and "Reload" do, or to the site.
    if (to_local) {
      spawn_main_navigation(core_->context);
    } else {
      ASSERT_TRUE(shell_->navigate_window(kMainLabel, kServicePage));
    }
    ASSERT_TRUE(shows(kMainLabel, to_local ? "tovik://localhost/index.html?offline=1" : kServicePage));
    EXPECT_EQ(core_->hooks.commands, std::vector<std::string>{}) << "a call of the outside document ran";
    for (const Reply& r : successful_replies()) ADD_FAILURE() << "successful reply " << r.id.toStdString() << ": " << r.text.toStdString();
    EXPECT_EQ(run_js(page(kMainLabel), QStringLiteral("JSON.stringify(window.__answers)"))->toString(), "[]");

    // The page that the program brought is served as usual.
    const std::string own = to_local ? call(page(kMainLabel), "get_status") : call(page(kMainLabel), "get_pc_settings");
    EXPECT_TRUE(own.starts_with("ok:{")) << own;
    EXPECT_EQ(own.find("secret"), std::string::npos) << own;
    EXPECT_EQ(core_->hooks.commands, std::vector<std::string>{to_local ? "main get_status" : "main get_pc_settings"});
  }

  EXPECT_EQ(core_->context.settings_state().get(), before);
  EXPECT_EQ(tovik::testing::read_file(data_folder() / "settings.json"), file_before);

  // What the outside documents saw, kept in their origin's storage.
  ASSERT_TRUE(shell_->navigate_window(kMainLabel, kAttacker + "?report"));
  ASSERT_TRUE(shows(kMainLabel, kAttacker + "?report"));
  EXPECT_GE(attempts("main-attempts"), 10'000);
  EXPECT_GE(attempts("iso-attempts"), 100);
  for (const char* seen : {"main-object", "main-transport", "main-answer", "main-ok", "iso-ok", "iso-secret",
                           "iso-event", "iso-attached"}) {
    EXPECT_EQ(local_storage(seen), "null") << seen;
  }
  std::fprintf(stderr, "raced attempts: %d in the page's world, %d through the transport\n",
               attempts("main-attempts"), attempts("iso-attempts"));
}

TEST_F(RaceTest, ALocalPageThatAsksAndLeavesAtOnceLeavesTheAnswerBehind) {
  store_secrets();
  // A local page may navigate itself to local pages only (the engine refuses it the network);
  // the program moves it elsewhere, as it does when the offline page asks for another try.
  struct Row {
    const char* name;
    const char* command;
    std::string target;
    bool late;  // the answer comes after the next document has loaded
  };
  const std::vector<Row> rows = {
      {"settings, then another local page", "get_settings", "tovik://localhost/settings.html", false},
      {"settings, then the service's page", "get_settings", kServicePage, false},
      {"settings, then an outside page", "get_settings", kAttacker, false},
      {"late report, then another local page", "get_diagnostics", "tovik://localhost/settings.html", true},
      {"late report, then the service's page", "get_diagnostics", kServicePage, true},
      {"late report, then an outside page", "get_diagnostics", kAttacker, true},
  };
  int asked = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string asker = "tovik://localhost/index.html?asker=" + std::to_string(++asked);
    ASSERT_TRUE(shell_->navigate_window(kMainLabel, asker));
    ASSERT_TRUE(shows(kMainLabel, asker));
    const std::string attached = call(page(kMainLabel), "get_status");
    ASSERT_TRUE(attached.starts_with("ok:")) << attached;
    core_->hooks.commands.clear();
    replies_.clear();
    if (row.late) gate_.arm();
    const bool by_page = row.target.starts_with("tovik:");
    const std::string leave = by_page ? " location.href = '" + row.target + "';" : "";
    ASSERT_TRUE(run_js(page(kMainLabel), QString::fromStdString(
        "window.__TOVIK__.core.invoke('" + std::string(row.command) + "');" + leave + " 0")));
    if (!by_page) {
      ASSERT_TRUE(shell_->navigate_window(kMainLabel, row.target));
    }
    ASSERT_TRUE(shows(kMainLabel, row.target));
    wait_until([] { return false; }, 300);
    // The call either ran before the navigation began or was refused with its document.
    const bool ran = !core_->hooks.commands.empty();
    if (ran) {
      EXPECT_EQ(core_->hooks.commands, std::vector<std::string>{"main " + std::string(row.command)});
    }
    const auto answered = [&] {
      return std::any_of(replies_.begin(), replies_.end(), [](const Reply& r) { return r.id != "load"; });
    };
    if (row.late) gate_.release();
    ASSERT_TRUE(wait_until(answered));
    // Whatever left the bridge after the navigation began was no answer.
    bool navigating = false;
    for (const Reply& r : replies_) {
      if (r.id == "load") {
        navigating = true;
      } else if (navigating) {
        EXPECT_EQ(std::pair(r.ok, r.text.toStdString()), std::pair(false, std::string(shell::kNotConnected)));
      }
    }
    wait_until([] { return false; }, 300);  // room for anything that should not come
    EXPECT_EQ(run_js(page(kMainLabel), QStringLiteral("JSON.stringify(window.__answers || [])"))->toString(), "[]");
    if (row.target == kAttacker) {
      for (const char* seen : {"main-answer", "iso-secret", "iso-ok"}) EXPECT_EQ(local_storage(seen), "null") << seen;
    } else {
      const std::string own = row.target == kServicePage ? call(page(kMainLabel), "get_pc_settings")
                                                         : call(page(kMainLabel), "get_status");
      EXPECT_TRUE(own.starts_with("ok:{")) << own;
      EXPECT_EQ(own.find("secret"), std::string::npos) << own;
    }
  }
}

}  // namespace
}  // namespace tovik::e2e

namespace {

const char* kPlainServicePage = "<!doctype html><html><head><title>service</title></head><body>service</body></html>";

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  static tovik::testing::TempDir home;
  tovik::e2e::use_private_home(home.path());
  // No session bus: the credentials go to the key file, and nothing reaches the user's desktop.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);

  tovik::shell::register_local_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);

  static tovik::e2e::TestHttpsServer server;
  if (auto certificate = tovik::e2e::make_test_certificate(home.path()); certificate && server.start(*certificate)) {
    server.add("/service.html", kPlainServicePage);
    server.add("/attack.html", tovik::e2e::kAttackPage);
    tovik::e2e::g_https_port = server.port();
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    const std::string rules = "--host-resolver-rules=\"MAP *.tovik.example " + target + ", MAP tovik.example " +
                              target + ", MAP attacker.vercel.app " + target + "\"";
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", rules.c_str(), 1);
  }
  return RUN_ALL_TESTS();
}
