/*
 * Sends the updater's two requests through one HTTP client built once from the options: the
 * manifest comes back as text, the package goes piece by piece to the caller's writer. Both go
 * through one helper that forces https to stay https and turns every failure into a text naming
 * what was fetched. A failed client build is kept and reported on each request instead of at
 * construction.
 */
#include "app/update_transport.hpp"

#include <utility>

namespace tovik {
namespace {

std::expected<http::Response, std::string> fetch(const std::expected<http::Client, std::string>& client,
                                                 http::Request request, std::string_view what) {
  const std::string prefix = "could not fetch the update " + std::string(what) + ": ";
  // A client that could not be built fails every request with the build's error text.
  if (!client) return std::unexpected(prefix + client.error());
  // The manifest names the package and its signature: neither may come over plain http once
  // the address was https.
  request.keep_https = true;
  auto response = client->send(request);
  if (!response) {
    // An over-limit body is reported without the usual prefix, e.g. "the update package is too
    // large".
    if (response.error().kind == http::ErrorKind::TooLarge) {
      return std::unexpected("the update " + std::string(what) + " is too large");
    }
    return std::unexpected(prefix + response.error().message);
  }
  // A completed request with a failing status also fails, e.g. a 404 on the manifest gives "could
  // not fetch the update manifest: the server answered HTTP 404".
  if (!response->is_success()) {
    return std::unexpected(prefix + "the server answered HTTP " + std::to_string(response->status));
  }
  return std::move(*response);
}

}  // namespace

// The client's total timeout is the manifest's; `download` sets its own longer timeout and a stall
// timeout on its request.
CurlUpdateTransport::CurlUpdateTransport(CurlTransportOptions options)
    : options_(std::move(options)),
      client_(http::Client::build({.total_timeout = options_.manifest_timeout,
                                   .connect_timeout = options_.connect_timeout,
                                   .user_agent = options_.user_agent,
                                   .max_redirects = 5,
                                   .ca_file = options_.ca_file})) {}

std::expected<std::string, std::string> CurlUpdateTransport::fetch_manifest(const std::string& url) {
  http::Request request;
  request.url = url;
  request.max_body_bytes = options_.max_manifest_bytes;
  auto response = fetch(client_, std::move(request), "manifest");
  if (!response) return std::unexpected(std::move(response.error()));
  return std::move(response->body);
}

std::expected<void, std::string> CurlUpdateTransport::download(const std::string& url, const UpdateWriter& write,
                                                               const UpdateChunkCallback& on_chunk) {
  http::Request request;
  request.url = url;
  request.timeout = options_.download_timeout;
  request.stall_timeout = options_.stall_timeout;
  request.max_body_bytes = options_.max_package_bytes;
  // Pieces go straight to the writer as bytes; its false is returned to the client, which stops
  // the download.
  request.body_sink = [&](std::string_view piece) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
  };
  // The client reports the running total received; `reported` turns it into chunk lengths, e.g.
  // totals 4096 then 10240 give 4096 then 6144.
  std::size_t reported = 0;
  if (on_chunk) {
    request.on_chunk = [&](std::size_t received, std::optional<std::uint64_t> announced) {
      on_chunk(received - reported, announced);
      reported = received;
    };
  }
  auto response = fetch(client_, std::move(request), "package");
  if (!response) return std::unexpected(std::move(response.error()));
  // The body went to the writer, so the response itself is dropped.
  return {};
}

}  // namespace tovik
