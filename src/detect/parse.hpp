// The title parser: file names, paths, release names and player lines to title, season,
// episode, episode title, year and kind. Pure (fixed patterns, tables and order; any thread);
// depends only on support/. Only ASCII digits read as numbers: a match whose number holds a digit
// of another script (\d takes them) counts as no match there, and the search goes on one
// character later. The two parsers repair invalid UTF-8 (U+FFFD) on entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tovik::detect {

enum class MediaKind { Tv, Movie, Unknown };

// "tv", "movie", or none for Unknown.
std::optional<std::string_view> media_kind_name(MediaKind kind);

struct ParsedTitle {
  std::string title;
  std::optional<std::string> episode_title;
  std::optional<std::uint32_t> season;
  std::optional<std::uint32_t> episode;
  std::optional<std::uint32_t> year;  // 1900..2035 when present
  MediaKind kind = MediaKind::Unknown;
  bool operator==(const ParsedTitle&) const = default;
};

struct SeasonEpisode {
  std::uint32_t season = 0;
  std::size_t start = 0;  // byte offsets of the whole marker
  std::size_t end = 0;
  std::uint32_t episode = 0;
  bool operator==(const SeasonEpisode&) const = default;
};

struct EpisodeOnly {
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint32_t episode = 0;
  bool operator==(const EpisodeOnly&) const = default;
};

using SeasonEpisodeMatch = std::variant<std::monostate, SeasonEpisode, EpisodeOnly>;

std::string trim_separators(std::string_view text);
std::string trim_quotes(std::string_view text);
std::string collapse_whitespace(std::string_view text);
std::optional<std::string> tidy_text(std::string_view text);
std::string strip_media_extension(std::string_view name);
std::string normalize_release_name(std::string_view text, bool has_space);
std::string cut_at_noise_tokens(std::string_view text, bool generic);
std::optional<std::uint32_t> parse_season_label(std::string_view text);
SeasonEpisodeMatch find_season_episode(std::string_view text);
std::pair<std::string, std::optional<std::uint32_t>> strip_trailing_year(std::string_view text);
std::pair<std::string, std::optional<std::uint32_t>> extract_bracket_year(std::string_view text);
std::optional<ParsedTitle> parse_release_name(std::string_view text);
std::optional<ParsedTitle> parse_media_path(std::string_view path);

}  // namespace tovik::detect
