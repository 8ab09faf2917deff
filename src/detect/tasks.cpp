#include "detect/tasks.hpp"

#include "detect/netflix_lookup_task.hpp"

// g++ 12 inlines asio's frame allocation into these coroutines and then takes the frame's own
// operator delete for a mismatch with the global operator new underneath; both come from the
// same asio allocator, so the alarm is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

// Runs one network source on the blocking pool; a source that throws counts as failed. The
// work holds copies of what it uses, so that it can finish on its own if the cycle is dropped.
template <class Query, class Config>
asio::awaitable<SourceResult> ask(Runtime& runtime, Lane lane, Query query, http::Client client, Config config) {
  auto work = [query = std::move(query), client = std::move(client), config = std::move(config)] {
    return query(client, config);
  };
  std::exception_ptr failure;
  try {
    auto op = runtime.run_blocking(lane, std::move(work));
    co_return co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(task_failure(failure));
}

}  // namespace

CycleSources default_cycle_sources(Runtime* lookups) {
  // The program's scan reads this platform's real desktop with the system clock.
  std::function<void(std::uint64_t)> start;
  if (lookups != nullptr) start = netflix_lookup_starter(*lookups);
  auto scan = [start = std::move(start)](std::uint32_t options) {
    return scan_windows_blocking(options, start);
  };
  return CycleSources{std::move(scan), query_vlc, query_mpc, query_plex, query_jellyfin};
}

asio::awaitable<CycleReport> run_detection_cycle(Runtime& runtime, Settings settings,
                                                 const http::Client& client, bool report_mode) {
  return run_detection_cycle(runtime, std::move(settings), client, report_mode,
                             default_cycle_sources(&runtime));
}

asio::awaitable<CycleReport> run_detection_cycle(Runtime& runtime, Settings settings,
                                                 const http::Client& client, bool report_mode,
                                                 CycleSources sources) {
  CycleReport report;
  // The loop's cycles and the diagnostics cycles never wait for each other's threads.
  const Lane lane = report_mode ? Lane::Reports : Lane::Cycle;
  const std::uint32_t options = scan_options(settings, report_mode).word();
  std::expected<ScanSnapshot, std::string> scan = std::unexpected(std::string());
  auto work = [scan_fn = sources.scan, options] { return scan_fn(options); };
  std::exception_ptr failure;
  try {
    auto op = runtime.run_blocking(lane, std::move(work));
    scan = co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) scan = std::unexpected(task_failure(failure));
  apply_scan(report, settings, std::move(scan));

  // Strictly one after another. Each operation is made before its co_await, so that no
  // temporary with a destructor stands in a co_await expression (g++ 12 destroys those twice).
  std::optional<SourceResult> vlc, mpc, plex, jellyfin;
  if (settings.vlc.enabled) {
    auto op = ask(runtime, lane, sources.vlc, client, settings.vlc);
    vlc = co_await std::move(op);
  }
  if (settings.mpc.enabled) {
    auto op = ask(runtime, lane, sources.mpc, client, settings.mpc);
    mpc = co_await std::move(op);
  }
  if (settings.plex.enabled && !settings.plex.url.empty()) {
    auto op = ask(runtime, lane, sources.plex, client, settings.plex);
    plex = co_await std::move(op);
  }
  if (settings.jellyfin.enabled && !settings.jellyfin.url.empty()) {
    auto op = ask(runtime, lane, sources.jellyfin, client, settings.jellyfin);
    jellyfin = co_await std::move(op);
  }
  add_player_row(report, kVlcRowName, &DetectorStatuses::vlc, std::move(vlc));
  add_player_row(report, kMpcRowName, &DetectorStatuses::mpc, std::move(mpc));
  add_player_row(report, kPlexRowName, &DetectorStatuses::plex, std::move(plex));
  add_player_row(report, kJellyfinRowName, &DetectorStatuses::jellyfin, std::move(jellyfin));
  drop_windows_seen_elsewhere(report);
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
    auto op = run_detection_cycle(runtime, settings, *client, false, sources);
    CycleReport report = co_await std::move(op);
    finish_cycle_tick(host, memory, std::move(report), host.clock->mono());
  }
}

}  // namespace tovik::detect
