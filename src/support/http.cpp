// libcurl behind the program's HTTP client. Redirects are followed here rather than by curl,
// so that a request carrying a credential can be held to its own origin hop by hop, and so
// that the total time-out covers the whole chain. Each transfer runs on a multi handle of its
// own that a stop request wakes at once; curl's easy interface would notice a stop only at its
// next progress call, up to a second later. Base64 for Basic authentication is written out
// below: libcurl offers none in its public interface and the encoder is a dozen lines.
#include "support/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <stop_token>

#include "support/cancel.hpp"

namespace tovik::http {
namespace {

// curl_global_init must run once before any other curl call; call_once makes that hold even when
// clients are built on several threads at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// nullopt when the part is absent; curl allocates the string, which is copied and then freed here.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// nullopt when curl cannot parse the URL or it lacks a scheme, host or port; CURLU_DEFAULT_PORT
// supplies the scheme's port (80, 443) when the URL names none.
std::optional<Origin> origin_of(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Origin{*scheme, *host, *port};
}

// Loopback requests (the local players) never go through a proxy from the environment.
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.");
}

bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Used for the request method and header names; an empty string is no token.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Shared by send and the write callback for one hop: `body` points into that hop's Response, and
// the flags tell send why a callback ended the transfer.
struct BodySink {
  CURL* easy;
  std::string* body;
  const Request* request;
  bool too_large = false;
  std::size_t streamed = 0;  // bytes that arrived for the request's own sink
  bool sink_failed = false;
};

// Example: max_body_bytes 1000, 900 bytes held, a 200-byte chunk arrives: too_large is set and 0
// is returned, curl fails the transfer, and send reports TooLarge. on_chunk gets the bytes held so
// far and the Content-Length when curl knows it (-1 means unknown).
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->body->size() + n > sink->request->max_body_bytes) {
    sink->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, n);
  if (sink->request->on_chunk) {
    curl_off_t length = -1;
    std::optional<std::uint64_t> announced;
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      announced = static_cast<std::uint64_t>(length);
    }
    sink->request->on_chunk(sink->body->size(), announced);
  }
  return n;
}

// The write callback for a request with a body sink: only a success's body goes there.
size_t stream_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->streamed + n > sink->request->max_body_bytes) {
    sink->too_large = true;
    return 0;
  }
  sink->streamed += n;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return n;
  if (!sink->request->body_sink(std::string_view(data, n))) {
    sink->sink_failed = true;
    return 0;
  }
  if (sink->request->on_chunk) {
    curl_off_t length = -1;
    std::optional<std::uint64_t> announced;
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      announced = static_cast<std::uint64_t>(length);
    }
    sink->request->on_chunk(sink->streamed, announced);
  }
  return n;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs one transfer to its end, or until `stop` is requested (CURLE_ABORTED_BY_CALLBACK).
CURLcode perform(CURL* easy, const std::stop_token& stop) {
  if (stop.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
  if (!stop.stop_possible()) return curl_easy_perform(easy);
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  {
    // Its destructor waits for a wake-up running on the stopping thread, so `multi` outlives it.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      // result stays CURLE_FAILED_INIT unless a done message names this handle.
      if (running == 0) {
        int left = 0;
        result = CURLE_FAILED_INIT;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
        }
        break;
      }
      if (stop.stop_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Waits up to a second for socket activity or a wake-up; stop is checked both before and
      // after the wait, so a request that arrives during it ends the loop at once.
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (stop.stop_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
    }
  }
  // The easy handle must leave the multi handle before the multi handle is cleaned up as `multi`
  // goes out of scope.
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

Error aborted() { return Error{ErrorKind::Aborted, "request aborted: the program is ending"}; }

// The upgrade that a request carrying a credential may follow: http to https on the same host,
// on whatever port the server names (a media server listens for https on a port of its own:
// Jellyfin's 8096 sends to 8920). The credential stays on that machine and is encrypted from
// then on; it never goes to another host.
bool is_https_upgrade(const Origin& from, const Origin& to) {
  return from.scheme == "http" && to.scheme == "https" && from.host == to.host;
}

// 300 and 304 are not in the set, so they come back to the caller as plain responses.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The message comes from curl's error buffer when curl filled it, else from the generic text for
// the code, with trailing line breaks removed.
Error classify(CURL* easy, CURLcode code, const char* detail) {
  Error e;
  e.message = (detail != nullptr && detail[0] != '\0') ? std::string(detail)
                                                      : std::string(curl_easy_strerror(code));
  while (!e.message.empty() && (e.message.back() == '\n' || e.message.back() == '\r')) {
    e.message.pop_back();
  }
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  // Whether a connection stood: a reused one reports a connect time of (almost) nothing, but
  // the request was sent on it.
  curl_off_t connected_after = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_after);
  long request_bytes = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
  // Example: CURLE_OPERATION_TIMEDOUT with a connect time of 0 and 0 request bytes becomes
  // Connect; with bytes sent on a reused connection it becomes Timeout.
  const bool connected = connected_after > 0 || request_bytes > 0;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      e.kind = ErrorKind::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // Timed out before the connection stood: that is the connection time-out.
      e.kind = connected ? ErrorKind::Timeout : ErrorKind::Connect;
      break;
    default:
      // Other codes become Timeout only when the socket call itself failed with ETIMEDOUT.
      e.kind = os_errno == ETIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other;
      break;
  }
  return e;
}

}  // namespace

// Held through a shared_ptr by every copy of a Client, so the share handle, which pools
// connections and DNS answers across transfers, lives as long as any copy. Each kind of shared
// data has its own mutex; the access mode is ignored, so readers are exclusive too.
struct Client::Shared {
  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// Shared lives on the heap, so `raw` stays valid as the shared_ptr moves into the Client; if any
// setting fails, `shared` is destroyed and its destructor frees the share handle.
std::expected<Client, std::string> Client::build(ClientOptions options) {
  global_init();
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->share = curl_share_init();
  if (shared->share == nullptr) return std::unexpected("cannot create the connection pool");
  Shared* raw = shared.get();
  if (curl_share_setopt(raw->share, CURLSHOPT_LOCKFUNC, &Shared::lock) != CURLSHE_OK ||
      curl_share_setopt(raw->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) != CURLSHE_OK ||
      curl_share_setopt(raw->share, CURLSHOPT_USERDATA, raw) != CURLSHE_OK ||
      curl_share_setopt(raw->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(raw->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    return std::unexpected("cannot set up the connection pool");
  }
  return Client(std::move(shared));
}

Client::Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return shared_->options; }

// Method and headers are checked before any network work; the header list is built once and reused
// on every hop.
std::expected<Response, Error> Client::send(const Request& request) const {
  const ClientOptions& options = shared_->options;
  if (!is_token(request.method)) {
    return std::unexpected(Error{ErrorKind::InvalidRequest, "invalid request method"});
  }
  Slist headers;
  for (const Header& h : request.headers) {
    if (!is_token(h.name)) {
      return std::unexpected(Error{ErrorKind::InvalidRequest, "invalid header name"});
    }
    if (!is_valid_header_value(h.value)) {
      // The value itself is never repeated: it may be a secret.
      return std::unexpected(
          Error{ErrorKind::InvalidRequest, "invalid value for header \"" + h.name + "\""});
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // curl_slist_append returns the list's head, the same node as before once the list is
    // non-empty, so the old owner is released, not freed, before `next` takes over.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return std::unexpected(Error{ErrorKind::Other, "out of memory"});
    (void)headers.release();
    headers.reset(next);
  }

  // The deadline is fixed once for the whole chain: with a 30 s total, if the first hop takes 12
  // s, the second gets a 18 s time-out and a connect time-out of the smaller of 18 s and
  // connect_timeout.
  const auto total = request.timeout.value_or(options.total_timeout);
  const auto deadline = std::chrono::steady_clock::now() + total;
  const std::stop_token stop = current_stop_token();
  std::optional<Origin> origin = origin_of(request.url);
  std::string url = request.url;

  // Each hop gets a fresh easy handle and a fresh Response, so a redirect's body is discarded;
  // connections are still reused through the share handle.
  for (unsigned hop = 0;; ++hop) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (stop.stop_requested()) return std::unexpected(aborted());
    if (remaining.count() <= 0) {
      return std::unexpected(Error{ErrorKind::Timeout, "Operation timed out after " +
                                                           std::to_string(total.count()) +
                                                           " milliseconds"});
    }
    Easy easy(curl_easy_init());
    if (!easy) return std::unexpected(Error{ErrorKind::Other, "cannot create a request"});
    CURL* c = easy.get();
    // Zeroed so that an untouched buffer reads as empty and classify falls back to curl's generic
    // text.
    std::array<char, CURL_ERROR_SIZE> detail{};
    Response response;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail.data());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
    // Keeps curl from using signals, which it needs when transfers run on several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(remaining, options.connect_timeout).count()));
    if (!options.user_agent.empty()) {
      curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, request.body_sink ? &stream_body : &write_body);
    BodySink sink{c, &response.body, &request};
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // Lets curl refuse a body whose announced length is already too large, which surfaces as
    // CURLE_FILESIZE_EXCEEDED.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    if (request.stall_timeout) {
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // Below 1 byte per second for this long, curl ends the transfer; curl reads the value as
      // seconds.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
    }
    if (!options.ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
      // With CAPATH cleared, curl verifies peers against ca_file alone.
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    if (request.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // An empty proxy overrides any proxy from the environment; the check uses the current hop's
    // origin.
    if (origin && is_loopback_host(origin->host)) curl_easy_setopt(c, CURLOPT_PROXY, "");

    // The order of the checks below matters: a failing sink and an oversized body both end with a
    // write error, so their flags are read before the generic classify.
    const CURLcode code = perform(c, stop);
    if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(aborted());
    if (code != CURLE_OK && sink.sink_failed) {
      return std::unexpected(Error{ErrorKind::Other, "the response body could not be stored"});
    }
    if (code != CURLE_OK && (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)) {
      return std::unexpected(Error{ErrorKind::TooLarge, "response body larger than " +
                                                            std::to_string(request.max_body_bytes) +
                                                            " bytes"});
    }
    if (code != CURLE_OK) return std::unexpected(classify(c, code, detail.data()));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);

    char* location = nullptr;
    // The address curl would have followed, already made absolute; null when the response names
    // none.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    // Any non-redirect status, 4xx and 5xx included, or a redirect without a Location, comes back
    // as a response rather than an error.
    if (!is_redirect(response.status) || location == nullptr) return response;
    const std::string next(location);
    const std::optional<Origin> next_origin = origin_of(next);
    if (request.carries_credential &&
        (!origin || !next_origin || (*next_origin != *origin && !is_https_upgrade(*origin, *next_origin)))) {
      return response;  // the caller reports the redirect's status
    }
    if (!next_origin || (next_origin->scheme != "http" && next_origin->scheme != "https")) {
      return std::unexpected(Error{ErrorKind::Other, curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)});
    }
    if (request.keep_https && origin && origin->scheme == "https" && next_origin->scheme != "https") {
      return std::unexpected(Error{ErrorKind::Other, "refused a redirect from https to " + next_origin->scheme});
    }
    // hop 0 is the first request, so with max_redirects 2 two redirects are followed and the third
    // fails; with 0, none is followed.
    if (hop + 1 > options.max_redirects) {
      return std::unexpected(Error{ErrorKind::Other, curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)});
    }
    url = next;
    // The next hop's checks compare against the origin just reached, not against the first one.
    origin = next_origin;
  }
}

bool is_valid_header_value(std::string_view value) {
  // The view is built with length 3 so that it includes the NUL, which a plain string literal
  // would cut off.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Base64 of "user:password": each full group of three bytes becomes four characters, and a final
// one or two bytes are padded with "=". Example: "a:b" gives "Basic YTpi", and "a:" gives "Basic
// YTo=".
std::string basic_authorization(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  std::string out = "Basic ";
  std::size_t i = 0;
  for (; i + 2 < plain.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(plain[i]) << 16) |
                       (static_cast<unsigned char>(plain[i + 1]) << 8) |
                       static_cast<unsigned char>(plain[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = plain.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(plain[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(plain[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// An empty or malformed body gives an error whose text starts with "error decoding response body:
// ".
std::expected<json::Json, std::string> body_json(const Response& response) {
  auto value = json::parse(response.body);
  if (!value) return std::unexpected("error decoding response body: " + value.error());
  return std::move(*value);
}

}  // namespace tovik::http
