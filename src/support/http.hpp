// The program's HTTP client over libcurl: one place that builds every outgoing request with its
// time-outs, user agent and headers, a share handle that keeps a connection pool per client,
// the redirect rules, and errors that say whether connecting failed or a time-out struck.
// Blocking: callers run it on the runtime's blocking pool, and a transfer ends at once (also
// while it connects) when the thread's current stop token is requested, which the runtime does
// when the program ends. Depends only on libcurl and the standard library.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace tovik::http {

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in an error text or a log
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // A request that carries a credential follows a redirect only within the origin (scheme,
  // host and port) of the hop that answered it, or the upgrade of that origin from http to
  // https on the same host: the same port, or the default port 80 (written or not) to the
  // default port 443. Anything else answers the redirect itself, so that the credential never
  // reaches another server.
  bool carries_credential = false;
  // Once on https, a redirect to anything but https fails ("refused a redirect from https to
  // http").
  bool keep_https = false;
  // Replaces the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // A longer answer fails with "response body larger than N bytes".
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // Gives up (a Timeout error) when less than one byte a second arrives for this long.
  std::optional<std::chrono::seconds> stall_timeout;
  // Called after each received chunk with the bytes received so far and the length that the
  // server announced, if it did.
  std::function<void(std::size_t received, std::optional<std::uint64_t> announced)> on_chunk;
  // When set, the body of a successful answer goes here piece by piece instead of into
  // `Response::body`, which stays empty (large downloads are never held in memory); false
  // ends the transfer with "the response body could not be stored". The bodies of redirects
  // and failures are dropped. `max_body_bytes` and `on_chunk` count what arrives.
  std::function<bool(std::string_view piece)> body_sink;
};

struct Response {
  long status = 0;
  std::string body;  // the raw bytes
  std::string reason() const;
  bool is_success() const { return status >= 200 && status <= 299; }
};

enum class ErrorKind {
  Connect,         // no connection: refused, unreachable, name not resolved, connect time-out
  Timeout,         // connected, then the total time-out (or an OS time-out) struck
  InvalidRequest,  // refused before sending (a header value with CR, LF or NUL, ...)
  TooLarge,        // the body is longer than `max_body_bytes`, or announced to be
  Aborted,         // the thread's stop token was requested: the program is ending
  Other,           // anything else curl reports
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // curl's own description, or ours for refused requests
  bool is_connect() const { return kind == ErrorKind::Connect; }
  bool is_timeout() const { return kind == ErrorKind::Timeout; }
};

struct ClientOptions {
  std::chrono::milliseconds total_timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::string user_agent = {};
  unsigned max_redirects = 10;
  // A file of certificates to trust instead of the system's; empty: the system's.
  std::string ca_file = {};
};

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

// Whether `value` may stand in a header: no CR, LF or NUL.
bool is_valid_header_value(std::string_view value);

// "Basic " + Base64(user ":" password), padded.
std::string basic_authorization(std::string_view user, std::string_view password);

// Reads a body as JSON; the error is "error decoding response body: " + the parser's text.
std::expected<json::Json, std::string> body_json(const Response& response);

class Client {
 public:
  // Fails when libcurl cannot be set up.
  static std::expected<Client, std::string> build(ClientOptions options);
  // Copies share one connection pool, which lives as long as its last copy: a request still
  // running on the blocking pool keeps it alive after its caller has gone.
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  ~Client();

  // Sends the request and waits for the whole answer. Thread-safe.
  std::expected<Response, Error> send(const Request& request) const;

  const ClientOptions& options() const;

 private:
  struct Shared;
  explicit Client(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovik::http
