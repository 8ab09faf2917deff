// The title parser's text helpers and its season-and-episode and year finders. White-space
// collapsing and the trims are hand-written: they run several times per title, and a scan
// over the characters allocates nothing besides the result.
#include <algorithm>
#include <array>

#include "detect/parse.hpp"
#include "detect/parse_patterns.hpp"
#include "support/text.hpp"
#include "support/work_meter.hpp"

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

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  detail::collapse_into(out, text);
  return out;
}

std::optional<std::string> tidy_text(std::string_view text) {
  std::string out = collapse_whitespace(detail::trim_quotes_view(detail::trim_separators_view(text)));
  if (out.empty()) return std::nullopt;
  return out;
}

namespace detail {
namespace {

std::string_view strip_media_extension_view(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || !is_media_extension(name.substr(dot + 1))) return name;
  return name.substr(0, dot);
}

}  // namespace
}  // namespace detail

std::string strip_media_extension(std::string_view name) { return std::string(detail::strip_media_extension_view(name)); }

std::string normalize_release_name(std::string_view text, bool has_space) {
  std::string out;
  out.reserve(text.size());
  detail::normalize_into(out, text, has_space);
  return out;
}

std::string cut_at_noise_tokens(std::string_view text, bool generic) {
  return std::string(detail::cut_at_noise_tokens_view(text, generic));
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A text that names a season begins, after white space, with a season word or "S" (or the long
// s, which "(?i)" also takes for an "s"); other texts need no match. Past ASCII white space a
// character outside ASCII is left to the pattern (its \s takes more than ASCII).
bool may_be_season_label(std::string_view text) {
  for (const char c : text) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) continue;
    return c == 's' || c == 'S' || c == 't' || c == 'T' || static_cast<unsigned char>(c) >= 0x80;
  }
  return false;
}

}  // namespace

std::optional<std::uint32_t> detail::parse_season_label_valid(std::string_view text) {
  if (!may_be_season_label(text)) return std::nullopt;
  const auto m = find_readable(patterns::season_label(), text, {1});
  if (!m) return std::nullopt;
  return read_number(m->str(1));
}

namespace {

// Where each season pattern could first match, from one walk over the text. Only ASCII digits
// read, so a marker that counts has one right after its "S" (or the long s, which "(?i)" also
// takes for an "s"), or right before its "x"; the season words fold to ASCII letters only,
// except through the long s, which can stand for any "s" of a word.
struct MarkerHints {
  static constexpr std::size_t kNone = std::string_view::npos;
  std::size_t sxxeyy = kNone;       // an "S" and a digit
  std::size_t nxnn = kNone;         // a digit and an "x"
  std::size_t season_word = kNone;  // the first letter of a season word
  bool long_s = false;
  bool year_digits = false;  // "19" or "20"
};

// The bytes that a hint is looked for at. "Temporada" is looked for at its "m", two bytes after
// its start: an "m" is much rarer in titles than a "t".
enum HintBits : unsigned char { kHintS = 1, kHintM = 2, kHintDigit = 4, kHintLongS = 8 };

constexpr std::array<unsigned char, 256> kHintBits = [] {
  std::array<unsigned char, 256> bits{};
  bits['s'] = bits['S'] = kHintS;
  bits['m'] = bits['M'] = kHintM;
  for (char c = '0'; c <= '9'; ++c) bits[static_cast<unsigned char>(c)] = kHintDigit;
  bits[0xC5] = kHintLongS;  // the first byte of U+017F
  return bits;
}();

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool starts_with_word(std::string_view rest, std::string_view word) {
  if (rest.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower_ascii(rest[i]) != word[i]) return false;
  }
  return true;
}

// A season word that begins with an "s" at the start of `rest`.
bool is_s_season_word_at(std::string_view rest) {
  if (rest.size() < 6) return false;
  switch (lower_ascii(rest[1])) {
    case 'e': return starts_with_word(rest, "season") || starts_with_word(rest, "series");
    case 'a': return starts_with_word(rest, "saison");
    case 't': return starts_with_word(rest, "staffel") || starts_with_word(rest, "stagione");
    default: return false;
  }
}

MarkerHints marker_hints(std::string_view text) {
  // The findings are kept in locals, and the bytes that no hint starts at are passed over in a
  // loop of their own: the compiler then keeps one index in a register and no copy of the rest
  // of the text.
  constexpr std::size_t kNone = MarkerHints::kNone;
  std::size_t sxxeyy = kNone;
  std::size_t nxnn = kNone;
  std::size_t season_word = kNone;
  bool long_s = false;
  bool year_digits = false;
  const char* const bytes = text.data();
  const std::size_t n = text.size();
  count_scanned(n);
  auto starts_hint = [](char c) { return kHintBits[static_cast<unsigned char>(c)] != 0; };
  for (std::size_t i = 0;; ++i) {
    i = static_cast<std::size_t>(std::find_if(bytes + i, bytes + n, starts_hint) - bytes);
    if (i >= n) break;
    const unsigned char bits = kHintBits[static_cast<unsigned char>(bytes[i])];
    const char next = i + 1 < n ? bytes[i + 1] : '\0';
    if (bits == kHintDigit) {
      if (nxnn == kNone && lower_ascii(next) == 'x') nxnn = i;
      year_digits = year_digits || (bytes[i] == '1' && next == '9') || (bytes[i] == '2' && next == '0');
    } else if (bits == kHintLongS) {
      if (next == '\xBF') {
        long_s = true;
        if (sxxeyy == kNone && i + 2 < n && is_ascii_digit(bytes[i + 2])) sxxeyy = i;
      }
    } else if (bits == kHintS) {
      if (sxxeyy == kNone && is_ascii_digit(next)) sxxeyy = i;
      if (i < season_word && is_s_season_word_at(text.substr(i))) season_word = i;
    } else {
      // An "m": "temporada" may begin two bytes before it. The words are found out of the
      // order of their starts, so the earliest start is kept.
      if (i >= 2 && i - 2 < season_word && starts_with_word(text.substr(i - 2), "temporada")) season_word = i - 2;
    }
  }
  MarkerHints hints;
  hints.sxxeyy = sxxeyy;
  hints.nxnn = nxnn;
  hints.season_word = season_word;
  hints.long_s = long_s;
  hints.year_digits = year_digits;
  return hints;
}

}  // namespace

SeasonEpisodeMatch detail::find_season_episode_valid(std::string_view text, bool* holds_year_digits) {
  if (holds_year_digits != nullptr) *holds_year_digits = false;
  if (text.empty()) return std::monostate{};
  // Each season pattern is tried for its first match only; the earliest counting match wins,
  // and on equal starts the pattern tried first. A later pattern is therefore tried only when
  // it could match before the best start so far.
  const MarkerHints hints = marker_hints(text);
  if (holds_year_digits != nullptr) *holds_year_digits = hints.year_digits;
  std::optional<SeasonEpisode> best;
  auto consider = [&](const Regex& re) {
    const auto m = find_readable(re, text, {1, 2});
    if (!m) return;
    const std::uint32_t season = *read_number(m->str(1));
    const std::uint32_t episode = *read_number(m->str(2));
    if (season == 0 && episode == 0) return;
    if (!best || m->start() < best->start) best = SeasonEpisode{season, m->start(), m->end(), episode};
  };
  if (hints.sxxeyy != MarkerHints::kNone) consider(patterns::sxxeyy());
  // "1x02" has its digit-and-"x" pair at most one byte after its start.
  if (hints.nxnn != MarkerHints::kNone && (!best || hints.nxnn <= best->start)) consider(patterns::nxnn());
  if (hints.long_s || (hints.season_word != MarkerHints::kNone && (!best || hints.season_word < best->start))) {
    consider(patterns::season_word());
  }
  if (best) return *best;
  if (const auto m = find_readable(patterns::episode_only(), text, {1, 2})) {
    const std::string_view digits = m->has(1) ? m->str(1) : m->str(2);
    return EpisodeOnly{m->start(), m->end(), *read_number(digits)};
  }
  return std::monostate{};
}

std::pair<std::string_view, std::optional<std::uint32_t>> detail::strip_trailing_year_view(std::string_view text) {
  const std::string_view t = detail::trim_separators_view(text);
  // Year matches never overlap (their digits hold no word boundary), so the last match of
  // `YEAR_RE` ends at the end of the text exactly when a readable one (four ASCII digits)
  // starts four bytes before it.
  if (t.size() > 4) {
    const std::size_t start = t.size() - 4;
    const std::string_view tail = t.substr(start);
    if (((tail[0] == '1' && tail[1] == '9') || (tail[0] == '2' && tail[1] == '0')) && is_ascii_digit(tail[2]) &&
        is_ascii_digit(tail[3])) {
      const auto m = patterns::year().find(ValidUtf8{t}, start);
      const std::uint32_t year = *read_number(tail);
      if (m && m->start() == start && detail::in_year_range(year)) {
        return {detail::trim_separators_view(t.substr(0, start)), year};
      }
    }
  }
  return {t, std::nullopt};
}

std::pair<std::string, std::optional<std::uint32_t>> detail::strip_trailing_year_valid(std::string_view text) {
  const auto [show, year] = strip_trailing_year_view(text);
  return {collapse_whitespace(show), year};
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
