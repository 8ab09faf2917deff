// Desktop notifications through the freedesktop notification service on the session bus,
// sent without waiting: the service is asked over asynchronous calls, one notification after
// another, so that a service that hangs holds up only the notifications behind it, never the
// windows or the tray. Texts reach the service whole: a D-Bus string cannot hold U+0000, so
// that character becomes U+FFFD instead of ending the text, and the body, which the
// notification protocol reads as markup on servers that announce "body-markup", has "&", "<"
// and ">" escaped there, so that a page's text shows as the text it is.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "model/shell.hpp"

namespace tovik::shell {

// The text with every U+0000 replaced by U+FFFD.
QString notification_text(const QString& text);
// The body as the service is to get it: `notification_text`, escaped as markup ("&amp;",
// "&lt;", "&gt;") when the service reads markup. A service whose capabilities cannot be read
// counts as one that does, because the notification protocol lets the body carry markup.
QString notification_body(const QString& body, const std::optional<QStringList>& capabilities);

// The notifications in the order given. Each asks the service's capabilities and then shows
// itself, each call waiting at most a few seconds for its answer; at most `kMaxWaiting` wait
// (the one being sent included), more are refused at once. Main thread only.
class NotificationQueue : public QObject {
 public:
  using Done = std::function<void(ShellResult)>;
  static constexpr std::size_t kMaxWaiting = 16;

  explicit NotificationQueue(QString app_name) : app_name_(std::move(app_name)) {}
  // `done` (may be empty) gets success once the service showed it, or the error text; on the
  // main thread, later or (for a refusal) at once.
  void show(const QString& title, const QString& body, Done done);

 private:
  struct Waiting {
    QString title;
    QString body;
    Done done;
  };
  void send_next();
  void send_notify(const std::optional<QStringList>& capabilities);
  void finish(ShellResult result);

  QString app_name_;
  std::deque<Waiting> waiting_;  // the front one is being sent while `sending_`
  bool sending_ = false;
};

}  // namespace tovik::shell
