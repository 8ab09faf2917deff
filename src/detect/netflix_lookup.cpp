// Scraping of the streaming service's public title pages and the look-up cache. The page's
// embedded data is read with a few patterns rather than a JSON parser: it is script text, not a
// document, and only a handful of "__typename" objects in it matter.
#include "detect/netflix_lookup.hpp"

#include <charconv>
#include <vector>

#include "support/http.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace tovik::detect {

std::optional<NetflixLookupCache::State> NetflixLookupCache::get(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void NetflixLookupCache::store(std::uint64_t id, State state) {
  std::lock_guard lock(mutex_);
  map_.insert_or_assign(id, std::move(state));
}

void NetflixLookupCache::clear() {
  std::lock_guard lock(mutex_);
  map_.clear();
}

NetflixLookupCache& netflix_lookup_cache() {
  static NetflixLookupCache cache;
  return cache;
}

namespace {

const Regex& typename_object_re() {
  // One object of the embedded data, from its type name up to the next "{" outside a string.
  // The quantifiers are possessive: the alternatives never overlap, so giving characters back
  // could not change a match, and without it a long string in the data cannot exhaust the
  // matcher's stack (which would silently end the list of objects there).
  static const Regex re(R"re(\{"__typename":"(\w+)"(?:[^{"]++|"(?:[^"\\]++|\\.)*+")*+)re");
  return re;
}
const Regex& title_field_re() {
  static const Regex re(R"re("title":"((?:[^"\\]++|\\.)*+)")re");
  return re;
}
const Regex& video_id_re() {
  static const Regex re(R"re("videoId":(\d+))re");
  return re;
}
const Regex& number_field_re() {
  static const Regex re(R"re("number":(\d+))re");
  return re;
}
const Regex& runtime_field_re() {
  static const Regex re(R"re("runtimeSec":(\d+))re");
  return re;
}
const Regex& player_label_re() {
  static const Regex re(R"re(^(?:S(\d{1,3})\s*:\s*)?E(\d{1,4})$)re");
  return re;
}

// A decimal of ASCII digits that fits the type; anything else is absent.
template <class T>
std::optional<T> read_decimal(std::string_view digits) {
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> field_number(const Regex& re, std::string_view object_text) {
  const auto match = re.find(object_text);
  if (!match) return std::nullopt;
  return read_decimal<std::uint64_t>(match->str(1));
}

struct PageObject {
  std::string_view type;
  std::string_view text;
};

std::optional<std::uint32_t> hex_value(std::string_view digits) {
  std::uint32_t value = 0;
  if (digits.empty()) return std::nullopt;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Takes up to `count` characters after byte `pos` as hexadecimal digits; appends the scalar
// value they give, if any. Returns the byte position after them.
std::size_t append_hex_escape(std::string& out, std::string_view s, std::size_t pos,
                              std::size_t count) {
  const std::size_t start = pos;
  for (std::size_t n = 0; n < count && pos < s.size(); ++n) pos += text::decode_char(s, pos).size;
  const auto value = hex_value(s.substr(start, pos - start));
  if (value && *value <= 0x10FFFF && !(*value >= 0xD800 && *value <= 0xDFFF)) {
    text::append_utf8(out, static_cast<char32_t>(*value));
  }
  return pos;
}

bool opens_seasons_list(const PageObject& object) {
  return object.type == "Show" && object.text.ends_with("\"seasons\":");
}

}  // namespace

std::optional<PlayerEpisodeLabel> match_player_episode_label(std::string_view label) {
  const auto match = player_label_re().find(label);
  if (!match) return std::nullopt;
  PlayerEpisodeLabel out;
  if (const auto season = match->group(1)) {
    const auto value = read_decimal<std::uint32_t>(*season);
    if (!value) return std::nullopt;  // digits of another script
    out.season = value;
  }
  const auto episode = read_decimal<std::uint32_t>(match->str(2));
  if (!episode) return std::nullopt;
  out.episode = *episode;
  return out;
}

bool is_player_episode_label(std::string_view label) { return player_label_re().is_match(label); }

std::optional<std::string> scrape_title(std::string_view object_text) {
  const auto match = title_field_re().find(object_text);
  if (!match) return std::nullopt;
  const std::string_view raw = match->str(1);
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    if (raw[pos] != '\\') {
      const std::size_t size = text::decode_char(raw, pos).size;
      out.append(raw.substr(pos, size));
      pos += size;
      continue;
    }
    ++pos;
    if (pos >= raw.size()) break;  // a lone backslash at the end gives nothing
    const char escaped = raw[pos];
    if (escaped == 'n') {
      out += ' ';
      ++pos;
    } else if (escaped == 'u') {
      pos = append_hex_escape(out, raw, pos + 1, 4);
    } else if (escaped == 'x') {
      pos = append_hex_escape(out, raw, pos + 1, 2);
    } else {
      const std::size_t size = text::decode_char(raw, pos).size;
      out.append(raw.substr(pos, size));
      pos += size;
    }
  }
  return out;
}

std::optional<NetflixTitle> scrape_title_page(std::string_view body, std::uint64_t video_id) {
  std::vector<PageObject> objects;
  for (const RegexMatch& match : typename_object_re().find_all(body)) {
    objects.push_back({match.str(1), match.str(0)});
  }

  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < objects.size() && !found; ++i) {
    const std::string_view type = objects[i].type;
    if (type != "Show" && type != "Movie" && type != "Episode") continue;
    if (field_number(video_id_re(), objects[i].text) == video_id) found = i;
  }

  if (!found) {
    for (const PageObject& object : objects) {
      if (!opens_seasons_list(object)) continue;
      auto title = scrape_title(object.text);
      if (!title) return std::nullopt;
      return NetflixTitle{.title = std::move(*title)};
    }
    return std::nullopt;
  }

  const PageObject& object = objects[*found];
  if (object.type != "Episode") {
    auto title = scrape_title(object.text);
    if (!title) return std::nullopt;
    return NetflixTitle{.title = std::move(*title),
                        .runtime = field_number(runtime_field_re(), object.text),
                        .is_movie = object.type == "Movie"};
  }

  // An episode belongs to the nearest show before it that opens its seasons list; the seasons
  // listed between that show and the episode count up to the episode's own season.
  std::optional<std::size_t> show;
  for (std::size_t j = *found; j-- > 0;) {
    if (opens_seasons_list(objects[j])) {
      show = j;
      break;
    }
  }
  if (!show) return std::nullopt;
  std::uint32_t seasons = 0;
  for (std::size_t j = *show; j < *found; ++j) {
    if (objects[j].type == "Season") ++seasons;
  }
  auto show_title = scrape_title(objects[*show].text);
  if (!show_title) return std::nullopt;
  NetflixTitle title{.title = std::move(*show_title),
                     .episode_title = scrape_title(object.text),
                     .episode = field_number(number_field_re(), object.text),
                     .runtime = field_number(runtime_field_re(), object.text)};
  if (seasons > 0) title.season = seasons;
  return title;
}

std::string lookup_request_error_text(std::string_view domain, std::string_view error) {
  std::string out(domain);
  out.append(": ").append(error);
  return out;
}

std::string lookup_status_error_text(std::string_view domain, long status) {
  std::string out(domain);
  out.append(" HTTP ").append(std::to_string(status)).append(" ").append(http::reason_phrase(status));
  return out;
}

}  // namespace tovik::detect
