#include "app/report_commands.hpp"

namespace tovik {

// The report's evaluation joins here once it exists; until then both commands say so.
asio::awaitable<std::expected<std::string, std::string>> evaluate_report_json(AppContext&, bool) {
  co_return std::unexpected(std::string(kReportMissing));
}

}  // namespace tovik
