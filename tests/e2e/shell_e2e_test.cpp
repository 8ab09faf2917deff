// The shell with the real web engine, offscreen: which page may call which command, events,
// the local pages' policy, window state, the single-instance hand-over and the hidden start.
// Service pages come from a local HTTPS server that the web engine reaches through host
// resolver rules; both, and the certificate, are settings of this test only.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QMenu>
#include <QThread>
#include <QTimer>
#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QWebEngineCertificateError>
#include <QWebEngineProfile>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/windows.hpp"
#include "config/capabilities.hpp"
#include "e2e_core.hpp"
#include "e2e_support.hpp"
#include "shell/page_table.hpp"
#include "support/scripted_hooks.hpp"
#include "shell/qt_shell.hpp"
#include "shell/scheme_handler.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"
#include "shell/web_window.hpp"
#include "shell/window_state.hpp"
#include "shell/notifications.hpp"
#include "support/text.hpp"
#include "support/test_paths.hpp"
#include "support/platform_texts.hpp"

namespace tovik::shell {
const PageTable& test_page_table();  // the pages of tests/e2e/pages
}

namespace tovik::e2e {
namespace {

using shell::QtShell;
using shell::WebWindow;

// Set by main before RUN_ALL_TESTS from the HTTPS server's bound port. Tests read it only as a
// flag, because the web engine reaches that server through host resolver rules and never through
// this number.
quint16 g_https_port = 0;  // 0: no HTTPS server, the service-page tests skip
// Set by main from start_private_bus and also exported as DBUS_SESSION_BUS_ADDRESS, so the shell's
// notifications and ServiceThread's own connection meet on the same private bus.
QString g_bus_address;     // empty: no private session bus, the notification test skips
// Filled by the console handler that make_shell attaches to every window it creates. Only a test
// that clears it first can read it as the messages of its own pages.
QStringList g_console;     // every console message of every page

// A page on the local scheme gets these commands in the main, settings and diagnostics windows
// alike. The matrix test expects an answer from the core for each of them and a "not allowed here"
// error for every other name in config::kCommands.
const std::set<std::string> kLocalCommands = {
    "get_diagnostics", "get_settings",    "get_status", "open_mini",        "open_settings",
    "save_settings",   "get_now_playing", "notify",     "open_diagnostics", "open_external"};
// The service's site gets these only in the main window; the matrix row for the site in settings
// expects the empty set. Four names (get_now_playing, notify, open_diagnostics, open_external)
// appear in both sets; the rest belong to the site alone.
const std::set<std::string> kServiceCommands = {
    "app_info",        "check_update",     "detection_report", "get_pc_settings",  "install_update",
    "save_pc_settings", "get_now_playing", "notify",           "open_diagnostics", "open_external"};

// Stands in for the core. It writes down every call that the shell makes into it and answers every
// command at once with {"ran": command}, so a test can tell which commands crossed the bridge and
// from which window.
class TestHooks : public ShellHooks {
 public:
  // The arguments are dumped JSON, so a page's { probe: 'x' } shows up as {"probe":"x"}; the
  // matrix test looks for exactly that text.
  std::vector<std::string> commands;  // "label command args"
  // One argument list for each second launch that handed over to this instance, kept in the order
  // they came.
  std::vector<std::vector<std::string>> launches;
  std::vector<std::string> menu_clicks;

  // Setup has nothing to make here: each test creates its own windows, so the hook only reports
  // success.
  std::expected<void, std::string> on_setup(const std::vector<std::string>&) override { return {}; }
  // Answers true only for the main window's label and false for every other label.
  bool on_close_requested(std::string_view label) override { return label == kMainLabel; }
  // While it is "-", no address that the tests load is refused. Tests that set a real prefix put
  // "-" back before they go on.
  std::string refused_prefix = "-";  // navigations to addresses starting so are refused
  // Each entry is "label url". A navigation is written down before it is decided, and a load only
  // when it happens, so a refused navigation adds to navigations and leaves loads as it was.
  std::vector<std::string> navigations, loads;
  bool on_navigation(std::string_view label, std::string_view url, bool) override {
    navigations.push_back(std::string(label) + " " + std::string(url));
    return !url.starts_with(refused_prefix);
  }
  // False by default: the pop-up test first expects the request to be recorded with no window
  // made, and then allows pop-ups and repeats the same call.
  bool allow_popups = false;
  std::vector<std::string> popup_requests;
  bool on_new_window_request(std::string_view label, std::string_view url, bool) override {
    popup_requests.push_back(std::string(label) + " " + std::string(url));
    return allow_popups;
  }
  void on_page_load(std::string_view label, std::string_view url) override {
    loads.push_back(std::string(label) + " " + std::string(url));
  }
  void on_tray_menu(std::string_view id) override { menu_clicks.push_back(std::string(id)); }
  void on_tray_icon(const TrayIconEvent&) override {}
  // Replies synchronously, inside the call. LaterHooks and ThreadedHooks override this to answer
  // later or from another thread.
  void on_command(std::string_view label, std::string_view command, const json::Json& args,
                  ReplyCallback reply) override {
    commands.push_back(std::string(label) + " " + std::string(command) + " " + args.dump());
    reply(json::Json{{"ran", command}}.dump());
  }
  // Only records the arguments; nothing is shown. HandOverHooks passes the call on to
  // ScriptedHooks where a test needs the window shown.
  void on_second_instance(const std::vector<std::string>& args, std::string_view) override { launches.push_back(args); }
};

// A visible 400×500 window titled "test". The minimise test switches visible off before the window
// is created, so it starts hidden.
WindowDescription window_on(std::string label, std::string url) {
  WindowDescription d;
  d.label = std::move(label);
  d.url = std::move(url);
  d.title = "test";
  d.width = 400;
  d.height = 500;
  d.visible = true;
  return d;
}

std::string service(std::string_view host, std::string_view path = "/service.html") {
  return "https://" + std::string(host) + path.data();
}

// The real core's hooks, counting the requests of the main window's pages.
class CountingHooks : public AppHooks {
 public:
  using AppHooks::AppHooks;
  int navigations = 0, new_windows = 0;
  bool on_navigation(std::string_view label, std::string_view url, bool user_gesture) override {
    if (url.starts_with("https://outside.example/")) ++navigations;
    return AppHooks::on_navigation(label, url, user_gesture);
  }
  bool on_new_window_request(std::string_view label, std::string_view url, bool user_gesture) override {
    ++new_windows;
    return AppHooks::on_new_window_request(label, url, user_gesture);
  }
};

// Runs a notification service object on a thread of its own with a bus connection of its own,
// as the desktop's service would be; it goes away with this object.
class ServiceThread {
 public:
  // The service is moved to the thread before the thread starts. The lambda runs on that thread
  // while the constructor blocks, so registered_ is already settled when the constructor returns
  // and registered() can be checked at once.
  explicit ServiceThread(QObject& service) : service_(service) {
    service.moveToThread(&thread_);
    thread_.start();
    QMetaObject::invokeMethod(&service, [this] {
      // A named connection of its own keeps the fake service apart from the shell's session-bus
      // connection, and the destructor drops it by the same name.
      QDBusConnection bus = QDBusConnection::connectToBus(g_bus_address, QStringLiteral("fake-notifications"));
      // A QDBusVirtualObject is registered as one, so it handles every call on the path itself.
      // Any other QObject has its slots exported instead.
      auto* virtual_object = dynamic_cast<QDBusVirtualObject*>(&service_);
      const bool object = virtual_object
                              ? bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), virtual_object)
                              : bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service_,
                                                   QDBusConnection::ExportAllSlots);
      // True only when the object is on the path and the well-known name is claimed. Tests assert
      // this before sending anything.
      registered_ = object && bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }, Qt::BlockingQueuedConnection);
  }
  // The disconnect must run while the thread's event loop still turns: a blocking queued call to a
  // thread that has already quit would never run. Tests declare the service before this object, so
  // the name leaves the bus while the service object still exists.
  ~ServiceThread() {
    QMetaObject::invokeMethod(&service_, [] {
      QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
  }
  bool registered() const { return registered_; }

 private:
  // Not owned; the test keeps the service alive for as long as this object lives.
  QObject& service_;
  QThread thread_;
  bool registered_ = false;
};

class ShellTest : public ::testing::Test {
 protected:
  // Every test starts with a fresh shell on the test page table, answered by hooks_.
  void SetUp() override { make_shell(); }
  // Destroys the shell, and with it every window, explicitly before the fixture's members go. The
  // windows close while the hooks and the temporary folder that they point at still exist.
  void TearDown() override { shell_.reset(); }

  // Destroys any earlier shell before making the new one, so only one shell exists at a time. Both
  // use the same state file, which lets a test save state with one shell and read it back with the
  // next.
  void make_shell(ShellHooks* hooks = nullptr, const shell::PageTable& pages = shell::test_page_table()) {
    shell_.reset();
    shell::QtShellOptions options;
    options.pages = &pages;
    options.window_state_file = state_file();
    options.web_storage_folder = dir_.path() / "web";
    shell_ = std::make_unique<QtShell>(std::move(options));
    // The hooks are held by pointer and not owned. Tests that install local hooks put hooks_ back
    // before those hooks go out of scope.
    shell_->set_hooks(hooks ? hooks : &hooks_);
    // The test server's certificate is accepted by the harness, never by the program.
    QObject::connect(shell_.get(), &QtShell::window_created, [](const QString&, WebWindow* w) {
      // Accepts any certificate error for pages in windows of this shell. The test server's
      // certificate is made by main at run time.
      QObject::connect(&w->web_page(), &QWebEnginePage::certificateError, [](const QWebEngineCertificateError& e) {
        // The signal hands over a const reference, while acceptCertificate is a non-const member,
        // so a copy is accepted instead.
        QWebEngineCertificateError error = e;
        error.acceptCertificate();
      });
      // Each message goes to stderr for the log and into g_console for the policy test to search.
      QObject::connect(&w->web_page(), &shell::WebPage::console_message,
                       [](const QString& text, int line, const QString& source) {
                         std::fprintf(stderr, "console: %s (%s:%d)\n", qPrintable(text), qPrintable(source), line);
                         g_console.push_back(text);
                       });
    });
  }

  // Lies inside the test's own temporary folder, so one test's saved state never reaches
  // another's.
  std::filesystem::path state_file() const { return dir_.path() / "config" / ".window-state.json"; }

  // Shows a notification and waits (bounded) for the service's answer.
  ShellResult notify_and_wait(const std::string& title, const std::string& body) {
    // Shared ownership keeps the slot alive if the answer arrives after this function has already
    // given up and returned.
    auto result = std::make_shared<std::optional<ShellResult>>();
    shell_->notify(title, body, [result](ShellResult r) { *result = std::move(r); });
    // When wait_until reaches its bound first, the result is an error reading "no answer" instead
    // of a hang.
    if (!wait_until([&] { return result->has_value(); })) return std::unexpected(std::string("no answer"));
    return **result;
  }

  // Failures are recorded with EXPECT and the page is still returned, so a table-driven test goes
  // on to its next row.
  QWebEnginePage& open(const std::string& label, const std::string& url) {
    EXPECT_TRUE(shell_->create_window(window_on(label, url)));
    QWebEnginePage& page = shell_->window(label)->web_page();
    EXPECT_EQ(wait_for_load(page), std::optional<bool>(true)) << url;
    return page;
  }

  // Like open, but for a window that already exists: the shell is asked to navigate, then the test
  // waits for that load.
  QWebEnginePage& navigate(const std::string& label, const std::string& url) {
    QWebEnginePage& page = shell_->window(label)->web_page();
    EXPECT_TRUE(shell_->navigate_window(label, url));
    EXPECT_EQ(wait_for_load(page), std::optional<bool>(true)) << url;
    return page;
  }

  // Calls every command from the page; each answer is "ok:<value>" or "err:<text>", or the
  // whole result is "no-object" when the page has no IPC object.
  QJsonObject call_all(QWebEnginePage& page) {
    // Builds a JavaScript array literal from the names. For example, two commands a and b give
    // "'a','b'".
    std::string list;
    for (std::string_view c : config::kCommands) list += (list.empty() ? "'" : ",'") + std::string(c) + "'";
    // window.__matrix is reset to null first so that an earlier run's result is not read. Each
    // outcome is stored and the counter decremented in a later then(), so __matrix is set only
    // once every promise has settled, whatever order they settle in.
    const QString script = QString::fromStdString(
        "(function () { window.__matrix = null; var ipc = window.__TOVIK__;"
        " if (!ipc) { window.__matrix = 'no-object'; return; }"
        " var commands = [" + list + "], out = {}, left = commands.length;"
        " commands.forEach(function (c) { ipc.core.invoke(c, { probe: c }).then("
        "   function (v) { out[c] = 'ok:' + JSON.stringify(v); }, function (e) { out[c] = 'err:' + e; })"
        "   .then(function () { if (--left === 0) window.__matrix = out; }); }); })()");
    EXPECT_TRUE(run_js(page, script));
    QVariant result;
    // Polls until the page's __matrix is no longer null, that is until the script has set either
    // the marker string or the full map.
    EXPECT_TRUE(wait_until([&] {
      auto v = run_js(page, QStringLiteral("window.__matrix"));
      if (!v || v->isNull()) return false;
      result = *v;
      return true;
    }));
    // A string result can only be the "no-object" marker, returned as {"result": ...}. Otherwise
    // the map holds one "ok:" or "err:" answer for each command.
    if (result.typeId() == QMetaType::QString) return QJsonObject{{"result", result.toString()}};
    return QJsonObject::fromVariantMap(result.toMap());
  }

  // Declared first, so it is destroyed after the shell, whose state and web storage live inside
  // it.
  tovik::testing::TempDir dir_;
  TestHooks hooks_;
  std::unique_ptr<QtShell> shell_;
};

const std::string kLocalIndex = "tovik://localhost/index.html";

TEST_F(ShellTest, PagesCallExactlyTheCommandsThatTheirWindowAndOriginAllow) {
  if (!g_https_port) GTEST_SKIP() << "no HTTPS test server (openssl missing?)";
  struct Row {
    std::string name, label, url;
    std::set<std::string> allowed;
    bool object = true;
  };
  // The rows run in order and share windows: the first row for a label creates its window and
  // later rows navigate it. That is how "local page after the site in main" checks that the site's
  // rights end once the window leaves the site. The settings row keeps the object and denies every
  // command; the foreign row gets no object at all.
  const std::vector<Row> rows = {
      {"local page in main", "main", kLocalIndex, kLocalCommands},
      {"local page in settings", "settings", "tovik://localhost/settings.html", kLocalCommands},
      {"local page in diagnostics", "diagnostics", "tovik://localhost/diagnostics.html", kLocalCommands},
      {"production site in main", "main", service("www.tovik.example"), kServiceCommands},
      {"bare domain in main", "main", service("tovik.example"), kServiceCommands},
      {"development site in main", "main", service("dev.tovik.example"), kServiceCommands},
      {"production site in settings", "settings", service("www.tovik.example"), {}},
      {"local page after the site in main", "main", kLocalIndex, kLocalCommands},
      {"foreign origin in main", "main", service("foreign.test"), {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hooks_.commands.clear();
    // A label's first row opens its window; later rows navigate the existing one.
    QWebEnginePage& page = shell_->window(row.label) ? navigate(row.label, row.url) : open(row.label, row.url);
    const QJsonObject result = call_all(page);
    if (!row.object) {
      EXPECT_EQ(result.value("result").toString().toStdString(), "no-object");
      EXPECT_TRUE(hooks_.commands.empty());
      continue;
    }
    for (std::string_view c : config::kCommands) {
      const std::string command(c);
      const std::string answer = result.value(QString::fromStdString(command)).toString().toStdString();
      if (row.allowed.contains(command)) {
        // The exact text comes from TestHooks: "ok:" followed by its {"ran": command} reply dumped
        // as JSON.
        EXPECT_EQ(answer, "ok:{\"ran\":\"" + command + "\"}") << command;
        const std::string call = row.label + " " + command + " {\"probe\":\"" + command + "\"}";
        EXPECT_NE(std::find(hooks_.commands.begin(), hooks_.commands.end(), call), hooks_.commands.end()) << call;
      } else {
        EXPECT_EQ(answer, "err:command " + command + " is not allowed here");
      }
    }
    // The count must equal the allowed set's size, which shows that no refused command reached the
    // core and that none was sent twice.
    EXPECT_EQ(hooks_.commands.size(), row.allowed.size());
  }
}

TEST_F(ShellTest, FramesInsideAServicePageHaveNoAccess) {
  if (!g_https_port) GTEST_SKIP() << "no HTTPS test server (openssl missing?)";
  // The host page holds two iframes, one on the service's host and one on a foreign host. Each
  // frame posts whether it sees the bridge object and the web channel transport.
  QWebEnginePage& page = open("main", service("www.tovik.example", "/host.html"));
  ASSERT_TRUE(wait_until([&] {
    auto n = run_js(page, QStringLiteral("window.framesSeen.length"));
    return n && n->toInt() == 2;
  }));
  // Sorted so that the order in which the two frames report does not matter.
  auto seen = run_js(page, QStringLiteral("JSON.stringify(window.framesSeen.sort())"));
  ASSERT_TRUE(seen);
  // Each entry is a JSON string, and stringifying the outer array escapes its quotes, hence the
  // escaped backslash-quotes. Both frames must report an undefined object and no transport.
  const QString nothing = QStringLiteral("{\\\"object\\\":\\\"undefined\\\",\\\"transport\\\":false}");
  EXPECT_EQ(seen->toString(), "[\"" + nothing + "\",\"" + nothing + "\"]");
  EXPECT_EQ(run_js(page, QStringLiteral("typeof window.__TOVIK__"))->toString(), "object");
  EXPECT_TRUE(hooks_.commands.empty());
}

TEST_F(ShellTest, EventsReachTheListeningPagesThatTheirWindowAndOriginAllow) {
  if (!g_https_port) GTEST_SKIP() << "no HTTPS test server (openssl missing?)";
  // Three listeners: the site in main, a local page in settings, and the site in diagnostics,
  // where it has no event rights.
  QWebEnginePage& site = open("main", service("www.tovik.example"));
  QWebEnginePage& local = open("settings", "tovik://localhost/settings.html");
  QWebEnginePage& stray = open("diagnostics", service("www.tovik.example"));
  const QString listen = QStringLiteral(
      "window.events = []; window.listening = 'pending';"
      "window.__TOVIK__.event.listen('now-playing', function (e) { window.events.push(e); })"
      ".then(function () { window.listening = 'ok'; }, function (e) { window.listening = 'err:' + e; });");
  for (QWebEnginePage* page : {&site, &local, &stray}) {
    ASSERT_TRUE(run_js(*page, listen));
    ASSERT_TRUE(wait_until([&] { return run_js(*page, QStringLiteral("window.listening"))->toString() != "pending"; }));
  }
  EXPECT_EQ(run_js(site, QStringLiteral("window.listening"))->toString(), "ok");
  EXPECT_EQ(run_js(local, QStringLiteral("window.listening"))->toString(), "ok");
  // The service's site has event rights in the main window only.
  EXPECT_EQ(run_js(stray, QStringLiteral("window.listening"))->toString(),
            "err:listening to events is not allowed here");

  // Of these four emits, only the first and third should arrive. Nobody listens for pc-settings,
  // and the diagnostics page was refused when it tried to listen.
  ASSERT_TRUE(shell_->emit_event("main", "now-playing", R"({"state":"playing","title":"Show"})"));
  ASSERT_TRUE(shell_->emit_event("main", "pc-settings", R"({"paused":false})"));
  ASSERT_TRUE(shell_->emit_event("settings", "now-playing", R"({"state":"stopped"})"));
  ASSERT_TRUE(shell_->emit_event("diagnostics", "now-playing", R"({"state":"stopped"})"));
  ASSERT_TRUE(wait_until([&] { return run_js(site, QStringLiteral("window.events.length"))->toInt() >= 1; }));
  ASSERT_TRUE(wait_until([&] { return run_js(local, QStringLiteral("window.events.length"))->toInt() >= 1; }));
  // The condition never holds, so the wait always runs its full 300 bound before the exact event
  // lists are compared.
  wait_until([] { return false; }, 300);  // room for anything that should not come
  EXPECT_EQ(run_js(site, QStringLiteral("JSON.stringify(window.events)"))->toString(),
            R"([{"event":"now-playing","payload":{"state":"playing","title":"Show"}}])");
  EXPECT_EQ(run_js(local, QStringLiteral("JSON.stringify(window.events)"))->toString(),
            R"([{"event":"now-playing","payload":{"state":"stopped"}}])");
  EXPECT_EQ(run_js(stray, QStringLiteral("window.events.length"))->toInt(), 0);
  // A label that names no window gives false instead of queuing the event.
  EXPECT_FALSE(shell_->emit_event("nowhere", "now-playing", "{}"));
}

// Line endings are normalised to LF before hashing, so the expected hash does not depend on how
// the file was checked out. The result has the quoted 'sha256-<base64>' form of a policy source.
QString script_hash(const std::filesystem::path& file) {
  QByteArray text = QByteArray::fromStdString(tovik::testing::read_file(file));
  text.replace("\r\n", "\n");
  return "'sha256-" + QCryptographicHash::hash(text, QCryptographicHash::Sha256).toBase64() + "'";
}

TEST_F(ShellTest, LocalPagesCarryThePolicyWithTheScriptHashesAndRunNoInlineScript) {
  QWebEnginePage& page = open("main", kLocalIndex);
  const std::filesystem::path pages = std::filesystem::path(TOVIK_E2E_PAGES);
  // Order matters: the comparison is exact, so the hashes must appear in the order diagnostics,
  // settings, index, as the page table writes them.
  const QString policy = "default-src 'self'; script-src 'self' " + script_hash(pages / "diagnostics.js") + " " +
                         script_hash(pages / "settings.js") + " " + script_hash(pages / "index.js") +
                         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' "
                         "https://www.tovik.example https://tovik.example https://dev.tovik.example";
  EXPECT_EQ(run_js(page, QStringLiteral("document.head.firstElementChild.httpEquiv"))->toString(),
            "Content-Security-Policy");
  EXPECT_EQ(run_js(page, QStringLiteral("document.head.firstElementChild.content"))->toString(), policy);
  EXPECT_EQ(run_js(page, QStringLiteral("document.compatMode"))->toString(), "CSS1Compat");
  // scriptRan shows that a script from 'self' ran; inlineRan stays unset because an inline script
  // matches none of the listed hashes.
  EXPECT_EQ(run_js(page, QStringLiteral("window.scriptRan === true"))->toBool(), true);
  EXPECT_EQ(run_js(page, QStringLiteral("window.inlineRan === true"))->toBool(), false);
  EXPECT_TRUE(wait_until([&] { return run_js(page, QStringLiteral("document.getElementById('logo').naturalWidth"))->toInt() > 0; }));
  EXPECT_EQ(run_js(page, QStringLiteral("window.location.origin"))->toString(), "tovik://localhost");

  // A path missing from the page table must end in a failed load, so wait_for_load gives false
  // instead of a page.
  ASSERT_TRUE(shell_->navigate_window("main", "tovik://localhost/missing.html"));
  EXPECT_EQ(wait_for_load(page), std::optional<bool>(false));
}

TEST_F(ShellTest, TheProgramsOwnPagesRunUnderThePolicy) {
  // Uses the program's real pages instead of the test pages, so a policy violation in the shipped
  // pages shows up as a console message.
  make_shell(nullptr, shell::app_page_table());
  for (const auto& [label, url] : std::vector<std::pair<std::string, std::string>>{
           {"main", kLocalIndex},
           {"settings", "tovik://localhost/settings.html"},
           {"diagnostics", "tovik://localhost/diagnostics.html"}}) {
    SCOPED_TRACE(url);
    g_console.clear();
    QWebEnginePage& page = open(label, url);
    EXPECT_TRUE(wait_until([&] {
      return run_js(page, QStringLiteral("Array.from(document.images).every(function (i) { return i.naturalWidth > 0; })"))
          ->toBool();
    }));
    // A full 300 wait without a condition leaves time for late policy reports before the console
    // is searched.
    wait_until([] { return false; }, 300);
    EXPECT_EQ(g_console.filter(QStringLiteral("Content Security Policy")).join('\n').toStdString(), "");
    EXPECT_EQ(run_js(page, QStringLiteral("document.head.firstElementChild.httpEquiv"))->toString(),
              "Content-Security-Policy");
  }
}

TEST_F(ShellTest, PopUpsOpenOnlyWhenTheCoreAllowsThemAndHaveNoRights) {
  if (!g_https_port) GTEST_SKIP() << "no HTTPS test server (openssl missing?)";
  QWebEnginePage& page = open("main", service("www.tovik.example"));
  const QString open_popup = QStringLiteral("window.open('https://www.tovik.example/service.html', '_blank'); 0");
  ASSERT_TRUE(run_js(page, open_popup));
  // With pop-ups refused, the request must still reach the hooks; the short wait after it shows
  // that no window was made anyway.
  ASSERT_TRUE(wait_until([&] { return !hooks_.popup_requests.empty(); }));
  EXPECT_EQ(hooks_.popup_requests[0], "main https://www.tovik.example/service.html");
  wait_until([] { return false; }, 200);
  EXPECT_FALSE(shell_->has_window("popup-1"));

  hooks_.allow_popups = true;
  ASSERT_TRUE(run_js(page, open_popup));
  ASSERT_TRUE(wait_until([&] { return shell_->has_window("popup-1"); }));
  QWebEnginePage& popup = shell_->window("popup-1")->web_page();
  ASSERT_TRUE(wait_until([&] { return popup.url().toString() == "https://www.tovik.example/service.html"; }));
  ASSERT_TRUE(wait_until([&] {
    auto state = run_js(popup, QStringLiteral("document.readyState"));
    return state && state->toString() == "complete";
  }));
  // The bridge object comes with the pop-up's document; under load it may lag its load state.
  ASSERT_TRUE(wait_until([&] {
    auto has = run_js(popup, QStringLiteral("typeof window.__TOVIK__ === 'object'"));
    return has && has->toBool();
  }));
  hooks_.commands.clear();
  const QJsonObject result = call_all(popup);
  for (std::string_view c : config::kCommands) {
    EXPECT_EQ(result.value(QString::fromUtf8(c.data(), c.size())).toString().toStdString(),
              "err:command " + std::string(c) + " is not allowed here");
  }
  EXPECT_TRUE(hooks_.commands.empty());
  // Saves state with the pop-up open and checks that the file never mentions it, so a pop-up is
  // never restored at the next start.
  ASSERT_TRUE(shell_->save_window_state(kWindowStateFlags));
  EXPECT_EQ(tovik::testing::read_file(state_file()).find("popup"), std::string::npos);
}

TEST_F(ShellTest, NavigationsAndLoadsGoThroughTheCoresHooks) {
  QWebEnginePage& page = open("main", kLocalIndex);
  // Opening the window counts as one navigation and one load.
  EXPECT_EQ(hooks_.navigations, std::vector<std::string>{"main " + kLocalIndex});
  EXPECT_EQ(hooks_.loads, std::vector<std::string>{"main " + kLocalIndex});

  // A refused navigation leaves the page where it is.
  hooks_.refused_prefix = "tovik://localhost/settings";
  ASSERT_TRUE(run_js(page, QStringLiteral("window.location.href = 'settings.html?from=index'; 0")));
  ASSERT_TRUE(wait_until([&] { return hooks_.navigations.size() == 2; }));
  EXPECT_EQ(hooks_.navigations[1], "main tovik://localhost/settings.html?from=index");
  wait_until([] { return false; }, 300);
  EXPECT_EQ(page.url().toString().toStdString(), kLocalIndex);
  // Still one load: the refused navigation loaded nothing.
  EXPECT_EQ(hooks_.loads.size(), 1u);

  hooks_.refused_prefix = "-";
  ASSERT_TRUE(run_js(page, QStringLiteral("window.location.href = 'diagnostics.html'; 0")));
  ASSERT_EQ(wait_for_load(page), std::optional<bool>(true));
  EXPECT_EQ(hooks_.loads.back(), "main tovik://localhost/diagnostics.html");
  EXPECT_EQ(shell_->window_url("main"), std::optional<std::string>("tovik://localhost/diagnostics.html"));
}

// A core that answers when the test says so.
class LaterHooks : public TestHooks {
 public:
  // Reply callbacks kept unanswered until the test calls them, which lets a reply arrive after the
  // page has tried to leave.
  std::vector<ReplyCallback> owed;
  void on_command(std::string_view, std::string_view, const json::Json&, ReplyCallback reply) override {
    owed.push_back(std::move(reply));
  }
};

TEST_F(ShellTest, ARefusedNavigationKeepsTheRepliesThatThePageWaitsFor) {
  LaterHooks hooks;
  shell_->set_hooks(&hooks);
  QWebEnginePage& page = open("main", kLocalIndex);
  ASSERT_TRUE(run_js(page, QStringLiteral("window.__TOVIK__.core.invoke('get_status').then(function (v) {"
                                          " window.answer = v; }); 0")));
  ASSERT_TRUE(wait_until([&] { return hooks.owed.size() == 1; }));
  hooks.refused_prefix = "tovik://localhost/settings";
  ASSERT_TRUE(run_js(page, QStringLiteral("window.location.href = 'settings.html'; 0")));
  ASSERT_TRUE(wait_until([&] { return hooks.navigations.size() == 2; }));
  wait_until([] { return false; }, 200);
  // Answered only after the refused navigation, and the page's promise must still resolve with
  // this value.
  hooks.owed[0](std::string(R"({"paused":true})"));
  ASSERT_TRUE(wait_until([&] { return !run_js(page, QStringLiteral("window.answer"))->isNull(); }));
  EXPECT_EQ(run_js(page, QStringLiteral("JSON.stringify(window.answer)"))->toString(), R"({"paused":true})");
  // Put back before the local LaterHooks is destroyed at the end of the test.
  shell_->set_hooks(&hooks_);
}

TEST_F(ShellTest, ServicePagesCannotLoadLocalPages) {
  if (!g_https_port) GTEST_SKIP() << "no HTTPS test server (openssl missing?)";
  // The embed page points an image at the local scheme. onerror sets imageState to "error", which
  // shows that the service page cannot load a local page's resource.
  QWebEnginePage& page = open("main", service("www.tovik.example", "/embed.html"));
  ASSERT_TRUE(wait_until([&] { return !run_js(page, QStringLiteral("window.imageState"))->isNull(); }));
  EXPECT_EQ(run_js(page, QStringLiteral("window.imageState"))->toString(), "error");
}

TEST_F(ShellTest, WindowStateIsSavedAndRestoredExceptVisibility) {
  open("main", kLocalIndex);
  open("settings", "tovik://localhost/settings.html");
  WebWindow* main = shell_->window("main");
  main->resize(500, 640);
  main->move(40, 30);
  ASSERT_TRUE(shell_->save_window_state(kWindowStateFlags));

  const json::OrderedJson saved = json::OrderedJson::parse(tovik::testing::read_file(state_file()));
  // Of the two windows, only main is written to the file.
  ASSERT_EQ(saved.size(), 1u);  // "settings" and "diagnostics" are left out
  const json::OrderedJson expected = json::OrderedJson::parse(
      R"({"main":{"width":500,"height":640,"x":40,"y":30,"prev_x":40,"prev_y":30,"maximized":false,)"
      R"("visible":false,"decorated":true,"fullscreen":false}})");
  EXPECT_EQ(saved.dump(), expected.dump());
  // Checks the layout too: two-space indentation with main's keys on their own lines.
  EXPECT_NE(tovik::testing::read_file(state_file()).find("\n  \"main\": {\n    \"width\": 500,"), std::string::npos);

  // A saved "visible" is never applied: whether the window shows is the core's decision.
  {
    std::ofstream out(state_file(), std::ios::trunc);
    out << R"({"main":{"width":520,"height":660,"x":50,"y":60,"prev_x":50,"prev_y":60,"maximized":false,)"
        << R"("visible":true,"decorated":true,"fullscreen":false}})";
  }
  // A new shell reads the file written just above, where visible is true.
  make_shell();
  ASSERT_TRUE(shell_->create_window(main_window_description()));
  main = shell_->window("main");
  EXPECT_EQ(main->size(), QSize(520, 660));
  EXPECT_EQ(main->pos(), QPoint(50, 60));
  // Position and size come from the file, but the window stays hidden despite "visible":true
  // there.
  EXPECT_FALSE(shell_->is_window_visible("main"));
  ASSERT_TRUE(shell_->create_window(settings_window_description()));
  // There is no saved entry for settings, so its size here is whatever its description gives, not
  // anything restored.
  EXPECT_EQ(shell_->window("settings")->size(), QSize(460, 680));
}

// The state file is read only when it is a regular file of a bounded size: a huge one or a
// FIFO in its place (which would block the start) counts as no saved state.
TEST(WindowStateFile, OnlyABoundedRegularFileIsRead) {
  tovik::testing::TempDir dir;
  const std::string entry = R"({"main":{"width":520,"height":660,"x":50,"y":60}})";
  const std::filesystem::path good = dir.path() / "good.json";
  std::ofstream(good) << entry;
  EXPECT_EQ(shell::load_window_states(good).at("main").width, 520);

  const std::filesystem::path huge = dir.path() / "huge.json";
  // The file holds kMaxStateBytes spaces plus the entry, so it is over the bound by the entry's
  // length. It is refused even though leading blanks would still parse as valid JSON.
  std::ofstream(huge) << std::string(shell::kMaxStateBytes, ' ') << entry;
  EXPECT_TRUE(shell::load_window_states(huge).empty());

  const std::filesystem::path fifo = dir.path() / "fifo.json";
  // Opening a FIFO for reading would wait for a writer, so the file's type has to be checked
  // before it is opened.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(shell::load_window_states(fifo).empty());
  EXPECT_TRUE(shell::load_window_states(dir.path()).empty());  // a folder
}

// The instance's socket and lock go only into a folder that nobody else may use; a missing
// one is made for the user alone.
TEST(SingleInstanceFolder, RefusesAFolderThatOthersMayUse) {
  tovik::testing::TempDir dir;
  const std::filesystem::path shared = dir.path() / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  shell::SingleInstance refused(QString::fromStdString(shared.string()), QStringLiteral("example.tovik.desktop"));
  EXPECT_EQ(refused.claim({"tovik"}, "/"), shell::SingleInstance::Outcome::Failed);
  EXPECT_EQ(refused.error().toStdString(),
            "cannot use the folder " + shared.string() + ": other users may use it (mode 0777)");
  // The claim fails before anything is created in the folder: no lock file appears.
  EXPECT_FALSE(std::filesystem::exists(shared / "example.tovik.desktop.instance.lock"));

  // This folder and its parent do not exist yet; the claim must create them.
  const std::filesystem::path own = dir.path() / "cache" / "instance";
  shell::SingleInstance first(QString::fromStdString(own.string()), QStringLiteral("example.tovik.desktop"));
  ASSERT_EQ(first.claim({"tovik"}, "/"), shell::SingleInstance::Outcome::First) << first.error().toStdString();
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link would not pass for the folder's own mode of
  // 0700.
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_socket(own / "example.tovik.desktop.instance"));
}

TEST_F(ShellTest, HiddenStartLoadsInvisiblyAndCloseHidesTheMainWindow) {
  // ScriptedHooks drive the shell the way the program's setup does; on_setup with --hidden makes
  // the main window without showing it.
  testing::ScriptedHooks bound(*shell_);
  shell_->set_hooks(&bound);
  ASSERT_TRUE(bound.on_setup({"tovik", "--hidden"}));
  WebWindow* main = shell_->window("main");
  ASSERT_TRUE(main);
  // Right after the window is made, as setup reads it for the offline page's address.
  EXPECT_EQ(shell_->window_url("main"), std::optional<std::string>(kLocalIndex));
  EXPECT_FALSE(shell_->is_window_visible("main"));
  EXPECT_EQ(wait_for_load(main->web_page()), std::optional<bool>(true));
  EXPECT_FALSE(main->isVisible());
  EXPECT_EQ(shell_->window_url("main"), std::optional<std::string>(kLocalIndex));

  ASSERT_TRUE(shell_->show_window("main"));
  EXPECT_TRUE(shell_->is_window_visible("main"));
  EXPECT_TRUE(main->isVisible());
  // A window first shown after its load shows the page's pixels.
  EXPECT_TRUE(wait_until([&] {
    const QImage image = main->grab().toImage();
    for (int y = 0; y < image.height(); y += 4) {
      for (int x = 0; x < image.width(); x += 4) {
        if (image.pixel(x, y) != image.pixel(0, 0)) return true;
      }
    }
    return false;
  }));
  // The close leaves the same window object in place, hidden, and the state file has been written.
  main->close();
  EXPECT_EQ(shell_->window("main"), main);
  EXPECT_FALSE(shell_->is_window_visible("main"));
  EXPECT_TRUE(std::filesystem::exists(state_file()));
}

// The web engine's compositor thread of this process (in-process, as the program runs it)
// wakes once per frame of the engine's frame clock while any page view wants frames, at the
// display's rate (60 a second) however fast the machine is; a hidden page that sits still wants
// none. Its count of voluntary context switches over a few seconds tells the two apart: about
// 180 against a handful. Qt gives no signal of its own here: a hidden view paints nothing, so
// neither paint events nor the scene graph's frame signals nor the page's animation frames
// come, whether the clock runs or not.
std::optional<long> compositor_wakeups() {
  // Stays empty when no thread's name starts with VizCompositor; otherwise it is the sum of all
  // such threads' counts.
  std::optional<long> total;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with("VizCompositor")) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // The prefix "voluntary_ctxt_switches:" is 24 characters long; stol skips the tab that
      // follows it.
      if (line.starts_with("voluntary_ctxt_switches:")) total = total.value_or(0) + std::stol(line.substr(24));
    }
  }
  return total;
}

// The compositor's wake-ups while the window sits still, after the page has had a moment to
// make its first frames (the moment only gives the bug its chance to show, never a bound).
std::optional<long> wakeups_while_idle() {
  // Sleeps 1.5 s, then counts over 3 s. At 60 frames a second that is about 180 wake-ups, while
  // the tests allow fewer than 30.
  wait_until([] { return false; }, 1500);
  const std::optional<long> before = compositor_wakeups();
  wait_until([] { return false; }, 3000);
  const std::optional<long> after = compositor_wakeups();
  // Empty if the compositor thread could not be found at either end of the interval.
  if (!before || !after) return std::nullopt;
  return *after - *before;
}

// A page with a dark colour scheme, as the program's own pages and perhaps the service's are.
// (`<!doctype html><style>:root{color-scheme:dark}</style><p>dark</p>`, percent-encoded).
const std::string kDarkPage = "data:text/html,%3C%21doctype%20html%3E%3Cstyle%3E%3Aroot%7Bcolor-scheme%3Adark%7D%3C%2Fstyle%3E%3Cp%3Edark%3C%2Fp%3E";

TEST_F(ShellTest, AHiddenWindowMakesNoFramesAfterItsLoadsOrAClose) {
  make_shell(nullptr, shell::app_page_table());
  WindowDescription d = main_window_description();
  d.visible = false;
  ASSERT_TRUE(shell_->create_window(d));
  WebWindow* main = shell_->window("main");
  ASSERT_EQ(wait_for_load(main->web_page()), std::optional<bool>(true));
  // Never mapped, not even while it loads.
  EXPECT_FALSE(main->isVisible());
  const std::optional<long> at_start = wakeups_while_idle();
  // At the first measurement, no compositor thread means nothing to measure, so the test is
  // skipped.
  if (!at_start) GTEST_SKIP() << "the web engine runs no compositor thread in this process";
  EXPECT_LT(*at_start, 30) << "hidden at start on the launcher page";

  // Another page with a dark colour scheme in the same page view.
  navigate("main", kDarkPage);
  EXPECT_FALSE(shell_->is_window_visible("main"));
  // From here on, value_or(0) counts a missing thread as a pass instead of a failure.
  EXPECT_LT(wakeups_while_idle().value_or(0), 30) << "hidden after a second load";

  // Shown, then closed to the tray as the core does.
  ASSERT_TRUE(shell_->show_window("main"));
  wait_until([] { return false; }, 500);
  main->close();
  // close() only hides the widget; hide_window then records the hidden state as the core would.
  ASSERT_TRUE(shell_->hide_window("main"));
  EXPECT_LT(wakeups_while_idle().value_or(0), 30) << "hidden after a close";
  ASSERT_TRUE(shell_->show_window("main"));
  EXPECT_TRUE(main->isVisible());
}

// A load into a new page view (another site) while the window is hidden leaves the window off
// the screen, and the new view makes no frames either (see AHiddenWindowMakesNoFramesAfterItsLoadsOrAClose):
// in a window never shown, back to the program's own page, and after a show and a close.
TEST_F(ShellTest, AHiddenWindowStaysHiddenThroughANavigationToAnotherSite) {
  if (!g_https_port) GTEST_SKIP() << "no HTTPS test server (openssl missing?)";
  make_shell(nullptr, shell::app_page_table());
  WindowDescription d = main_window_description();
  d.visible = false;
  ASSERT_TRUE(shell_->create_window(d));
  WebWindow* main = shell_->window("main");
  ASSERT_EQ(wait_for_load(main->web_page()), std::optional<bool>(true));
  // Checks both the shell's view and the native window, then the wake-ups; the wake-up check is
  // skipped when no compositor thread exists.
  const auto hidden_and_still = [&](const char* when) {
    EXPECT_FALSE(shell_->is_window_visible("main")) << when;
    // Never on the screen, not even for a moment.
    EXPECT_FALSE(main->windowHandle() && main->windowHandle()->isVisible()) << when;
    const std::optional<long> wakeups = wakeups_while_idle();
    if (wakeups) {
      EXPECT_LT(*wakeups, 30) << when;
    }
  };
  navigate("main", service("www.tovik.example", "/dark.html"));
  hidden_and_still("after a navigation to another site");
  navigate("main", main_window_description().url);
  hidden_and_still("after a navigation back to the program's page");

  ASSERT_TRUE(shell_->show_window("main"));
  wait_until([] { return false; }, 500);
  main->close();
  ASSERT_TRUE(shell_->hide_window("main"));
  navigate("main", service("www.tovik.example", "/dark.html"));
  hidden_and_still("after a show, a close and a navigation to another site");
  navigate("main", main_window_description().url);
  hidden_and_still("after a show, a close and a navigation back");
  ASSERT_TRUE(shell_->show_window("main"));
  EXPECT_TRUE(shell_->is_window_visible("main"));
  EXPECT_TRUE(main->windowHandle() && main->windowHandle()->isVisible());
  // Shown, the page is seen again.
  EXPECT_TRUE(wait_until([&] {
    return run_js(main->web_page(), QStringLiteral("document.visibilityState"))->toString() == "visible";
  }));
}

// A minimised window shows nothing, so its page is hidden, as in a browser: it makes no frames
// and its timers slow down. Shown minimised (as the program does without a tray) or minimised
// later, and visible again when it is restored.
TEST_F(ShellTest, AMinimisedWindowsPageIsHidden) {
  WindowDescription d = window_on("main", kLocalIndex);
  d.visible = false;
  ASSERT_TRUE(shell_->create_window(d));
  WebWindow* main = shell_->window("main");
  ASSERT_EQ(wait_for_load(main->web_page()), std::optional<bool>(true));
  const auto state = [&] { return run_js(main->web_page(), QStringLiteral("document.visibilityState"))->toString(); };
  // Minimising a never-shown window maps it, so isVisible turns true while the page reports
  // hidden.
  ASSERT_TRUE(shell_->minimize_window("main"));
  EXPECT_TRUE(main->isVisible());
  EXPECT_EQ(state(), "hidden");
  ASSERT_TRUE(shell_->unminimize_window("main"));
  EXPECT_TRUE(wait_until([&] { return state() == "visible"; }));
  // Minimised directly through the widget instead of through the shell, and the page must again
  // report hidden.
  main->showMinimized();
  EXPECT_TRUE(wait_until([&] { return state() == "hidden"; }));
}

// A core that answers from a task thread, as the asynchronous commands do.
class ThreadedHooks : public TestHooks {
 public:
  // Joined in the destructor, so no thread can call a reply after the hooks are gone.
  std::vector<std::thread> threads;
  ~ThreadedHooks() override {
    for (std::thread& t : threads) t.join();
  }
  void on_command(std::string_view, std::string_view command, const json::Json&, ReplyCallback reply) override {
    // The reply comes from a new thread with an error; the page must still receive it through the
    // main thread.
    threads.emplace_back([reply, c = std::string(command)] { reply(std::unexpected("failed on a task: " + c)); });
  }
};

TEST_F(ShellTest, CallsAndRepliesFromOtherThreadsAreCarriedToTheMainThread) {
  ThreadedHooks hooks;
  shell_->set_hooks(&hooks);
  QWebEnginePage& page = open("main", kLocalIndex);
  ASSERT_TRUE(run_js(page, QStringLiteral("window.__TOVIK__.core.invoke('get_status').then(null, function (e) {"
                                          " window.answer = e; }); 0")));
  ASSERT_TRUE(wait_until([&] { return !run_js(page, QStringLiteral("window.answer"))->isNull(); }));
  EXPECT_EQ(run_js(page, QStringLiteral("window.answer"))->toString(), "failed on a task: get_status");

  std::optional<bool> visible;
  // Calls the shell from a non-main thread.
  std::thread task([&] {
    (void)shell_->hide_window("main");
    visible = shell_->is_window_visible("main");
  });
  // The test waits on the main thread before joining, which keeps events turning. A call that is
  // carried to the main thread could not finish while the main thread sat blocked in join().
  ASSERT_TRUE(wait_until([&] { return visible.has_value(); }));
  task.join();
  EXPECT_EQ(visible, std::optional<bool>(false));
  shell_->set_hooks(&hooks_);
}

TEST_F(ShellTest, ArgumentsThatAreNoObjectAreRefusedBeforeTheCore) {
  QWebEnginePage& page = open("main", kLocalIndex);
  // ipcAtStart is read by the page's own script, so "object" shows the bridge was there before
  // page scripts ran.
  EXPECT_EQ(run_js(page, QStringLiteral("window.ipcAtStart"))->toString(), "object");  // there before page scripts
  ASSERT_TRUE(run_js(page, QStringLiteral("window.__TOVIK__.core.invoke('get_status', 'text').then(null,"
                                          " function (e) { window.answer = e; }); 0")));
  ASSERT_TRUE(wait_until([&] { return !run_js(page, QStringLiteral("window.answer"))->isNull(); }));
  // A string argument is refused by the bridge itself, and nothing reaches the hooks.
  EXPECT_EQ(run_js(page, QStringLiteral("window.answer"))->toString(), "the arguments of get_status must be an object");
  EXPECT_TRUE(hooks_.commands.empty());
}

TEST_F(ShellTest, OnlyLocalPagesCloseTheirWindowThroughTheBridge) {
  const QString close = QStringLiteral(
      "window.__TOVIK__.window.getCurrentWindow().close().then(function () { window.closeAnswer = 'ok'; },"
      " function (e) { window.closeAnswer = 'err:' + e; }); 0");
  QWebEnginePage& settings = open("settings", "tovik://localhost/settings.html");
  ASSERT_TRUE(run_js(settings, close));
  EXPECT_TRUE(wait_until([&] { return !shell_->has_window("settings"); }));

  // Only the service-page half needs the HTTPS server; the local half has already run.
  if (!g_https_port) GTEST_SKIP() << "no HTTPS test server (openssl missing?)";
  QWebEnginePage& site = open("main", service("www.tovik.example"));
  ASSERT_TRUE(run_js(site, close));
  ASSERT_TRUE(wait_until([&] { return !run_js(site, QStringLiteral("window.closeAnswer"))->isNull(); }));
  EXPECT_EQ(run_js(site, QStringLiteral("window.closeAnswer"))->toString(), "err:closing the window is not allowed here");
  EXPECT_TRUE(shell_->has_window("main"));
}

TEST_F(ShellTest, TrayMenuFollowsTheDescriptionAndReportsClicks) {
  ASSERT_TRUE(shell_->create_tray(testing::scripted_tray_description()));
  QMenu& menu = shell_->tray()->menu();
  QStringList labels;
  // Separators are written as "-" so the whole menu compares as one string.
  for (QAction* action : menu.actions()) labels << (action->isSeparator() ? QStringLiteral("-") : action->text());
  EXPECT_EQ(labels.join(QStringLiteral("|")).toStdString(),
            "Nothing playing|-|Open Tovik|Up Next|-|Pause tracking|Base URL|" + testing::autostart_label() + "|Settings…|"
            "Detection status…|Reload|Check for updates|-|Quit Tovik");
  // Index 6 is the Base URL item, whose submenu holds two entries; index 11 is Check for updates.
  ASSERT_TRUE(menu.actions()[6]->menu());
  EXPECT_EQ(menu.actions()[6]->menu()->actions().size(), 2);
  EXPECT_FALSE(menu.actions()[0]->isEnabled());

  // BaseProd comes from the description checked, Pause unchecked, and Now has no check mark at
  // all.
  EXPECT_EQ(shell_->tray_item_checked(TrayItem::BaseProd), std::optional<bool>(true));
  EXPECT_EQ(shell_->tray_item_checked(TrayItem::Pause), std::optional<bool>(false));
  EXPECT_EQ(shell_->tray_item_checked(TrayItem::Now), std::nullopt);  // no check item
  ASSERT_TRUE(shell_->set_tray_item_text(TrayItem::Now, "Show S1E2"));
  EXPECT_EQ(menu.actions()[0]->text(), "Show S1E2");
  ASSERT_TRUE(shell_->set_tray_item_enabled(TrayItem::Update, false));
  EXPECT_FALSE(menu.actions()[11]->isEnabled());

  // The mark flips before the click reaches the core, which reads it as the new value.
  menu.actions()[5]->trigger();
  // A triggered check item reports its id, and the mark is already flipped when the test reads it.
  EXPECT_EQ(hooks_.menu_clicks, std::vector<std::string>{"pause"});
  EXPECT_EQ(shell_->tray_item_checked(TrayItem::Pause), std::optional<bool>(true));
  // A second tray is refused while one exists.
  EXPECT_FALSE(shell_->create_tray(testing::scripted_tray_description()));
}

TEST_F(ShellTest, NotificationsGoToTheDesktopServiceOrGiveItsError) {
  if (g_bus_address.isEmpty()) GTEST_SKIP() << "no private session bus (dbus-daemon missing?)";
  // Before any service owns the name, the bus's own error comes back as the result.
  auto missing = notify_and_wait("Title", "Body");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The name org.freedesktop.Notifications was not provided by any .service files");

  FakeNotifications service;
  ServiceThread thread(service);
  ASSERT_TRUE(thread.registered());
  EXPECT_TRUE(notify_and_wait("Title", "Body"));
  // Texts arrive whole; the body is escaped where the service reads markup.
  using namespace std::string_literals;
  // Both texts contain a NUL byte, which the string literal suffix keeps. Each one must arrive as
  // U+FFFD, not end the text there.
  const std::string title = "A\0<b>&"s;
  const std::string body = "x\0<a href=\"y\">&amp;</a>"s;
  EXPECT_TRUE(notify_and_wait(title, body));
  service.set_capabilities({QStringLiteral("body"), QStringLiteral("body-markup")});
  EXPECT_TRUE(notify_and_wait(title, body));
  // The title is never escaped. Before body-markup is among the capabilities, the body arrives as
  // given; after it, the body is escaped, so "&amp;" becomes "&amp;amp;".
  EXPECT_EQ(service.shown(), (QStringList{QStringLiteral("Tovik | Title | Body"),
                                          QString::fromUtf8("Tovik | A\uFFFD<b>& | x\uFFFD<a href=\"y\">&amp;</a>"),
                                          QString::fromUtf8("Tovik | A\uFFFD<b>& | x\uFFFD&lt;a href=\"y\"&gt;&amp;amp;&lt;/a&gt;")}));
}

// The notification service here answers only through the program's main thread: a program
// that waited for it there would get no answer at all. Sent without waiting, every
// notification is shown, in the order given; beyond the bound the rest are refused at once.
TEST_F(ShellTest, NotificationsNeverWaitOnTheMainThread) {
  if (g_bus_address.isEmpty()) GTEST_SKIP() << "no private session bus (dbus-daemon missing?)";
  HeldNotifications service(HeldNotifications::Answer::ThroughMainThread);
  ServiceThread thread(service);
  ASSERT_TRUE(thread.registered());
  std::vector<std::string> results;
  auto record = [&](std::string title) {
    return [&results, title](ShellResult r) { results.push_back(title + (r ? ": shown" : ": " + r.error())); };
  };
  std::vector<std::string> expected_calls, expected_results;
  // Twenty are sent at once. The first sixteen each make two calls, GetCapabilities then Notify,
  // in the order sent.
  for (int i = 1; i <= 20; ++i) {
    const std::string title = "n" + std::to_string(i);
    shell_->notify(title, "body", record(title));
    if (i <= 16) {
      expected_calls.push_back("GetCapabilities");
      expected_calls.push_back("Notify " + title);
    }
  }
  // Refused at once: sixteen were waiting.
  for (int i = 17; i <= 20; ++i) {
    expected_results.push_back("n" + std::to_string(i) + ": too many notifications are waiting for the notification service");
  }
  // The four refusals are already in results before any waiting, which shows they were answered
  // inside notify itself.
  EXPECT_EQ(results, expected_results);
  for (int i = 1; i <= 16; ++i) expected_results.push_back("n" + std::to_string(i) + ": shown");
  ASSERT_TRUE(wait_until([&] { return results.size() == 20; })) << results.size();
  EXPECT_EQ(results, expected_results);
  EXPECT_EQ(service.received(), expected_calls);
}

// A service that never answers: each notification ends with the time-out's error after the
// two calls' waits, and the next one is sent after it.
TEST_F(ShellTest, ANotificationServiceThatHangsEndsEachNotificationWithItsError) {
  if (g_bus_address.isEmpty()) GTEST_SKIP() << "no private session bus (dbus-daemon missing?)";
  HeldNotifications service(HeldNotifications::Answer::Never);
  ServiceThread thread(service);
  ASSERT_TRUE(thread.registered());
  std::vector<std::string> results;
  for (const char* title : {"one", "two"}) {
    shell_->notify(title, "body", [&results, title](ShellResult r) {
      results.push_back(std::string(title) + ": " + (r ? "shown" : r.error()));
    });
  }
  EXPECT_TRUE(results.empty());
  ASSERT_TRUE(wait_until([&] { return results.size() == 2; }));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(results[i].starts_with(i == 0 ? "one: Did not receive a reply" : "two: Did not receive a reply"))
        << results[i];
  }
  // The calls are strictly serial: the second notification's GetCapabilities comes only after the
  // first one's Notify has timed out.
  EXPECT_EQ(service.received(), (std::vector<std::string>{"GetCapabilities", "Notify one", "GetCapabilities", "Notify two"}));
}

TEST(Notifications, TextsKeepEveryCharacterAndTheBodyIsEscapedForMarkup) {
  const QString text = QString::fromUtf8("a\0b < c & d > e", 15);
  // The NUL becomes U+FFFD in titles and bodies alike.
  EXPECT_EQ(shell::notification_text(text), QString::fromUtf8("a\uFFFDb < c & d > e"));
  EXPECT_EQ(shell::notification_body(text, QStringList{QStringLiteral("body")}), QString::fromUtf8("a\uFFFDb < c & d > e"));
  EXPECT_EQ(shell::notification_body(text, QStringList{QStringLiteral("body-markup")}),
            QString::fromUtf8("a\uFFFDb &lt; c &amp; d &gt; e"));
  // With no known capabilities the body is escaped as if markup were read.
  EXPECT_EQ(shell::notification_body(text, std::nullopt), QString::fromUtf8("a\uFFFDb &lt; c &amp; d &gt; e"));
  // Only <, > and & are escaped; quotes and apostrophes stay as they are.
  EXPECT_EQ(shell::notification_body(QStringLiteral("\"quoted\" it's"), std::nullopt), QStringLiteral("\"quoted\" it's"));
}

TEST_F(ShellTest, LinksGoToTheOpenerExactlyAsTheCoreWroteThem) {
  // A stand-in for the desktop's opener, first on the search path, writing down its arguments.
  const std::filesystem::path bin = dir_.path() / "bin";
  const std::filesystem::path log = dir_.path() / "opened.txt";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    // Writes each argument on a line of its own, so an address that is split or changed shows up
    // in the log.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << "'; done\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  // Pipes, backticks, braces and a host starting with "-" must all reach the opener unchanged as a
  // single argument.
  const std::vector<std::string> links = {"https://-x.example/a|b?q=`|#{}", "mailto:a@example.org?subject=x%20y"};
  for (const std::string& link : links) EXPECT_TRUE(shell_->open_link(link)) << link;
  EXPECT_TRUE(wait_until([&] { return tovik::testing::read_file(log) == links[0] + "\n" + links[1] + "\n"; }));
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(tovik::testing::read_file(log), links[0] + "\n" + links[1] + "\n");

  // What no serialisation of the URL rules holds is refused, quoting a short prefix at most.
  EXPECT_EQ(shell_->open_link("https://a.example/a b").error(), "invalid url: https://a.example/a b");
  EXPECT_EQ(shell_->open_link("").error(), "invalid url: ");
  // 1,000,000 characters and a trailing newline; the error quotes only text::quoted_prefix of it,
  // and navigate_window refuses it the same way.
  const std::string huge = "https://a.example/" + std::string(1'000'000, 'a') + "\n";
  EXPECT_EQ(shell_->open_link(huge).error(), "invalid url: " + text::quoted_prefix(huge));
  EXPECT_EQ(shell_->navigate_window("main", huge).error(), "invalid url: " + text::quoted_prefix(huge));
}

// Any page of an outside hosting domain may show in the main window. One that loops towards
// outside addresses without a click (its own address, mailto links, new windows) starts the
// system's handler once, through the real core; a click on a link opens it all the same.
TEST_F(ShellTest, APageLoopingToOutsideAddressesWithoutAClickOpensAtMostOne) {
  if (!g_https_port) GTEST_SKIP() << "no HTTPS test server (openssl missing?)";
  const std::filesystem::path bin = dir_.path() / "bin";
  const std::filesystem::path log = dir_.path() / "opened.txt";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    // This opener logs only its first argument, one line for each launch.
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  auto opened = [&] {
    std::multiset<std::string> lines;
    std::istringstream in(tovik::testing::read_file(log));
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  };

  // The clock stands still: however long the loop runs, no interval ends.
  ManualClock clock;
  std::filesystem::create_directories(dir_.path() / "data");
  // A real Core on this shell, with its data in the test's folder and the still clock.
  Core core(*shell_, dir_.path() / "data", clock);
  CountingHooks hooks(core.context);
  shell_->set_hooks(&hooks);
  QWebEnginePage& page = open("main", "https://loop.vercel.app/loop.html");
  // Waits until the page has made at least 20 attempts of each kind while the clock stands still.
  ASSERT_TRUE(wait_until([&] { return hooks.navigations >= 20 && hooks.new_windows >= 20; }))
      << hooks.navigations << " navigations, " << hooks.new_windows << " new windows";
  EXPECT_TRUE(shell_->window("main")->web_page().url().toString().startsWith(QStringLiteral("https://loop.vercel.app/")));
  // Opened last, after every attempt of the page: once it is written down, so is the rest.
  ASSERT_TRUE(shell_->open_link("https://sentinel.example/"));
  ASSERT_TRUE(wait_until([&] { return opened().count("https://sentinel.example/") == 1; }));
  std::multiset<std::string> lines = opened();
  lines.erase("https://sentinel.example/");
  // Exactly one outside address was opened for all of the page's attempts.
  ASSERT_EQ(lines.size(), 1u) << tovik::testing::read_file(log);
  const std::string first = *lines.begin();
  EXPECT_TRUE(first.starts_with("https://outside.example/") || first.starts_with("mailto:w")) << first;

  // A real click on a link opens it although the page's interval has not ended.
  ASSERT_TRUE(run_js(page, QStringLiteral("stop(); 0")));
  ASSERT_TRUE(shell_->navigate_window("main", "https://loop.vercel.app/click.html"));
  ASSERT_TRUE(wait_until([&] {
    if (!page.url().toString().endsWith(QStringLiteral("/click.html"))) return false;
    // painted is set after two animation frames, so the link has been laid out and drawn.
    auto ready = run_js(page, QStringLiteral("window.painted === true"), 2000);
    return ready && ready->toBool();
  }));
  // The engine may drop a click that comes before it can tell what lies under the pointer;
  // the user would click again, and so does the test.
  bool clicked = false;
  for (int attempt = 0; attempt < 10 && !clicked; ++attempt) {
    QWidget* input = shell_->window("main")->focusProxy();
    ASSERT_TRUE(input);
    // The point (100, 100) lies inside the link, which fills the width and is 400 px tall.
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(100, 100));
    clicked = wait_until([&] { return opened().count("https://clicked.example/link") > 0; }, 3000);
  }
  ASSERT_TRUE(clicked);
  ASSERT_TRUE(shell_->open_link("https://sentinel.example/again"));
  ASSERT_TRUE(wait_until([&] { return opened().count("https://sentinel.example/again") == 1; }));
  lines = opened();
  // erase by key removes every copy of the clicked link, however many clicks the engine took.
  lines.erase("https://clicked.example/link");  // once for each click that the engine took
  EXPECT_EQ(lines, (std::multiset<std::string>{first, "https://sentinel.example/", "https://sentinel.example/again"}));
  ::setenv("PATH", path.c_str(), 1);
  shell_->set_hooks(&hooks_);
}

TEST_F(ShellTest, ExitFromATaskEndsTheLoopWithItsCodeAndClosesTheWindows) {
  open("main", kLocalIndex);
  QEventLoop loop;
  // Ends the loop with -1 after 15000 ms if the exit never arrives.
  QTimer::singleShot(15000, &loop, [&] { loop.exit(-1); });  // bounded
  std::thread task([&] { shell_->exit(3); });
  // The exit asked from another thread ends this loop with its code, 3.
  EXPECT_EQ(loop.exec(), 3);
  task.join();
  // A short wait gives the windows' closing time to finish before the checks.
  wait_until([] { return false; }, 100);
  EXPECT_FALSE(shell_->has_window("main"));  // closed without asking the core
  EXPECT_FALSE(shell_->restart_requested());
}

TEST_F(ShellTest, RestartLetsGoOfTheInstanceBeforeTheLoopEnds) {
  const std::filesystem::path runtime = dir_.path() / "run";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const QString folder = QString::fromStdString(runtime.string());
  shell::SingleInstance instance(folder, QStringLiteral("example.tovik.desktop"));
  ASSERT_EQ(instance.claim({"tovik"}, "/"), shell::SingleInstance::Outcome::First);
  shell_->set_single_instance(&instance);
  shell_->restart();
  EXPECT_TRUE(shell_->restart_requested());
  shell::SingleInstance next(folder, QStringLiteral("example.tovik.desktop"));
  // A second claim succeeds while the first instance object still exists, so the restart released
  // the socket and lock itself.
  EXPECT_EQ(next.claim({"tovik"}, "/"), shell::SingleInstance::Outcome::First);
  // Detached before the local instance is destroyed at the end of the test.
  shell_->set_single_instance(nullptr);
}

class HandOverHooks : public testing::ScriptedHooks {
 public:
  using ScriptedHooks::ScriptedHooks;
  std::vector<std::vector<std::string>> launches;
  // Records the launch, then lets ScriptedHooks handle it; that is what shows the main window.
  void on_second_instance(const std::vector<std::string>& args, std::string_view cwd) override {
    launches.push_back(args);
    ScriptedHooks::on_second_instance(args, cwd);
  }
};

TEST_F(ShellTest, ASecondLaunchHandsOverShowsTheFirstAndEndsWithZero) {
  const std::filesystem::path runtime = dir_.path() / "run";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  shell::SingleInstance instance(QString::fromStdString(runtime.string()), QStringLiteral("example.tovik.desktop"));
  ASSERT_EQ(instance.claim({"tovik"}, "/"), shell::SingleInstance::Outcome::First);
  HandOverHooks hooks(*shell_);
  shell_->set_hooks(&hooks);
  shell_->set_single_instance(&instance);
  ASSERT_TRUE(hooks.on_setup({"tovik", "--hidden"}));
  EXPECT_FALSE(shell_->is_window_visible("main"));

  // The second program is started with raw bytes as its arguments: a file name from the
  // command line need not be UTF-8.
  const std::string runtime_env = "XDG_RUNTIME_DIR=" + runtime.string();
  auto launch = [&](std::vector<std::string> args) -> std::optional<int> {
    // argv[0] is the program's path; the hand-over passes it on, as the later check of launches[1]
    // shows.
    args.insert(args.begin(), TOVIK_PROGRAM);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    // Copies the test's environment with XDG_RUNTIME_DIR replaced, so the second program looks for
    // the instance in the same folder.
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env_strings.emplace_back(*e);
    }
    env_strings.push_back(runtime_env);
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, TOVIK_PROGRAM, nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
    int status = 0;
    // Polls with WNOHANG inside wait_until instead of blocking, so this process can answer the
    // hand-over while it waits; after 60000 the child is killed.
    if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60000)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    // A normal exit gives its code; death by a signal gives 128 plus the signal, so SIGKILL (9)
    // gives 137.
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(128 + WTERMSIG(status));
  };

  EXPECT_EQ(launch({"--hidden"}), std::optional<int>(0));
  ASSERT_TRUE(wait_until([&] { return !hooks.launches.empty(); }));
  ASSERT_EQ(hooks.launches[0].size(), 2u);
  EXPECT_EQ(hooks.launches[0][1], "--hidden");
  // A second launch shows the first instance's window even though it passed --hidden.
  EXPECT_TRUE(shell_->is_window_visible("main"));  // shown even though it said "--hidden"

  ASSERT_TRUE(shell_->hide_window("main"));
  EXPECT_EQ(launch({"bad\xff", "--hidden"}), std::optional<int>(0));
  ASSERT_TRUE(wait_until([&] { return hooks.launches.size() == 2; }));
  // The invalid byte arrives as U+FFFD and the other arguments arrive unchanged.
  EXPECT_EQ(hooks.launches[1], (std::vector<std::string>{TOVIK_PROGRAM, "bad\uFFFD", "--hidden"}));
  EXPECT_TRUE(shell_->is_window_visible("main"));
  shell_->set_single_instance(nullptr);
}

TEST(PageTable, PutsThePolicyAheadOfEverythingItMustCover) {
  struct Row {
    const char* name;
    const char* html;
    const char* expected;
  };
  // The meta goes right after the head tag, whatever its case and attributes. A header element is
  // not a head, and with no head the meta goes at the very start.
  const std::vector<Row> rows = {
      {"after the head tag", "<!doctype html><html><head><title>t</title></head></html>",
       "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\"p\"><title>t</title></head></html>"},
      {"head with attributes", "<HEAD lang=en><script src=a.js></script>",
       "<HEAD lang=en><meta http-equiv=\"Content-Security-Policy\" content=\"p\"><script src=a.js></script>"},
      {"a header element is no head", "<!doctype html><header>x</header>",
       "<!doctype html><meta http-equiv=\"Content-Security-Policy\" content=\"p\"><header>x</header>"},
      {"no tags", "text", "<meta http-equiv=\"Content-Security-Policy\" content=\"p\">text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shell::with_policy_meta(row.html, "p"), row.expected);
  }
  // The policy is escaped for the attribute value: a quote becomes &quot; and & becomes &amp;.
  EXPECT_EQ(shell::with_policy_meta("<head>", "a\"b&c"),
            "<head><meta http-equiv=\"Content-Security-Policy\" content=\"a&quot;b&amp;c\">");
  EXPECT_FALSE(shell::serve_page(shell::test_page_table(), "/missing.html"));
  // A path without a leading slash is not found, even though index.html exists.
  EXPECT_FALSE(shell::serve_page(shell::test_page_table(), "index.html"));
  auto css = shell::serve_page(shell::test_page_table(), "/style.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->mime, "text/css");
  EXPECT_EQ(css->body, tovik::testing::read_file(std::filesystem::path(TOVIK_E2E_PAGES) / "style.css"));
}

}  // namespace
}  // namespace tovik::e2e

namespace {

// The plain page that the matrix, event and pop-up tests load on the service's hosts.
const char* kServicePage = "<!doctype html><html><head><title>service</title></head><body>service</body></html>";
// A page that, with no click, keeps sending its window away and asking for new windows.
const char* kLoopPage =
    "<!doctype html><html><body>loop<script>var n = 0; var timer = setInterval(function () { n++;"
    " location = 'mailto:m' + n + '@example.org'; location = 'https://outside.example/' + n;"
    " window.open('mailto:w' + n + '@example.org'); window.open('https://outside.example/w' + n); }, 20);"
    " function stop() { clearInterval(timer); }</script></body></html>";
// The link fills the width and is 400 px tall, so a click at (100, 100) lands on it. painted is
// set only after two animation frames.
const char* kClickPage =
    "<!doctype html><html><body style='margin:0'><a href='https://clicked.example/link'"
    " style='display:block;width:100%;height:400px'>click</a><script>requestAnimationFrame(function () {"
    " requestAnimationFrame(function () { window.painted = true; }); });</script></body></html>";
// Collects the two frames' messages into framesSeen, in arrival order.
const char* kHostPage =
    "<!doctype html><html><body><script>window.framesSeen = [];"
    "window.addEventListener('message', function (e) { window.framesSeen.push(e.data); });</script>"
    "<iframe src=\"https://www.tovik.example/frame.html\"></iframe>"
    "<iframe src=\"https://foreign.test/frame.html\"></iframe></body></html>";
// Each frame reports whether it can see the bridge object or the web channel transport, sent to
// any parent origin.
const char* kFramePage =
    "<!doctype html><html><body><script>parent.postMessage(JSON.stringify({object: typeof window.__TOVIK__,"
    " transport: !!(window.qt && window.qt.webChannelTransport)}), '*');</script></body></html>";
const char* kDarkServicePage =
    "<!doctype html><html><head><style>:root{color-scheme:dark}</style></head><body>dark</body></html>";
// Tries to load an image from the local scheme and records whether it loaded or failed.
const char* kEmbedPage =
    "<!doctype html><html><body><img src=\"tovik://localhost/logo.png\""
    " onload=\"window.imageState = 'loaded'\" onerror=\"window.imageState = 'error'\"></body></html>";

}  // namespace

// InitGoogleTest runs first, so test flags are stripped before Qt sees argc and argv.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A private home for the whole run; each test keeps its own files in its own folder.
  static tovik::testing::TempDir home;
  tovik::e2e::use_private_home(home.path());

  // Registering the scheme and setting AA_ShareOpenGLContexts both have to happen before the
  // QApplication is made; the web engine requires that order.
  tovik::shell::register_local_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);

  // The service's hosts and a foreign one, all on the test's own server on 127.0.0.1.
  static tovik::e2e::TestHttpsServer server;
  // If the certificate or server fails, g_https_port stays 0 and every service-page test skips.
  if (auto certificate = tovik::e2e::make_test_certificate(home.path()); certificate && server.start(*certificate)) {
    server.add("/service.html", kServicePage);
    server.add("/host.html", kHostPage);
    server.add("/frame.html", kFramePage);
    server.add("/embed.html", kEmbedPage);
    server.add("/loop.html", kLoopPage);
    server.add("/click.html", kClickPage);
    server.add("/dark.html", kDarkServicePage);
    tovik::e2e::g_https_port = server.port();
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    const std::string rules = "--host-resolver-rules=\"MAP *.tovik.example " + target + ", MAP tovik.example " +
                              target + ", MAP foreign.test " + target + ", MAP loop.vercel.app " + target + "\"";
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", rules.c_str(), 1);
  }
  static QProcess bus;
  // Without a bus, g_bus_address stays empty and the notification tests skip.
  if (auto address = tovik::e2e::start_private_bus(bus)) {
    tovik::e2e::g_bus_address = *address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->toUtf8().constData(), 1);
  }
  const int code = RUN_ALL_TESTS();
  // The bus daemon is static and would otherwise outlive the run, so it is killed, with up to 5000
  // ms allowed for it to finish.
  bus.kill();
  bus.waitForFinished(5000);
  return code;
}
