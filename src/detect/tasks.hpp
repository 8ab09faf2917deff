// The detection engine's asynchronous tasks: one detection cycle (the desktop scan, then the
// network sources strictly one after another, all as one piece of work on the runtime's
// blocking pool) and the five-second loop that publishes its winner. A loop cycle's blocking work runs on the loop's
// own lane and a diagnostics cycle's on the lane of the reports, so that neither waits behind
// the other. The sources are injectable so that tests can script them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "model/settings.hpp"
#include "detect/cycle.hpp"
#include "detect/detect_state.hpp"
#include "support/http.hpp"
#include "support/runtime.hpp"

namespace tovik::detect {

struct CycleSources {
  std::function<ScanSnapshot(std::uint32_t)> scan;
  std::function<SourceResult(const http::Client&, const PlayerHttp&)> vlc;
  std::function<SourceResult(const http::Client&, const PlayerHttp&)> mpc;
  std::function<SourceResult(const http::Client&, const ServerSettings&)> plex;
  std::function<SourceResult(const http::Client&, const ServerSettings&)> jellyfin;
};

// The real sources: the desktop scan, VLC, MPC, Plex and Jellyfin. With a runtime, the scan
// starts streaming title look-ups on it (the runtime must outlive the sources).
CycleSources default_cycle_sources(Runtime* lookups = nullptr);

// Never fails: every failure of a source ends up in the report.
asio::awaitable<CycleReport> run_detection_cycle(Runtime& runtime, Settings settings,
                                                 const http::Client& client, bool report_mode,
                                                 CycleSources sources);
asio::awaitable<CycleReport> run_detection_cycle(Runtime& runtime, Settings settings,
                                                 const http::Client& client, bool report_mode);

// Runs for the life of the process; builds its HTTP client once. If the client cannot be
// built, the task ends with the message "http client" and detection stays off.
asio::awaitable<void> detection_loop(DetectHost host, Runtime& runtime, CycleSources sources,
                                     std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace tovik::detect
