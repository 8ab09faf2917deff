// The page side of the IPC bridge. The web channel's client library comes from Qt's own
// resources and is wrapped inside the script, so that the page sees nothing but the frozen
// `window.__TOVIK__`. The origin test here only keeps the object out of pages that could not
// use it; the decision on each call is the program's (bridge.cpp).
#include <QFile>

#include "config/config.hpp"
#include "shell/bridge.hpp"
#include "shell/qt_text.hpp"

namespace tovik::shell {
namespace {

constexpr const char* kScript = R"JS(
(function () {
  'use strict';
  var ORIGINS = [@ORIGINS@];
  if (window.top !== window.self) return;
  if (ORIGINS.indexOf(window.location.origin) < 0) return;

  var QWebChannel = (function () {
    var module;
@QWEBCHANNEL@
    return QWebChannel;
  })();

  var token = Array.prototype.join.call(window.crypto.getRandomValues(new Uint32Array(4)), '-');
  var counter = 0;
  var pending = {};
  var listeners = {};
  var connecting = null;

  function parse(text) {
    try { return JSON.parse(text); } catch (e) { return text; }
  }

  function connect() {
    if (connecting) return connecting;
    connecting = new Promise(function (resolve, reject) {
      var tries = 0;
      (function attempt() {
        var transport = window.qt && window.qt.webChannelTransport;
        if (!transport) {
          if (++tries > 250) { reject('the IPC channel is not available'); return; }
          setTimeout(attempt, 20);
          return;
        }
        new QWebChannel(transport, function (channel) {
          var bridge = channel.objects.tovik;
          bridge.replied.connect(function (id, ok, text) {
            var call = pending[id];
            if (!call) return;
            delete pending[id];
            if (ok) call.resolve(parse(text)); else call.reject(text);
          });
          bridge.event.connect(function (name, payload) {
            var value = parse(payload);
            (listeners[name] || []).slice().forEach(function (handler) {
              try { handler({ event: name, payload: value }); } catch (e) { setTimeout(function () { throw e; }); }
            });
          });
          resolve(bridge);
        });
      })();
    });
    return connecting;
  }

  function call(send) {
    return connect().then(function (bridge) {
      return new Promise(function (resolve, reject) {
        var id = token + ':' + (++counter);
        pending[id] = { resolve: resolve, reject: reject };
        send(bridge, id);
      });
    });
  }

  function invoke(command, args) {
    var text;
    try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { return Promise.reject(String(e)); }
    return call(function (bridge, id) { bridge.invoke(id, String(command), text); });
  }

  function unlisten(name, handler) {
    var list = listeners[String(name)];
    if (!list) return;
    var at = list.indexOf(handler);
    if (at >= 0) list.splice(at, 1);
  }

  function listen(name, handler) {
    name = String(name);
    return connect().then(function (bridge) {
      return new Promise(function (resolve, reject) {
        bridge.mayListen(function (allowed) {
          if (!allowed) { reject('listening to events is not allowed here'); return; }
          (listeners[name] = listeners[name] || []).push(handler);
          resolve(function () { unlisten(name, handler); });
        });
      });
    });
  }

  function close() {
    return call(function (bridge, id) { bridge.closeWindow(id); });
  }

  var api = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen, unlisten: unlisten }),
    window: Object.freeze({ getCurrentWindow: function () { return Object.freeze({ close: close }); } })
  });
  Object.defineProperty(window, '__TOVIK__', { value: api, writable: false, configurable: false, enumerable: false });
  connect().catch(function () {});
})();
)JS";

QString quoted(std::string_view text) { return "'" + qstr(text) + "'"; }

}  // namespace

QString bridge_script() {
  static const QString script = [] {
    QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString source = library.open(QIODevice::ReadOnly) ? QString::fromUtf8(library.readAll()) : QString();
    const QString origins = quoted(config::kLocalOrigin) + ", " + quoted(config::kProductionOrigin) + ", " +
                            quoted(config::kBareOrigin) + ", " + quoted(config::kDevelopmentOrigin);
    QString text = QString::fromUtf8(kScript);
    text.replace(QStringLiteral("@ORIGINS@"), origins);
    text.replace(QStringLiteral("@QWEBCHANNEL@"), source);
    return text;
  }();
  return script;
}

}  // namespace tovik::shell
