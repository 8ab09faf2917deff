/*
 * Takes the application's shared report evaluation and awaits either the full-form or the
 * site-form diagnostics writer on it, with the loop's cycle sources or the default ones, handing
 * back the written JSON text or the error text.
 */
#include "app/report_commands.hpp"

// The same false alarm of g++ 12 on asio's coroutine frames as in detect/tasks.cpp.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "detect/report_task.hpp"

namespace tovik {

asio::awaitable<std::expected<std::string, std::string>> evaluate_report_json(AppContext& app,
                                                                              bool full_form) {
  // A copy of the application's sources, because the writer below takes them by move and the
  // application keeps its own.
  detect::CycleSources sources = app.cycle_sources ? *app.cycle_sources : detect::default_cycle_sources();
  detect::SharedEvaluation& share = app.report_evaluation();
  auto op = full_form ? detect::diagnostics_full_json(share, app.detect_host(), app.runtime, std::move(sources))
                      : detect::diagnostics_site_json(share, app.detect_host(), app.runtime, std::move(sources));
  co_return co_await std::move(op);
}

}  // namespace tovik
