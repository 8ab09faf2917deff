#include "detect/report_task.hpp"

// The same false alarm of g++ 12 on asio's coroutine frames as in tasks.cpp.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "config/config.hpp"

namespace tovik::detect {
namespace {

// Setup makes the shared states before any command can run; their absence is a programming error.
void require_states(const DetectHost& host) {
  if (host.state == nullptr || host.settings == nullptr) {
    std::fprintf(stderr, "fatal: diagnostics without the shared states\n");
    std::abort();
  }
}

std::uint64_t epoch_millis(const Clock& clock) {
  const std::int64_t now = clock.epoch_millis();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::optional<std::string> main_url(Shell* shell) {
  if (shell == nullptr || !shell->has_window(main_window_target())) return std::nullopt;
  const std::optional<std::string> address = shell->window_url(main_window_target());
  if (!address) return std::nullopt;
  return address_without_query(*address);
}

enum class Form { Full, Site };

asio::awaitable<std::expected<std::string, std::string>> diagnostics_json(DetectHost host, Runtime& runtime,
                                                                          CycleSources sources, Form form) {
  auto client = build_http_client();
  if (!client) co_return std::unexpected(client.error());
  auto op = evaluate_candidates_for_report(host, runtime, *client, std::move(sources));
  const DetectionReport report = co_await std::move(op);
  co_return form == Form::Full ? detection_report_full_text(report) : detection_report_site_text(report);
}

}  // namespace

asio::awaitable<DetectionReport> evaluate_candidates_for_report(DetectHost host, Runtime& runtime,
                                                                const http::Client& client) {
  return evaluate_candidates_for_report(host, runtime, client, default_cycle_sources());
}

asio::awaitable<DetectionReport> evaluate_candidates_for_report(DetectHost host, Runtime& runtime,
                                                                const http::Client& client,
                                                                CycleSources sources) {
  require_states(host);
  const Settings settings = settings_state_get(*host.settings);
  auto op = run_detection_cycle(runtime, settings, client, true, std::move(sources));
  CycleReport cycle = co_await std::move(op);
  RankedCandidates ranked = rank_for_report(cycle, settings.paused);

  DetectionReport report;
  // Each part of the loop's state alone, in this order; nothing is written back.
  report.current = host.state->current.get();
  report.last_emit = host.state->last_emit.get();
  report.page.last_site_load = host.state->last_site_load.get();
  report.page.last_page_pull = host.state->last_page_pull.get();
  report.page.main_url = main_url(host.shell);
  report.generated_at = epoch_millis(*host.clock);

  report.app_version = std::string(config::kVersion);
  report.os = std::string(config::kOsFamily);
  report.settings = report_settings(settings);
  if (host.credentials) report.settings.credential_store = platform::credential_key_status_text(host.credentials->status());
  report.detectors = std::move(cycle.detectors);
  report.media_sessions = std::move(cycle.media_sessions);
  report.media_sessions_error = std::move(cycle.media_sessions_error);
  report.windows = std::move(cycle.windows);
  report.windows_error = std::move(cycle.windows_error);
  report.foreground = std::move(cycle.foreground);
  report.players = std::move(cycle.players);
  report.candidates = std::move(ranked.rows);
  report.would_emit = std::move(ranked.chosen);
  co_return report;
}

asio::awaitable<std::expected<std::string, std::string>> diagnostics_full_json(DetectHost host, Runtime& runtime,
                                                                               CycleSources sources) {
  return diagnostics_json(host, runtime, std::move(sources), Form::Full);
}

asio::awaitable<std::expected<std::string, std::string>> diagnostics_site_json(DetectHost host, Runtime& runtime,
                                                                               CycleSources sources) {
  return diagnostics_json(host, runtime, std::move(sources), Form::Site);
}

}  // namespace tovik::detect
