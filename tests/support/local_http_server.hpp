// A small HTTP/1.1 server on 127.0.0.1 (or another loopback address) for tests: answers each request with what a handler
// scripts (a response, a connection that hangs until the server stops, or a closed
// connection), keeps connections alive so that connection reuse can be observed, and records
// every request. Ports are ephemeral; `unused_port` gives one that refuses connections.
// A raw script sends bytes exactly as given (headers included), with pauses between parts,
// for peers that misbehave below the level of a well-formed response. It can speak TLS too
// (OpenSSL, with a certificate that openssl makes for the test), or both protocols on one port,
// told apart by the first byte that the client sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovik::testing {

struct HttpExchange {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  int connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
  // The value of the first header with this name (ASCII case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// One part of a raw script: waits `delay`, then sends `bytes`.
struct RawPart {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

struct ScriptedResponse {
  enum class Kind { Respond, Hang, Close, Raw };
  Kind kind = Kind::Respond;
  int status = 200;
  std::string reason;  // empty: a standard phrase for common codes
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Raw only: the parts in order, then `filler_bytes` copies of `filler` (sent in pieces, so
  // that a huge body never sits in the server's memory), then the connection is closed, or
  // held open until the server stops when `hang_after`.
  std::vector<RawPart> parts;
  std::size_t filler_bytes = 0;
  char filler = ' ';
  bool hang_after = false;

  static ScriptedResponse text(int status, std::string body, std::string content_type = "text/plain");
  static ScriptedResponse json(std::string body, int status = 200);
  static ScriptedResponse redirect(int status, std::string location);
  static ScriptedResponse hang();   // reads the request, never answers
  static ScriptedResponse close();  // closes the connection without an answer
  static ScriptedResponse raw(std::vector<RawPart> parts, bool hang_after = false);
};

// A self-signed certificate for 127.0.0.1, localhost and `extra_addresses`, made with the
// openssl program in `folder`; none when it cannot be made.
struct TestTls {
  std::filesystem::path certificate;  // also the file of certificates that a client trusts
  std::filesystem::path key;
};
std::optional<TestTls> make_test_tls(const std::filesystem::path& folder,
                                     const std::vector<std::string>& extra_addresses = {});

struct ServerOptions {
  enum class Protocol { Http, Https, Both };
  std::string address = "127.0.0.1";  // an IPv4 or an IPv6 address ("::1")
  std::uint16_t port = 0;  // 0: an ephemeral one
  Protocol protocol = Protocol::Http;
  std::optional<TestTls> tls = std::nullopt;  // required for Https and Both
};

// How many client sockets of this machine towards 127.0.0.1:`port` are connecting (a SYN
// sent, no answer yet) or connected, read from /proc/net/tcp: what a test sees of a request
// that is under way before any server has read it.
enum class TcpState { Connecting, Connected };
int loopback_client_sockets(std::uint16_t port, TcpState state);

class LocalHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const HttpExchange&)>;

  // Throws std::runtime_error when it cannot listen (a port that is taken or privileged).
  explicit LocalHttpServer(Handler handler, ServerOptions options = {});
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://ADDRESS:PORT", "https://..." for a TLS-only server
  std::string base_url(std::string_view scheme) const;  // the same with the given scheme
  std::vector<HttpExchange> requests() const;
  // Whether each request came over TLS, in the order of `requests()`.
  std::vector<bool> over_tls() const;
  void stop();

  // A loopback port with nothing listening on it (bound once, then released).
  static std::uint16_t unused_port();

 private:
  void accept_loop();
  void serve(int fd, int connection);

  Handler handler_;
  ServerOptions options_;
  void* tls_context_ = nullptr;  // SSL_CTX, kept out of this header
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<HttpExchange> requests_;
  std::vector<bool> over_tls_;
};

}  // namespace tovik::testing
