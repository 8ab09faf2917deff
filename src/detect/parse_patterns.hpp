// Internal to the title parser and the media-field parser: the shared patterns, the reading of
// captured numbers and a few string-view helpers that avoid copies on the hot path.
// Depends only on support/regex and support/text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/parse.hpp"
#include "support/regex.hpp"

namespace tovik::detect::patterns {

const Regex& sxxeyy();
const Regex& nxnn();
const Regex& season_word();
const Regex& episode_only();
const Regex& season_label();
const Regex& show_dash_number();
const Regex& year();
const Regex& bracket_year();
const Regex& brackets();
const Regex& parens();
const Regex& episode_number();
const Regex& generic_token();
const Regex& release_tag();

}  // namespace tovik::detect::patterns

namespace tovik::detect::detail {

inline constexpr std::array<std::string_view, 23> kMediaExtensions = {
    "mkv", "mp4", "m4v", "avi", "mov", "wmv", "ts",  "m2ts", "mts",  "webm", "flv", "mpg",
    "mpeg", "ogm", "ogv", "divx", "xvid", "iso", "vob", "3gp", "rmvb", "asf", "strm"};

bool is_media_extension(std::string_view extension);

// A captured number: only ASCII digits read; a capture holding a digit of another script
// (which \d also matches) gives none.
std::optional<std::uint32_t> read_number(std::string_view digits);

// The first match at or after `from` whose listed groups, where they took part, all read as
// numbers. A match with an unreadable number is passed over as if the pattern had not matched
// at that place, and the search goes on one character further. `text` must be valid UTF-8
// (the parsers check or repair it on entry), so that it is not checked again at every match.
std::optional<RegexMatch> find_readable(const Regex& re, std::string_view text,
                                        std::initializer_list<std::size_t> number_groups,
                                        std::size_t from = 0);
// Every non-overlapping match from left to right, without those whose number does not read.
std::vector<RegexMatch> find_all_readable(const Regex& re, std::string_view text,
                                          std::initializer_list<std::size_t> number_groups);

// The text helpers of parse.hpp for text known to be valid UTF-8, which the parsers pass.
std::optional<std::uint32_t> parse_season_label_valid(std::string_view text);
SeasonEpisodeMatch find_season_episode_valid(std::string_view text);
std::pair<std::string, std::optional<std::uint32_t>> strip_trailing_year_valid(std::string_view text);
std::pair<std::string, std::optional<std::uint32_t>> extract_bracket_year_valid(std::string_view text);

std::string_view trim_separators_view(std::string_view text);
std::string_view trim_quotes_view(std::string_view text);

// The text itself when it is valid UTF-8; otherwise a repaired copy kept in `storage`
// (the patterns never match invalid UTF-8, so outside text is repaired once at the entry).
std::string_view valid_utf8_view(std::string_view text, std::string& storage);

bool in_year_range(std::uint32_t year);

// Whether a whole token is a release tag (`RELEASE_TAG_RE`) or a generic word
// (`GENERIC_TOKEN_RE`). They run for every word of a title, so ASCII tokens are looked up in
// tables spelled out from the patterns' alternatives; other tokens go to the patterns. A test
// holds tables and patterns in step.
bool is_release_tag(std::string_view token);
bool is_generic_token(std::string_view token);

// The first of two bytes at or after `from` (std::string_view::find_first_of asks memchr once
// per character, which shows in the parser's profile).
inline std::size_t find_either(std::string_view text, char a, char b, std::size_t from = 0) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == a || text[i] == b) return i;
  }
  return std::string_view::npos;
}

// Cheap tests that let a search be skipped: the year patterns need an ASCII "19" or "20", the
// bracket-year pattern a "(" or "[".
inline bool may_hold_year(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if ((text[i] == '1' && text[i + 1] == '9') || (text[i] == '2' && text[i + 1] == '0')) return true;
  }
  return false;
}
inline bool may_hold_bracket_year(std::string_view text) {
  return find_either(text, '(', '[') != std::string_view::npos && may_hold_year(text);
}

}  // namespace tovik::detect::detail
