// The diagnostics evaluation: one detection cycle of its own in report mode, ranked as the loop
// would rank it, beside what the loop holds and the main window's address; and the two entry
// points of the diagnostics commands, which share an evaluation that is already running. Only
// reads the detection state, one part at a time.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "detect/detect_state.hpp"
#include "detect/report.hpp"
#include "detect/tasks.hpp"
#include "support/http.hpp"
#include "support/runtime.hpp"

namespace tovik::detect {

// Never fails: the sources' failures are statuses, error texts and decisions in the record.
// `client` must outlive the evaluation.
asio::awaitable<DetectionReport> evaluate_candidates_for_report(DetectHost host, Runtime& runtime,
                                                                const http::Client& client,
                                                                CycleSources sources);
asio::awaitable<DetectionReport> evaluate_candidates_for_report(DetectHost host, Runtime& runtime,
                                                                const http::Client& client);

// Evaluations with a new HTTP client each, one at a time: a request that arrives while one
// runs gets that one's record instead of queueing a cycle of its own (the detection status
// page asks every 2 s, and a cycle over slow sources takes longer). Tasks that wait on it hold
// a reference: it must outlive the runtime's threads and go before the runtime itself.
class SharedEvaluation {
 public:
  // The record, or the text of an HTTP client that could not be made.
  using Outcome = std::expected<DetectionReport, std::string>;

  asio::awaitable<std::shared_ptr<const Outcome>> evaluate(DetectHost host, Runtime& runtime,
                                                           CycleSources sources);
  // How many requests wait for the running evaluation (0 when none runs).
  std::size_t waiting() const;

 private:
  using Waiter = std::move_only_function<void(std::shared_ptr<const Outcome>)>;
  static asio::awaitable<void> run_round(SharedEvaluation& share, DetectHost host, Runtime& runtime,
                                         CycleSources sources);
  void finish(std::shared_ptr<const Outcome> outcome);

  mutable std::mutex mutex_;
  bool running_ = false;
  std::vector<Waiter> waiters_;
};

// The shared evaluation written in the full form (for the local detection status page) or in
// the site form (for the service's site). The error is the text of an HTTP client that could
// not be made; the evaluation itself does not fail.
asio::awaitable<std::expected<std::string, std::string>> diagnostics_full_json(
    SharedEvaluation& share, DetectHost host, Runtime& runtime, CycleSources sources = default_cycle_sources());
asio::awaitable<std::expected<std::string, std::string>> diagnostics_site_json(
    SharedEvaluation& share, DetectHost host, Runtime& runtime, CycleSources sources = default_cycle_sources());

}  // namespace tovik::detect
