#include "shell/single_instance.hpp"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>

#include "platform/private_folder.hpp"
#include "shell/qt_text.hpp"
#include "support/json.hpp"

namespace tovik::shell {
namespace {

constexpr int kConnectMs = 1000;
constexpr int kHandOverMs = 5000;
constexpr int kLockWaitMs = 10000;
constexpr qint64 kMaxMessage = 256 * 1024;

}  // namespace

SingleInstance::SingleInstance(const QString& socket_folder, const QString& app_id)
    : socket_folder_(socket_folder),
      socket_path_(QDir(socket_folder).filePath(app_id + QStringLiteral(".instance"))),
      lock_path_(QDir(socket_folder).filePath(app_id + QStringLiteral(".instance.lock"))) {}

SingleInstance::~SingleInstance() { release(); }

SingleInstance::Outcome SingleInstance::claim(const std::vector<std::string>& args, const std::string& cwd) {
  // Another user who could make the socket or the lock first would receive the launches, or
  // keep the program from starting.
  if (auto folder = platform::ensure_private_folder(socket_folder_.toStdString()); !folder) {
    error_ = qstr(folder.error());
    return Outcome::Failed;
  }
  // The lock covers "is somebody listening?" and "then I listen", which must not interleave
  // between two launches.
  QLockFile lock(lock_path_);
  lock.setStaleLockTime(30000);
  if (!lock.tryLock(kLockWaitMs)) {
    error_ = QStringLiteral("cannot take the instance lock ") + lock_path_;
    return Outcome::Failed;
  }
  if (hand_over(args, cwd)) return Outcome::HandedOver;

  // Nobody answers: a socket left behind by an instance that crashed is removed.
  QLocalServer::removeServer(socket_path_);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socket_path_)) {
    error_ = QStringLiteral("cannot listen on ") + socket_path_ + QStringLiteral(": ") + server_->errorString();
    server_.reset();
    return Outcome::Failed;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::accept_connection);
  return Outcome::First;
}

bool SingleInstance::hand_over(const std::vector<std::string>& args, const std::string& cwd) {
  QLocalSocket socket;
  socket.connectToServer(socket_path_);
  if (!socket.waitForConnected(kConnectMs)) return false;
  json::Json message = {{"args", args}, {"cwd", cwd}};
  // Arguments and folders are bytes, not always UTF-8: a malformed sequence travels as U+FFFD.
  const std::string text = message.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  socket.write(QByteArray::fromStdString(text + "\n"));
  socket.flush();
  // A running instance acknowledges; one that hangs still counts as running, so the launch
  // ends either way once the message is out.
  socket.waitForBytesWritten(kHandOverMs);
  socket.waitForReadyRead(kHandOverMs);
  socket.disconnectFromServer();
  return true;
}

void SingleInstance::accept_connection() {
  while (QLocalSocket* raw = server_ ? server_->nextPendingConnection() : nullptr) {
    QPointer<QLocalSocket> socket(raw);
    connect(raw, &QLocalSocket::disconnected, raw, &QObject::deleteLater);
    connect(raw, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket) return;
      if (socket->bytesAvailable() > kMaxMessage) {
        socket->abort();
        return;
      }
      if (!socket->canReadLine()) return;
      const json::Json message = json::Json::parse(socket->readLine().toStdString(), nullptr, false);
      socket->write("ok\n");
      socket->flush();
      std::vector<std::string> args;
      std::string cwd;
      if (message.is_object()) {
        if (auto it = message.find("args"); it != message.end() && it->is_array()) {
          for (const auto& arg : *it) {
            if (arg.is_string()) args.push_back(arg.get<std::string>());
          }
        }
        if (auto it = message.find("cwd"); it != message.end() && it->is_string()) cwd = it->get<std::string>();
      }
      if (callback_) callback_(args, cwd);
    });
  }
}

void SingleInstance::release() {
  if (!server_) return;
  server_->close();
  server_.reset();
}

}  // namespace tovik::shell
