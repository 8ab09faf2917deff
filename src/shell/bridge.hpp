// The IPC bridge of one page: the object that its web channel publishes, and the two scripts
// that the program injects into the top frame. The web channel's transport lives in a script
// world of the program's own, which page scripts cannot reach: there a relay script, present
// only in documents of the program's own origins, attaches its document with a secret key and
// passes the calls of the frozen `window.__TOVIK__` on. Rights follow the attached document
// (IpcDocuments), never the page's address at the moment a message arrives.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

#include "app/ipc_documents.hpp"
#include "app/shell_hooks.hpp"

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

// The capability check's view of an address as the web engine reports it.
PageAddress caller_address(const QUrl& url);

// The answer to a call whose key names no attached document.
inline constexpr const char* kNotConnected = "this page is not connected to the application";

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(QWebEnginePage& page, std::string label, BridgeHost& host);

  // The page begins a main-frame navigation (the engine's or the program's): every document
  // is let go at once, and answers still owed to them are dropped.
  void navigation_started();
  // The page's load ended; the document that shows now is asked to attach when none is.
  void load_finished();
  // Sends an event to the attached documents that may receive it.
  void deliver_event(const QString& name, const QString& payload);

  // The relay's calls. `key` is the document's secret, `id` the call's id (the relay's tag,
  // ":" and a number), echoed in `replied`.
  Q_INVOKABLE void attach(const QString& key, const QString& tag, const QString& origin);
  Q_INVOKABLE void invoke(const QString& key, const QString& id, const QString& command, const QString& args);
  Q_INVOKABLE void listen(const QString& key, const QString& id);
  Q_INVOKABLE void closeWindow(const QString& key, const QString& id);

 Q_SIGNALS:
  void replied(const QString& id, bool ok, const QString& text);
  void event(const QString& tag, const QString& name, const QString& payload);
  void attached(const QString& tag);
  void detached();
  void reattach();

 private:
  // The attached document that holds `key`; otherwise the call is answered with
  // `kNotConnected` (when its id is well-formed) and none is returned.
  std::optional<AttachedDocument> caller(const QString& key, const QString& id);
  // Answers a call of document `serial`, unless that document has been let go since.
  void answer(std::uint64_t serial, const QString& id, bool ok, const QString& text);

  QWebEnginePage& page_;
  std::string label_;
  BridgeHost& host_;
  IpcDocuments documents_;
};

// The script of the pages' own world: the frozen `window.__TOVIK__`, in the top frame of the
// program's own origins, talking to the relay through events of the document.
QString bridge_page_script();
// The script of the program's world: the relay between the page script and the web channel.
QString bridge_relay_script();

}  // namespace tovik::shell
