// The page side of the IPC bridge, in two scripts.
// The page script runs in the pages' own world and makes the frozen `window.__TOVIK__`; it has
// no transport, only events of its own document to the relay. The relay runs in the program's
// world, where the web channel's transport is and no page script can reach: it attaches its
// document with a random key, passes calls on with that key and hands back only the answers
// to its own calls and the events addressed to its own document. Both scripts stay out of
// frames and out of documents of any other origin, so such documents have no transport at all.
#include <QFile>

#include "config/config.hpp"
#include "shell/bridge.hpp"
#include "shell/qt_text.hpp"

namespace tovik::shell {
namespace {

// The page script as a template, with @ORIGINS@, @CALL@ and @ANSWER@ filled in by with_names. Each
// call gets a numeric id from `counter` and is kept in `pending` until a reply with that id
// arrives. It travels as a JSON string in the detail of a custom event on the document, and
// replies and events come back the same way with kind "reply" or "event". A reply's text is parsed
// as JSON when it can be and kept as plain text otherwise. listen adds the handler only after the
// bridge has allowed listening.
constexpr const char* kPageScript = R"JS(
(function () {
  'use strict';
  var ORIGINS = [@ORIGINS@];
  if (window.top !== window.self) return;
  if (ORIGINS.indexOf(window.location.origin) < 0) return;

  // Taken before any page script runs, so that a page that replaces them later does not
  // change how its calls travel.
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listenTo = EventTarget.prototype.addEventListener;
  var Custom = CustomEvent;
  var stringify = JSON.stringify;
  var parseJson = JSON.parse;
  var PromiseType = Promise;

  var counter = 0;
  var pending = Object.create(null);
  var listeners = Object.create(null);

  function parse(text) {
    try { return parseJson(text); } catch (e) { return text; }
  }

  listenTo.call(doc, '@ANSWER@', function (e) {
    var m;
    try { m = parseJson(String(e.detail)); } catch (x) { return; }
    if (!m || typeof m !== 'object') return;
    if (m.kind === 'reply') {
      var call = pending[m.id];
      if (!call) return;
      delete pending[m.id];
      if (m.ok) call.resolve(parse(m.text)); else call.reject(m.text);
    } else if (m.kind === 'event') {
      var value = parse(m.payload);
      (listeners[m.name] || []).slice().forEach(function (handler) {
        try { handler({ event: m.name, payload: value }); } catch (err) { setTimeout(function () { throw err; }); }
      });
    }
  });

  function request(message) {
    return new PromiseType(function (resolve, reject) {
      var id = String(++counter);
      pending[id] = { resolve: resolve, reject: reject };
      message.id = id;
      dispatch.call(doc, new Custom('@CALL@', { detail: stringify(message) }));
    });
  }

  function invoke(command, args) {
    var text;
    try { text = stringify(args === undefined ? {} : args); } catch (e) { return PromiseType.reject(String(e)); }
    if (typeof text !== 'string') text = 'null';
    return request({ kind: 'invoke', command: String(command), args: text });
  }

  function unlisten(name, handler) {
    var list = listeners[String(name)];
    if (!list) return;
    var at = list.indexOf(handler);
    if (at >= 0) list.splice(at, 1);
  }

  function listen(name, handler) {
    name = String(name);
    return request({ kind: 'listen' }).then(function () {
      (listeners[name] = listeners[name] || []).push(handler);
      return function () { unlisten(name, handler); };
    });
  }

  function close() {
    return request({ kind: 'close' });
  }

  var api = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen, unlisten: unlisten }),
    window: Object.freeze({ getCurrentWindow: function () { return Object.freeze({ close: close }); } })
  });
  Object.defineProperty(window, '__TOVIK__', { value: api, writable: false, configurable: false, enumerable: false });
})();
)JS";

// The relay, with @QWEBCHANNEL@ where the web channel library's source goes, inside a function so
// its QWebChannel stays local. Well-formed page calls are queued, at most 1000, and sent only
// after the bridge's attached signal names this document's tag; detached stops sending, and
// reattach attaches again with the same key and tag. Each sent call gets the id tag, ":" and a
// counter, kept in `owed` against the page's id, so replies to other ids are dropped. The
// transport is sought every 20 ms, 250 times, then every call is refused.
constexpr const char* kRelayScript = R"JS(
(function () {
  'use strict';
  var ORIGINS = [@ORIGINS@];
  if (window.top !== window.self) return;
  var origin = window.location.origin;
  if (ORIGINS.indexOf(origin) < 0) return;

  var QWebChannel = (function () {
    var module;
@QWEBCHANNEL@
    return QWebChannel;
  })();

  function random(bytes) {
    var values = window.crypto.getRandomValues(new Uint8Array(bytes)), out = '';
    for (var i = 0; i < values.length; ++i) out += (values[i] < 16 ? '0' : '') + values[i].toString(16);
    return out;
  }

  var key = random(16);   // the document's secret: every call carries it
  var tag = random(8);    // the document's public name
  var counter = 0;
  var bridge = null;
  var attached = false;
  var unavailable = false;
  var queue = [];
  var owed = Object.create(null);  // the bridge's call id -> the page script's id
  var WAITING_LIMIT = 1000;

  function tell(message) {
    document.dispatchEvent(new CustomEvent('@ANSWER@', { detail: JSON.stringify(message) }));
  }

  function refuse(id, text) {
    tell({ kind: 'reply', id: id, ok: false, text: text });
  }

  function send(m) {
    var id = tag + ':' + (++counter);
    owed[id] = m.id;
    if (m.kind === 'invoke') bridge.invoke(key, id, m.command, m.args);
    else if (m.kind === 'listen') bridge.listen(key, id);
    else bridge.closeWindow(key, id);
  }

  function flush() {
    while (attached && queue.length) send(queue.shift());
  }

  document.addEventListener('@CALL@', function (e) {
    var m;
    try { m = JSON.parse(String(e.detail)); } catch (x) { return; }
    if (!m || typeof m !== 'object' || typeof m.id !== 'string' || m.id.length > 20) return;
    if (m.kind === 'invoke') {
      if (typeof m.command !== 'string' || typeof m.args !== 'string') return;
    } else if (m.kind !== 'listen' && m.kind !== 'close') {
      return;
    }
    if (unavailable) { refuse(m.id, 'the IPC channel is not available'); return; }
    if (queue.length >= WAITING_LIMIT) { refuse(m.id, 'too many calls are waiting'); return; }
    queue.push(m);
    flush();
  });

  var tries = 0;
  (function connect() {
    var transport = window.qt && window.qt.webChannelTransport;
    if (!transport) {
      if (++tries <= 250) { setTimeout(connect, 20); return; }
      unavailable = true;
      queue.splice(0).forEach(function (m) { refuse(m.id, 'the IPC channel is not available'); });
      return;
    }
    new QWebChannel(transport, function (channel) {
      var b = channel.objects.tovik;
      b.replied.connect(function (id, ok, text) {
        if (!(id in owed)) return;
        var pageId = owed[id];
        delete owed[id];
        tell({ kind: 'reply', id: pageId, ok: ok, text: text });
      });
      b.event.connect(function (target, name, payload) {
        if (target === tag) tell({ kind: 'event', name: name, payload: payload });
      });
      b.attached.connect(function (target) {
        if (target !== tag) return;
        attached = true;
        flush();
      });
      b.detached.connect(function () { attached = false; });
      b.reattach.connect(function () { b.attach(key, tag, origin); });
      bridge = b;
      b.attach(key, tag, origin);
    });
    // The engine has one transport per page: a message meant for the document before this
    // one may still arrive here, and the channel's library must not stumble over it.
    var handle = transport.onmessage;
    transport.onmessage = function (message) {
      try { handle(message); } catch (e) {}
    };
  })();
})();
)JS";

// Wraps the text in single quotes as a JavaScript string literal for the ORIGINS array.
QString quoted(std::string_view text) { return "'" + qstr(text) + "'"; }

// Fills the placeholders both scripts share: the four origins and the two event names. These must
// match in both scripts, because the page script dispatches @CALL@ and listens for @ANSWER@, and
// the relay does the reverse.
QString with_names(const char* script) {
  // The scripts only test membership with indexOf, so the order of the four origins does not
  // matter.
  const QString origins = quoted(config::kLocalOrigin) + ", " + quoted(config::kProductionOrigin) + ", " +
                          quoted(config::kBareOrigin) + ", " + quoted(config::kDevelopmentOrigin);
  QString text = QString::fromUtf8(script);
  // replace substitutes every occurrence, so a placeholder used more than once in a script is
  // filled everywhere.
  text.replace(QStringLiteral("@ORIGINS@"), origins);
  text.replace(QStringLiteral("@CALL@"), QStringLiteral("tovik-ipc-call"));
  text.replace(QStringLiteral("@ANSWER@"), QStringLiteral("tovik-ipc-answer"));
  return text;
}

}  // namespace

// Built once, on the first call, as a function-local static whose initialisation C++ makes
// thread-safe, and returned as the same text afterwards.
QString bridge_page_script() {
  static const QString script = with_names(kPageScript);
  return script;
}

// Also built once. The web channel library is read from its Qt resource path; when that cannot be
// opened, @QWEBCHANNEL@ is replaced by empty text.
QString bridge_relay_script() {
  static const QString script = [] {
    QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString source = library.open(QIODevice::ReadOnly) ? QString::fromUtf8(library.readAll()) : QString();
    QString text = with_names(kRelayScript);
    // Substituted after with_names, so the library's own source never goes through the origin and
    // event-name replacement.
    text.replace(QStringLiteral("@QWEBCHANNEL@"), source);
    return text;
  }();
  return script;
}

}  // namespace tovik::shell
