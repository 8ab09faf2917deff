// Internal to the title parser and the media-field parser: the shared patterns, the reading of
// captured numbers, and the string-view helpers of the hot path (they copy nothing, and each
// walks its text once, so that a parse costs time in proportion to the title's length).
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

// The most of a text that the parsers read. No real title comes near it: a path is at most
// 4,096 bytes on Linux (about 12 KiB once percent-encoded) and window and media titles are far
// shorter. A longer text is one that a program made long on purpose, and reading all of it
// would only let that program make each scan cost more; its first 16 KiB, cut where a
// character begins, are parsed instead.
inline constexpr std::size_t kMaxTextBytes = 16 * 1024;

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
bool groups_read(const RegexMatch& m, std::initializer_list<std::size_t> groups);

// The text helpers of parse.hpp for text known to be valid UTF-8, which the parsers pass.
std::optional<std::uint32_t> parse_season_label_valid(std::string_view text);
// `holds_year_digits`, when given, is set to whether the text holds an ASCII "19" or "20" (what
// `may_hold_year` tells), which the walk that looks for markers finds out on the way.
SeasonEpisodeMatch find_season_episode_valid(std::string_view text, bool* holds_year_digits = nullptr);
std::pair<std::string, std::optional<std::uint32_t>> strip_trailing_year_valid(std::string_view text);
std::pair<std::string, std::optional<std::uint32_t>> extract_bracket_year_valid(std::string_view text);

// `strip_trailing_year` without its last step: the show is a part of the text, not yet
// collapsed. A part of a collapsed text (white space only as single blanks, as in every text
// that the parsers derive from a collapsed one) trimmed of separators is collapsed already.
std::pair<std::string_view, std::optional<std::uint32_t>> strip_trailing_year_view(std::string_view text);

// A character that `trim_separators` removes.
bool is_separator_char(char32_t c);
std::string_view trim_separators_walk(std::string_view text);
// Most texts that the parsers trim begin and end with an ASCII letter or digit, which is no
// separator: they are answered here, without a call.
inline std::string_view trim_separators_view(std::string_view text) {
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!text.empty() && alnum(text.front()) && alnum(text.back())) return text;
  return trim_separators_walk(text);
}
std::string_view trim_quotes_view(std::string_view text);
// The blanks at both ends: all that `collapse_whitespace` changes in a part of a collapsed text.
std::string_view trim_blanks(std::string_view text);
// `tidy_text` of a part of a collapsed text, without copying.
std::string_view tidy_collapsed(std::string_view text);
// `cut_at_noise_tokens` as the leading part of the text itself.
std::string_view cut_at_noise_tokens_view(std::string_view text, bool generic);
// `collapse_whitespace` and `normalize_release_name` into a buffer that the caller keeps.
void collapse_into(std::string& out, std::string_view text);
void normalize_into(std::string& out, std::string_view text, bool has_space);
// The same as views: the text itself when it is collapsed (normalised) already, otherwise the
// rewritten text in `buffer`.
std::string_view collapsed_view(std::string& buffer, std::string_view text);
std::string_view normalized_view(std::string& buffer, std::string_view text, bool has_space);

// Every match of `BRACKETS_RE` (square and curly groups), or of `PARENS_RE` (round ones),
// replaced by one blank, written into `out`; a hand-written walk, which a test holds in step
// with the patterns.
void blank_bracket_groups(std::string& out, std::string_view text);
void blank_round_groups(std::string& out, std::string_view text);

// The text itself when it is valid UTF-8; otherwise a repaired copy kept in `storage`
// (the patterns never match invalid UTF-8, so outside text is repaired once at the entry).
// Either way at most its first kMaxTextBytes are kept (of the text: a repaired copy can be
// longer, as each invalid byte becomes a three-byte U+FFFD).
std::string_view valid_utf8_view(std::string_view text, std::string& storage);
// The first kMaxTextBytes of a text, cut where a character begins.
std::string_view within_bound(std::string_view text);

// The two parsers for text known to be valid UTF-8 (parts of a text that went through
// valid_utf8_view): they keep its first kMaxTextBytes, as the public forms do, without
// checking it again.
std::optional<ParsedTitle> parse_release_name_valid(std::string_view text);
std::optional<ParsedTitle> parse_media_path_valid(std::string_view path);

bool in_year_range(std::uint32_t year);

// Whether every byte is ASCII (eight bytes at a time).
bool is_ascii(std::string_view text);

// Whether a whole token is a release tag (`RELEASE_TAG_RE`) or a generic word
// (`GENERIC_TOKEN_RE`). They run for every word of a title, so ASCII tokens are looked up in
// tables spelled out from the patterns' alternatives; other tokens go to the patterns. A test
// holds tables and patterns in step.
bool is_release_tag(std::string_view token);
bool is_generic_token(std::string_view token);
// The tag test of `cut_at_noise_tokens` for one token trimmed of separators: a release tag, a
// release tag before the token's first "-", or (when `generic`) a generic word.
bool is_noise_token(std::string_view token, bool generic);

// The first of two bytes at or after `from` (std::string_view::find_first_of asks memchr once
// per character, which shows in the parser's profile).
std::size_t find_either(std::string_view text, char a, char b, std::size_t from = 0);

// Cheap tests that let a search be skipped: the year patterns need an ASCII "19" or "20", the
// bracket-year pattern a "(" or "[" as well.
bool may_hold_year(std::string_view text);
bool may_hold_bracket_year(std::string_view text);

}  // namespace tovik::detect::detail
