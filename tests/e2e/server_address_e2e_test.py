#!/usr/bin/env python3
"""The real program, its media-server tokens and the service's page: with a Plex and a Jellyfin
token stored for http://127.0.0.1:A, the service's page (served from 127.0.0.1 over https
through host-resolver rules) moves each server to address forms that two readers of web
addresses could read differently, and asks for the detection report, whose cycle asks the
servers at once. Recording servers listen on 127.0.0.1, 127.0.0.2, 127.0.0.3 and ::1 (all
loopback on Linux). Each address the program kept is asked where its origin lies, the token
stays exactly when that origin is the one it was stored for, refused forms change nothing, and
no request with a token reaches any server but A. A stored address without a usable form (from
an older version) keeps its token and is never asked; the status says why. Drives
tests/e2e/driven_program.cpp through its standard input.

usage: server_address_e2e_test.py PROGRAM
"""
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_lifecycle_test import Failure, Program, START_LIMIT, STEP_LIMIT, describe, fresh_home  # noqa: E402

SERVICE_PAGE = "https://www.tovik.example/service.html"
PLEX_SECRET = "plex-secret-of-A"
JELLYFIN_SECRET = "jellyfin-secret-of-A"
OLD_SECRET = "jellyfin-secret-of-an-old-address"
USERINFO = "holds a user name or a password, which do not belong in a server address"
QUERY = 'holds a query or a fragment ("?" or "#"), which do not belong in a server address'

# (name, address, judged "scheme host:port" or None when refused, must a request arrive there,
#  the error after the field's name when refused). A..V stand for the servers' ports.
FORMS = [
    ("backslash before the at sign", "http://127.0.0.1:{A}\\@127.0.0.2:{B}", "http 127.0.0.1:{A}", True, None),
    ("two backslashes", "http://127.0.0.1:{A}\\\\@127.0.0.2:{B}", "http 127.0.0.1:{A}", True, None),
    ("backslash after the at sign", "http://127.0.0.2:{B}/x@\\127.0.0.1:{A}", "http 127.0.0.2:{B}", True, None),
    ("at sign in the path", "http://127.0.0.1:{A}/@127.0.0.2:{B}", "http 127.0.0.1:{A}", True, None),
    # The servers here speak plain http: the request cannot finish, but its origin is judged.
    ("https and a backslash", "https://127.0.0.1:{A}\\@127.0.0.2:{B}", "https 127.0.0.1:{A}", False, None),
    ("percent-encoded host", "http://%31%32%37.0.0.2:{B}", "http 127.0.0.2:{B}", True, None),
    ("upper-case host", "http://LOCALHOST:{A}", "http localhost:{A}", True, None),
    # Switched off, as the text does not begin with "http://": judged, never asked.
    ("upper-case scheme", "HTTP://127.0.0.1:{A}", "http 127.0.0.1:{A}", False, None),
    ("IPv4 in hexadecimal", "http://0x7f.2:{B}", "http 127.0.0.2:{B}", True, None),
    ("IPv4 as one number", "http://2130706435:{C}", "http 127.0.0.3:{C}", True, None),
    ("IPv4 in two parts", "http://127.2:{B}", "http 127.0.0.2:{B}", True, None),
    ("IPv6", "http://[::1]:{V}", "http [::1]:{V}", True, None),
    ("IPv4 inside IPv6", "http://[::ffff:127.0.0.3]:{C}", "http [::ffff:7f00:3]:{C}", True, None),
    ("full-width letters", "http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54:{A}", "http localhost:{A}",
     True, None),
    ("ideographic full stops", "http://\uff11\uff12\uff17\u3002\uff10\u3002\uff10\u3002\uff12:{B}",
     "http 127.0.0.2:{B}", True, None),
    ("IPv4 with a trailing dot", "http://127.0.0.3.:{C}", "http 127.0.0.3:{C}", True, None),
    ("user name before the at sign", "http://127.0.0.1:{A}@127.0.0.2:{B}", None, False, USERINFO),
    ("user name and a backslash", "http://x@127.0.0.1:{A}\\@127.0.0.2:{B}", None, False, USERINFO),
    ("question mark before the at sign", "http://127.0.0.1:{A}?@127.0.0.2:{B}", None, False, QUERY),
    ("hash before the at sign", "http://127.0.0.1:{A}#@127.0.0.2:{B}", None, False, QUERY),
]

# Where a judged host leads on this machine.
RESOLVED = {"localhost": "127.0.0.1", "[::1]": "::1", "[::ffff:7f00:3]": "127.0.0.3"}


class Recorder:
    """Plain http servers on the loopback addresses that record every request."""

    ADDRESSES = ["127.0.0.1", "127.0.0.2", "127.0.0.3", "::1"]
    NAMES = ["{A}", "{B}", "{C}", "{V}"]

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []  # (address, port, path, headers)
        self.servers = []
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                address, port = self.server.server_address[:2]
                with recorder.lock:
                    recorder.requests.append((address, port, self.path, dict(self.headers.items())))
                body = b"[]" if self.path.startswith("/Sessions") else b"{}"
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class V6Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6

        for address in self.ADDRESSES:
            kind = V6Server if ":" in address else http.server.ThreadingHTTPServer
            server = kind((address, 0), Handler)
            server.daemon_threads = True
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.servers.append(server)

    def port(self, index):
        return self.servers[index].server_address[1]

    def fill(self, text):
        for index, name in enumerate(self.NAMES):
            text = text.replace(name, str(self.port(index)))
        return text

    def snapshot(self):
        with self.lock:
            return list(self.requests)

    def stop(self):
        for server in self.servers:
            server.shutdown()


class ServicePage:
    """The service's origins: one https server on 127.0.0.1 with a certificate made here."""

    def __init__(self, folder):
        key, certificate = os.path.join(folder, "service.key"), os.path.join(folder, "service.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", key,
                        "-out", certificate, "-subj", "/CN=www.tovik.example",
                        "-addext", "subjectAltName=DNS:www.tovik.example,DNS:dev.tovik.example,DNS:tovik.example"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><html><head><title>service</title></head><body>service</body></html>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_HEAD(self):
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def port(self):
        return self.server.server_address[1]


def call(program, command, args):
    program.send("call %s %s" % (command, json.dumps(args)))
    while True:
        line = program.line(STEP_LIMIT)
        if line is None:
            raise Failure("no reply to %s %s" % (command, json.dumps(args)))
        if line.startswith("reply "):
            return line[len("reply "):]


def call_ok(program, command, args):
    reply = call(program, command, args)
    if not reply.startswith("ok:"):
        raise Failure("%s %s answered %s" % (command, json.dumps(args), reply))
    return json.loads(reply[3:])


def judged(url):
    """scheme, host and port of a kept address, which is written as the URL rules write it."""
    parts = urllib.parse.urlsplit(url)
    host = parts.netloc.rsplit(":", 1)[0] if parts.port is not None else parts.netloc
    port = parts.port or {"http": 80, "https": 443}[parts.scheme]
    return "%s %s:%d" % (parts.scheme, host, port)


def listening(judged_text):
    host, port = judged_text.split(" ", 1)[1].rsplit(":", 1)
    return RESOLVED.get(host, host), int(port)


def check_no_secret_elsewhere(recorder, home_port):
    for address, port, path, headers in recorder.snapshot():
        if (address, port) == ("127.0.0.1", home_port):
            continue
        for name, value in headers.items():
            for secret in (PLEX_SECRET, JELLYFIN_SECRET, OLD_SECRET):
                if secret in value:
                    raise Failure("%s reached %s:%d %s in %s" % (secret, address, port, path, name))


def wait_for_service_page(program):
    """The main window shows the offline page first (the site probe cannot resolve the service's
    hosts); then the program is sent to the service's page, which the web engine reaches."""
    end = time.monotonic() + START_LIMIT
    while time.monotonic() < end:
        program.send("url")
        line = program.line(STEP_LIMIT)
        if line and line.startswith("url tovik://localhost/index.html"):
            break
        time.sleep(0.2)
    else:
        raise Failure("the main window never showed the offline page")
    program.send("navigate " + SERVICE_PAGE)
    while time.monotonic() < end:
        program.send("url")
        line = program.line(STEP_LIMIT)
        if line == "url " + SERVICE_PAGE and call(program, "get_pc_settings", {}).startswith("ok:"):
            return
        time.sleep(0.2)
    raise Failure("the service's page never answered (last %r)" % line)


def body(program, recorder, home):
    program.expect("ready", START_LIMIT)
    wait_for_service_page(program)
    a = recorder.port(0)

    # The old address: kept with its token, never asked, and the status says why; the service's
    # page sees it without its user name and password.
    view = call_ok(program, "get_pc_settings", {})
    if view["jellyfin"] != {"enabled": True, "url": recorder.fill("http://127.0.0.2:{B}"), "user": "",
                            "hasToken": True}:
        raise Failure("the old Jellyfin address reads %r" % view["jellyfin"])
    report = call_ok(program, "detection_report", {})
    wanted = "Jellyfin address " + USERINFO
    if report["detectors"]["jellyfin"] != wanted:
        raise Failure("the Jellyfin status reads %r" % report["detectors"]["jellyfin"])
    if any(path.startswith("/Sessions") for _, _, path, _ in recorder.snapshot()):
        raise Failure("the old Jellyfin address was asked")
    if not any(port == a and headers.get("X-Plex-Token") == PLEX_SECRET for _, port, _, headers in recorder.snapshot()):
        raise Failure("the stored Plex token did not reach its own server")

    for field, secret, path in (("plex", PLEX_SECRET, "/status/sessions"),
                                ("jellyfin", JELLYFIN_SECRET, "/Sessions?activeWithinSeconds=60")):
        header = "X-Plex-Token" if field == "plex" else "X-Emby-Token"
        home_url = recorder.fill("http://127.0.0.1:{A}")
        for name, form, judged_form, must_arrive, error in FORMS:
            where = "%s, %s" % (field, name)
            # The token back at its own server, as the page may give it.
            reset = call_ok(program, "save_pc_settings",
                            {"patch": {field: {"enabled": True, "url": home_url, "token": secret}}})
            if reset[field]["url"] != home_url or not reset[field]["hasToken"]:
                raise Failure("%s: the reset reads %r" % (where, reset[field]))
            before = len(recorder.snapshot())
            address = recorder.fill(form)
            reply = call(program, "save_pc_settings", {"patch": {field: {"enabled": True, "url": address}}})
            if judged_form is None:
                if reply != "err:invalid args `patch` for command `save_pc_settings`: `%s.url` %s" % (field, error):
                    raise Failure("%s: answered %s" % (where, reply))
                if call_ok(program, "get_pc_settings", {})[field] != reset[field]:
                    raise Failure("%s: a refused address changed the settings" % where)
                continue
            if not reply.startswith("ok:"):
                raise Failure("%s: answered %s" % (where, reply))
            call_ok(program, "detection_report", {})
            check_no_secret_elsewhere(recorder, a)
            kept = json.loads(reply[3:])[field]
            origin = judged(kept["url"])
            if origin != recorder.fill(judged_form):
                raise Failure("%s: kept %r, judged %s" % (where, kept["url"], origin))
            keeps = origin == "http 127.0.0.1:%d" % a
            if kept["hasToken"] != keeps:
                raise Failure("%s: hasToken is %r at %s" % (where, kept["hasToken"], origin))
            arrived = [(address_, port, headers) for address_, port, p, headers in recorder.snapshot()[before:]
                       if p.endswith(path)]
            target = listening(origin)
            if must_arrive and not any((address_, port) == target for address_, port, _ in arrived):
                raise Failure("%s: nothing reached %s:%d (arrived: %r)" % (where, target[0], target[1],
                                                                             [(x, y) for x, y, _ in arrived]))
            for address_, port, headers in arrived:
                if (address_, port) == target and headers.get(header, "") != (secret if keeps else ""):
                    raise Failure("%s: %s:%d got %s %r" % (where, address_, port, header, headers.get(header)))
    check_no_secret_elsewhere(recorder, a)

    program.send("menu quit")
    code = program.exit_code()
    if code != 0:
        raise Failure("quit ended with %s" % describe(code))


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    if not shutil.which("openssl"):
        print("openssl is not installed: skipped", file=sys.stderr)
        return 77
    home = fresh_home()
    recorder = Recorder()
    service = ServicePage(home)
    data = os.path.join(home, ".local", "share", "example.tovik.desktop")
    os.makedirs(data)
    settings = {"version": 1,
                "plex": {"enabled": True, "url": recorder.fill("http://127.0.0.1:{A}"), "token": PLEX_SECRET},
                "jellyfin": {"enabled": True, "url": recorder.fill("http://jf:pw@127.0.0.2:{B}"),
                             "token": OLD_SECRET}}
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"settings": settings}, f)
    target = "127.0.0.1:%d" % service.port()
    os.environ["QTWEBENGINE_CHROMIUM_FLAGS"] = (
        '--host-resolver-rules="MAP *.tovik.example %s, MAP tovik.example %s" --ignore-certificate-errors'
        % (target, target))
    # No session bus: the credentials go to the key file, and nothing reaches the user's desktop.
    program = Program(sys.argv[1], home, bus="unix:path=/nonexistent")
    try:
        body(program, recorder, home)
    except Failure as failure:
        with open(os.path.join(home, "program.log"), "rb") as log:
            tail = log.read()[-3000:].decode("utf-8", "replace")
        print("FAILED: %s\n--- the program's errors ---\n%s" % (failure, tail), file=sys.stderr)
        return 1
    finally:
        program.kill()
        recorder.stop()
        shutil.rmtree(home, ignore_errors=True)
    print("every address was asked where its origin rule judged; no token reached another server")
    return 0


if __name__ == "__main__":
    sys.exit(main())
