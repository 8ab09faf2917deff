// The diagnostics evaluation: one detection cycle of its own in report mode, ranked as the loop
// would rank it, beside what the loop holds and the main window's address; and the two entry
// points of the diagnostics commands. Only reads the detection state, one part at a time.
#pragma once

#include <expected>
#include <string>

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

// One evaluation with a new HTTP client, written in the full form (for the local detection
// status page) or in the site form (for the service's site). The error is the text of an HTTP
// client that could not be made; the evaluation itself does not fail.
asio::awaitable<std::expected<std::string, std::string>> diagnostics_full_json(
    DetectHost host, Runtime& runtime, CycleSources sources = default_cycle_sources());
asio::awaitable<std::expected<std::string, std::string>> diagnostics_site_json(
    DetectHost host, Runtime& runtime, CycleSources sources = default_cycle_sources());

}  // namespace tovik::detect
