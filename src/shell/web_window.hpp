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
};

class WebWindow : public QWebEngineView {
  Q_OBJECT
 public:
  WebWindow(QWebEngineProfile& profile, const WindowDescription& description, BridgeHost& host);
  const std::string& label() const { return label_; }
  WebPage& web_page() { return *page_; }
  // Closes the window without asking the core (the application is ending).
  void close_for_exit();

  // Showing and hiding for the user.
  void show_to_user() { show(); }
  void hide_from_user() { hide(); }
  bool visible_to_user() const { return isVisible(); }

 Q_SIGNALS:
  // The window is closing for good (it deletes itself next).
  void closing();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::string label_;
  BridgeHost& host_;
  WebPage* page_;  // owned by the window (Qt parent)
  bool exiting_ = false;
};

}  // namespace tovik::shell
