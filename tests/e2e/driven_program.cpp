// The real program (the shell, the application core and the compiled-in pages, started as
// main.cpp starts them) with a line protocol on standard input, so that a test can drive its
// life cycle from outside: tray menu items, a pop-up from the main window, a restart, and a
// setup that fails with every kind of window open. It writes "ready" once setup is done and
// answers "windows" with the labels of its windows.
//
//   menu <id>        the tray menu item <id>, as a click on it would send it
//   popup <address>  the main window's page opens <address> in a new window
//   windows          writes "windows <label>,<label>,..." (sorted)
//   restart          the shell's restart, the last step of an installed update
//   navigate <address>  the main window goes to <address>, as the program sends it there
//   url              writes "url <address>" of the main window's document once it has loaded
//   call <command> <arguments>  the main window's page calls the command with the arguments (a
//                    JSON object) and the program writes "reply ok:<result>" or "reply err:<text>"
//
// With "--fail-setup" setup opens the local windows and a pop-up and then fails.
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <QVariant>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "app/hooks.hpp"
#include "app/lifecycle.hpp"
#include "shell/page_table.hpp"
#include "shell/qt_shell.hpp"
#include "shell/run.hpp"
#include "shell/web_window.hpp"

namespace {

using namespace tovik;

constexpr const char* kPopupAddress = "https://accounts.google.com/o/oauth2/auth";

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads line by line
}

class DrivenHooks final : public ShellHooks {
 public:
  DrivenHooks(shell::QtShell& shell, std::unique_ptr<ShellHooks> core) : shell_(shell), core_(std::move(core)) {}

  std::expected<void, std::string> on_setup(const std::vector<std::string>& args) override {
    auto done = core_->on_setup(args);
    if (!done) return done;
    listen_to_stdin();
    if (std::find(args.begin(), args.end(), "--fail-setup") != args.end()) {
      core_->on_tray_menu("settings");
      core_->on_tray_menu("diagnostics");
      open_popup(kPopupAddress);
      QEventLoop wait;
      QTimer poll;
      QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
        if (shell_.has_window("popup-1")) wait.quit();
      });
      poll.start(20);
      QTimer::singleShot(60'000, &wait, &QEventLoop::quit);
      wait.exec();
      say(labels());
      return std::unexpected(std::string("setup failed on purpose"));
    }
    say("ready");
    return {};
  }
  bool on_close_requested(std::string_view label) override { return core_->on_close_requested(label); }
  bool on_navigation(std::string_view label, std::string_view url) override { return core_->on_navigation(label, url); }
  bool on_new_window_request(std::string_view label, std::string_view url) override {
    return core_->on_new_window_request(label, url);
  }
  void on_page_load(std::string_view label, std::string_view url) override { core_->on_page_load(label, url); }
  void on_tray_menu(std::string_view id) override { core_->on_tray_menu(id); }
  void on_tray_icon(const TrayIconEvent& event) override { core_->on_tray_icon(event); }
  void on_command(std::string_view label, std::string_view command, const json::Json& args,
                  ReplyCallback reply) override {
    core_->on_command(label, command, args, std::move(reply));
  }
  void on_second_instance(const std::vector<std::string>& args, std::string_view cwd) override {
    core_->on_second_instance(args, cwd);
  }

 private:
  void listen_to_stdin() {
    stdin_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(stdin_.get(), &QSocketNotifier::activated, [this] { read_commands(); });
  }

  void read_commands() {
    char chunk[512];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      stdin_->setEnabled(false);  // the test went away; the program goes on as it is
      return;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      run(line);
    }
  }

  void run(const std::string& line) {
    if (line.starts_with("menu ")) {
      core_->on_tray_menu(line.substr(5));
    } else if (line.starts_with("popup ")) {
      open_popup(line.substr(6));
    } else if (line == "windows") {
      say(labels());
    } else if (line == "restart") {
      shell_.restart();
    } else if (line.starts_with("navigate ")) {
      (void)shell_.navigate_window("main", line.substr(9));
    } else if (line == "url") {
      say_url();
    } else if (line.starts_with("call ")) {
      const std::string rest = line.substr(5);
      const auto space = rest.find(' ');
      call(rest.substr(0, space), space == std::string::npos ? "{}" : rest.substr(space + 1));
    } else {
      say("unknown command " + line);
    }
  }

  void open_popup(const std::string& address) {
    shell::WebWindow* main = shell_.window("main");
    if (!main) return;
    main->web_page().runJavaScript(QStringLiteral("window.open('%1', '_blank', 'width=400,height=300'); 0")
                                       .arg(QString::fromStdString(address)));
  }

  void say_url() {
    shell::WebWindow* main = shell_.window("main");
    if (!main) {
      say("url none");
      return;
    }
    main->web_page().runJavaScript(QStringLiteral("document.readyState === 'complete' ? location.href : ''"),
                                   [](const QVariant& href) { say("url " + href.toString().toStdString()); });
  }

  // The page's own call through the program's IPC object, answered once its promise settles.
  void call(const std::string& command, const std::string& args) {
    shell::WebWindow* main = shell_.window("main");
    if (!main) {
      say("reply err:no main window");
      return;
    }
    const QString script = QStringLiteral(
        "window.__drivenReply = null; try { window.__TOVIK__.core.invoke('%1', %2).then("
        "function (v) { window.__drivenReply = 'ok:' + JSON.stringify(v); },"
        " function (e) { window.__drivenReply = 'err:' + e; }); }"
        " catch (e) { window.__drivenReply = 'err:' + e; } 0")
                               .arg(QString::fromStdString(command), QString::fromStdString(args));
    main->web_page().runJavaScript(script);
    // Asked again every 20 ms until the answer is there; answers that arrive after it are dropped.
    auto* poll = new QTimer(main);
    auto done = std::make_shared<bool>(false);
    auto waited = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, main, [main, poll, done, waited] {
      if (*done) return;
      if (++*waited > 3000) {
        *done = true;
        poll->stop();
        poll->deleteLater();
        say("reply err:no answer");
        return;
      }
      main->web_page().runJavaScript(QStringLiteral("window.__drivenReply"), [poll, done](const QVariant& reply) {
        if (*done || reply.isNull()) return;
        *done = true;
        poll->stop();
        poll->deleteLater();
        std::string text = reply.toString().toStdString();
        std::replace(text.begin(), text.end(), '\n', ' ');
        say("reply " + text);
      });
    });
    poll->start(20);
  }

  std::string labels() const {
    std::string out = "windows ";
    bool first = true;
    for (const std::string label : {"diagnostics", "main", "popup-1", "popup-2", "settings"}) {
      if (!shell_.window(label)) continue;
      out += (first ? "" : ",") + label;
      first = false;
    }
    return out;
  }

  shell::QtShell& shell_;
  std::unique_ptr<ShellHooks> core_;
  std::unique_ptr<QSocketNotifier> stdin_;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  return shell::run_application(
      argc, argv, shell::app_page_table(),
      [](Shell& shell, const shell::StartFolders& folders) -> std::unique_ptr<ShellHooks> {
        auto core = make_application(shell, folders.data);
        if (!core) return nullptr;
        return std::make_unique<DrivenHooks>(static_cast<shell::QtShell&>(shell), std::move(core));
      });
}
