// Desktop notifications through the freedesktop notification service on the session bus.
// Texts reach the service whole: a D-Bus string cannot hold U+0000, so that character becomes
// U+FFFD instead of ending the text, and the body, which the notification protocol reads as markup on
// servers that announce "body-markup", has "&", "<" and ">" escaped there, so that a page's
// text shows as the text it is.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "model/shell.hpp"

namespace tovik::shell {

// The text with every U+0000 replaced by U+FFFD.
QString notification_text(const QString& text);
// The body as the service is to get it: `notification_text`, escaped as markup ("&amp;",
// "&lt;", "&gt;") when the service reads markup. A service whose capabilities cannot be read
// counts as one that does, because the notification protocol lets the body carry markup.
QString notification_body(const QString& body, const std::optional<QStringList>& capabilities);

// Shows one notification; the service's error text when it cannot. Waits for the service's
// answers for at most a few seconds each.
ShellResult show_notification(const QString& app_name, const QString& title, const QString& body);

}  // namespace tovik::shell
