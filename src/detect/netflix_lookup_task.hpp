// The network half of the streaming title look-up: one task per video id that fetches the
// public title page with a browser-like client of its own and stores the outcome in the
// look-up cache. Runs on the runtime; the desktop scan only starts it and never waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "config/config.hpp"
#include "support/clock.hpp"
#include "support/runtime.hpp"

namespace tovik::detect {

// The title pages are served for browsers; a program's own user agent gets other pages.
inline constexpr std::string_view kLookupUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/140.0 Safari/537.36";
inline constexpr std::string_view kLookupAcceptLanguage = "en-US,en;q=0.8";

struct NetflixLookupOptions {
  std::string base_url = std::string(default_config().netflix_lookup_base);  // + "/title/<id>"
  std::string domain = std::string(config::kNetflixBareDomain);  // begins every error text
  std::chrono::milliseconds timeout{15'000};
  std::string ca_file = {};  // certificates to trust instead of the system's; empty: the system's
  const Clock* clock = &SystemClock::instance();  // the time of a failure; must outlive the task
};

// Fetches and scrapes the title page of `video_id` and stores `Done` or `Failed` for it.
asio::awaitable<void> netflix_lookup_task(std::uint64_t video_id, Runtime& runtime,
                                          NetflixLookupOptions options);

// Starts one look-up task on `runtime` per call; what the Netflix reader calls after it
// stored `Pending`. The runtime must outlive the function.
std::function<void(std::uint64_t)> netflix_lookup_starter(Runtime& runtime,
                                                          NetflixLookupOptions options = {});

}  // namespace tovik::detect
