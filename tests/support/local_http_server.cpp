/*
 * Runs a scripted HTTP/1.1 server for tests, plain, TLS or both on one port. The constructor binds
 * and listens, then starts an acceptor thread that polls the listening socket together with a stop
 * pipe and starts one thread per accepted connection. Each connection thread picks plain or TLS,
 * then parses requests one after another from its own buffer, records each under the mutex, asks
 * the handler for a ScriptedResponse and plays it out. stop writes one byte to the pipe, which
 * wakes every poll in every thread, joins them all, then closes the descriptors.
 */
#include "support/local_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovik::testing {
namespace {

// Compares ASCII letters case-insensitively; different lengths fail at once, so "content-length"
// matches "Content-Length", and names are trimmed first so padding never reaches here.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Used only when the script leaves `reason` empty; any code not listed, such as 418, gets the
// placeholder "Status".
std::string standard_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// One accepted connection, plain or over TLS.
struct Link {
  int fd = -1;
  // Non-null only after a finished TLS handshake; from then on every read and write on `fd` goes
  // through OpenSSL.
  SSL* ssl = nullptr;

  bool write_all(std::string_view data) const {
    while (!data.empty()) {
      // At most 1 MiB per call, so the length fits the int that SSL_write takes; a partial count
      // only shortens the view and the loop sends the rest.
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
      const ssize_t n = ssl != nullptr ? SSL_write(ssl, data.data(), chunk) : ::send(fd, data.data(), chunk, MSG_NOSIGNAL);
      // Zero or a negative count on either path, for example EPIPE from a client that has gone, is
      // a failed write.
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  ssize_t read(char* buffer, std::size_t size) const {
    return ssl != nullptr ? SSL_read(ssl, buffer, static_cast<int>(size)) : ::recv(fd, buffer, size, 0);
  }
  // Bytes OpenSSL has already decrypted do not make the socket readable, so a poll alone could
  // block while a request waits here.
  bool has_buffered() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
  // Shuts TLS down before closing the descriptor; resetting both fields makes a second call do
  // nothing.
  void close() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Strips spaces and tabs at both ends and a trailing carriage return, for header names and values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// A linear scan that returns the first match, so a repeated header yields its first value.
std::string HttpExchange::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

bool HttpExchange::has_header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return true;
  }
  return false;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

ScriptedResponse ScriptedResponse::json(std::string body, int status) {
  return text(status, std::move(body), "application/json");
}

ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

ScriptedResponse ScriptedResponse::hang() {
  ScriptedResponse r;
  r.kind = Kind::Hang;
  return r;
}

ScriptedResponse ScriptedResponse::raw(std::vector<RawPart> parts, bool hang_after) {
  ScriptedResponse r;
  r.kind = Kind::Raw;
  r.parts = std::move(parts);
  r.hang_after = hang_after;
  return r;
}

ScriptedResponse ScriptedResponse::close() {
  ScriptedResponse r;
  r.kind = Kind::Close;
  return r;
}

// Port 8080 gives "0100007F:1F90", the remote field as the file prints it; each line whose remote
// field and state both match counts once.
int loopback_client_sockets(std::uint16_t port, TcpState state) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  const std::string code = state == TcpState::Connecting ? "02" : "01";  // SYN_SENT, ESTABLISHED
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, st;
    fields >> slot >> local >> rem >> st;
    // Only the remote endpoint is compared, so sockets the server accepted, whose local side is
    // the port, are not counted.
    n += rem == remote && st == code ? 1 : 0;
  }
  return n;
}

std::optional<TestTls> make_test_tls(const std::filesystem::path& folder, const std::vector<std::string>& extra_addresses) {
  std::filesystem::create_directories(folder);
  TestTls tls{folder / "test-cert.pem", folder / "test-key.pem"};
  std::string names = "subjectAltName=IP:127.0.0.1,DNS:localhost";
  for (const std::string& address : extra_addresses) names += ",IP:" + address;
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext '" +
                              names + "' -keyout '" + tls.key.string() + "' -out '" + tls.certificate.string() +
                              "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // -1 means the shell could not be started; an abnormal end or a non-zero exit also gives none.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return tls;
}

LocalHttpServer::LocalHttpServer(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  // Https and Both both need a context; a missing certificate is reported before any socket
  // exists.
  if (options_.protocol != ServerOptions::Protocol::Http) {
    if (!options_.tls) throw std::runtime_error("a TLS server needs a certificate");
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr ||
        SSL_CTX_use_certificate_chain_file(context, options_.tls->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, options_.tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(context);
      throw std::runtime_error("cannot load the test certificate");
    }
    tls_context_ = context;
  }
  // Nothing ever reads this pipe, so the single byte stop writes keeps the read end readable for
  // every thread that polls it.
  if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe failed");
  // A colon means IPv6 ("::1"); the family chosen here decides which view of `storage` is filled.
  const bool v6 = options_.address.find(':') != std::string::npos;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 listener to IPv6 alone instead of also taking IPv4 connections.
  if (v6) ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage storage{};
  auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
  auto* addr6 = reinterpret_cast<sockaddr_in6*>(&storage);
  bool address_read = false;
  if (v6) {
    addr6->sin6_family = AF_INET6;
    addr6->sin6_port = htons(options_.port);
    address_read = ::inet_pton(AF_INET6, options_.address.c_str(), &addr6->sin6_addr) == 1;
  } else {
    addr->sin_family = AF_INET;
    addr->sin_port = htons(options_.port);
    address_read = ::inet_pton(AF_INET, options_.address.c_str(), &addr->sin_addr) == 1;
  }
  const socklen_t size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // A bad address, a taken or privileged port or a failed listen releases the socket, pipe and
  // context here, since no destructor runs for a constructor that throws.
  if (!address_read || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
    throw std::runtime_error("cannot listen on " + options_.address + ":" + std::to_string(options_.port));
  }
  // With port 0 the kernel chose the port, so it is read back for port() and base_url.
  socklen_t len = sizeof storage;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&storage), &len);
  port_ = ntohs(v6 ? addr6->sin6_port : addr->sin_port);
  // Started last, once every member the acceptor and connection threads use is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LocalHttpServer::~LocalHttpServer() {
  stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

std::string LocalHttpServer::base_url() const {
  // A Both server reports http here; tests choose the scheme with the overload.
  return base_url(options_.protocol == ServerOptions::Protocol::Https ? "https" : "http");
}

std::string LocalHttpServer::base_url(std::string_view scheme) const {
  const bool v6 = options_.address.find(':') != std::string::npos;
  return std::string(scheme) + "://" + (v6 ? "[" + options_.address + "]" : options_.address) + ":" +
         std::to_string(port_);
}

// Copied under the mutex because connection threads append concurrently.
std::vector<HttpExchange> LocalHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<bool> LocalHttpServer::over_tls() const {
  std::lock_guard lock(mutex_);
  return over_tls_;
}

void LocalHttpServer::stop() {
  // Makes stop happen once; the destructor's call after an explicit stop returns here.
  if (stopping_.exchange(true)) return;
  const char byte = 'x';
  (void)!::write(stop_pipe_[1], &byte, 1);
  // The acceptor is joined first, so no thread is added to `connections_` while it is walked.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : connections_) {
    if (t.joinable()) t.join();
  }
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

// Binds port 0 on loopback for an ephemeral port and closes it without listening, so a connection
// to it is refused while nothing else takes it.
std::uint16_t LocalHttpServer::unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void LocalHttpServer::accept_loop() {
  // OpenSSL writes with write(2), which raises SIGPIPE when the client has gone (a client that
  // aborts a trickling download, say) and would end the whole test program. With the signal
  // blocked in the server's threads (connection threads inherit the mask) the write fails with
  // EPIPE instead, as send(2) with MSG_NOSIGNAL does on plain connections.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  int next_connection = 0;
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listening socket, so a pending connection is never accepted once stop has
    // been called.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Numbers start at 1 in accept order and go into every exchange, so tests can see which
    // requests shared a connection.
    const int connection = ++next_connection;
    connections_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

// Serves one connection until the peer closes, a read or write fails, the script ends it or the
// server stops.
void LocalHttpServer::serve(int fd, int connection) {
  std::string buffer;
  Link link{fd, nullptr};
  // Waits until `fd` is readable; false when the server stops.
  auto wait_readable = [&]() {
    if (link.has_buffered()) return true;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    // False when the stop pipe became readable, even if `fd` did as well.
    return fds[1].revents == 0;
  };
  auto read_more = [&]() {
    if (!wait_readable()) return false;
    char chunk[4096];
    const ssize_t n = link.read(chunk, sizeof chunk);
    // Zero means the peer closed; either that or an error ends the connection.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };

  bool tls = options_.protocol == ServerOptions::Protocol::Https;
  if (options_.protocol == ServerOptions::Protocol::Both) {
    // A TLS client speaks first with a handshake record (0x16); an HTTP client with a method.
    unsigned char first = 0;
    // MSG_PEEK leaves the byte in the socket, so the handshake or request parse still reads it.
    if (!wait_readable() || ::recv(fd, &first, 1, MSG_PEEK) != 1) {
      link.close();
      return;
    }
    tls = first == 0x16;
  }
  if (tls) {
    // A client that never finishes its handshake must not hold the server's stop.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    link.ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
    if (link.ssl == nullptr || SSL_set_fd(link.ssl, fd) != 1 || SSL_accept(link.ssl) != 1) {
      // The session is freed and cleared before close, so close only closes the descriptor and
      // never shuts down a handshake that did not finish.
      if (link.ssl != nullptr) SSL_free(link.ssl);
      link.ssl = nullptr;
      link.close();
      return;
    }
  }

  // Keep-alive loop: bytes left in `buffer` after one request belong to the next.
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) {
        link.close();
        return;
      }
    }
    HttpExchange exchange;
    exchange.connection = connection;
    std::string_view head(buffer.data(), end);
    // The first line is split at its two spaces: "GET /a?b=1 HTTP/1.1" gives method "GET" and
    // target "/a?b=1".
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = request_line.find(' ', sp1 + 1);
    exchange.method = std::string(request_line.substr(0, sp1));
    exchange.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t content_length = 0;
    // The last header line has no CRLF inside `head`, so its substring runs to the end and the
    // loop stops.
    while (line_end != std::string_view::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line = head.substr(start, line_end == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(trim(line.substr(0, colon)));
      std::string value(trim(line.substr(colon + 1)));
      // Only this header decides how many body bytes follow; the body itself is read and dropped,
      // never stored.
      if (iequals(name, "Content-Length")) content_length = std::stoul(value);
      exchange.headers.emplace_back(std::move(name), std::move(value));
    }
    // Removes the head and the four bytes of the blank line, leaving the body at the front.
    buffer.erase(0, end + 4);
    while (buffer.size() < content_length) {
      if (!read_more()) {
        link.close();
        return;
      }
    }
    buffer.erase(0, content_length);
    {
      // Recorded before the handler runs, so requests answered with Hang or Close still show in
      // requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(exchange);
      over_tls_.push_back(tls);
    }
    const ScriptedResponse response = handler_(exchange);
    if (response.kind == ScriptedResponse::Kind::Close) {
      link.close();
      return;
    }
    // Waits up to `timeout_ms` (-1: forever); false when the server stops meanwhile.
    auto pause = [&](int timeout_ms) {
      pollfd stop{stop_pipe_[0], POLLIN, 0};
      int n;
      while ((n = ::poll(&stop, 1, timeout_ms)) < 0) {
      }
      // True only when the timeout ran out without a stop; with -1 it returns only on stop.
      return n == 0;
    };
    if (response.kind == ScriptedResponse::Kind::Hang) {
      pause(-1);
      link.close();
      return;
    }
    if (response.kind == ScriptedResponse::Kind::Raw) {
      bool open = true;
      for (const RawPart& part : response.parts) {
        // A pause cut short by stop abandons the rest of the script.
        if (part.delay.count() > 0 && !pause(static_cast<int>(part.delay.count()))) {
          open = false;
          break;
        }
        if (!link.write_all(part.bytes)) {
          open = false;
          break;
        }
      }
      // One 64 KiB piece is reused: 150000 filler bytes go out as 65536, 65536 and 18928, and the
      // loop quits as soon as the server is stopping.
      const std::string piece(64 * 1024, response.filler);
      for (std::size_t left = response.filler_bytes; open && left > 0;) {
        const std::size_t n = std::min(left, piece.size());
        if (stopping_ || !link.write_all(std::string_view(piece).substr(0, n))) break;
        left -= n;
      }
      // Held open only when every part went out.
      if (open && response.hang_after) pause(-1);
      link.close();
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      (response.reason.empty() ? standard_reason(response.status) : response.reason) +
                      "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    // A HEAD request gets the body's Content-Length but not its bytes.
    if (exchange.method != "HEAD") out += response.body;
    // A failed write or a client's "Connection: close" ends the connection; otherwise the next
    // request is read on it.
    if (!link.write_all(out) || iequals(exchange.header("Connection"), "close")) {
      link.close();
      return;
    }
  }
}

}  // namespace tovik::testing
