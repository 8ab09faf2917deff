// Where the two diagnostics commands meet the detection report: a cycle of their own in report
// mode with a new HTTP client, shared by every diagnostics request that arrives while it runs,
// written in the full form (get_diagnostics) or the site form (detection_report). Includes
// asio: only the commands include it.
#pragma once

#include <expected>
#include <string>

#include "app/context.hpp"
#include "support/runtime.hpp"

namespace tovik {

// The record's compact JSON text, or the text of an HTTP client that could not be made. The
// cycle uses the loop's sources, or the real ones when the application was given none.
asio::awaitable<std::expected<std::string, std::string>> evaluate_report_json(AppContext& app,
                                                                              bool full_form);

}  // namespace tovik
