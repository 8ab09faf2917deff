#include "shell/notifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include "shell/qt_text.hpp"

namespace tovik::shell {
namespace {

constexpr int kReplyMs = 3000;

}  // namespace

ShellResult show_notification(const QString& app_name, const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    const QString reason = bus.lastError().message();
    return std::unexpected(utf8(QStringLiteral("the notification service is not available") +
                                (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason)));
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  call << app_name << 0u << QString() << title << body << QStringList() << QVariantMap() << -1;
  const QDBusMessage reply = bus.call(call, QDBus::Block, kReplyMs);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    return std::unexpected(utf8(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage()));
  }
  return {};
}

}  // namespace tovik::shell
