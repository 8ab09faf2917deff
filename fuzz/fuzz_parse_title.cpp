// The title parser over any text: a path (parse_media_path) and a release name
// (parse_release_name). Besides crashes and undefined behaviour it checks what the parser
// promises: valid UTF-8 out, a year only within 1900..2035, and the same result for a text
// and its repaired form.
#include <optional>
#include <string>

#include "detect/parse.hpp"
#include "input.hpp"
#include "support/text.hpp"

namespace {

using tovik::detect::ParsedTitle;
using tovik::fuzz::check;

void check_result(const std::optional<ParsedTitle>& parsed, std::string_view input) {
  if (!parsed) return;
  check(tovik::text::is_valid_utf8(parsed->title), "title is valid UTF-8", input);
  if (parsed->episode_title) {
    check(tovik::text::is_valid_utf8(*parsed->episode_title), "episode title is valid UTF-8",
          input);
  }
  if (parsed->year) {
    check(*parsed->year >= 1900 && *parsed->year <= 2035, "year within 1900..2035", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tovik::fuzz::as_text(data, size);
  const auto name = tovik::detect::parse_release_name(input);
  const auto path = tovik::detect::parse_media_path(input);
  check_result(name, input);
  check_result(path, input);
  if (!tovik::text::is_valid_utf8(input)) {
    const std::string repaired = tovik::text::to_valid_utf8(input);
    check(tovik::detect::parse_release_name(repaired) == name, "release name: same as repaired",
          input);
    check(tovik::detect::parse_media_path(repaired) == path, "path: same as repaired", input);
  }
  return 0;
}
