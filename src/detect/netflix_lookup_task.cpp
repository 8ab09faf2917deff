// The look-up task: request on the blocking pool, scraping, and the cache update. Whatever
// goes wrong ends in `Failed`, so that an id never stays `Pending` and is retried later.
#include "detect/netflix_lookup_task.hpp"

#include <exception>

#include "detect/netflix_lookup.hpp"
#include "support/http.hpp"
#include "support/text.hpp"

namespace tovik::detect {

namespace {

using Outcome = std::expected<std::optional<NetflixTitle>, std::string>;

Outcome fetch_title(std::uint64_t video_id, const NetflixLookupOptions& options) {
  http::ClientOptions client_options;
  client_options.total_timeout = options.timeout;
  client_options.connect_timeout = options.timeout;
  client_options.user_agent = std::string(kLookupUserAgent);
  client_options.max_redirects = 10;
  client_options.ca_file = options.ca_file;
  auto client = http::Client::build(client_options);
  if (!client) {
    return std::unexpected(options.domain + ": cannot create the HTTP client (" + client.error() + ")");
  }
  http::Request request;
  request.url = options.base_url + "/title/" + std::to_string(video_id);
  request.headers.push_back({"Accept-Language", std::string(kLookupAcceptLanguage)});
  // The page is read over https; a redirect that would leave it is refused.
  request.keep_https = true;
  auto response = client->send(request);
  if (!response) return std::unexpected(lookup_request_error_text(options.domain, response.error().message));
  if (!response->is_success()) {
    return std::unexpected(lookup_status_error_text(options.domain, response->status));
  }
  // Read as text: invalid bytes become U+FFFD, so that the patterns can run over it.
  const std::string body = text::to_valid_utf8(response->body);
  return scrape_title_page(body, video_id);
}

void store_outcome(std::uint64_t video_id, Outcome outcome, const Clock& clock) {
  if (outcome) {
    netflix_lookup_cache().store(video_id, NetflixLookupCache::Done{std::move(*outcome)});
  } else {
    netflix_lookup_cache().store(video_id,
                                 NetflixLookupCache::Failed{std::move(outcome.error()), clock.mono()});
  }
}

}  // namespace

asio::awaitable<void> netflix_lookup_task(std::uint64_t video_id, Runtime& runtime,
                                          NetflixLookupOptions options) {
  Outcome outcome = std::unexpected(options.domain + ": the look-up ended unexpectedly");
  try {
    auto op = runtime.run_blocking(Lane::Lookups, [video_id, options] { return fetch_title(video_id, options); });
    outcome = co_await std::move(op);
  } catch (const std::exception& e) {
    outcome = std::unexpected(options.domain + ": " + e.what());
  }
  store_outcome(video_id, std::move(outcome), *options.clock);
}

std::function<void(std::uint64_t)> netflix_lookup_starter(Runtime& runtime,
                                                          NetflixLookupOptions options) {
  return [&runtime, options](std::uint64_t video_id) {
    runtime.spawn(netflix_lookup_task(video_id, runtime, options));
  };
}

}  // namespace tovik::detect
