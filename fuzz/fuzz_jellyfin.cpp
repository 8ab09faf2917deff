// collect_jellyfin_sessions over Jellyfin's "/Sessions" answer: the first line is the
// configured user filter, the rest the answer as JSON.
#include "detect/servers.hpp"
#include "input.hpp"
#include "now_playing_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tovik::fuzz::as_text(data, size);
  const auto lines = tovik::fuzz::split_lines(input, 2);
  if (lines.size() < 2) return 0;
  auto value = tovik::json::parse(lines[1]);
  if (!value) return 0;
  for (const auto& item : tovik::detect::collect_jellyfin_sessions(*value, lines[0])) {
    tovik::fuzz::check_now_playing(item, input);
  }
  return 0;
}
