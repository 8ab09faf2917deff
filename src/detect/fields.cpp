// Window-title clean-up, site names and the media-field parser, on top of the title parser.
// The site and host tables are fixed; host fragments are configuration values of the build.
#include "detect/fields.hpp"

#include <algorithm>
#include <array>

#include "config/config.hpp"
#include "detect/parse_patterns.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace tovik::detect {
namespace {

using detail::trim_separators_view;

const Regex& notification_count_re() {
  static const Regex re(R"(^\(\d{1,3}\+?\)\s*)");
  return re;
}

const Regex& title_separator_re() {
  static const Regex re(R"(\s+[|\-–—·•]\s+)");
  return re;
}

const Regex& more_pages_re() {
  static const Regex re(R"((?i)\s+and \d+ more pages?$)");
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

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view key) {
  return std::find(table.begin(), table.end(), key) != table.end();
}

std::string lower_trimmed(std::string_view text) { return text::to_lower_unicode(text::trim_white_space(text)); }

std::optional<std::string_view> lookup_site_name(std::string_view text) {
  const std::string key = lower_trimmed(text);
  for (const SiteRow& row : kSiteNames) {
    if (row.name == key) return row.site;
  }
  return std::nullopt;
}

void erase_first(std::string& s, const Regex& re) {
  if (const auto m = re.find(ValidUtf8{s})) s.erase(m->start(), m->end() - m->start());
}

std::pair<std::string, std::optional<std::string_view>> clean_title(std::string_view title) {
  // 1. Zero-width and no-break spaces, then runs of white space.
  std::string s;
  s.reserve(title.size());
  for (std::size_t i = 0; i < title.size();) {
    if (title.substr(i, 3) == "\u200B") {
      i += 3;
    } else if (title.substr(i, 2) == "\u00A0") {
      s.push_back(' ');
      i += 2;
    } else {
      s.push_back(title[i++]);
    }
  }
  s = collapse_whitespace(s);

  // 2. A leading notification counter such as "(3) ".
  if (s.starts_with('(')) erase_first(s, notification_count_re());

  // 3. Browser, profile and site suffixes, taken off from the right. The text is collapsed and
  // each cut keeps a prefix of it that ends in a non-blank, so the separators of the shorter
  // text are those found in the whole text that end inside it: one search serves every round.
  std::optional<std::string_view> site;
  std::vector<RegexMatch> separators = title_separator_re().find_all(ValidUtf8{s});
  std::string_view kept = s;
  while (!separators.empty()) {
    const RegexMatch& last = separators.back();
    const std::string tail = lower_trimmed(kept.substr(last.end()));
    const std::optional<std::string_view> named = lookup_site_name(tail);
    if (!contains(kBrowserSuffixes, tail) && !named && !tail.starts_with("profile ")) break;
    if (!site) site = named;
    kept = text::trim_white_space_end(kept.substr(0, last.start()));
    if (const auto more = more_pages_re().find(ValidUtf8{kept})) kept = kept.substr(0, more->start());
    while (!separators.empty() && separators.back().end() > kept.size()) separators.pop_back();
  }
  s = std::string(kept);

  // 4. A site's name with a colon in front: "Netflix: Show".
  if (const std::size_t colon = s.find(": "); colon != std::string::npos) {
    const std::optional<std::string_view> named = lookup_site_name(std::string_view(s).substr(0, colon));
    const std::string_view rest = text::trim_white_space(std::string_view(s).substr(colon + 2));
    if (named && !rest.empty()) {
      s = std::string(rest);
      if (!site) site = named;
    }
  }

  // 5. The "Watch … Online" wrapper that sites put around a title.
  if (site && s.starts_with("Watch ")) {
    std::string_view rest = text::trim_white_space(std::string_view(s).substr(6));
    if (rest.ends_with(" Online") || rest.ends_with(" online")) rest.remove_suffix(7);
    if (!rest.empty()) s = std::string(text::trim_white_space(rest));
  }
  return {std::move(s), site};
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

std::string field(std::string_view text) {
  if (text.empty()) return {};
  std::string cleaned = clean_title(text).first;
  const std::string key = lower_trimmed(cleaned);
  // A domain holds a dot; the search is skipped without one.
  if (key.empty() || contains(kGenericNames, key) || (key.find('.') != std::string::npos && domain_site(key))) {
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
  const std::string lower = text::to_lower_unicode(title);
  return std::any_of(detail::kMediaExtensions.begin(), detail::kMediaExtensions.end(), [&](std::string_view ext) {
    return lower.size() > ext.size() && lower.ends_with(ext) && lower[lower.size() - ext.size() - 1] == '.';
  });
}

}  // namespace

std::optional<ParsedTitle> parse_media_fields(const SessionFields& fields) {
  // 1-2. Cleaned fields; an album that names a season gives the season instead of a show.
  const std::string title = clean_field(fields.title);
  const std::string subtitle = clean_field(fields.subtitle);
  const std::string artist = clean_field(fields.artist);
  const std::string album = clean_field(fields.album_title);
  const std::string album_artist = clean_field(fields.album_artist);
  const std::optional<std::uint32_t> album_season = detail::parse_season_label_valid(album);
  const std::string album_show = album_season ? std::string() : album;

  // 3. A file name or path.
  const bool path_like = title.find(' ') == std::string::npos && title.find('.') != std::string::npos;
  if (path_like || ends_with_media_extension(title)) {
    if (std::optional<ParsedTitle> r = parse_media_path(title)) {
      if (r->kind == MediaKind::Tv || artist.empty()) return r;
    }
  }

  // 4. A season or episode marker in one of the fields.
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
    std::string prefix = collapse_whitespace(trim_separators_view(before));
    const std::string_view suffix = detail::trim_quotes_view(trim_separators_view(f.substr(marker_end(m))));
    auto is_other = [&](std::string_view candidate) {
      for (std::size_t j = 0; j < step_fields.size(); ++j) {
        if (j != i && !step_fields[j].empty() && is_none(markers[j]) && step_fields[j] == candidate) return true;
      }
      return false;
    };
    std::string show = prefix;
    if (show.empty()) {
      for (std::string_view candidate : {std::string_view(artist), std::string_view(album_artist),
                                         std::string_view(album_show), std::string_view(title)}) {
        if (!candidate.empty() && is_other(candidate) && candidate != f) {
          show = std::string(candidate);
          break;
        }
      }
    }
    if (show.empty()) continue;
    std::optional<std::string> episode_title = tidy_text(suffix);
    if (!episode_title && i != 0 && !title.empty() && title != show) episode_title = title;
    auto [stripped, year] = detail::strip_trailing_year_valid(show);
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
  for (std::string_view candidate : {std::string_view(artist), std::string_view(album_artist), std::string_view(album_show)}) {
    if (!candidate.empty() && candidate != title) {
      other = candidate;
      break;
    }
  }
  if (!title.empty() && other && (album_season || !subtitle.empty() || !album_show.empty() || !artist.empty())) {
    auto [show, year] = detail::extract_bracket_year_valid(*other);
    ParsedTitle out;
    out.title = std::move(show);
    out.episode_title = title;
    out.season = album_season;
    out.year = year;
    out.kind = MediaKind::Tv;
    return out;
  }

  // 7. No title: the other field is all there is.
  if (title.empty()) return other ? parse_release_name(*other) : std::nullopt;

  // 8. "Episode 4 - Show": an episode marker at the very start of the title.
  const SeasonEpisodeMatch& title_marker = markers[0];
  if (std::holds_alternative<EpisodeOnly>(title_marker) &&
      trim_separators_view(std::string_view(title).substr(0, marker_start(title_marker))).empty()) {
    if (std::optional<std::string> t = tidy_text(std::string_view(title).substr(marker_end(title_marker)))) {
      auto [show, year] = detail::extract_bracket_year_valid(*t);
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
  std::optional<ParsedTitle> r = parse_release_name(title);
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
  return clean_title(detail::valid_utf8_view(title, storage));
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
  return field(detail::valid_utf8_view(text, storage));
}

}  // namespace tovik::detect
