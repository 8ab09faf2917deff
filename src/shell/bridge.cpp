#include "shell/bridge.hpp"

#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>

#include <atomic>

#include "app/commands.hpp"
#include "shell/main_thread.hpp"
#include "shell/qt_text.hpp"
#include "support/text.hpp"

namespace tovik::shell {
namespace {

// Ids are the relay's tag, ":" and a counter; anything else is no call of the relay's.
bool is_call_id(const QString& id) { return !id.isEmpty() && id.size() <= 64; }

}  // namespace

PageAddress caller_address(const QUrl& url) {
  PageAddress address;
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

void Bridge::navigation_started() {
  documents_.navigation_started();
  // Reaches the document that shows until the navigation commits: its relay stops sending.
  Q_EMIT detached();
}

void Bridge::load_finished() {
  if (documents_.load_finished()) Q_EMIT reattach();
}

void Bridge::attach(const QString& key, const QString& tag, const QString& origin) {
  auto document = documents_.attach(utf8(key), utf8(tag), utf8(origin), caller_address(page_.url()));
  if (document) Q_EMIT attached(qstr(document->tag));
}

std::optional<AttachedDocument> Bridge::caller(const QString& key, const QString& id) {
  if (!is_call_id(id)) return std::nullopt;
  auto document = documents_.find(utf8(key));
  if (!document) Q_EMIT replied(id, false, QString::fromUtf8(kNotConnected));
  return document;
}

void Bridge::answer(std::uint64_t serial, const QString& id, bool ok, const QString& text) {
  // A document that has been let go may have given way to another one, which must not read
  // what the first asked for.
  if (documents_.is_attached(serial)) Q_EMIT replied(id, ok, text);
  else Q_EMIT replied(id, false, QString::fromUtf8(kNotConnected));
}

void Bridge::invoke(const QString& key, const QString& id, const QString& command, const QString& args) {
  const auto document = caller(key, id);
  if (!document) return;
  const std::string name = utf8(command);
  if (!config::command_allowed(name, label_, document->address.page())) {
    Q_EMIT replied(id, false, qstr("command " + text::quoted_prefix(name) + " is not allowed here"));
    return;
  }
  ShellHooks* hooks = host_.hooks();
  if (!hooks) {
    Q_EMIT replied(id, false, QStringLiteral("the application is not ready yet"));
    return;
  }
  auto parsed = read_call_arguments(name, utf8(args));
  if (!parsed) {
    Q_EMIT replied(id, false, qstr(parsed.error()));
    return;
  }

  // The reply may come from a task on another thread, after the document has gone: it is
  // carried to the main thread and given only to the document that made the call. A second
  // reply to the same call is ignored.
  QPointer<Bridge> self(this);
  auto gate = host_.gate();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t serial = document->serial;
  hooks->on_command(label_, name, *parsed, [self, gate, answered, id, serial](CommandReply reply) {
    if (answered->exchange(true)) return;
    const bool ok = reply.has_value();
    const QString text = qstr(ok ? *reply : reply.error());
    auto deliver = [self, id, serial, ok, text] {
      if (self) self->answer(serial, id, ok, text);
    };
    if (MainThreadGate::on_main_thread()) deliver();
    else gate->post(std::move(deliver));
  });
}

void Bridge::listen(const QString& key, const QString& id) {
  const auto document = caller(key, id);
  if (!document) return;
  if (config::shell_action_allowed(config::ShellAction::ListenEvents, label_, document->address.page())) {
    Q_EMIT replied(id, true, QStringLiteral("null"));
  } else {
    Q_EMIT replied(id, false, QStringLiteral("listening to events is not allowed here"));
  }
}

void Bridge::deliver_event(const QString& name, const QString& payload) {
  for (const AttachedDocument& document : documents_.attached()) {
    if (config::shell_action_allowed(config::ShellAction::ListenEvents, label_, document.address.page())) {
      Q_EMIT event(qstr(document.tag), name, payload);
    }
  }
}

void Bridge::closeWindow(const QString& key, const QString& id) {
  const auto document = caller(key, id);
  if (!document) return;
  if (!config::shell_action_allowed(config::ShellAction::CloseWindow, label_, document->address.page())) {
    Q_EMIT replied(id, false, QStringLiteral("closing the window is not allowed here"));
    return;
  }
  Q_EMIT replied(id, true, QStringLiteral("null"));
  // Closed from the event loop, not from inside the page's own call.
  QTimer::singleShot(0, this, [this] { host_.close_window(label_); });
}

}  // namespace tovik::shell
