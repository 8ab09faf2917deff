// The core's `Shell` carried out with Qt: web-view windows by label, events to pages, the
// tray, links, notifications, start at login, window-state persistence, exit and restart.
// Calls from other threads are carried to the main thread: operations are queued, queries
// wait for the main thread's answer. The main thread itself never waits for another thread.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/shell.hpp"
#include "app/shell_hooks.hpp"
#include "shell/bridge.hpp"
#include "shell/page_table.hpp"

class QAction;
class QTimer;
class QWebEngineNewWindowRequest;
class QWebEngineProfile;

namespace tovik::shell {

class NotificationQueue;
class PageSchemeHandler;
class SingleInstance;
class Tray;
class WebWindow;

struct QtShellOptions {
  const PageTable* pages = nullptr;
  std::filesystem::path window_state_file;   // ".window-state.json" in the configuration folder
  std::filesystem::path web_storage_folder;  // cookies and caches of the web profile
  std::set<std::string, std::less<>> untracked_windows = {"settings", "diagnostics"};
  unsigned restore_flags = 55;  // aspects applied from the saved state when a window is made
  std::function<std::expected<bool, std::string>()> autostart_enabled;
  std::function<ShellResult(bool)> set_autostart;
};

class QtShell : public QObject, public Shell, public BridgeHost {
  Q_OBJECT
 public:
  explicit QtShell(QtShellOptions options);
  ~QtShell() override;

  void set_hooks(ShellHooks* hooks) { hooks_ = hooks; }
  // Hands later launches to the core; released before a restart.
  void set_single_instance(SingleInstance* instance);
  // Calls the core's setup from the event loop once it runs; an error ends the loop with 1.
  void start(std::vector<std::string> args);
  bool restart_requested() const { return restart_requested_; }

  // Main thread only.
  WebWindow* window(std::string_view label) const;
  QWebEngineProfile& profile() { return *profile_; }
  Tray* tray() { return tray_.get(); }

  // Shell.
  bool has_window(std::string_view label) override;
  ShellResult show_window(std::string_view label) override;
  ShellResult hide_window(std::string_view label) override;
  ShellResult unminimize_window(std::string_view label) override;
  ShellResult minimize_window(std::string_view label) override;
  ShellResult focus_window(std::string_view label) override;
  bool is_window_visible(std::string_view label) override;
  bool is_window_focused(std::string_view label) override;
  bool is_window_minimized(std::string_view label) override;
  std::optional<std::string> window_url(std::string_view label) override;
  ShellResult navigate_window(std::string_view label, std::string_view url) override;
  ShellResult create_window(const WindowDescription& description) override;
  ShellResult save_window_state(unsigned flags) override;
  ShellResult emit_event(std::string_view label, std::string_view name, std::string_view payload) override;
  ShellResult create_tray(const TrayDescription& description) override;
  bool tray_available() override;
  std::optional<bool> tray_item_checked(TrayItem item) override;
  ShellResult set_tray_item_text(TrayItem item, std::string_view text) override;
  ShellResult set_tray_item_checked(TrayItem item, bool checked) override;
  ShellResult set_tray_item_enabled(TrayItem item, bool enabled) override;
  ShellResult set_tray_tooltip(std::string_view text) override;
  ShellResult open_link(std::string_view url) override;
  void notify(std::string_view title, std::string_view body, std::function<void(ShellResult)> done) override;
  std::expected<bool, std::string> autostart_enabled() override;
  ShellResult set_autostart(bool enabled) override;
  void exit(int code) override;
  void restart() override;

  // BridgeHost.
  ShellHooks* hooks() override { return hooks_; }
  std::shared_ptr<MainThreadGate> gate() override { return gate_; }
  void close_window(const std::string& label) override;
  void open_popup(QWebEngineNewWindowRequest& request) override;

 protected:
  // Notes the user's input in a window for its page (`WebPage::note_user_input`).
  bool eventFilter(QObject* watched, QEvent* event) override;

 Q_SIGNALS:
  // A window exists and has not started loading yet.
  void window_created(const QString& label, tovik::shell::WebWindow* window);

 private:
  ShellResult run(std::function<ShellResult()> work);
  template <class T>
  T ask(std::function<T()> work, T fallback);
  std::expected<WebWindow*, std::string> find(std::string_view label) const;
  ShellResult with_window(std::string_view label, std::function<void(WebWindow&)> work);
  ShellResult with_item(TrayItem item, std::function<void(QAction&)> work);
  void restore_state(WebWindow& window);
  void end_loop(int code);

  QtShellOptions options_;
  ShellHooks* hooks_ = nullptr;
  SingleInstance* single_instance_ = nullptr;
  std::shared_ptr<MainThreadGate> gate_;
  std::unique_ptr<PageSchemeHandler> scheme_handler_;
  std::unique_ptr<QWebEngineProfile> profile_;
  std::map<std::string, QPointer<WebWindow>, std::less<>> windows_;
  std::set<std::string, std::less<>> popups_;  // never saved in the window state
  unsigned popup_count_ = 0;
  std::unique_ptr<NotificationQueue> notifications_;
  std::unique_ptr<Tray> tray_;
  QTimer* tray_watch_ = nullptr;  // owned by this object
  bool tray_seen_ = false;        // availability at the last look
  QIcon icon_;
  bool exiting_ = false;
  bool restart_requested_ = false;
};

}  // namespace tovik::shell
