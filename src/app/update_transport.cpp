#include "app/update_transport.hpp"

#include <curl/curl.h>

#include <memory>

namespace tovik {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Sink {
  CURL* handle = nullptr;
  std::size_t limit = 0;
  bool too_large = false;
  std::vector<std::uint8_t> bytes;
  const UpdateChunkCallback* on_chunk = nullptr;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * count;
  if (length > sink->limit - sink->bytes.size()) {
    sink->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->bytes.insert(sink->bytes.end(), data, data + length);
  if (sink->on_chunk != nullptr && *sink->on_chunk) {
    curl_off_t total = -1;
    std::optional<std::uint64_t> announced;
    if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK &&
        total >= 0) {
      announced = static_cast<std::uint64_t>(total);
    }
    (*sink->on_chunk)(length, announced);
  }
  return length;
}

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::expected<std::vector<std::uint8_t>, std::string> get(const std::string& url,
                                                          const CurlTransportOptions& options,
                                                          std::chrono::seconds timeout,
                                                          std::size_t limit, std::string_view what,
                                                          const UpdateChunkCallback* on_chunk) {
  if (!curl_ready()) return std::unexpected(std::string("the HTTP library cannot start"));
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(std::string("the HTTP library cannot start"));
  CURL* h = handle.get();
  Sink sink{h, limit, false, {}, on_chunk};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(h);
  const std::string prefix = "could not fetch the update " + std::string(what) + ": ";
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected("the update " + std::string(what) + " is too large");
  }
  if (rc != CURLE_OK) {
    return std::unexpected(prefix + (error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    return std::unexpected(prefix + "the server answered HTTP " + std::to_string(status));
  }
  return std::move(sink.bytes);
}

}  // namespace

CurlUpdateTransport::CurlUpdateTransport(CurlTransportOptions options)
    : options_(std::move(options)) {}

std::expected<std::string, std::string> CurlUpdateTransport::fetch_manifest(const std::string& url) {
  auto body = get(url, options_, options_.manifest_timeout, options_.max_manifest_bytes,
                  "manifest", nullptr);
  if (!body) return std::unexpected(std::move(body.error()));
  return std::string(body->begin(), body->end());
}

std::expected<std::vector<std::uint8_t>, std::string> CurlUpdateTransport::download(
    const std::string& url, const UpdateChunkCallback& on_chunk) {
  return get(url, options_, options_.download_timeout, options_.max_package_bytes, "package",
             &on_chunk);
}

}  // namespace tovik
