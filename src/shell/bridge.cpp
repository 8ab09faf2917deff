#include "shell/bridge.hpp"

#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>

#include <atomic>

#include "app/windows.hpp"
#include "shell/main_thread.hpp"
#include "shell/qt_text.hpp"

namespace tovik::shell {

CallerAddress caller_address(const QUrl& url) {
  CallerAddress address;
  address.scheme = utf8(url.scheme().toLower());
  address.host = utf8(url.host().toLower());
  const int port = url.port();
  const bool default_port = (address.scheme == "https" && port == 443) || (address.scheme == "http" && port == 80);
  if (port >= 0 && !default_port) address.port = static_cast<std::uint16_t>(port);
  address.credentials = !url.userName().isEmpty() || !url.password().isEmpty();
  return address;
}

Bridge::Bridge(QWebEnginePage& page, std::string label, BridgeHost& host)
    : QObject(&page), page_(page), label_(std::move(label)), host_(host) {}

void Bridge::invoke(const QString& id, const QString& command, const QString& args) {
  const std::string name = utf8(command);
  if (!config::command_allowed(name, label_, caller_address(page_.url()).page())) {
    Q_EMIT replied(id, false, qstr("command " + name + " is not allowed here"));
    return;
  }
  ShellHooks* hooks = host_.hooks();
  if (!hooks) {
    Q_EMIT replied(id, false, QStringLiteral("the application is not ready yet"));
    return;
  }
  json::Json parsed = json::Json::parse(utf8(args), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_null()) parsed = json::Json::object();
  if (parsed.is_discarded() || !parsed.is_object()) {
    Q_EMIT replied(id, false, qstr("the arguments of " + name + " must be an object"));
    return;
  }

  // The reply may come from a task on another thread, and after the page has moved on: it is
  // carried to the main thread and dropped unless the page there may still call this command.
  // The call's id, unique to the calling document, keeps other documents from taking it up.
  // A second reply to the same call is ignored.
  QPointer<Bridge> self(this);
  auto gate = host_.gate();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  hooks->on_command(label_, name, parsed, [self, gate, answered, id, name](CommandReply reply) {
    if (answered->exchange(true)) return;
    const bool ok = reply.has_value();
    const QString text = qstr(ok ? *reply : reply.error());
    auto deliver = [self, id, name, ok, text] {
      if (!self) return;
      if (!config::command_allowed(name, self->label_, caller_address(self->page_.url()).page())) return;
      Q_EMIT self->replied(id, ok, text);
    };
    if (MainThreadGate::on_main_thread()) deliver();
    else gate->post(std::move(deliver));
  });
}

bool Bridge::mayListen() {
  return label_ == kMainLabel &&
         config::shell_action_allowed(config::ShellAction::ListenEvents, label_, caller_address(page_.url()).page());
}

void Bridge::deliver_event(const QString& name, const QString& payload) {
  if (mayListen()) Q_EMIT event(name, payload);
}

void Bridge::closeWindow(const QString& id) {
  if (!config::shell_action_allowed(config::ShellAction::CloseWindow, label_, caller_address(page_.url()).page())) {
    Q_EMIT replied(id, false, QStringLiteral("closing the window is not allowed here"));
    return;
  }
  Q_EMIT replied(id, true, QStringLiteral("null"));
  // Closed from the event loop, not from inside the page's own call.
  QTimer::singleShot(0, this, [this] { host_.close_window(label_); });
}

}  // namespace tovik::shell
