// Helpers of the end-to-end tests that run the shell in-process with the real web engine:
// bounded waits on the Qt event loop, scripts run in a page, a test certificate made with
// openssl, and a small HTTPS server on 127.0.0.1 that serves fixed pages.
#pragma once

#include <QByteArray>
#include <QSslServer>
#include <QString>
#include <QVariant>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include <QProcess>
#include <QStringList>
#include <QVariantMap>

#include <mutex>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMetaObject>

class QWebEnginePage;

namespace tovik::e2e {

// Points HOME, the XDG folders and the runtime folder into `home`, and sets the web engine up
// to run offscreen (without its sandbox as root). Before the QApplication exists.
void use_private_home(const std::filesystem::path& home);

// Spins the event loop until `done` holds or `limit_ms` passes; whether it held.
bool wait_until(const std::function<bool()>& done, int limit_ms = 60000);
// Runs `script` in the page's main world and waits for its value.
std::optional<QVariant> run_js(QWebEnginePage& page, const QString& script, int limit_ms = 30000);
// Waits for the current load of the page to finish; its success.
std::optional<bool> wait_for_load(QWebEnginePage& page, int limit_ms = 60000);

// A self-signed certificate and key for the service's hosts, made with openssl in `folder`.
struct TestCertificate {
  std::filesystem::path certificate;
  std::filesystem::path key;
};
std::optional<TestCertificate> make_test_certificate(const std::filesystem::path& folder);

class TestHttpsServer : public QObject {
  Q_OBJECT
 public:
  bool start(const TestCertificate& certificate);
  quint16 port() const { return server_.serverPort(); }
  void add(const QString& path, const QByteArray& html) { pages_[path] = html; }
  // A whole response of its own (status line, headers and body) for `path`.
  void add_response(const QString& path, const QByteArray& response) { responses_[path] = response; }

 private:
  void serve();
  QSslServer server_;
  std::map<QString, QByteArray> pages_;
  std::map<QString, QByteArray> responses_;
};

// A private session bus for the test process (a dbus-daemon of its own); its address, or none
// when no dbus-daemon can be started.
std::optional<QString> start_private_bus(QProcess& daemon);

// The freedesktop notification service, answering on a thread of its own.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  QStringList shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  void set_capabilities(QStringList capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(capabilities);
  }

 public Q_SLOTS:
  QStringList GetCapabilities() {
    std::lock_guard lock(mutex_);
    return capabilities_;
  }
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int timeout) {
    (void)replaces, (void)icon, (void)actions, (void)hints, (void)timeout;
    std::lock_guard lock(mutex_);
    shown_.push_back(app + " | " + summary + " | " + body);
    return static_cast<uint>(shown_.size());
  }

 private:
  std::mutex mutex_;
  QStringList shown_;
  QStringList capabilities_ = {QStringLiteral("body")};
};

// A notification service that answers each call only through the test process's main thread
// (`Answer::ThroughMainThread`), or never (`Answer::Never`). It writes down what it was asked:
// "GetCapabilities", or "Notify " and the summary.
class HeldNotifications : public QDBusVirtualObject {
 public:
  enum class Answer { ThroughMainThread, Never };
  explicit HeldNotifications(Answer answer) : answer_(answer) {}
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QStringLiteral("org.freedesktop.Notifications")) return false;
    const bool notify = message.member() == QStringLiteral("Notify");
    {
      std::lock_guard lock(mutex_);
      received_.push_back(message.member().toStdString() +
                          (notify && message.arguments().size() > 3 ? " " + message.arguments()[3].toString().toStdString()
                                                                    : std::string()));
    }
    if (answer_ == Answer::Never) return true;  // handled, and never answered
    const QDBusMessage reply = notify ? message.createReply(QVariant::fromValue(1u))
                                      : message.createReply(QVariant(QStringList{QStringLiteral("body")}));
    QMetaObject::invokeMethod(QCoreApplication::instance(), [connection, reply] {
      QDBusConnection bus = connection;
      bus.send(reply);
    }, Qt::QueuedConnection);
    return true;
  }

 private:
  Answer answer_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

}  // namespace tovik::e2e
