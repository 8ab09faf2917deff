// The streaming title look-up's page reading: the first line is the video id (digits; anything
// else stands for 0), the rest the page body, repaired to UTF-8 as the look-up task does before
// scraping. Then `scrape_title` over the whole body and `scrape_title_page` for the id; what it
// finds goes on as the detection source makes an item of it.
#include <charconv>
#include <string>

#include "detect/netflix_lookup.hpp"
#include "detect/now_playing.hpp"
#include "detect/parse.hpp"
#include "input.hpp"
#include "now_playing_check.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace {

using tovik::fuzz::check;
using tovik::detect::NetflixTitle;

std::uint64_t read_id(std::string_view line) {
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
  if (ec != std::errc() || end != line.data() + line.size()) return 0;
  return id;
}

// Whether some object's "videoId" in the body reads as `id` (leading zeros included).
bool body_names_id(std::string_view body, std::uint64_t id) {
  static const tovik::Regex re(R"re("videoId":(\d+))re");
  for (const tovik::RegexMatch& match : re.find_all(body)) {
    const std::string_view digits = match.str(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size() && value == id) return true;
  }
  return false;
}

std::size_t count_of(std::string_view body, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = body.find(needle); at != std::string_view::npos; at = body.find(needle, at + 1)) ++n;
  return n;
}

void check_title(const NetflixTitle& title, std::string_view body, std::uint64_t id,
                 std::string_view input) {
  check(tovik::text::is_valid_utf8(title.title), "title is valid UTF-8", input);
  if (title.episode_title) {
    check(tovik::text::is_valid_utf8(*title.episode_title), "episode title is valid UTF-8", input);
  }
  const bool episode_part = title.episode_title || title.episode || title.season;
  check(!(title.is_movie && episode_part), "a film has no season or episode", input);
  if (title.season) {
    check(*title.season > 0, "a season is counted from 1", input);
    check(*title.season <= count_of(body, R"("__typename":"Season")"),
          "no more seasons than the page lists", input);
  }
  // Without the id on the page only the show's name can be known.
  if (episode_part || title.is_movie || title.runtime) {
    check(body_names_id(body, id), "details only for an id the page names", input);
  }
}

// The item the detection source makes of a looked-up title.
void check_item(const NetflixTitle& title, std::string_view input) {
  tovik::detect::ParsedTitle parsed;
  parsed.title = title.title;
  parsed.episode_title = title.episode_title;
  parsed.season = title.season;
  if (title.episode && *title.episode <= UINT32_MAX) {
    parsed.episode = static_cast<std::uint32_t>(*title.episode);
  }
  parsed.kind = title.is_movie ? tovik::detect::MediaKind::Movie : tovik::detect::MediaKind::Tv;
  auto item = tovik::detect::build_candidate(parsed, true, 0.5, false, "netflix", "app",
                                             tovik::detect::DetectorKind::MediaSession);
  if (item) tovik::fuzz::check_now_playing(*item, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tovik::fuzz::as_text(data, size);
  const auto lines = tovik::fuzz::split_lines(input, 2);
  if (lines.size() < 2) return 0;
  const std::uint64_t id = read_id(lines[0]);
  const std::string body = tovik::text::to_valid_utf8(lines[1]);

  if (auto title = tovik::detect::scrape_title(body)) {
    check(tovik::text::is_valid_utf8(*title), "a scraped title is valid UTF-8", input);
  }
  if (const auto title = tovik::detect::scrape_title_page(body, id)) {
    check_title(*title, body, id, input);
    check_item(*title, input);
  }
  return 0;
}
