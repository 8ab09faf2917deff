#include "shell/qt_shell.hpp"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <algorithm>
#include <iostream>

#include "app/windows.hpp"
#include "config/config.hpp"
#include "shell/main_thread.hpp"
#include "shell/notifications.hpp"
#include "shell/qt_text.hpp"
#include "shell/scheme_handler.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"
#include "shell/web_window.hpp"
#include "shell/window_state.hpp"
#include "support/text.hpp"

namespace tovik::shell {
namespace {

bool load_png(QPixmap& pixmap, std::span<const unsigned char> png) {
  return pixmap.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()), "PNG");
}

// The window and tray icon: every image of the table's icon set, so that each size the desktop
// asks for is drawn from its own image rather than scaled; a table without an icon set gives
// the logo.
QIcon icon_from_pages(const PageTable* pages) {
  if (!pages) return {};
  QIcon icon;
  for (const PageIcon& image : pages->icons) {
    QPixmap pixmap;
    if (load_png(pixmap, image.png)) icon.addPixmap(pixmap);
  }
  if (!icon.isNull()) return icon;
  auto logo = serve_page(*pages, "/logo.png");
  QPixmap pixmap;
  if (!logo || !load_png(pixmap, std::span(reinterpret_cast<const unsigned char*>(logo->body.data()), logo->body.size()))) {
    return {};
  }
  return QIcon(pixmap);
}

WindowState current_state(const WebWindow& w) {
  WindowState s;
  const bool normal = !w.isMaximized() && !w.isFullScreen();
  const QRect geometry = normal ? w.geometry() : w.normalGeometry();
  s.width = geometry.width();
  s.height = geometry.height();
  s.x = w.pos().x();
  s.y = w.pos().y();
  const QPoint previous = normal ? w.pos() : w.normalGeometry().topLeft();
  s.prev_x = previous.x();
  s.prev_y = previous.y();
  s.maximized = w.isMaximized();
  s.visible = w.visible_to_user();
  s.decorated = !(w.windowFlags() & Qt::FramelessWindowHint);
  s.fullscreen = w.isFullScreen();
  return s;
}

}  // namespace

QtShell::QtShell(QtShellOptions options)
    : options_(std::move(options)),
      gate_(std::make_shared<MainThreadGate>(this)),
      notifications_(std::make_unique<NotificationQueue>(qstr(config::kProductName))) {
  QApplication::setQuitOnLastWindowClosed(false);  // closing a window never ends the program
  icon_ = icon_from_pages(options_.pages);
  if (icon_.isNull()) icon_ = QApplication::windowIcon();
  else QApplication::setWindowIcon(icon_);

  // A profile of the program's own, so that the local scheme's handler is installed nowhere
  // else; the pages keep their sign-in across starts in the per-user data folder.
  static const PageTable kNoPages{};
  scheme_handler_ = std::make_unique<PageSchemeHandler>(options_.pages ? *options_.pages : kNoPages, nullptr);
  profile_ = std::make_unique<QWebEngineProfile>(QStringLiteral("tovik"));
  if (!options_.web_storage_folder.empty()) {
    profile_->setPersistentStoragePath(QString::fromStdString(options_.web_storage_folder.string()));
  }
  profile_->installUrlSchemeHandler(QByteArray(config::kLocalScheme.data(), config::kLocalScheme.size()),
                                    scheme_handler_.get());
  // The web view's input goes to child widgets that the engine makes and replaces as pages
  // change processes, so the user's input is watched where it all passes.
  qApp->installEventFilter(this);
}

QtShell::~QtShell() {
  qApp->removeEventFilter(this);
  gate_->close();
  exiting_ = true;
  tray_.reset();
  // Pages go before their profile; the windows are top-level widgets that delete themselves
  // on close, so what is left of them is deleted here.
  auto left = std::exchange(windows_, {});
  for (auto& [label, w] : left) delete w.data();
  profile_.reset();
}

bool QtShell::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  const bool input = type == QEvent::MouseButtonPress || type == QEvent::KeyPress || type == QEvent::TouchBegin;
  if (input && event->spontaneous() && watched->isWidgetType()) {
    if (auto* w = qobject_cast<WebWindow*>(static_cast<QWidget*>(watched)->window())) w->web_page().note_user_input();
  }
  return QObject::eventFilter(watched, event);
}

void QtShell::set_single_instance(SingleInstance* instance) {
  single_instance_ = instance;
  if (!instance) return;
  instance->on_second_launch([this](const std::vector<std::string>& args, const std::string& cwd) {
    if (hooks_) hooks_->on_second_instance(args, cwd);
  });
}

void QtShell::start(std::vector<std::string> args) {
  QTimer::singleShot(0, this, [this, args = std::move(args)] {
    if (!hooks_) return;
    auto ready = hooks_->on_setup(args);
    if (!ready) {
      std::cerr << "error while running " << config::kDisplayName << ": " << ready.error() << "\n";
      end_loop(1);
    }
  });
}

void QtShell::end_loop(int code) {
  exiting_ = true;
  // A closing window takes itself out of `windows_`, so the walk goes over a copy.
  std::vector<QPointer<WebWindow>> open;
  open.reserve(windows_.size());
  for (const auto& [label, w] : windows_) open.push_back(w);
  for (const QPointer<WebWindow>& w : open) {
    if (w) w->close_for_exit();
  }
  QCoreApplication::exit(code);
}

ShellResult QtShell::run(std::function<ShellResult()> work) {
  if (MainThreadGate::on_main_thread()) return work();
  if (!gate_->post([work = std::move(work)] { (void)work(); })) return std::unexpected(std::string("the shell has ended"));
  return {};
}

template <class T>
T QtShell::ask(std::function<T()> work, T fallback) {
  return gate_->query<T>(std::move(work), fallback);
}

WebWindow* QtShell::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

std::expected<WebWindow*, std::string> QtShell::find(std::string_view label) const {
  if (WebWindow* w = window(label)) return w;
  return std::unexpected("no window labelled " + std::string(label));
}

ShellResult QtShell::with_window(std::string_view label, std::function<void(WebWindow&)> work) {
  return run([this, label = std::string(label), work = std::move(work)]() -> ShellResult {
    auto w = find(label);
    if (!w) return std::unexpected(w.error());
    work(**w);
    return {};
  });
}

bool QtShell::has_window(std::string_view label) {
  return ask<bool>([this, l = std::string(label)] { return window(l) != nullptr; }, false);
}

ShellResult QtShell::show_window(std::string_view label) {
  return with_window(label, [](WebWindow& w) { w.show_to_user(); });
}

ShellResult QtShell::hide_window(std::string_view label) {
  return with_window(label, [](WebWindow& w) { w.hide_from_user(); });
}

ShellResult QtShell::unminimize_window(std::string_view label) {
  return with_window(label, [](WebWindow& w) {
    if (w.isMinimized()) w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
  });
}

ShellResult QtShell::minimize_window(std::string_view label) {
  // Shown minimised: the task bar keeps a way back to it (a hidden window has none).
  return with_window(label, [](WebWindow& w) { w.show_minimized_to_user(); });
}

ShellResult QtShell::focus_window(std::string_view label) {
  return with_window(label, [](WebWindow& w) {
    w.raise();
    w.activateWindow();
  });
}

bool QtShell::is_window_visible(std::string_view label) {
  return ask<bool>([this, l = std::string(label)] { WebWindow* w = window(l); return w && w->visible_to_user(); }, false);
}

bool QtShell::is_window_focused(std::string_view label) {
  return ask<bool>([this, l = std::string(label)] { WebWindow* w = window(l); return w && w->isActiveWindow(); }, false);
}

bool QtShell::is_window_minimized(std::string_view label) {
  return ask<bool>([this, l = std::string(label)] { WebWindow* w = window(l); return w && w->isMinimized(); }, false);
}

std::optional<std::string> QtShell::window_url(std::string_view label) {
  return ask<std::optional<std::string>>(
      [this, l = std::string(label)]() -> std::optional<std::string> {
        WebWindow* w = window(l);
        if (!w) return std::nullopt;
        const QUrl url = w->web_page().url();
        if (!url.isValid() || url.isEmpty()) return std::nullopt;
        return utf8(url.toString(QUrl::FullyEncoded));
      },
      std::nullopt);
}

ShellResult QtShell::navigate_window(std::string_view label, std::string_view url) {
  const QUrl target(qstr(url), QUrl::StrictMode);
  if (!target.isValid() || target.isRelative()) return std::unexpected("invalid url: " + text::quoted_prefix(url));
  return with_window(label, [target](WebWindow& w) { w.web_page().load_url(target); });
}

ShellResult QtShell::create_window(const WindowDescription& description) {
  return run([this, d = description]() -> ShellResult {
    if (window(d.label)) return std::unexpected("a window labelled " + d.label + " exists already");
    const QUrl url(qstr(d.url), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return std::unexpected("invalid url: " + text::quoted_prefix(d.url));
    // A top-level widget: it deletes itself when closed (the core let the close go ahead),
    // and the shell deletes what is left at the end.
    auto* w = new WebWindow(*profile_, d, *this);
    if (!icon_.isNull()) w->setWindowIcon(icon_);
    windows_[d.label] = w;
    connect(w, &WebWindow::closing, this, [this, w] {
      if (auto it = windows_.find(w->label()); it != windows_.end() && it->second == w) windows_.erase(it);
    });
    const bool tracked = !options_.untracked_windows.contains(d.label);
    bool placed = false;
    if (tracked) {
      const WindowStates states = load_window_states(options_.window_state_file);
      if (auto it = states.find(d.label); it != states.end()) {
        const WindowState& s = it->second;
        const unsigned flags = options_.restore_flags;
        if ((flags & state_flags::kSize) && s.width > 0 && s.height > 0) w->resize(s.width, s.height);
        if (flags & state_flags::kPosition) {
          const QPoint at = s.maximized ? QPoint(s.prev_x, s.prev_y) : QPoint(s.x, s.y);
          if (QGuiApplication::screenAt(at)) {
            w->move(at);
            placed = true;
          }
        }
        if ((flags & state_flags::kDecorations) && !s.decorated) w->setWindowFlag(Qt::FramelessWindowHint, true);
        Qt::WindowStates state = w->windowState();
        if ((flags & state_flags::kMaximized) && s.maximized) state |= Qt::WindowMaximized;
        if ((flags & state_flags::kFullscreen) && s.fullscreen) state |= Qt::WindowFullScreen;
        w->setWindowState(state);
        // Visibility is never restored: the core alone decides whether a window shows.
      }
    }
    if (d.centered && !placed) {
      if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
      }
    }
    Q_EMIT window_created(QString::fromStdString(d.label), w);
    w->web_page().load_url(url);
    if (d.visible) {
      w->show_to_user();
      w->raise();
      w->activateWindow();
    }
    return {};
  });
}

ShellResult QtShell::save_window_state(unsigned flags) {
  return run([this, flags]() -> ShellResult {
    WindowStates states = load_window_states(options_.window_state_file);
    for (const auto& [label, w] : windows_) {
      if (!w || options_.untracked_windows.contains(label) || popups_.contains(label)) continue;
      const WindowState saved = states.contains(label) ? states[label] : WindowState{};
      states[label] = merge_window_state(saved, current_state(*w), flags);
    }
    for (const std::string& label : options_.untracked_windows) {
      if (auto it = states.find(label); it != states.end()) states.erase(it);
    }
    return save_window_states(options_.window_state_file, states);
  });
}

ShellResult QtShell::emit_event(std::string_view label, std::string_view name, std::string_view payload) {
  return with_window(label, [n = qstr(name), p = qstr(payload)](WebWindow& w) {
    if (Bridge* bridge = w.web_page().bridge()) bridge->deliver_event(n, p);
  });
}

ShellResult QtShell::create_tray(const TrayDescription& description) {
  return run([this, d = description]() -> ShellResult {
    if (tray_) return std::unexpected(std::string("the tray icon exists already"));
    tray_ = std::make_unique<Tray>(d, icon_, [this] { return hooks_; });
    // Qt tells nobody when a tray host comes or goes, so the shell looks now and then and
    // reports a change to the core; the icon is shown again in a tray that appeared.
    tray_seen_ = QSystemTrayIcon::isSystemTrayAvailable();
    tray_watch_ = new QTimer(this);
    connect(tray_watch_, &QTimer::timeout, this, [this] {
      const bool now = QSystemTrayIcon::isSystemTrayAvailable();
      if (now == tray_seen_) return;
      tray_seen_ = now;
      if (now && tray_) tray_->show_again();
      if (hooks_) hooks_->on_tray_availability(now);
    });
    tray_watch_->start(2000);
    return {};
  });
}

bool QtShell::tray_available() {
  return ask<bool>([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, false);
}

ShellResult QtShell::with_item(TrayItem item, std::function<void(QAction&)> work) {
  return run([this, item, work = std::move(work)]() -> ShellResult {
    QAction* action = tray_ ? tray_->item(item) : nullptr;
    if (!action) return std::unexpected(std::string("no such tray menu item"));
    work(*action);
    return {};
  });
}

std::optional<bool> QtShell::tray_item_checked(TrayItem item) {
  return ask<std::optional<bool>>(
      [this, item]() -> std::optional<bool> {
        QAction* action = tray_ ? tray_->item(item) : nullptr;
        if (!action || !action->isCheckable()) return std::nullopt;
        return action->isChecked();
      },
      std::nullopt);
}

ShellResult QtShell::set_tray_item_text(TrayItem item, std::string_view text) {
  return with_item(item, [t = qstr(text)](QAction& a) { a.setText(t); });
}

ShellResult QtShell::set_tray_item_checked(TrayItem item, bool checked) {
  return with_item(item, [checked](QAction& a) { a.setChecked(checked); });
}

ShellResult QtShell::set_tray_item_enabled(TrayItem item, bool enabled) {
  return with_item(item, [enabled](QAction& a) { a.setEnabled(enabled); });
}

ShellResult QtShell::set_tray_tooltip(std::string_view text) {
  return run([this, t = qstr(text)]() -> ShellResult {
    if (!tray_) return std::unexpected(std::string("the tray icon does not exist"));
    tray_->set_tooltip(t);
    return {};
  });
}

// The core decides which links may be opened and hands over the URL module's serialisation;
// the shell passes exactly that text on. A QUrl would re-encode characters that the URL rules
// keep ("|", "`") and refuse hosts that they accept (one that starts with "-"), so here the
// text goes unchanged to the desktop's opener as its one argument. Such a serialisation holds
// no white space and no control character; a text with one is no link of the core's.
ShellResult QtShell::open_link(std::string_view url) {
  const std::string link(url);
  const bool plain = !link.empty() && std::none_of(link.begin(), link.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
  if (!plain) return std::unexpected("invalid url: " + text::quoted_prefix(link));
  return ask<ShellResult>(
      [link]() -> ShellResult {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
        const bool opened = QProcess::startDetached(QStringLiteral("xdg-open"), {qstr(link)});
#else
        const QUrl target = QUrl::fromEncoded(QByteArray::fromStdString(link), QUrl::TolerantMode);
        const bool opened = target.isValid() && QDesktopServices::openUrl(target);
#endif
        if (!opened) return std::unexpected("no program could open " + text::quoted_prefix(link));
        return {};
      },
      std::unexpected(std::string("the shell has ended")));
}

void QtShell::notify(std::string_view title, std::string_view body, std::function<void(ShellResult)> done) {
  auto send = [this, t = qstr(title), b = qstr(body), done]() -> ShellResult {
    notifications_->show(t, b, done);
    return {};
  };
  if (!run(std::move(send)) && done) done(std::unexpected(std::string("the shell has ended")));
}

std::expected<bool, std::string> QtShell::autostart_enabled() {
  if (!options_.autostart_enabled) return false;
  return options_.autostart_enabled();
}

ShellResult QtShell::set_autostart(bool enabled) {
  if (!options_.set_autostart) return std::unexpected(std::string("start at login is not available"));
  return options_.set_autostart(enabled);
}

void QtShell::exit(int code) {
  (void)run([this, code]() -> ShellResult {
    end_loop(code);
    return {};
  });
}

// The program is started again once this one has ended and let go of its single-instance
// socket (see main.cpp); otherwise the new process would only hand over to this one.
void QtShell::restart() {
  (void)run([this]() -> ShellResult {
    restart_requested_ = true;
    if (single_instance_) single_instance_->release();
    end_loop(0);
    return {};
  });
}

// A pop-up gets a label of its own, so that no capability covers it, and the size that its
// opener asked for.
void QtShell::open_popup(QWebEngineNewWindowRequest& request) {
  WindowDescription d;
  d.label = std::string(kPopupLabelPrefix) + std::to_string(++popup_count_);
  d.title = std::string(config::kProductName);
  const QRect asked = request.requestedGeometry();
  d.width = asked.width() > 0 ? asked.width() : 500;
  d.height = asked.height() > 0 ? asked.height() : 650;
  auto* w = new WebWindow(*profile_, d, *this);  // deletes itself when closed
  if (!icon_.isNull()) w->setWindowIcon(icon_);
  windows_[d.label] = w;
  popups_.insert(d.label);
  connect(w, &WebWindow::closing, this, [this, w] {
    if (auto it = windows_.find(w->label()); it != windows_.end() && it->second == w) windows_.erase(it);
    popups_.erase(w->label());
  });
  Q_EMIT window_created(QString::fromStdString(d.label), w);
  request.openIn(&w->web_page());
  w->show_to_user();
  w->raise();
  w->activateWindow();
}

void QtShell::close_window(const std::string& label) {
  if (WebWindow* w = window(label)) w->close();
}

}  // namespace tovik::shell
