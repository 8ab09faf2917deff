/*
 * Implements the end-to-end helpers: a private environment, bounded waits that keep the Qt event
 * loop running, a self-signed certificate, a one-shot HTTPS server and a session bus. wait_until
 * underlies the other waits: run_js and wait_for_load store a callback's result in a shared
 * optional and spin until it is filled or the limit passes. TestHttpsServer::start needs a
 * certificate from make_test_certificate, and serve looks up pages and raw responses by path on
 * every request.
 */
#include "e2e_support.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QWebEnginePage>

#include <cstdlib>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace tovik::e2e {

void use_private_home(const std::filesystem::path& home) {
  // Each variable is overwritten, except QT_QPA_PLATFORM, whose overwrite flag 0 keeps a platform
  // the caller already chose.
  auto set = [](const char* name, const std::filesystem::path& value) { ::setenv(name, value.c_str(), 1); };
  set("HOME", home);
  set("XDG_CONFIG_HOME", home / ".config");
  set("XDG_DATA_HOME", home / ".local/share");
  set("XDG_CACHE_HOME", home / ".cache");
  // The runtime folder is made owner-only (0700), the mode the XDG rules ask of it.
  std::filesystem::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  set("XDG_RUNTIME_DIR", home / "run");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The web engine's sandbox refuses to run as root, so it is turned off only then.
  if (::getuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
}

bool wait_until(const std::function<bool()>& done, int limit_ms) {
  QElapsedTimer timer;
  timer.start();
  // done is checked before the limit, so a condition that already holds returns true even with a
  // limit of 0; each turn handles events for up to 20 ms, so a 100 ms limit can be overshot by
  // about one turn.
  while (!done()) {
    if (timer.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

std::optional<QVariant> run_js(QWebEnginePage& page, const QString& script, int limit_ms) {
  // Shared so that a callback arriving after a timeout still writes into live memory.
  auto result = std::make_shared<std::optional<QVariant>>();
  page.runJavaScript(script, [result](const QVariant& value) { *result = value; });
  if (!wait_until([&] { return result->has_value(); }, limit_ms)) return std::nullopt;
  return **result;
}

std::optional<bool> wait_for_load(QWebEnginePage& page, int limit_ms) {
  auto result = std::make_shared<std::optional<bool>>();
  // Only a load that finishes after this call is seen; the connection is dropped afterwards so
  // later loads write nothing.
  auto connection = QObject::connect(&page, &QWebEnginePage::loadFinished, [result](bool ok) { *result = ok; });
  const bool done = wait_until([&] { return result->has_value(); }, limit_ms);
  QObject::disconnect(connection);
  if (!done) return std::nullopt;
  return **result;
}

std::optional<TestCertificate> make_test_certificate(const std::filesystem::path& folder) {
  TestCertificate out{folder / "test-cert.pem", folder / "test-key.pem"};
  QProcess openssl;
  openssl.start(QStringLiteral("openssl"),
                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=www.tovik.example",
                 "-addext", "subjectAltName=DNS:www.tovik.example,DNS:tovik.example,DNS:dev.tovik.example,DNS:foreign.test,"
                 "DNS:attacker.vercel.app",
                 "-keyout", QString::fromStdString(out.key.string()), "-out",
                 QString::fromStdString(out.certificate.string())});
  // Any failure (not started in 5 s, not done in 30 s, nonzero exit) gives no certificate.
  if (!openssl.waitForStarted(5000) || !openssl.waitForFinished(30000) || openssl.exitCode() != 0) return std::nullopt;
  return out;
}

bool TestHttpsServer::start(const TestCertificate& certificate) {
  QFile cert(QString::fromStdString(certificate.certificate.string()));
  QFile key(QString::fromStdString(certificate.key.string()));
  if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) return false;
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(QSslCertificate(cert.readAll()));
  config.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  server_.setSslConfiguration(config);
  connect(&server_, &QTcpServer::pendingConnectionAvailable, this, &TestHttpsServer::serve);
  // Port 0 lets the system choose; port() reads the chosen one.
  return server_.listen(QHostAddress::LocalHost, 0);
}

// One request per connection, answered and closed: enough for a browser fetching pages.
void TestHttpsServer::serve() {
  // All pending connections are drained per signal.
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      buffer->append(socket->readAll());
      // Only the headers are awaited; the request body is ignored, and 64 KiB without a header end
      // aborts the connection.
      if (!buffer->contains("\r\n\r\n")) {
        if (buffer->size() > 64 * 1024) socket->abort();
        return;
      }
      // The path is the request line's second word: "GET /a?x=1 HTTP/1.1" gives "/a". Raw
      // responses are checked first, so they win over a page at the same path.
      const QList<QByteArray> request = buffer->left(buffer->indexOf("\r\n")).split(' ');
      QString path = request.size() > 1 ? QString::fromUtf8(request[1]) : QString();
      path = path.left(path.indexOf('?') < 0 ? path.size() : path.indexOf('?'));
      if (auto raw = responses_.find(path); raw != responses_.end()) {
        socket->write(raw->second);
        socket->disconnectFromHost();
        return;
      }
      auto it = pages_.find(path);
      const bool found = it != pages_.end();
      const QByteArray body = found ? it->second : QByteArray("not found");
      QByteArray response = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
      response += "Content-Type: " + QByteArray(found ? "text/html; charset=utf-8" : "text/plain") + "\r\n";
      response += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      socket->write(response);
      socket->disconnectFromHost();
    });
  }
}

std::optional<QString> start_private_bus(QProcess& daemon) {
  // --print-address=1 writes the bus address as the first line of standard output.
  daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
  if (!daemon.waitForStarted(5000)) return std::nullopt;
  // An exiting daemon also ends the wait; its empty line then gives no address.
  if (!wait_until([&] { return daemon.canReadLine() || daemon.state() == QProcess::NotRunning; }, 10000)) {
    return std::nullopt;
  }
  const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
  if (address.isEmpty()) return std::nullopt;
  return address;
}

}  // namespace tovik::e2e
