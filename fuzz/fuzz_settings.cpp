// The settings reader over any text, as the settings file and the settings page hand it over:
// JSON first, then deserialize_settings and read_save_settings. A record that reads must
// normalise to a fixed point and come back unchanged through its own JSON form.
#include "app/patches.hpp"
#include "model/settings.hpp"
#include "input.hpp"
#include "support/text.hpp"

namespace {

using tovik::fuzz::check;
using tovik::json::Json;

void check_record(const tovik::Settings& read, std::string_view input) {
  const tovik::Settings normalized = tovik::normalize_settings(read);
  check(tovik::normalize_settings(normalized) == normalized, "normalising twice changes nothing",
        input);
  const std::string text = tovik::json::dump(tovik::settings_to_json(normalized));
  auto value = tovik::json::parse(text);
  check(value.has_value(), "the JSON form parses", text);
  auto again = tovik::deserialize_settings(*value);
  check(again.has_value(), "the JSON form reads", text);
  check(*again == normalized, "the JSON form reads back the same record", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tovik::fuzz::as_text(data, size);
  auto value = tovik::json::parse(input);
  if (!value) return 0;
  if (auto settings = tovik::deserialize_settings(*value)) {
    check_record(*settings, input);
  } else {
    check(tovik::text::is_valid_utf8(settings.error()), "error text is valid UTF-8", input);
  }
  if (auto save = tovik::read_save_settings(*value)) {
    check_record(save->settings, input);
  } else {
    check(tovik::text::is_valid_utf8(save.error()), "error text is valid UTF-8", input);
  }
  return 0;
}
