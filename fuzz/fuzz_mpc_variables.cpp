// read_mpc_variables over any text, as MPC's "/variables.html" page, repaired to valid UTF-8
// first as the query does.
#include "detect/players.hpp"
#include "input.hpp"
#include "now_playing_check.hpp"
#include "support/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tovik::fuzz::as_text(data, size);
  if (auto item = tovik::detect::read_mpc_variables(tovik::text::to_valid_utf8(input))) {
    tovik::fuzz::check_now_playing(*item, input);
  }
  return 0;
}
