// The two parsers of names: one file or release name, and a whole path whose folders can
// supply the show and the season. Pure functions over the vocabulary of parse_text.cpp. They
// work on views of the title and of a few buffers that each thread keeps, so that a parse
// copies the title only where a step rewrites it and allocates only for its result; every
// step walks the text a fixed number of times.
#include <array>
#include <cassert>
#include <string>

#include "detect/parse.hpp"
#include "detect/parse_patterns.hpp"
#include "support/text.hpp"
#include "support/work_meter.hpp"

namespace tovik::detect {
namespace detail {
namespace {

// Replaces every group that opens with `open` and closes at the first `close` after it (the
// patterns "\[[^\]]*\]", "\{[^}]*\}" and "\([^)]*\)" read from left to right) with one blank.
// A hand-written walk: the regex engine would look for a closing bracket again from every
// opening one, which costs the square of the length in a text of opening brackets alone.
void blank_groups(std::string& out, std::string_view text, std::string_view opens, std::string_view closes) {
  out.clear();
  // For each kind, the next closing bracket at or after the place it was looked for from
  // (npos: none after it, so no group of that kind opens again).
  std::array<std::size_t, 2> next_close = {0, 0};
  std::array<bool, 2> looked = {false, false};
  std::size_t copied = 0;  // text before this has been written out
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = opens.size() == 1 ? text.find(opens[0], i) : find_either(text, opens[0], opens[1], i);
    if (open == std::string_view::npos) break;
    const std::size_t kind = opens.find(text[open]);
    if (!looked[kind] || (next_close[kind] != std::string_view::npos && next_close[kind] <= open)) {
      next_close[kind] = text.find(closes[kind], open + 1);
      looked[kind] = true;
      count_scanned((next_close[kind] == std::string_view::npos ? text.size() : next_close[kind]) - open);
    }
    if (next_close[kind] == std::string_view::npos) {
      i = open + 1;
      continue;
    }
    out.append(text.substr(copied, open - copied));
    out.push_back(' ');
    i = copied = next_close[kind] + 1;
  }
  out.append(text.substr(copied));
  count_scanned(text.size());
}

}  // namespace

void blank_bracket_groups(std::string& out, std::string_view text) { blank_groups(out, text, "[{", "]}"); }

void blank_round_groups(std::string& out, std::string_view text) { blank_groups(out, text, "(", ")"); }

}  // namespace detail

namespace {

using detail::find_readable;
using detail::in_year_range;
using detail::read_number;
using detail::trim_separators_view;

// The rewritten forms of one name (release_name) and of the stem and folders of a path
// (media_path); release_name never runs while a view into the path buffers is needed again.
struct NameBuffers {
  std::string joined;   // the name without its bracketed year
  std::string blanked;  // bracketed groups blanked out
  std::string normal;   // normalised and collapsed
};

NameBuffers& name_buffers() {
  thread_local NameBuffers buffers;
  return buffers;
}

struct PathBuffers {
  std::string path;  // "%20" read as a blank
  std::string stem;  // the normalised file name or folder
};

PathBuffers& path_buffers() {
  thread_local PathBuffers buffers;
  return buffers;
}

// Which of the characters that the later steps look for a name holds. Every rewrite of the
// name either drops characters or puts a blank in place of some, so what the name lacks, its
// rewritten forms lack too, and a step that needs it is skipped.
struct Presence {
  bool blank_or_underscore = false;
  bool square_or_curly = false;  // "[" or "{"
  bool round = false;            // "("
  bool bracket_year = false;     // "(" or "[", and "19" or "20"
};

Presence presence_in(std::string_view text) {
  // A few searches for one byte each (the C library's are fast); the digits only when a
  // bracket is there.
  auto has = [&](char c) { return text.find(c) != std::string_view::npos; };
  count_scanned(6 * text.size());
  Presence p;
  p.blank_or_underscore = has(' ') || has('_');
  const bool square = has('[');
  p.square_or_curly = square || has('{');
  p.round = has('(');
  p.bracket_year = (square || p.round) && detail::may_hold_year(text);
  return p;
}

// Whether the text after a film year, trimmed of separators and cut at its first release tag,
// is empty: it is when nothing but separators follows, or when the first word after them is a
// tag. `s` is trimmed of separators at its end, and the years are asked for from left to right,
// so the end of the word (the next blank, then its own trailing separators) is looked for again
// only once a year lies past it.
class TagAfterYear {
 public:
  explicit TagAfterYear(std::string_view s) : s_(s) {}

  bool only_tags_after(std::size_t from) {
    std::size_t p = from;
    while (p < s_.size()) {
      const text::DecodedChar d = text::decode_char(s_, p);
      if (!is_separator(d.value)) break;
      p += d.size;
    }
    count_scanned(p - from + 1);
    if (p >= s_.size()) return true;
    if (word_end_ == kUnknown || word_end_ < p) {
      std::size_t blank = s_.find(' ', p);
      if (blank == std::string_view::npos) blank = s_.size();
      count_scanned(blank - p);
      word_end_ = blank;
      trimmed_end_ = blank;
      while (trimmed_end_ > p) {
        const text::DecodedChar d = text::decode_char_before(s_, trimmed_end_);
        if (!is_separator(d.value)) break;
        trimmed_end_ -= d.size;
      }
      count_scanned(blank - trimmed_end_);
    }
    return detail::is_noise_token(s_.substr(p, trimmed_end_ - p), false);
  }

 private:
  static bool is_separator(char32_t c) { return detail::is_separator_char(c); }

  std::string_view s_;
  static constexpr std::size_t kUnknown = std::string_view::npos;
  std::size_t word_end_ = kUnknown;
  std::size_t trimmed_end_ = 0;
};

// The show-dash-number pattern needs a "-" with white space on both sides; in a collapsed text
// that is a blank, or a character outside ASCII that \s may take.
bool may_hold_spaced_dash(std::string_view s) {
  auto spacelike = [](char c) { return c == ' ' || static_cast<unsigned char>(c) >= 0x80; };
  for (std::size_t i = s.find('-'); i != std::string_view::npos; i = s.find('-', i + 1)) {
    if (i > 0 && i + 1 < s.size() && spacelike(s[i - 1]) && spacelike(s[i + 1])) {
      count_scanned(i + 1);
      return true;
    }
  }
  count_scanned(s.size());
  return false;
}

std::optional<ParsedTitle> release_name(std::string_view text) {
  NameBuffers& buffers = name_buffers();
  // 1. Trim; names written with underscores count as spaced.
  std::string_view s = text::trim_white_space(text);
  if (s.empty()) return std::nullopt;
  const Presence present = presence_in(s);
  const bool has_space = present.blank_or_underscore;

  // 2. A year in brackets comes out of the text whether or not it is in range.
  std::optional<std::uint32_t> bracket_year;
  const auto bracket = present.bracket_year ? find_readable(patterns::bracket_year(), s, {1}) : std::nullopt;
  if (const auto& m = bracket) {
    const std::uint32_t year = *read_number(m->str(1));
    if (in_year_range(year)) bracket_year = year;
    buffers.joined.assign(s.substr(0, m->start()));
    buffers.joined.push_back(' ');
    buffers.joined.append(s.substr(m->end()));
    s = buffers.joined;
  }
  const MediaKind kind0 = bracket_year ? MediaKind::Movie : MediaKind::Unknown;

  // 3-5. Bracketed groups go; dots and underscores become blanks. Each rewrite reads the
  // buffer that the one before it wrote and writes another.
  const std::string* current = bracket ? &buffers.joined : nullptr;
  auto other_buffer = [&] {
    for (std::string* b : {&buffers.blanked, &buffers.normal, &buffers.joined}) {
      if (b != current) return b;
    }
    return &buffers.blanked;  // not reached: three buffers, one of them current
  };
  const bool starts_with_bracket = s.starts_with('[');
  if (present.square_or_curly) {
    std::string* target = other_buffer();
    detail::blank_bracket_groups(*target, s);
    s = *target;
    current = target;
  }
  if (present.round) {
    std::string* target = other_buffer();
    detail::blank_round_groups(*target, s);
    s = *target;
    current = target;
  }
  std::string& normal = *other_buffer();
  // From here on `s` is collapsed, and so is every part of it trimmed of separators.
  s = trim_separators_view(detail::normalized_view(normal, s, has_space));
  if (s.empty()) return std::nullopt;

  // 6. A season-and-episode marker, or an episode marker with a show before it.
  bool year_digits = false;
  const SeasonEpisodeMatch marker = detail::find_season_episode_valid(s, &year_digits);
  if (!std::holds_alternative<std::monostate>(marker)) {
    const auto* full = std::get_if<SeasonEpisode>(&marker);
    const std::size_t start = full ? full->start : std::get<EpisodeOnly>(marker).start;
    const std::size_t end = full ? full->end : std::get<EpisodeOnly>(marker).end;
    const auto [show, trailing_year] = detail::strip_trailing_year_view(trim_separators_view(s.substr(0, start)));
    if (full || !show.empty()) {
      ParsedTitle out;
      out.title = show;
      const std::string_view episode_title =
          detail::tidy_collapsed(detail::cut_at_noise_tokens_view(trim_separators_view(s.substr(end)), true));
      if (!episode_title.empty()) out.episode_title = std::string(episode_title);
      if (full) out.season = full->season;
      out.episode = full ? full->episode : std::get<EpisodeOnly>(marker).episode;
      out.year = bracket_year ? bracket_year : trailing_year;
      out.kind = MediaKind::Tv;
      return out;
    }
  }

  // 7. "Show - 12", with an optional episode title after a second dash.
  if (may_hold_spaced_dash(s)) {
    if (const auto m = find_readable(patterns::show_dash_number(), s, {2})) {
      const std::string_view digits = m->str(2);
      const std::uint32_t number = *read_number(digits);
      const std::string_view show = trim_separators_view(m->str(1));
      const bool year_like = digits.size() == 4 && in_year_range(number);
      if (number != 0 && !year_like && !show.empty() && (starts_with_bracket || digits.size() <= 3)) {
        ParsedTitle out;
        out.title = show;
        if (m->has(3)) {
          const std::string_view episode_title = detail::tidy_collapsed(detail::cut_at_noise_tokens_view(m->str(3), false));
          if (!episode_title.empty()) out.episode_title = std::string(episode_title);
        }
        out.episode = number;
        out.year = bracket_year;
        out.kind = MediaKind::Tv;
        return out;
      }
    }
  }

  // 8. A film year: the first year not at the start, or a later one followed only by tags.
  if (year_digits) {
    std::optional<std::pair<std::size_t, std::uint32_t>> recorded;  // start and year
    TagAfterYear tags(s);
    std::size_t pos = 0;
    while (pos < s.size()) {
      const auto m = patterns::year().find(ValidUtf8{s}, pos);
      if (!m) break;
      pos = m->end();
      const std::optional<std::uint32_t> year = read_number(m->str(1));
      if (!year || m->start() == 0 || !in_year_range(*year)) continue;
      if (!recorded || tags.only_tags_after(m->end())) recorded = {m->start(), *year};
    }
    if (recorded) {
      const std::string_view title = trim_separators_view(s.substr(0, recorded->first));
      if (!title.empty()) {
        ParsedTitle out;
        out.title = title;
        out.year = recorded->second;
        out.kind = MediaKind::Movie;
        return out;
      }
    }
  }

  // 9. The cleaned text itself.
  const std::string_view title = trim_separators_view(detail::cut_at_noise_tokens_view(s, false));
  if (title.empty()) return std::nullopt;
  ParsedTitle out;
  out.title = title;
  out.year = bracket_year;
  out.kind = kind0;
  return out;
}

std::optional<ParsedTitle> non_empty(std::optional<ParsedTitle> parsed) {
  if (parsed && parsed->title.empty()) return std::nullopt;
  return parsed;
}

// The path with every "%20" read as a blank (the path itself when it has none).
std::string_view decode_blanks(std::string_view text, std::string& out) {
  std::size_t hit = text.find("%20");
  count_scanned(text.size());
  if (hit == std::string_view::npos) return text;
  out.clear();
  std::size_t pos = 0;
  for (; hit != std::string_view::npos; hit = text.find("%20", pos)) {
    out.append(text.substr(pos, hit - pos));
    out.push_back(' ');
    pos = hit + 3;
  }
  out.append(text.substr(pos));
  return out;
}

// The segments of a path between "/" and "\", without empty ones and drive names, from the
// last one back.
class SegmentsBackwards {
 public:
  explicit SegmentsBackwards(std::string_view path) : path_(path), end_(path.size()) {}

  std::optional<std::string_view> next() {
    // A name without separators is one segment (two fast searches find that out).
    if (!looked_ && path_.find('/') == std::string_view::npos && path_.find('\\') == std::string_view::npos) {
      looked_ = done_ = true;
      if (!path_.empty() && !path_.ends_with(':')) return path_;
      return std::nullopt;
    }
    looked_ = true;
    while (!done_) {
      std::size_t begin = end_;
      while (begin > 0 && path_[begin - 1] != '/' && path_[begin - 1] != '\\') --begin;
      count_scanned(end_ - begin + 1);
      const std::string_view segment = path_.substr(begin, end_ - begin);
      if (begin == 0) {
        done_ = true;
      } else {
        end_ = begin - 1;
      }
      if (!segment.empty() && !segment.ends_with(':')) return segment;
    }
    return std::nullopt;
  }

 private:
  std::string_view path_;
  std::size_t end_;
  bool looked_ = false;
  bool done_ = false;
};

std::optional<ParsedTitle> media_path(std::string_view path) {
  // 1-2. Segments between "/" and "\", without empty ones and drive names.
  const std::string_view trimmed = text::trim_white_space(path);
  if (trimmed.empty()) return std::nullopt;
  PathBuffers& buffers = path_buffers();
  SegmentsBackwards segments(decode_blanks(trimmed, buffers.path));
  const std::optional<std::string_view> last = segments.next();
  const std::string_view file = last.value_or(trimmed);
  std::optional<std::string_view> folder = segments.next();

  // 3-4. The file name alone.
  std::string_view name = file;
  if (const std::size_t dot = name.rfind('.');
      dot != std::string_view::npos && detail::is_media_extension(name.substr(dot + 1))) {
    name = name.substr(0, dot);
  }
  std::optional<ParsedTitle> parsed = release_name(name);
  if (!folder) return non_empty(std::move(parsed));

  // 5-6. A file name that is only an episode number needs the folders.
  const bool has_title = parsed && !parsed->title.empty();
  if (has_title && (parsed->episode || parsed->year)) return parsed;
  const std::string_view stem_trimmed =
      trim_separators_view(detail::normalized_view(buffers.stem, name, name.find(' ') != std::string_view::npos));
  const auto numbered = find_readable(patterns::episode_number(), stem_trimmed, {1});
  if (has_title && !numbered) return parsed;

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
  for (; folder; folder = segments.next()) {
    const std::string_view stem =
        detail::normalized_view(buffers.stem, *folder, folder->find(' ') != std::string_view::npos);
    if (const auto season = detail::parse_season_label_valid(stem)) {
      if (!work.season) work.season = season;
      continue;
    }
    std::optional<ParsedTitle> named = release_name(*folder);
    if (named && !named->title.empty()) {
      work.title = std::move(named->title);
      if (!work.season) work.season = named->season;
      if (!work.year) work.year = named->year;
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

std::optional<ParsedTitle> detail::parse_release_name_valid(std::string_view text) {
  assert(text::is_valid_utf8(text));
  return release_name(detail::within_bound(text));
}

std::optional<ParsedTitle> detail::parse_media_path_valid(std::string_view path) {
  assert(text::is_valid_utf8(path));
  return media_path(detail::within_bound(path));
}

std::optional<ParsedTitle> parse_release_name(std::string_view text) {
  std::string storage;
  return release_name(detail::valid_utf8_view(text, storage));
}

std::optional<ParsedTitle> parse_media_path(std::string_view path) {
  std::string storage;
  return media_path(detail::valid_utf8_view(path, storage));
}

}  // namespace tovik::detect
