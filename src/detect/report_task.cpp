/*
 * Produces the diagnostics record on demand. It runs one detection cycle with the current
 * settings, ranks the candidates, adds what the detection loop holds and the main window's
 * address, and renders the full or site text. Concurrent requests share one evaluation:
 * SharedEvaluation::evaluate parks each caller as a waiter, and only the first caller while no
 * round is running spawns run_round. finish hands the same outcome to every waiter and clears the
 * running flag, so the next request starts a fresh round. Each waiter resumes on its own executor.
 */
#include "detect/report_task.hpp"

// The same false alarm of g++ 12 on asio's coroutine frames as in tasks.cpp.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstdlib>
#include <exception>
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
  // Clock times before the epoch are clamped to 0, since the record's field is unsigned.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::optional<std::string> main_url(Shell* shell) {
  // Returns none when there is no shell, no main window, no address, or an address that does not
  // parse.
  if (shell == nullptr || !shell->has_window(main_window_target())) return std::nullopt;
  const std::optional<std::string> address = shell->window_url(main_window_target());
  if (!address) return std::nullopt;
  return address_without_query(*address);
}

enum class Form { Full, Site };

asio::awaitable<std::expected<std::string, std::string>> diagnostics_json(SharedEvaluation& share, DetectHost host,
                                                                          Runtime& runtime, CycleSources sources,
                                                                          Form form) {
  // The evaluation may be a round started by another caller; this call only waits for its outcome.
  auto op = share.evaluate(host, runtime, std::move(sources));
  const std::shared_ptr<const SharedEvaluation::Outcome> outcome = co_await std::move(op);
  // An evaluation error is passed through as text; otherwise the shared report is rendered in the
  // requested form.
  if (!*outcome) co_return std::unexpected(outcome->error());
  co_return form == Form::Full ? detection_report_full_text(**outcome) : detection_report_site_text(**outcome);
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
  // One settings value serves the cycle, the ranking and the record, so all three agree.
  const Settings settings = settings_state_get(*host.settings);
  auto op = run_detection_cycle(runtime, settings, client, true, std::move(sources));
  CycleReport cycle = co_await std::move(op);
  // Ranking rewrites the decisions in the cycle's rows, so it must run before those rows are moved
  // into the report.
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
  // Without a credential store the field stays "none".
  if (host.credentials) report.settings.credential_store = platform::credential_key_status_text(host.credentials->status());
  if (host.accessibility) {
    // A short call on the bus, kept off the task threads.
    auto read = [accessibility = host.accessibility] { return platform::accessibility_status_text(accessibility->status()); };
    std::optional<std::string> text;
    try {
      // run_blocking moves the status read onto the reports lane, and the coroutine resumes with
      // its text.
      auto op = runtime.run_blocking(Lane::Reports, std::move(read));
      text = co_await std::move(op);
    } catch (...) {
      // A runtime that stops leaves the record's "not read yet".
    }
    if (text) report.settings.accessibility = std::move(*text);
  }
  // The cycle is a local that is not used after this, so its parts are moved out.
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

asio::awaitable<std::shared_ptr<const SharedEvaluation::Outcome>> SharedEvaluation::evaluate(
    DetectHost host, Runtime& runtime, CycleSources sources) {
  // Runs when the caller suspends: joins the running round, or starts one.
  auto initiate = [this, host, &runtime, sources = std::move(sources)](auto handler) mutable {
    // Uses the caller's associated executor if it has one, else the runtime's.
    auto executor = asio::get_associated_executor(handler, runtime.executor());
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      // The waiter is registered under the same lock that reads the running flag. A round
      // finishing concurrently therefore either answers this waiter or has already cleared the
      // flag, so this call starts a new round.
      waiters_.emplace_back([handler = std::move(handler), executor](std::shared_ptr<const Outcome> outcome) mutable {
        // The caller resumes on its own executor, not inside the round that finished.
        asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
          std::move(handler)(std::move(outcome));
        });
      });
      start = !running_;
      running_ = true;
    }
    // The spawn happens outside the lock. Only the starting caller's host and sources are used; a
    // joining caller's sources are not.
    if (start) runtime.spawn(run_round(*this, host, runtime, std::move(sources)));
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(std::shared_ptr<const Outcome>)>(
      std::move(initiate), asio::use_awaitable);
  co_return co_await std::move(op);
}

asio::awaitable<void> SharedEvaluation::run_round(SharedEvaluation& share, DetectHost host, Runtime& runtime,
                                                  CycleSources sources) {
  std::shared_ptr<const Outcome> outcome;
  std::string failure;
  try {
    // A fresh HTTP client is built for each round, and a failure to build it becomes the round's
    // error outcome.
    auto client = build_http_client();
    if (!client) {
      outcome = std::make_shared<const Outcome>(std::unexpected(client.error()));
    } else {
      auto op = evaluate_candidates_for_report(host, runtime, *client, std::move(sources));
      outcome = std::make_shared<const Outcome>(co_await std::move(op));
    }
  } catch (const std::exception& e) {
    // An exception leaves outcome empty and keeps its message for the error outcome below.
    failure = std::string("the diagnostics evaluation failed: ") + e.what();
  }
  // Whatever happened, the waiters get an answer and the next request starts a new round.
  if (!outcome) outcome = std::make_shared<const Outcome>(std::unexpected(std::move(failure)));
  share.finish(std::move(outcome));
}

// The number of callers waiting on the current round, which is zero between rounds.
std::size_t SharedEvaluation::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void SharedEvaluation::finish(std::shared_ptr<const Outcome> outcome) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    // The waiter list is taken and the flag cleared together under the lock. A request arriving
    // afterwards therefore starts a new round instead of joining this finished one.
    waiters.swap(waiters_);
    running_ = false;
  }
  // Waiters are called outside the lock; each one only posts to its executor, and all of them
  // receive the same shared outcome.
  for (Waiter& waiter : waiters) waiter(outcome);
}

asio::awaitable<std::expected<std::string, std::string>> diagnostics_full_json(SharedEvaluation& share,
                                                                               DetectHost host, Runtime& runtime,
                                                                               CycleSources sources) {
  return diagnostics_json(share, host, runtime, std::move(sources), Form::Full);
}

asio::awaitable<std::expected<std::string, std::string>> diagnostics_site_json(SharedEvaluation& share,
                                                                               DetectHost host, Runtime& runtime,
                                                                               CycleSources sources) {
  return diagnostics_json(share, host, runtime, std::move(sources), Form::Site);
}

}  // namespace tovik::detect
