// A window of the application: one web view with its own page, web channel and IPC bridge,
// known by its label. The page turns the web engine's navigation, new-window and load
// signals into calls of the core's hooks; the window turns a close into a close request.
#pragma once

#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <string>

#include "model/shell.hpp"
#include "shell/bridge.hpp"

class QWebChannel;
class QWebEngineProfile;

namespace tovik::shell {

class BridgeHost;

// A script that the engine runs in every top-level document as it is created, in `world`.
QWebEngineScript document_script(const char* name, const QString& source, QWebEngineScript::ScriptWorldId world);

class WebPage : public QWebEnginePage {
  Q_OBJECT
 public:
  WebPage(QWebEngineProfile& profile, std::string label, BridgeHost& host, QObject* parent);
  // Null only if something deleted the bridge behind the page's back.
  Bridge* bridge() { return bridge_.data(); }
  // A navigation that the program starts: the documents of the page lose the bridge before
  // the page's address changes, which for these the engine does at once.
  void load_url(const QUrl& url);
  // The user clicked, pressed a key or touched the page's window: the page's next main-frame
  // request counts as the user's own (page scripts can make no such event).
  void note_user_input() { user_input_ = true; }

 Q_SIGNALS:
  // A message of the page's console (for tests and debugging).
  void console_message(const QString& text, int line, const QString& source);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  std::string label_;
  BridgeHost& host_;
  QWebChannel* channel_;  // owned by the page (Qt parent)
  QPointer<Bridge> bridge_;  // owned by the page (Qt parent)
  bool user_input_ = false;  // since the last main-frame request
};

class WebWindow : public QWebEngineView {
  Q_OBJECT
 public:
  WebWindow(QWebEngineProfile& profile, const WindowDescription& description, BridgeHost& host);
  const std::string& label() const { return label_; }
  WebPage& web_page() { return *page_; }
  // Closes the window without asking the core (the application is ending).
  void close_for_exit();

  // Showing and hiding for the user; showing ends a hold off the screen first.
  void show_to_user();
  void show_minimized_to_user();
  void hide_from_user();
  // Visible on the screen (a hold off the screen does not count).
  bool visible_to_user() const { return isVisible() && !unseen_; }

 Q_SIGNALS:
  // The window is closing for good (it deletes itself next).
  void closing();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void childEvent(QChildEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  std::string label_;
  BridgeHost& host_;
  WebPage* page_;  // owned by the window (Qt parent)
  bool exiting_ = false;

  // The web engine draws each page view into a render widget of this window; a navigation
  // to a page of another site makes a new view and a new render widget. The engine's
  // compositor hands each frame that it composes to the render widget and waits until the
  // widget has taken it in before it composes the next; a hidden render widget takes
  // nothing in, and once a frame waits with another behind it the compositor thread wakes at
  // the display's frame rate for ever (about 0.5 % of a core). A new view made while the
  // window is hidden composes such frames whatever the page, and hiding a window that has
  // shown one does not reliably stop them. So a hidden window that gets a new render widget
  // is held shown off the screen (never mapped, `Qt::WA_DontShowOnScreen`) with its page
  // hidden, as a minimised window's page: the render widget takes in every frame, the page
  // makes none, and nothing waits. The hold lasts until the window is shown to the user.
  // The first view needs none of this (nothing waits for it: see the page's background).
  int render_widgets_ = 0;     // render widgets the window has had
  bool unseen_ = false;        // held shown off the screen
  bool shown_to_user_ = false; // shown on the screen at least once
  void hold_unseen();
  void end_unseen();
};

}  // namespace tovik::shell
