// How the updater reaches the network: one fetch for the manifest and one download that hands
// each received piece on as it arrives (into a file: a package is never held in memory), with
// a callback per received chunk. The updater depends only on the interface, so tests can
// answer in memory; the real one goes through the program's HTTP client, so that exit aborts
// a download in flight and no redirect leaves https.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "support/http.hpp"

namespace tovik {

// Called for every received chunk with its length in bytes and the package's whole length when
// the server announced one.
using UpdateChunkCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;
// Takes the next piece of the package; false stops the download (the writer knows why).
using UpdateWriter = std::function<bool(std::span<const std::uint8_t> piece)>;

class UpdateTransport {
 public:
  virtual ~UpdateTransport() = default;
  // The manifest's text, or a failure text.
  virtual std::expected<std::string, std::string> fetch_manifest(const std::string& url) = 0;
  // Hands the package's bytes to `write` in order; success once all of them arrived, or a
  // failure text.
  virtual std::expected<void, std::string> download(const std::string& url, const UpdateWriter& write,
                                                    const UpdateChunkCallback& on_chunk) = 0;
};

struct CurlTransportOptions {
  std::string user_agent;
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds manifest_timeout{30};
  // A download may take long on a slow line; it is given up when it stalls instead.
  std::chrono::seconds download_timeout{1800};
  std::chrono::seconds stall_timeout{60};
  std::size_t max_manifest_bytes = 1024 * 1024;
  std::size_t max_package_bytes = 512 * 1024 * 1024;
  std::string ca_file = {};  // certificates to trust instead of the system's (tests)
};

// Plain http and https only, redirects followed within those but never from https to http,
// the system's proxy settings.
class CurlUpdateTransport final : public UpdateTransport {
 public:
  explicit CurlUpdateTransport(CurlTransportOptions options);
  std::expected<std::string, std::string> fetch_manifest(const std::string& url) override;
  std::expected<void, std::string> download(const std::string& url, const UpdateWriter& write,
                                            const UpdateChunkCallback& on_chunk) override;

 private:
  CurlTransportOptions options_;
  std::expected<http::Client, std::string> client_;
};

}  // namespace tovik
