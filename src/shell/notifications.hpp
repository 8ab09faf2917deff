// Desktop notifications through the freedesktop notification service on the session bus.
#pragma once

#include <QString>

#include "model/shell.hpp"

namespace tovik::shell {

// Shows one notification; the service's error text when it cannot. Waits for the service's
// answer for at most a few seconds.
ShellResult show_notification(const QString& app_name, const QString& title, const QString& body);

}  // namespace tovik::shell
