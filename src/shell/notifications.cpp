/*
 * Sends notifications one at a time over D-Bus. show queues an item; send_next asks the service's
 * capabilities asynchronously; send_notify then sends Notify with the body escaped as those
 * capabilities require, and its answer finishes the front item and starts the next. `sending_`
 * keeps a second item from starting while one is in flight, and finish always settles the front of
 * `waiting_`.
 */
#include "shell/notifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>

#include "shell/qt_text.hpp"
#include "support/text.hpp"

namespace tovik::shell {
namespace {

// A call with no answer within three seconds gets an error reply. For GetCapabilities this leaves
// the capabilities unknown; for Notify it fails the item.
constexpr int kReplyMs = 3000;

QDBusMessage service_call(const char* method) {
  return QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QString::fromLatin1(method));
}

// The service's error, by its first characters: the service wrote it.
std::string error_text(const QDBusMessage& reply) {
  return text::peer_text(utf8(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage()));
}

}  // namespace

QString notification_text(const QString& text) {
  QString out = text;
  out.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
  return out;
}

QString notification_body(const QString& body, const std::optional<QStringList>& capabilities) {
  const QString text = notification_text(body);
  // Only a capability list that was read and lacks "body-markup" skips escaping; unread
  // capabilities lead to escaping.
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

void NotificationQueue::show(const QString& title, const QString& body, Done done) {
  // The item being sent counts too, so a 17th waiting item gets its error at once.
  if (waiting_.size() >= kMaxWaiting) {
    if (done) done(std::unexpected(std::string("too many notifications are waiting for the notification service")));
    return;
  }
  waiting_.push_back({title, body, std::move(done)});
  send_next();
}

void NotificationQueue::send_next() {
  // With no session bus, each pass fails the front item and moves on, so every waiting item fails
  // at once. While `sending_` is set, the loop stops, and send_notify's answer restarts it.
  while (!sending_ && !waiting_.empty()) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      const QString reason = bus.lastError().message();
      finish(std::unexpected(utf8(QStringLiteral("the notification service is not available") +
                                  (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason))));
      continue;
    }
    sending_ = true;
    // The capabilities are asked for each notification: a service may be replaced meanwhile.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(service_call("GetCapabilities"), kReplyMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
      call->deleteLater();
      const QDBusMessage reply = call->reply();
      std::optional<QStringList> capabilities;
      if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        capabilities = reply.arguments().first().toStringList();
      }
      send_notify(capabilities);
    });
  }
}

void NotificationQueue::send_notify(const std::optional<QStringList>& capabilities) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const Waiting& item = waiting_.front();
  QDBusMessage call = service_call("Notify");
  // Notify's arguments in protocol order: app name, replaces-id 0 for a new notification, no icon,
  // summary, body, no actions, no hints, and expire timeout -1 for the server's default.
  call << app_name_ << 0u << QString() << notification_text(item.title) << notification_body(item.body, capabilities)
       << QStringList() << QVariantMap() << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kReplyMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* pending) {
    pending->deleteLater();
    const QDBusMessage reply = pending->reply();
    // Cleared before finish, so a `done` that calls show starts the next send itself; the
    // send_next below then finds `sending_` set and does nothing.
    sending_ = false;
    if (reply.type() == QDBusMessage::ErrorMessage) finish(std::unexpected(error_text(reply)));
    else finish({});
    send_next();
  });
}

void NotificationQueue::finish(ShellResult result) {
  Done done = std::move(waiting_.front().done);
  waiting_.pop_front();
  if (done) done(std::move(result));
}

}  // namespace tovik::shell
