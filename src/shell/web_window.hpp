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
  // The page has made the frames that `count_frames` asked for.
  void frames_made(const QString& token);

 public:
  // Once the page has made three frames (only a page that is shown makes any), `frames_made`
  // gives `token`. Counted by a script in the program's own world, which answers through
  // the console: the engine gives no signal of its own for a frame of the page.
  void count_frames(const QString& token);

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

  // Showing and hiding for the user, ending an unseen show first.
  void show_to_user();
  void hide_from_user();
  // Visible on the screen (an unseen show does not count).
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
  // to a page of another site makes a new view and a new render widget. While a hidden
  // window holds such a view that has never been drawn, the engine's compositor thread wakes
  // at the display's frame rate for ever, waiting for that view's first frame (about 0.5 % of
  // a core). So after a load into a new view, a hidden window is shown off the screen until
  // its page has made a few frames and the render widget has drawn them, and hidden again;
  // a window never shown then lets go of its platform surface, with the buffers it holds.
  // The first view needs none of this (nothing waits for it: see the page's background).
  int render_widgets_ = 0;     // render widgets the window has had
  bool undrawn_view_ = false;  // a render widget made while the window was hidden
  bool unseen_ = false;        // shown off the screen
  bool shown_to_user_ = false; // shown on the screen at least once
  unsigned unseen_shows_ = 0;  // numbers the frame counts of the shows
  QString frames_token_;       // of the frame count that ends the current show
  QMetaObject::Connection drawn_;
  void page_loaded();
  void begin_unseen();
  void end_unseen();
};

}  // namespace tovik::shell
