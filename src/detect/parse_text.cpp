// The title parser's text helpers and its season-and-episode and year finders. White-space
// collapsing and the trims are hand-written: they run several times per title, and a scan
// over the characters allocates nothing besides the result.
#include <algorithm>

#include "detect/parse.hpp"
#include "detect/parse_patterns.hpp"
#include "support/text.hpp"

namespace tovik::detect {

using detail::find_readable;
using detail::read_number;

std::optional<std::string_view> media_kind_name(MediaKind kind) {
  switch (kind) {
    case MediaKind::Tv: return "tv";
    case MediaKind::Movie: return "movie";
    case MediaKind::Unknown: break;
  }
  return std::nullopt;
}

std::string trim_separators(std::string_view text) { return std::string(detail::trim_separators_view(text)); }

std::string trim_quotes(std::string_view text) { return std::string(detail::trim_quotes_view(text)); }

namespace {

// ASCII text without white space at its ends and with single blanks only: already collapsed.
bool is_collapsed_ascii(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == ' ' || text.back() == ' ') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || (c >= 0x09 && c <= 0x0D)) return false;
    if (c == ' ' && text[i + 1] == ' ') return false;  // the last byte is no blank
  }
  return true;
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  // Every run of white space becomes one blank; runs at either end go.
  if (is_collapsed_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const bool white = byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
      if (white) {
        pending_blank = !out.empty();
      } else {
        if (pending_blank) out.push_back(' ');
        pending_blank = false;
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    const text::DecodedChar d = text::decode_char(text, i);
    if (d.valid && text::is_white_space(d.value)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(text.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::optional<std::string> tidy_text(std::string_view text) {
  std::string out = collapse_whitespace(detail::trim_quotes_view(detail::trim_separators_view(text)));
  if (out.empty()) return std::nullopt;
  return out;
}

std::string strip_media_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || !detail::is_media_extension(name.substr(dot + 1))) {
    return std::string(name);
  }
  return std::string(name.substr(0, dot));
}

std::string normalize_release_name(std::string_view text, bool has_space) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '_', ' ');
  if (!has_space) {
    // The dot tests read the text as it was before any dot was rewritten: "_" and " " are
    // neither letters nor digits, so the copy with blanks serves as well as the original.
    const std::string before = s;
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    auto is_alnum = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i] != '.') continue;
      const bool digits_around = i > 0 && i + 1 < before.size() && is_digit(before[i - 1]) && is_digit(before[i + 1]);
      const bool lone_digit = i == 1 || (i >= 2 && !is_alnum(before[i - 2]));
      if (!(digits_around && lone_digit)) s[i] = ' ';
    }
  }
  return collapse_whitespace(s);
}

std::string cut_at_noise_tokens(std::string_view text, bool generic) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view token = detail::trim_separators_view(text.substr(start, end - start));
    if (!token.empty()) {
      bool is_tag = detail::is_release_tag(token);
      if (!is_tag) {
        const std::size_t dash = token.find('-');
        if (dash != std::string_view::npos) is_tag = detail::is_release_tag(token.substr(0, dash));
      }
      if (!is_tag && generic) is_tag = detail::is_generic_token(token);
      if (is_tag) return std::string(text.substr(0, start));
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::string(text);
}

std::optional<std::uint32_t> detail::parse_season_label_valid(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto m = find_readable(patterns::season_label(), text, {1});
  if (!m) return std::nullopt;
  return read_number(m->str(1));
}

namespace {

// Cheap tests that rule a season pattern out before it runs. Only ASCII digits read, so a marker
// that counts has one right after its "S" (or the long s, which "(?i)" also takes for an "s"), or
// right before its "x"; the season words fold to ASCII letters only, except through the long s.
constexpr std::string_view kLongS = "\u017F";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool may_hold_sxxeyy(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if ((text[i] == 's' || text[i] == 'S') && is_ascii_digit(text[i + 1])) return true;
  }
  for (std::size_t i = text.find(kLongS); i != std::string_view::npos; i = text.find(kLongS, i + 1)) {
    if (i + 2 < text.size() && is_ascii_digit(text[i + 2])) return true;
  }
  return false;
}

bool may_hold_nxnn(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (is_ascii_digit(text[i]) && (text[i + 1] == 'x' || text[i + 1] == 'X')) return true;
  }
  return false;
}

bool may_hold_season_word(std::string_view text) {
  if (text.find(kLongS) != std::string_view::npos) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text::to_lower_ascii(text[i]);
    if (c != 's' && c != 't') continue;
    const std::string_view rest = text.substr(i);
    for (std::string_view word : {"season", "series", "staffel", "saison", "temporada", "stagione"}) {
      if (word[0] == c && text::starts_with_ignore_ascii_case(rest, word)) return true;
    }
  }
  return false;
}

}  // namespace

SeasonEpisodeMatch detail::find_season_episode_valid(std::string_view text) {
  if (text.empty()) return std::monostate{};
  // Each season pattern is tried for its first match only; the earliest counting match wins,
  // and on equal starts the pattern tried first.
  struct Attempt {
    const Regex& re;
    bool possible;
  };
  const Attempt attempts[] = {{patterns::sxxeyy(), may_hold_sxxeyy(text)},
                              {patterns::nxnn(), may_hold_nxnn(text)},
                              {patterns::season_word(), may_hold_season_word(text)}};
  std::optional<SeasonEpisode> best;
  for (const Attempt& attempt : attempts) {
    if (!attempt.possible) continue;
    const auto m = find_readable(attempt.re, text, {1, 2});
    if (!m) continue;
    const std::uint32_t season = *read_number(m->str(1));
    const std::uint32_t episode = *read_number(m->str(2));
    if (season == 0 && episode == 0) continue;
    if (!best || m->start() < best->start) best = SeasonEpisode{season, m->start(), m->end(), episode};
  }
  if (best) return *best;
  if (const auto m = find_readable(patterns::episode_only(), text, {1, 2})) {
    const std::string_view digits = m->has(1) ? m->str(1) : m->str(2);
    return EpisodeOnly{m->start(), m->end(), *read_number(digits)};
  }
  return std::monostate{};
}

std::pair<std::string, std::optional<std::uint32_t>> detail::strip_trailing_year_valid(std::string_view text) {
  const std::string_view t = detail::trim_separators_view(text);
  const auto matches = detail::may_hold_year(t) ? detail::find_all_readable(patterns::year(), t, {1})
                                               : std::vector<RegexMatch>{};
  if (!matches.empty()) {
    const RegexMatch& last = matches.back();
    const std::uint32_t year = *read_number(last.str(1));
    if (last.end() == t.size() && last.start() != 0 && detail::in_year_range(year)) {
      return {collapse_whitespace(detail::trim_separators_view(t.substr(0, last.start()))), year};
    }
  }
  return {collapse_whitespace(t), std::nullopt};
}

std::pair<std::string, std::optional<std::uint32_t>> detail::extract_bracket_year_valid(std::string_view text) {
  const auto m = detail::may_hold_bracket_year(text) ? find_readable(patterns::bracket_year(), text, {1})
                                                     : std::nullopt;
  if (!m) return {std::string(text), std::nullopt};
  std::string rest(text.substr(0, m->start()));
  rest.push_back(' ');
  rest.append(text.substr(m->end()));
  rest = collapse_whitespace(detail::trim_separators_view(rest));
  const std::uint32_t year = *read_number(m->str(1));
  if (detail::in_year_range(year) && !rest.empty()) return {std::move(rest), year};
  return {std::string(text), std::nullopt};
}

// The public forms take outside text as it is: text that is not UTF-8 matches no pattern.
std::optional<std::uint32_t> parse_season_label(std::string_view text) {
  return text::is_valid_utf8(text) ? detail::parse_season_label_valid(text) : std::nullopt;
}

SeasonEpisodeMatch find_season_episode(std::string_view text) {
  return text::is_valid_utf8(text) ? detail::find_season_episode_valid(text) : SeasonEpisodeMatch{};
}

std::pair<std::string, std::optional<std::uint32_t>> strip_trailing_year(std::string_view text) {
  if (text::is_valid_utf8(text)) return detail::strip_trailing_year_valid(text);
  return {collapse_whitespace(detail::trim_separators_view(text)), std::nullopt};
}

std::pair<std::string, std::optional<std::uint32_t>> extract_bracket_year(std::string_view text) {
  if (text::is_valid_utf8(text)) return detail::extract_bracket_year_valid(text);
  return {std::string(text), std::nullopt};
}

}  // namespace tovik::detect
