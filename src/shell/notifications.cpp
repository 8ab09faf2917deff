#include "shell/notifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include "shell/qt_text.hpp"

namespace tovik::shell {
namespace {

constexpr int kReplyMs = 3000;

QDBusMessage service_call(const char* method) {
  return QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QString::fromLatin1(method));
}

std::optional<QStringList> capabilities(QDBusConnection& bus) {
  const QDBusMessage reply = bus.call(service_call("GetCapabilities"), QDBus::Block, kReplyMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return reply.arguments().first().toStringList();
}

}  // namespace

QString notification_text(const QString& text) {
  QString out = text;
  out.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
  return out;
}

QString notification_body(const QString& body, const std::optional<QStringList>& capabilities) {
  const QString text = notification_text(body);
  if (capabilities && !capabilities->contains(QStringLiteral("body-markup"))) return text;
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (c == u'&') out += QStringLiteral("&amp;");
    else if (c == u'<') out += QStringLiteral("&lt;");
    else if (c == u'>') out += QStringLiteral("&gt;");
    else out += c;
  }
  return out;
}

ShellResult show_notification(const QString& app_name, const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    const QString reason = bus.lastError().message();
    return std::unexpected(utf8(QStringLiteral("the notification service is not available") +
                                (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason)));
  }
  QDBusMessage call = service_call("Notify");
  call << app_name << 0u << QString() << notification_text(title) << notification_body(body, capabilities(bus))
       << QStringList() << QVariantMap() << -1;
  const QDBusMessage reply = bus.call(call, QDBus::Block, kReplyMs);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    return std::unexpected(utf8(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage()));
  }
  return {};
}

}  // namespace tovik::shell
