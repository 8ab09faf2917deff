// read_vlc_status over any text, as VLC's "/requests/status.json" answer: JSON first (as the
// client reads the body), then the reader.
#include "detect/players.hpp"
#include "input.hpp"
#include "now_playing_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tovik::fuzz::as_text(data, size);
  auto value = tovik::json::parse(input);
  if (!value) return 0;
  if (auto item = tovik::detect::read_vlc_status(*value)) {
    tovik::fuzz::check_now_playing(*item, input);
  }
  return 0;
}
