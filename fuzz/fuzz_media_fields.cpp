// parse_media_fields over the five text fields of a media session: the input's lines, in the
// order title, subtitle, artist, album title, album artist (the last takes the rest, newlines
// and all). Checks valid UTF-8 out and the year range, as for the title parser.
#include "detect/fields.hpp"
#include "input.hpp"
#include "support/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tovik::fuzz::check;
  const std::string_view input = tovik::fuzz::as_text(data, size);
  const auto lines = tovik::fuzz::split_lines(input, 5);
  tovik::detect::SessionFields fields;
  std::string* slots[] = {&fields.title, &fields.subtitle, &fields.artist, &fields.album_title,
                          &fields.album_artist};
  for (std::size_t i = 0; i < lines.size(); ++i) slots[i]->assign(lines[i]);
  const auto parsed = tovik::detect::parse_media_fields(fields);
  if (parsed) {
    check(tovik::text::is_valid_utf8(parsed->title), "title is valid UTF-8", input);
    if (parsed->episode_title) {
      check(tovik::text::is_valid_utf8(*parsed->episode_title), "episode title is valid UTF-8",
            input);
    }
    if (parsed->year) {
      check(*parsed->year >= 1900 && *parsed->year <= 2035, "year within 1900..2035", input);
    }
  }
  for (const std::string* slot : slots) {
    check(tovik::text::is_valid_utf8(tovik::detect::clean_field(*slot)),
          "cleaned field is valid UTF-8", *slot);
  }
  return 0;
}
