// The three patch readers over any text, as the service's site sends it: JSON first, then
// read_pc_patch, read_player_patch and read_server_patch on the same value. A patch that reads
// is applied to the defaults, normalised and shown as the site's view, as the handler does.
#include "app/patches.hpp"
#include "input.hpp"
#include "support/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tovik::fuzz::check;
  const std::string_view input = tovik::fuzz::as_text(data, size);
  auto value = tovik::json::parse(input);
  if (!value) return 0;
  if (auto patch = tovik::read_pc_patch(*value)) {
    const tovik::Settings next =
        tovik::normalize_settings(tovik::apply_pc_patch(tovik::settings_default(), *patch));
    check(tovik::normalize_settings(next) == next, "normalising twice changes nothing", input);
    const auto view = tovik::pc_settings_view_from_settings(next, patch->autostart.value_or(false));
    const std::string text = tovik::pc_settings_view_to_json(view);
    check(tovik::json::parse(text).has_value(), "the site's view is JSON", text);
  } else {
    check(tovik::text::is_valid_utf8(patch.error()), "error text is valid UTF-8", input);
  }
  if (auto player = tovik::read_player_patch(*value); !player) {
    check(tovik::text::is_valid_utf8(player.error()), "error text is valid UTF-8", input);
  }
  if (auto server = tovik::read_server_patch(*value); !server) {
    check(tovik::text::is_valid_utf8(server.error()), "error text is valid UTF-8", input);
  }
  return 0;
}
