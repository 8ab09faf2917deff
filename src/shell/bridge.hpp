// The IPC bridge of one page: the object that its web channel publishes, and the script that
// the program injects into the top frame to make `window.__TOVIK__` of it. Every call is
// checked against the capabilities with the window's label and the address that the web
// engine reports for the page at the moment of the call, never with what the page says.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/shell_hooks.hpp"
#include "config/capabilities.hpp"

class QWebEngineNewWindowRequest;
class QWebEnginePage;
class QUrl;

namespace tovik::shell {

class MainThreadGate;

// What a bridge asks of the shell.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // The core's hooks; null before they are set.
  virtual ShellHooks* hooks() = 0;
  virtual std::shared_ptr<MainThreadGate> gate() = 0;
  virtual void close_window(const std::string& label) = 0;
  // Opens the pop-up that a page asked for, once the core has allowed it.
  virtual void open_popup(QWebEngineNewWindowRequest& request) = 0;
};

// The capability check's view of an address: scheme, lower-case host, port unless it is the
// scheme's default, and whether it carries credentials.
struct CallerAddress {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool credentials = false;
  config::CallerPage page() const { return {scheme, host, port, credentials}; }
};
CallerAddress caller_address(const QUrl& url);

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(QWebEnginePage& page, std::string label, BridgeHost& host);

  // Sends an event to the page's listeners when the page may receive it now.
  void deliver_event(const QString& name, const QString& payload);

  Q_INVOKABLE void invoke(const QString& id, const QString& command, const QString& args);
  Q_INVOKABLE bool mayListen();
  Q_INVOKABLE void closeWindow(const QString& id);

 Q_SIGNALS:
  void replied(const QString& id, bool ok, const QString& text);
  void event(const QString& name, const QString& payload);

 private:
  QWebEnginePage& page_;
  std::string label_;
  BridgeHost& host_;
};

// The script injected at document creation into the top frame of every page; it sets up the
// IPC object only for a local page or a service origin.
QString bridge_script();

}  // namespace tovik::shell
