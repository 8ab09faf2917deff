#include "detect/tasks.hpp"

#include <cstdio>
#include <exception>

#include "detect/loop.hpp"
#include "detect/players.hpp"
#include "detect/servers.hpp"

namespace tovik::detect {
namespace {

std::string task_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed: unknown exception";
  }
}

// Runs one network source on the blocking pool; a source that throws counts as failed.
template <class Query, class Config>
asio::awaitable<SourceResult> ask(Runtime& runtime, const Query& query, const http::Client& client,
                                  const Config& config) {
  std::exception_ptr failure;
  try {
    co_return co_await runtime.run_blocking([&query, &client, &config] { return query(client, config); });
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(task_failure(failure));
}

}  // namespace

CycleSources default_cycle_sources() {
  return CycleSources{scan_windows_blocking, query_vlc, query_mpc, query_plex, query_jellyfin};
}

asio::awaitable<CycleReport> run_detection_cycle(Runtime& runtime, Settings settings,
                                                 const http::Client& client, bool report_mode) {
  co_return co_await run_detection_cycle(runtime, std::move(settings), client, report_mode,
                                         default_cycle_sources());
}

asio::awaitable<CycleReport> run_detection_cycle(Runtime& runtime, Settings settings,
                                                 const http::Client& client, bool report_mode,
                                                 CycleSources sources) {
  CycleReport report;
  const std::uint32_t options = scan_options(settings, report_mode).word();
  std::expected<ScanSnapshot, std::string> scan = std::unexpected(std::string());
  std::exception_ptr failure;
  try {
    scan = co_await runtime.run_blocking([&sources, options] { return sources.scan(options); });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) scan = std::unexpected(task_failure(failure));
  apply_scan(report, settings, std::move(scan));

  std::optional<SourceResult> vlc, mpc, plex, jellyfin;
  if (settings.vlc.enabled) vlc = co_await ask(runtime, sources.vlc, client, settings.vlc);
  if (settings.mpc.enabled) mpc = co_await ask(runtime, sources.mpc, client, settings.mpc);
  if (settings.plex.enabled && !settings.plex.url.empty()) {
    plex = co_await ask(runtime, sources.plex, client, settings.plex);
  }
  if (settings.jellyfin.enabled && !settings.jellyfin.url.empty()) {
    jellyfin = co_await ask(runtime, sources.jellyfin, client, settings.jellyfin);
  }
  add_player_row(report, kVlcRowName, &DetectorStatuses::vlc, std::move(vlc));
  add_player_row(report, kMpcRowName, &DetectorStatuses::mpc, std::move(mpc));
  add_player_row(report, kPlexRowName, &DetectorStatuses::plex, std::move(plex));
  add_player_row(report, kJellyfinRowName, &DetectorStatuses::jellyfin, std::move(jellyfin));
  co_return report;
}

asio::awaitable<void> detection_loop(DetectHost host, Runtime& runtime, CycleSources sources,
                                     std::chrono::milliseconds period) {
  auto client = build_http_client();
  if (!client) {
    std::fprintf(stderr, "http client: %s\n", client.error().c_str());
    co_return;
  }
  LoopMemory memory;
  IntervalTimer timer(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await timer.tick();
    const Settings settings = settings_state_get(*host.settings);
    if (settings.paused) {
      run_paused_tick(host, memory);
      continue;
    }
    const CycleReport report =
        co_await run_detection_cycle(runtime, settings, *client, false, sources);
    finish_cycle_tick(host, memory, report, host.clock->mono());
  }
}

}  // namespace tovik::detect
