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

// A network source that throws counts as failed.
template <class Query, class Config>
SourceResult ask(const Query& query, const http::Client& client, const Config& config) {
  try {
    return query(client, config);
  } catch (...) {
    return std::unexpected(task_failure(std::current_exception()));
  }
}

// The whole cycle as one piece of blocking work: the scan, then the four sources strictly one
// after another on the same thread. Their order leaves nothing to overlap, so handing each
// step to the pool and back to a task thread would only add thread switches. The work holds
// copies of what it uses, so that it can finish on its own if the cycle is dropped; when the
// program ends, the stop token aborts its requests.
CycleReport cycle_blocking(const Settings& settings, const http::Client& client, bool report_mode,
                           const CycleSources& sources) {
  CycleReport report;
  std::expected<ScanSnapshot, std::string> scan = std::unexpected(std::string());
  try {
    scan = sources.scan(scan_options(settings, report_mode).word());
  } catch (...) {
    scan = std::unexpected(task_failure(std::current_exception()));
  }
  apply_scan(report, settings, std::move(scan));

  std::optional<SourceResult> vlc, mpc, plex, jellyfin;
  if (settings.vlc.enabled) vlc = ask(sources.vlc, client, settings.vlc);
  if (settings.mpc.enabled) mpc = ask(sources.mpc, client, settings.mpc);
  if (settings.plex.enabled && !settings.plex.url.empty()) plex = ask(sources.plex, client, settings.plex);
  if (settings.jellyfin.enabled && !settings.jellyfin.url.empty()) {
    jellyfin = ask(sources.jellyfin, client, settings.jellyfin);
  }
  add_player_row(report, kVlcRowName, &DetectorStatuses::vlc, std::move(vlc));
  add_player_row(report, kMpcRowName, &DetectorStatuses::mpc, std::move(mpc));
  add_player_row(report, kPlexRowName, &DetectorStatuses::plex, std::move(plex));
  add_player_row(report, kJellyfinRowName, &DetectorStatuses::jellyfin, std::move(jellyfin));
  drop_windows_seen_elsewhere(report);
  return report;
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
  // The loop's cycles and the diagnostics cycles never wait for each other's threads.
  const Lane lane = report_mode ? Lane::Reports : Lane::Cycle;
  auto work = [settings, client, report_mode, sources = std::move(sources)] {
    return cycle_blocking(settings, client, report_mode, sources);
  };
  std::exception_ptr failure;
  try {
    auto op = runtime.run_blocking(lane, std::move(work));
    co_return co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  // Only the hand-over itself can fail here (the work catches what its steps throw): the scan
  // and every source that would have been asked fail with its text.
  const std::string text = task_failure(failure);
  const auto failed = [&text](bool asked) -> std::optional<SourceResult> {
    if (!asked) return std::nullopt;
    return SourceResult(std::unexpected(text));
  };
  CycleReport report;
  apply_scan(report, settings, std::unexpected(text));
  add_player_row(report, kVlcRowName, &DetectorStatuses::vlc, failed(settings.vlc.enabled));
  add_player_row(report, kMpcRowName, &DetectorStatuses::mpc, failed(settings.mpc.enabled));
  add_player_row(report, kPlexRowName, &DetectorStatuses::plex,
                 failed(settings.plex.enabled && !settings.plex.url.empty()));
  add_player_row(report, kJellyfinRowName, &DetectorStatuses::jellyfin,
                 failed(settings.jellyfin.enabled && !settings.jellyfin.url.empty()));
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
