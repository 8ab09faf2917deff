// Window-title clean-up, site names and the media-field parser, on top of the title parser.
// The site and host tables are fixed; host fragments are configuration values of the build.
#include "detect/fields.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "config/config.hpp"
#include "detect/parse_patterns.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "support/work_meter.hpp"

namespace tovik::detect {
namespace {

using detail::trim_separators_view;

const Regex& notification_count_re() {
  static const Regex re(R"(^\(\d{1,3}\+?\)\s*)");
  return re;
}

// The two patterns that begin with white space ("\s+" as written) take it only from where a
// run of it begins ("\s(?<!\s\s)\s*": a white-space character with none before it, then the
// rest): a match that begins inside a run ends where one that begins at the run's start would
// (neither "and" nor a separator is white space), so the leftmost match is the same, and the
// engine no longer reads the rest of a long run again from each of its characters.
const Regex& title_separator_re() {
  static const Regex re(R"(\s(?<!\s\s)\s*[|\-–—·•]\s+)");
  return re;
}

const Regex& more_pages_re() {
  static const Regex re(R"((?i)\s(?<!\s\s)\s*and \d+ more pages?$)");
  return re;
}

const Regex& domain_re() {
  static const Regex re(
      R"((?i)^(?:https?://)?((?:[a-z0-9-]+\.)+(?:com|net|org|tv|io|co|app|be|uk|ca|de|fr|jp|kr|au|nl|es|it|se|me|ly|gg|to))(?::\d+)?(?:/\S*)?$)");
  return re;
}

constexpr std::array<std::string_view, 19> kBrowserSuffixes = {
    "google chrome", "chrome",   "chromium", "mozilla firefox", "firefox", "microsoft edge", "edge",
    "opera",         "brave",    "vivaldi",  "arc",             "waterfox", "librewolf",     "floorp",
    "personal",      "work",     "inprivate", "private browsing", "mozilla firefox private browsing"};

struct SiteRow {
  std::string_view name;
  std::string_view site;
};

constexpr std::array<SiteRow, 21> kSiteNames = {{
    {"netflix", kSiteNetflix},
    {"netflix official site", kSiteNetflix},
    {"youtube", kSiteYoutube},
    {"disney+", kSiteDisney},
    {"disney plus", kSiteDisney},
    {"hulu", kSiteHulu},
    {"max", kSiteMax},
    {"hbo max", kSiteMax},
    {"prime video", kSitePrime},
    {"amazon prime video", kSitePrime},
    {config::kShopSiteName, kSitePrime},
    {"apple tv+", kSiteAppleTv},
    {"apple tv", kSiteAppleTv},
    {"crunchyroll", kSiteCrunchyroll},
    {"peacock", kSitePeacock},
    {"paramount+", kSiteParamount},
    {"paramount plus", kSiteParamount},
    {"plex", kSitePlex},
    {"jellyfin", kSiteJellyfin},
    {"movieboxpro", kSiteOther},
    {"moviebox pro", kSiteOther},
}};

// Fragments that a host must contain, in the order they are tried.
constexpr std::array<SiteRow, 13> kHostFragments = {{
    {config::kNetflixHost, kSiteNetflix},
    {config::kYoutubeHost, kSiteYoutube},
    {config::kYoutubeShortHost, kSiteYoutube},
    {config::kDisneyHost, kSiteDisney},
    {config::kHuluHost, kSiteHulu},
    {config::kMaxHost, kSiteMax},
    {config::kPrimeHost, kSitePrime},
    {config::kShopHost, kSitePrime},
    {config::kAppleTvHost, kSiteAppleTv},
    {config::kCrunchyrollHost, kSiteCrunchyroll},
    {config::kPeacockHost, kSitePeacock},
    {config::kParamountHost, kSiteParamount},
    {config::kPlexHost, kSitePlex},
}};

constexpr std::array<std::string_view, 36> kGenericNames = {
    "vlc",           "mpv",          "max",          "plex",           "hulu",
    "edge",          "opera",        "brave",        "chrome",         "netflix",
    "disney+",       "unknown",      "peacock",      "youtube",        "hbo max",
    "firefox",       "apple tv",     "jellyfin",     "apple tv+",      "films & tv",
    "paramount+",    "disney plus",  "prime video",  "movies & tv",    "crunchyroll",
    "movieboxpro",   "media player", "apple tv app", "moviebox pro",   "unknown album",
    "google chrome", "unknown artist", "microsoft edge", "mozilla firefox", "vlc media player",
    "amazon prime video"};

constexpr std::size_t kLongestGenericName =
    std::max_element(kGenericNames.begin(), kGenericNames.end(),
                     [](std::string_view a, std::string_view b) { return a.size() < b.size(); })->size();

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view key) {
  return std::find(table.begin(), table.end(), key) != table.end();
}

// The text trimmed of white space and lower-cased: an ASCII text into `buffer` (no copy once the
// buffer has grown), any other through the full Unicode mapping.
std::string_view lower_trimmed(std::string_view text, std::string& buffer) {
  const std::string_view t = text::trim_white_space(text);
  count_scanned(t.size());
  bool ascii = true;
  buffer.resize_and_overwrite(t.size(), [&](char* out, std::size_t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const char c = t[i];
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    return t.size();
  });
  if (!ascii) buffer = text::to_lower_unicode(t);
  return buffer;
}

std::optional<std::string_view> site_of_lowered(std::string_view key) {
  for (const SiteRow& row : kSiteNames) {
    if (row.name == key) return row.site;
  }
  return std::nullopt;
}

std::optional<std::string_view> lookup_site_name(std::string_view text) {
  thread_local std::string key;
  return site_of_lowered(lower_trimmed(text, key));
}

// MORE_PAGES_RE ends where the text ends, and takes nothing but white space, digits, blanks and
// the letters of " and N more pages": a match lies inside the run of such characters that ends
// the text (any character outside ASCII counts as one of them). The search starts where that
// run starts instead of at the beginning, so that taking suffixes off one by one does not read
// the whole title again each time.
std::optional<std::size_t> more_pages_start(std::string_view kept) {
  static constexpr std::array<bool, 128> kTaken = [] {
    std::array<bool, 128> taken{};
    for (char c : std::string_view("\t\n\v\f\r 0123456789andmorepgsANDMOREPGS")) taken[static_cast<unsigned char>(c)] = true;
    return taken;
  }();
  // "pages?" at the very end: "page", then an "s", an "S" or the long s.
  std::string_view end = kept;
  if (end.ends_with('s') || end.ends_with('S')) {
    end.remove_suffix(1);
  } else if (end.ends_with("\u017F")) {
    end.remove_suffix(2);
  }
  if (!text::ends_with_ignore_ascii_case(end, "page")) return std::nullopt;
  std::size_t begin = end.size() - 4;
  while (begin > 0) {
    const auto byte = static_cast<unsigned char>(kept[begin - 1]);
    if (byte < 0x80 && !kTaken[byte]) break;
    --begin;
  }
  count_scanned(kept.size() - begin);
  const auto m = more_pages_re().find(ValidUtf8{kept}, begin);
  if (!m) return std::nullopt;
  return m->start();
}

// The title without its noise, as a part of `buffer` (which holds the collapsed title).
std::pair<std::string_view, std::optional<std::string_view>> clean_title_view(std::string_view title,
                                                                              std::string& buffer) {
  // 1. Zero-width spaces go; no-break spaces and runs of white space become one blank.
  constexpr std::string_view kZeroWidthSpace = "\u200B";
  std::string_view s;
  if (title.find(kZeroWidthSpace) != std::string_view::npos) {
    thread_local std::string without;
    without.clear();
    for (std::size_t pos = 0;;) {
      const std::size_t hit = title.find(kZeroWidthSpace, pos);
      without.append(title.substr(pos, hit - pos));
      if (hit == std::string_view::npos) break;
      pos = hit + kZeroWidthSpace.size();
    }
    detail::collapse_into(buffer, without);
    s = buffer;
  } else {
    // The title itself when it is collapsed already: it outlives the view, as `buffer` does.
    s = detail::collapsed_view(buffer, title);
  }

  // 2. A leading notification counter such as "(3) ".
  if (s.starts_with('(')) {
    if (const auto m = notification_count_re().find(ValidUtf8{s})) s = s.substr(m->end());
  }

  // 3. Browser, profile and site suffixes, taken off from the right. The text is collapsed and
  // each cut keeps a prefix of it that ends in a non-blank, so the separators of the shorter
  // text are those found in the whole text that end inside it: one search serves every round.
  std::optional<std::string_view> site;
  thread_local std::vector<std::pair<std::size_t, std::size_t>> separators;
  separators.clear();
  for (std::size_t pos = 0; pos < s.size();) {
    const auto m = title_separator_re().find(ValidUtf8{s}, pos);
    if (!m) break;
    separators.emplace_back(m->start(), m->end());
    pos = m->end();
  }
  thread_local std::string tail_buffer;
  std::string_view kept = s;
  while (!separators.empty()) {
    const auto [last_start, last_end] = separators.back();
    const std::string_view tail = lower_trimmed(kept.substr(last_end), tail_buffer);
    const std::optional<std::string_view> named = site_of_lowered(tail);
    if (!contains(kBrowserSuffixes, tail) && !named && !tail.starts_with("profile ")) break;
    if (!site) site = named;
    kept = text::trim_white_space_end(kept.substr(0, last_start));
    if (const auto more = more_pages_start(kept)) kept = kept.substr(0, *more);
    while (!separators.empty() && separators.back().second > kept.size()) separators.pop_back();
  }
  s = kept;

  // 4. A site's name with a colon in front: "Netflix: Show".
  if (const std::size_t colon = s.find(": "); colon != std::string_view::npos) {
    const std::optional<std::string_view> named = lookup_site_name(s.substr(0, colon));
    const std::string_view rest = text::trim_white_space(s.substr(colon + 2));
    if (named && !rest.empty()) {
      s = rest;
      if (!site) site = named;
    }
  }

  // 5. The "Watch … Online" wrapper that sites put around a title.
  if (site && s.starts_with("Watch ")) {
    std::string_view rest = text::trim_white_space(s.substr(6));
    if (rest.ends_with(" Online") || rest.ends_with(" online")) rest.remove_suffix(7);
    if (!rest.empty()) s = text::trim_white_space(rest);
  }
  return {s, site};
}

std::optional<DomainSite> domain_site(std::string_view text) {
  const auto m = domain_re().find(ValidUtf8{text::trim_white_space(text)});
  if (!m) return std::nullopt;
  const std::string host = text::to_lower_unicode(m->str(1));
  for (const SiteRow& row : kHostFragments) {
    if (host.find(row.name) != std::string::npos) return DomainSite{row.site};
  }
  const std::string_view max = config::kMaxBareDomain;
  if (host == max || (host.size() > max.size() && host.ends_with(max) && host[host.size() - max.size() - 1] == '.')) {
    return DomainSite{kSiteMax};
  }
  return DomainSite{};
}

// The cleaned field as a part of `buffer` (empty when it is only noise).
std::string_view field_view(std::string_view text, std::string& buffer) {
  if (text.empty()) return {};
  const std::string_view cleaned = clean_title_view(text, buffer).first;
  // An ASCII field is compared without a lower-cased copy: the generic names are ASCII and
  // lower case, and the domain pattern ignores ASCII case and lower-cases the host it takes.
  // Other text is lower-cased first, through the Unicode mapping (which takes the Kelvin sign
  // to a "k", for one).
  if (const std::string_view t = text::trim_white_space(cleaned); detail::is_ascii(t)) {
    count_scanned(t.size());
    const bool generic = t.size() <= kLongestGenericName &&
                         std::any_of(kGenericNames.begin(), kGenericNames.end(),
                                     [&](std::string_view name) { return text::equals_ignore_ascii_case(t, name); });
    if (t.empty() || generic || (t.find('.') != std::string_view::npos && domain_site(t))) return {};
    return cleaned;
  }
  thread_local std::string key_buffer;
  const std::string_view key = lower_trimmed(cleaned, key_buffer);
  // A domain holds a dot; the search is skipped without one.
  if (key.empty() || contains(kGenericNames, key) || (key.find('.') != std::string_view::npos && domain_site(key))) {
    return {};
  }
  return cleaned;
}

bool is_none(const SeasonEpisodeMatch& m) { return std::holds_alternative<std::monostate>(m); }

std::size_t marker_start(const SeasonEpisodeMatch& m) {
  if (const auto* se = std::get_if<SeasonEpisode>(&m)) return se->start;
  return std::get<EpisodeOnly>(m).start;
}

std::size_t marker_end(const SeasonEpisodeMatch& m) {
  if (const auto* se = std::get_if<SeasonEpisode>(&m)) return se->end;
  return std::get<EpisodeOnly>(m).end;
}

std::uint32_t marker_episode(const SeasonEpisodeMatch& m) {
  if (const auto* se = std::get_if<SeasonEpisode>(&m)) return se->episode;
  return std::get<EpisodeOnly>(m).episode;
}

bool ends_with_media_extension(std::string_view title) {
  // Lower-casing maps each character of an ASCII end to ASCII and leaves the rest of the title
  // out of the last five bytes, so only a title whose end holds other characters is lower-cased
  // as a whole (the Kelvin sign, for one, becomes a "k").
  constexpr std::size_t kEnd = 6;  // a dot, the longest extension, and one byte before them
  const std::string_view end = title.substr(title.size() - std::min(title.size(), kEnd));
  const bool ascii_end = std::all_of(end.begin(), end.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lower_title;
  std::string_view lower;
  if (ascii_end && (end.size() == kEnd || end.size() == title.size())) {
    lower = end;  // compared below without regard to ASCII case
  } else {
    lower_title = text::to_lower_unicode(title);
    lower = lower_title;
  }
  // A media extension has two to four bytes: one of the three places before them holds the dot.
  for (std::size_t length = 2; length <= 4; ++length) {
    if (lower.size() > length && lower[lower.size() - length - 1] == '.' &&
        detail::is_media_extension(lower.substr(lower.size() - length))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<ParsedTitle> parse_media_fields(const SessionFields& fields) {
  // 1-2. Cleaned fields, each a view into a buffer of its own (or into the field itself, or its
  // repaired copy), so valid UTF-8 and at most kMaxTextBytes long; an album that names a season
  // gives the season instead of a show.
  thread_local std::array<std::string, 5> buffers;
  std::array<std::string, 5> repaired;
  auto cleaned = [&](std::size_t i, const std::string& text) {
    return field_view(detail::valid_utf8_view(text, repaired[i]), buffers[i]);
  };
  const std::string_view title = cleaned(0, fields.title);
  const std::string_view subtitle = cleaned(1, fields.subtitle);
  const std::string_view artist = cleaned(2, fields.artist);
  const std::string_view album = cleaned(3, fields.album_title);
  const std::string_view album_artist = cleaned(4, fields.album_artist);
  const std::optional<std::uint32_t> album_season = detail::parse_season_label_valid(album);
  const std::string_view album_show = album_season ? std::string_view() : album;

  // 3. A file name or path.
  const bool path_like = title.find(' ') == std::string_view::npos && title.find('.') != std::string_view::npos;
  if (path_like || ends_with_media_extension(title)) {
    if (std::optional<ParsedTitle> r = detail::parse_media_path_valid(title)) {
      if (r->kind == MediaKind::Tv || artist.empty()) return r;
    }
  }

  // 4. A season or episode marker in one of the fields. Every field is collapsed, and so is
  // every part of one trimmed of separators.
  const std::array<std::string_view, 4> step_fields = {title, subtitle, artist, album_show};
  std::array<SeasonEpisodeMatch, 4> markers;
  for (std::size_t i = 0; i < step_fields.size(); ++i) markers[i] = detail::find_season_episode_valid(step_fields[i]);
  for (std::size_t i = 0; i < step_fields.size(); ++i) {
    const std::string_view f = step_fields[i];
    const SeasonEpisodeMatch& m = markers[i];
    if (is_none(m)) continue;
    const std::string_view before = f.substr(0, marker_start(m));
    if (i == 0 && std::holds_alternative<EpisodeOnly>(m) && !album_season && trim_separators_view(before).empty()) {
      continue;  // an episode-only title is read in step 8
    }
    const std::string_view prefix = trim_separators_view(before);
    const std::string_view suffix = detail::trim_quotes_view(trim_separators_view(f.substr(marker_end(m))));
    auto is_other = [&](std::string_view candidate) {
      for (std::size_t j = 0; j < step_fields.size(); ++j) {
        if (j != i && !step_fields[j].empty() && is_none(markers[j]) && step_fields[j] == candidate) return true;
      }
      return false;
    };
    std::string_view show = prefix;
    if (show.empty()) {
      for (std::string_view candidate : {artist, album_artist, album_show, title}) {
        if (!candidate.empty() && is_other(candidate) && candidate != f) {
          show = candidate;
          break;
        }
      }
    }
    if (show.empty()) continue;
    std::optional<std::string> episode_title;
    if (const std::string_view tidy = detail::tidy_collapsed(suffix); !tidy.empty()) {
      episode_title = std::string(tidy);
    } else if (i != 0 && !title.empty() && title != show) {
      episode_title = std::string(title);
    }
    auto [stripped, year] = detail::strip_trailing_year_view(show);
    auto [final_show, bracket_year] = detail::extract_bracket_year_valid(stripped);
    if (bracket_year) year = bracket_year;
    ParsedTitle out;
    out.title = std::move(final_show);
    out.episode_title = std::move(episode_title);
    if (const auto* se = std::get_if<SeasonEpisode>(&m)) {
      out.season = se->season;
    } else {
      out.season = album_season;
    }
    out.episode = marker_episode(m);
    out.year = year;
    out.kind = MediaKind::Tv;
    return out;
  }

  // 5-6. The title is an episode title when another field names the show.
  std::optional<std::string_view> other;
  for (std::string_view candidate : {artist, album_artist, album_show}) {
    if (!candidate.empty() && candidate != title) {
      other = candidate;
      break;
    }
  }
  if (!title.empty() && other && (album_season || !subtitle.empty() || !album_show.empty() || !artist.empty())) {
    auto [show, year] = detail::extract_bracket_year_valid(*other);
    ParsedTitle out;
    out.title = std::move(show);
    out.episode_title = std::string(title);
    out.season = album_season;
    out.year = year;
    out.kind = MediaKind::Tv;
    return out;
  }

  // 7. No title: the other field is all there is.
  if (title.empty()) return other ? detail::parse_release_name_valid(*other) : std::nullopt;

  // 8. "Episode 4 - Show": an episode marker at the very start of the title.
  const SeasonEpisodeMatch& title_marker = markers[0];
  if (std::holds_alternative<EpisodeOnly>(title_marker) &&
      trim_separators_view(title.substr(0, marker_start(title_marker))).empty()) {
    if (const std::string_view t = detail::tidy_collapsed(title.substr(marker_end(title_marker))); !t.empty()) {
      auto [show, year] = detail::extract_bracket_year_valid(t);
      ParsedTitle out;
      out.title = std::move(show);
      out.season = album_season;
      out.episode = marker_episode(title_marker);
      out.year = year;
      out.kind = MediaKind::Tv;
      return out;
    }
  }

  // 9. A release name; a film's year may stand in the subtitle.
  std::optional<ParsedTitle> r = detail::parse_release_name_valid(title);
  if (!r) return std::nullopt;
  if (r->kind == MediaKind::Unknown && !subtitle.empty()) {
    if (const auto m = detail::find_readable(patterns::year(), subtitle, {1})) {
      const std::uint32_t year = *detail::read_number(m->str(1));
      if (detail::in_year_range(year)) {
        r->year = year;
        r->kind = MediaKind::Movie;
      }
    }
  }
  return r;
}

std::pair<std::string, std::optional<std::string_view>> clean_window_title(std::string_view title) {
  std::string storage;
  std::string buffer;
  const auto [cleaned, site] = clean_title_view(detail::valid_utf8_view(title, storage), buffer);
  return {std::string(cleaned), site};
}

std::optional<std::string_view> site_name(std::string_view text) {
  std::string storage;
  return lookup_site_name(detail::valid_utf8_view(text, storage));
}

std::optional<DomainSite> site_from_domain(std::string_view text) {
  std::string storage;
  return domain_site(detail::valid_utf8_view(text, storage));
}

std::optional<std::string_view> site_of_address(std::string_view address) {
  const auto parsed = url::parse(text::trim_white_space(address));
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
  const auto found = domain_site(parsed->hostname());
  return found ? found->site : std::nullopt;
}

std::string clean_field(std::string_view text) {
  std::string storage;
  std::string buffer;
  return std::string(field_view(detail::valid_utf8_view(text, storage), buffer));
}

}  // namespace tovik::detect
