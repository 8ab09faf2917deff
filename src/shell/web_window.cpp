#include "shell/web_window.hpp"

#include <QChildEvent>
#include <QCloseEvent>
#include <QPalette>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWindow>

#include <utility>

#include "shell/bridge.hpp"
#include "shell/qt_text.hpp"

namespace tovik::shell {

QWebEngineScript document_script(const char* name, const QString& source, QWebEngineScript::ScriptWorldId world) {
  QWebEngineScript script;
  script.setName(QString::fromUtf8(name));
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(world);
  script.setRunsOnSubFrames(false);
  return script;
}

WebPage::WebPage(QWebEngineProfile& profile, std::string label, BridgeHost& host, QObject* parent)
    : QWebEnginePage(&profile, parent), label_(std::move(label)), host_(host) {
  // The page is drawn over its window, which paints the background (see WebWindow). An
  // opaque page colour would not do: under a page with a dark colour scheme the engine paints
  // its own dark grey instead, and while the two colours differ in a page view that has never
  // been shown, the engine's compositor thread wakes at the display's frame rate for ever
  // (about 0.5 % of a core for a window hidden in the tray). With no colour of the page's own
  // there is nothing to differ, whatever the page.
  setBackgroundColor(Qt::transparent);

  // One channel and one bridge per page: a channel shared by two pages cannot tell which of
  // them made a call. The transport goes into the program's own script world, in the top
  // frame only, so that no page script reaches it.
  channel_ = new QWebChannel(this);
  bridge_ = new Bridge(*this, label_, host_);
  channel_->registerObject(QStringLiteral("tovik"), bridge_);
  setWebChannel(channel_, QWebEngineScript::ApplicationWorld);
  scripts().insert(document_script("tovik-bridge", bridge_page_script(), QWebEngineScript::MainWorld));
  scripts().insert(document_script("tovik-relay", bridge_relay_script(), QWebEngineScript::ApplicationWorld));

  // A navigation that the core refused also ends in a failed "load" of the page that stays:
  // only loads that brought a page count.
  connect(this, &QWebEnginePage::loadFinished, this, [this](bool ok) {
    if (bridge_) bridge_->load_finished();
    ShellHooks* hooks = host_.hooks();
    if (ok && hooks) hooks->on_page_load(label_, utf8(url().toString(QUrl::FullyEncoded)));
  });
  // The program opens no window for a page by itself; the core decides.
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    ShellHooks* hooks = host_.hooks();
    user_input_ = false;  // the engine itself tells whether the user asked for this window
    if (hooks && hooks->on_new_window_request(label_, utf8(request.requestedUrl().toString(QUrl::FullyEncoded)),
                                              request.isUserInitiated())) {
      host_.open_popup(request);
    }
  });
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (!is_main_frame) return true;
  ShellHooks* hooks = host_.hooks();
  // The engine calls a script's navigation a link click too, so the type tells nothing; what
  // counts is the user's input since the last request.
  const bool gesture = std::exchange(user_input_, false);
  const bool go = !hooks || hooks->on_navigation(label_, utf8(url.toString(QUrl::FullyEncoded)), gesture);
  // From here on the document that shows is on its way out, even while it still shows.
  if (go && bridge_) bridge_->navigation_started();
  return go;
}

void WebPage::load_url(const QUrl& url) {
  if (bridge_) bridge_->navigation_started();
  setUrl(url);
}

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                       const QString& source) {
  Q_EMIT console_message(message, line, source);
}

WebWindow::WebWindow(QWebEngineProfile& profile, const WindowDescription& d, BridgeHost& host)
    : label_(d.label), host_(host) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(qstr(d.title));
  // The background of the window and of its page before the page paints (the page itself is
  // transparent): black, or the engine's own white.
  QPalette colours = palette();
  if (d.dark || d.black_background) {
    colours.setColor(QPalette::Window, Qt::black);
    colours.setColor(QPalette::Base, Qt::black);
    colours.setColor(QPalette::WindowText, QColor(0xfa, 0xfa, 0xfa));
  } else {
    colours.setColor(QPalette::Window, Qt::white);
  }
  setPalette(colours);
  setAutoFillBackground(true);
  page_ = new WebPage(profile, label_, host_, this);
  setPage(page_);
  // A pop-up's script may close its own window once it is done (a sign-in, say).
  connect(page_, &QWebEnginePage::windowCloseRequested, this, &QWidget::close);
  if (d.width > 0 && d.height > 0) resize(d.width, d.height);
  if (d.min_width > 0 || d.min_height > 0) setMinimumSize(d.min_width, d.min_height);
  if (!d.resizable) setFixedSize(d.width, d.height);
}

void WebWindow::close_for_exit() {
  exiting_ = true;
  close();
}

void WebWindow::childEvent(QChildEvent* event) {
  QWebEngineView::childEvent(event);
  // Added while the engine still constructs it: only its widget flag can be read yet, and the
  // window is held once the engine is done with it.
  if (event->added() && event->child()->isWidgetType() && ++render_widgets_ > 1 && !isVisible()) {
    QMetaObject::invokeMethod(this, &WebWindow::hold_unseen, Qt::QueuedConnection);
  }
}

void WebWindow::hold_unseen() {
  if (isVisible()) return;  // shown meanwhile, or held already
  unseen_ = true;
  setAttribute(Qt::WA_DontShowOnScreen, true);
  show();  // the page is hidden in showEvent
}

void WebWindow::end_unseen() {
  if (!unseen_) return;
  unseen_ = false;
  hide();
  setAttribute(Qt::WA_DontShowOnScreen, false);
  // A window that the desktop has never seen gets its platform window anew when it shows.
  if (!shown_to_user_) {
    if (QWindow* handle = windowHandle()) handle->destroy();
  }
}

void WebWindow::show_to_user() {
  end_unseen();
  show();
}

void WebWindow::show_minimized_to_user() {
  end_unseen();
  showMinimized();
}

void WebWindow::hide_from_user() {
  // A held window is hidden from the user already, and must stay held.
  if (!unseen_) hide();
}

// A minimised window shows nothing: its page is hidden as in a browser, so that it neither
// makes frames nor runs the timers that a page keeps only while it is seen.
// A window shown minimised becomes minimised before it shows, and showing makes the page
// visible: so both the state change and the show look.
void WebWindow::changeEvent(QEvent* event) {
  QWebEngineView::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || !isVisible() || unseen_) return;
  page_->setVisible(!isMinimized());
}

void WebWindow::showEvent(QShowEvent* event) {
  QWebEngineView::showEvent(event);
  if (unseen_) {
    page_->setVisible(false);  // after the view made it visible
    return;
  }
  shown_to_user_ = true;
  if (isMinimized()) page_->setVisible(false);
}

void WebWindow::closeEvent(QCloseEvent* event) {
  ShellHooks* hooks = host_.hooks();
  if (!exiting_ && hooks && hooks->on_close_requested(label_)) {
    event->ignore();
    return;
  }
  event->accept();
  Q_EMIT closing();
}

}  // namespace tovik::shell
