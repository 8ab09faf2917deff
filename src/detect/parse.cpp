// The two parsers of names: one file or release name, and a whole path whose folders can
// supply the show and the season. Pure functions over the vocabulary of parse_text.cpp.
#include <vector>

#include "detect/parse.hpp"
#include "detect/parse_patterns.hpp"
#include "support/text.hpp"

namespace tovik::detect {
namespace {

using detail::find_readable;
using detail::in_year_range;
using detail::read_number;
using detail::trim_separators_view;

// Replaces every match by one blank.
std::string blank_out(const Regex& re, std::string_view text) { return re.replace_all(ValidUtf8{text}, " "); }

std::string joined_around(std::string_view text, const RegexMatch& m) {
  std::string out(text.substr(0, m.start()));
  out.push_back(' ');
  out.append(text.substr(m.end()));
  return out;
}

std::optional<ParsedTitle> release_name(std::string_view text) {
  // 1. Trim; names written with underscores count as spaced.
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  const bool has_space = detail::find_either(trimmed, ' ', '_') != std::string_view::npos;
  std::string s(trimmed);

  // 2. A year in brackets comes out of the text whether or not it is in range.
  std::optional<std::uint32_t> bracket_year;
  const auto bracket = detail::may_hold_bracket_year(s) ? find_readable(patterns::bracket_year(), s, {1}) : std::nullopt;
  if (const auto& m = bracket) {
    const std::uint32_t year = *read_number(m->str(1));
    if (in_year_range(year)) bracket_year = year;
    s = joined_around(s, *m);
  }
  const MediaKind kind0 = bracket_year ? MediaKind::Movie : MediaKind::Unknown;

  // 3-5. Bracketed groups go; dots and underscores become blanks.
  const bool starts_with_bracket = s.starts_with('[');
  if (detail::find_either(s, '[', '{') != std::string::npos) s = blank_out(patterns::brackets(), s);
  if (s.find('(') != std::string::npos) s = blank_out(patterns::parens(), s);
  s = std::string(trim_separators_view(normalize_release_name(s, has_space)));
  if (s.empty()) return std::nullopt;

  // 6. A season-and-episode marker, or an episode marker with a show before it.
  const SeasonEpisodeMatch marker = detail::find_season_episode_valid(s);
  if (!std::holds_alternative<std::monostate>(marker)) {
    const auto* full = std::get_if<SeasonEpisode>(&marker);
    const std::size_t start = full ? full->start : std::get<EpisodeOnly>(marker).start;
    const std::size_t end = full ? full->end : std::get<EpisodeOnly>(marker).end;
    auto [show, trailing_year] = detail::strip_trailing_year_valid(trim_separators_view(std::string_view(s).substr(0, start)));
    if (full || !show.empty()) {
      ParsedTitle out;
      out.title = std::move(show);
      out.episode_title = tidy_text(cut_at_noise_tokens(trim_separators_view(std::string_view(s).substr(end)), true));
      if (full) out.season = full->season;
      out.episode = full ? full->episode : std::get<EpisodeOnly>(marker).episode;
      out.year = bracket_year ? bracket_year : trailing_year;
      out.kind = MediaKind::Tv;
      return out;
    }
  }

  // 7. "Show - 12", with an optional episode title after a second dash.
  if (const auto m = find_readable(patterns::show_dash_number(), s, {2})) {
    const std::string_view digits = m->str(2);
    const std::uint32_t number = *read_number(digits);
    std::string show = collapse_whitespace(trim_separators_view(m->str(1)));
    const bool year_like = digits.size() == 4 && in_year_range(number);
    if (number != 0 && !year_like && !show.empty() && (starts_with_bracket || digits.size() <= 3)) {
      ParsedTitle out;
      out.title = std::move(show);
      if (m->has(3)) out.episode_title = tidy_text(cut_at_noise_tokens(m->str(3), false));
      out.episode = number;
      out.year = bracket_year;
      out.kind = MediaKind::Tv;
      return out;
    }
  }

  // 8. A film year: the first year not at the start, or a later one followed only by tags.
  std::optional<RegexMatch> recorded;
  const auto years = detail::may_hold_year(s) ? detail::find_all_readable(patterns::year(), s, {1})
                                              : std::vector<RegexMatch>{};
  for (const RegexMatch& m : years) {
    if (m.start() == 0 || !in_year_range(*read_number(m.str(1)))) continue;
    if (!recorded) {
      recorded = m;
      continue;
    }
    const std::string rest = cut_at_noise_tokens(trim_separators_view(std::string_view(s).substr(m.end())), false);
    if (text::trim_white_space(rest).empty()) recorded = m;
  }
  if (recorded) {
    std::string title = collapse_whitespace(trim_separators_view(std::string_view(s).substr(0, recorded->start())));
    if (!title.empty()) {
      ParsedTitle out;
      out.title = std::move(title);
      out.year = read_number(recorded->str(1));
      out.kind = MediaKind::Movie;
      return out;
    }
  }

  // 9. The cleaned text itself.
  std::string title = collapse_whitespace(trim_separators_view(cut_at_noise_tokens(s, false)));
  if (title.empty()) return std::nullopt;
  ParsedTitle out;
  out.title = std::move(title);
  out.year = bracket_year;
  out.kind = kind0;
  return out;
}

std::optional<ParsedTitle> non_empty(std::optional<ParsedTitle> parsed) {
  if (parsed && parsed->title.empty()) return std::nullopt;
  return parsed;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<ParsedTitle> media_path(std::string_view path) {
  // 1-2. Segments between "/" and "\", without empty ones and drive names.
  const std::string_view trimmed = text::trim_white_space(path);
  if (trimmed.empty()) return std::nullopt;
  const std::string p = replace_all(trimmed, "%20", " ");
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = detail::find_either(p, '/', '\\', start);
    if (end == std::string::npos) end = p.size();
    const std::string_view segment = std::string_view(p).substr(start, end - start);
    if (!segment.empty() && !segment.ends_with(':')) segments.push_back(segment);
    start = end + 1;
  }
  std::string_view file = trimmed;
  if (!segments.empty()) {
    file = segments.back();
    segments.pop_back();
  }
  const std::vector<std::string_view>& folders = segments;

  // 3-4. The file name alone.
  const std::string name = strip_media_extension(file);
  std::optional<ParsedTitle> parsed = release_name(name);
  if (folders.empty()) return non_empty(std::move(parsed));

  // 5-6. A file name that is only an episode number needs the folders.
  const std::string stem = normalize_release_name(name, name.find(' ') != std::string::npos);
  const std::string_view stem_trimmed = trim_separators_view(stem);
  const auto numbered = find_readable(patterns::episode_number(), stem_trimmed, {1});
  const bool has_title = parsed && !parsed->title.empty();
  if (has_title && (parsed->episode || parsed->year || !numbered)) return parsed;

  // 7-8. Work on a copy; the episode number of the file name replaces what the name gave.
  ParsedTitle work = parsed ? *parsed : ParsedTitle{};
  bool file_matched = false;
  const bool untitled_episode = parsed && parsed->title.empty() && parsed->episode;
  if (!untitled_episode && numbered) {
    work.episode = read_number(numbered->str(1));
    work.episode_title = numbered->has(2) ? tidy_text(cut_at_noise_tokens(numbered->str(2), false)) : std::nullopt;
    file_matched = true;
  }

  // 9. Folders from the innermost out: season labels, then the first folder that names a show.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const std::string s = normalize_release_name(*it, it->find(' ') != std::string_view::npos);
    if (const auto season = detail::parse_season_label_valid(s)) {
      if (!work.season) work.season = season;
      continue;
    }
    const std::optional<ParsedTitle> folder = release_name(*it);
    if (folder && !folder->title.empty()) {
      work.title = folder->title;
      if (!work.season) work.season = folder->season;
      if (!work.year) work.year = folder->year;
      break;
    }
  }

  // 10-12.
  if (work.title.empty()) return non_empty(std::move(parsed));
  if (!work.episode && !file_matched) return parsed ? non_empty(std::move(parsed)) : std::optional(work);
  if (!work.season) {
    if (work.kind == MediaKind::Unknown && work.episode) work.kind = MediaKind::Tv;
  } else if (work.episode) {
    work.kind = MediaKind::Tv;
  }
  return work;
}

}  // namespace

std::optional<ParsedTitle> parse_release_name(std::string_view text) {
  std::string storage;
  return release_name(detail::valid_utf8_view(text, storage));
}

std::optional<ParsedTitle> parse_media_path(std::string_view path) {
  std::string storage;
  return media_path(detail::valid_utf8_view(path, storage));
}

}  // namespace tovik::detect
