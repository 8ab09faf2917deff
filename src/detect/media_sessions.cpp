/*
 * Turns each media session the platform reports into a row that says whether it yields a
 * now-playing candidate, and if not, why it was ignored. `classify_app_id` sorts an app id into
 * music app, browser, video app or unknown by substring tables. `classify_session` combines that
 * class with the playback type and the parsed fields to build a candidate or an "ignored: …"
 * decision. `session_row` adds the status check and rounding. `enumerate_media_sessions` feeds
 * every session through `row_of_session`. That function fills a missing title from a file address,
 * computes progress from the timeline and gathers site hints, reading window titles lazily through
 * one `OwnWindows` per scan.
 */
#include "detect/media_sessions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>

#include "config/config.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace tovik::detect {
namespace {

using namespace std::string_view_literals;

// A plain substring test, so "chrome" also matches any id that merely contains it. An empty needle
// list gives false.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// The needles are lower case because they are compared against the lower-cased id.
struct VideoAppRow {
  std::initializer_list<std::string_view> needles;
  std::string_view name;
};

// The first row that matches names the app; "max" also matches an id that begins with it.
const std::array<VideoAppRow, 17>& video_app_rows() {
  // The row order decides ties, and these rows are reached only after the music and browser tests.
  // For example, an id with "youtubemusic" is already a music app and never gets here, and
  // "plexamp" is caught as music before the "plex" row.
  static const std::array<VideoAppRow, 17> rows{{
      {{"netflix"}, "netflix"},
      {{"disney"}, "disney"},
      {{"primevideo", "amazonvideo", "amazon.primevideo"}, "prime"},
      {{"appletv"}, "appletv"},
      {{"hulu"}, "hulu"},
      {{"crunchyroll"}, "crunchyroll"},
      {{"paramount"}, "paramount"},
      {{"peacock"}, "peacock"},
      {{"hbomax", "wbd.max", "warnerbros"}, "max"},
      {{"youtube"}, "youtube"},
      {{"jellyfin"}, "jellyfin"},
      {{"plex"}, "plex"},
      {{"vlc", "videolan"}, "vlc"},
      {{"mpc-hc", "mpc-be"}, "mpc"},
      {{"mpv"}, "mpv"},
      {{"potplayer"}, "potplayer"},
      {{"zunevideo", "wmplayer", "windowsmediaplayer"}, "wmp"},
  }};
  return rows;
}

// The streaming services whose apps publish little more than their own name.
constexpr std::array<std::string_view, 10> kStreamingApps = {
    "netflix", "disney", "prime", "appletv", "hulu", "max", "crunchyroll", "paramount", "peacock", "youtube"};

// Players whose sessions stay video sessions even when they publish the Music playback type (see
// the video-app branch of `classify_session`).
constexpr std::array<std::string_view, 5> kDesktopPlayers = {"vlc", "mpc", "mpv", "potplayer", "wmp"};

// An exact comparison, unlike `contains_any`.
template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool blank(std::string_view s) { return text::trim_white_space(s).empty(); }

// The site that the session's texts name: the artist and album fields and the subtitle as a
// domain or a site's display name, then the site that the title's suffix names, then the title
// as a display name.
std::optional<std::string_view> texts_site(const SessionFields& f) {
  // The fields are tried in this order, and the first hit wins. A field that is a domain of no
  // known site still gets its display-name test before the next field is tried.
  for (const std::string* field : {&f.artist, &f.album_title, &f.album_artist, &f.subtitle}) {
    if (auto domain = site_from_domain(*field); domain && domain->site) return domain->site;
    if (auto name = site_name(*field)) return name;
  }
  // The title is tried last, first by the site its suffix or "Site: " prefix names, then as a
  // whole display name.
  if (auto cleaned = clean_window_title(f.title).second) return cleaned;
  return site_name(f.title);
}

// Lower-cases the artist, album title, title and address joined with spaces, then looks for any
// music host or the host prefix anywhere in that text. The subtitle and album artist are not
// searched.
bool names_music_site(const SessionFields& f, std::string_view url) {
  const std::string haystack =
      text::to_lower_unicode(f.artist + " " + f.album_title + " " + f.title + " " + std::string(url));
  for (std::string_view host : config::kMusicHosts) {
    if (haystack.find(host) != std::string::npos) return true;
  }
  return haystack.find(config::kMusicHostPrefix) != std::string::npos;
}

// Keeps only the part after the last slash or backslash of the stable id. For example, a path
// ending in "\vlc.exe" gives "vlc.exe", and "chromium.instance29153" gives "chromium".
std::string app_of_id(std::string_view id) {
  const std::string stable = stable_app_id(id);
  const std::size_t cut = stable.find_last_of("\\/");
  return cut == std::string::npos ? stable : stable.substr(cut + 1);
}

std::string ignored(std::string_view reason) { return "ignored: " + std::string(reason); }

constexpr std::string_view kNotVideoUnknownApp = "not video (unknown app that does not say it is playing video)";
constexpr std::string_view kNotVideoMusicSession = "not video (the app reports a music session)";

// Linux music players, by their MPRIS names and executables.
constexpr std::array<std::string_view, 22> kLinuxMusicPlayers = {
    "rhythmbox", "lollypop", "elisa", "amarok", "strawberry", "clementine", "audacious", "quodlibet",
    "gnomemusic", "gnome-music", "org.gnome.music", "cantata", "deadbeef", "exaile", "guayadeque",
    "gmusicbrowser", "sayonara", "tauon", "amberol", "juk", "cmus", "ncspot"};

}  // namespace

// Only the last ".instance" counts, and an id that starts with it stays whole. The suffix after it
// must consist of digits and underscores with at least one digit. For example,
// "firefox.instance_1_617" gives "firefox", while "app.instance" and "app.instance_x" stay
// unchanged.
std::string stable_app_id(std::string_view id) {
  constexpr std::string_view kInstance = ".instance";
  const std::size_t at = id.rfind(kInstance);
  if (at == std::string_view::npos || at == 0) return std::string(id);
  // ".instance" with the process id, or with numbers joined by "_" ("_1_617").
  const std::string_view suffix = id.substr(at + kInstance.size());
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  const bool numbered = std::all_of(suffix.begin(), suffix.end(), [&](char c) { return digit(c) || c == '_'; }) &&
                        std::any_of(suffix.begin(), suffix.end(), digit);
  return numbered ? std::string(id.substr(0, at)) : std::string(id);
}

// The tests run music first, then browser, then the video rows, so an id that contains both a
// music name and a browser name is a music app.
AppKind classify_app_id(std::string_view id) {
  const std::string lower = text::to_lower_unicode(id);
  const bool zune_music = lower.find("zunemusic") != std::string::npos;
  if (contains_any(lower, {"spotify", "itunes", "applemusic", "tidal", "deezer", "amazonmusic", "plexamp",
                           "foobar", "musicbee", "aimp", "winamp", "podcast", "audible", "soundcloud",
                           "pandora", "youtubemusic"}) ||
      std::any_of(kLinuxMusicPlayers.begin(), kLinuxMusicPlayers.end(),
                  [&](std::string_view n) { return lower.find(n) != std::string::npos; }) ||
      (zune_music && lower.find("video") == std::string::npos)) {
    // The old Groove player's id says "music" but it plays videos as well.
    return AppKind{zune_music ? AppKind::Kind::Unknown : AppKind::Kind::MusicApp, {}};
  }
  // Windows ids and executables; on Linux the executables and the MPRIS names
  // ("chromium.instance<N>", "firefox.instance_<a>_<b>", "plasma-browser-integration").
  if (contains_any(lower, {"msedge", "chrome", "firefox", "opera", "brave", "vivaldi", "arc.exe",
                           "thebrowsercompany", "waterfox", "librewolf", "floorp", "iexplore",
                           "308046b0af4a39cb", "6f193ccc56814779", "e7cf176e110c211b",
                           "chromium", "plasma-browser-integration"})) {
    return AppKind{AppKind::Kind::Browser, {}};
  }
  for (const VideoAppRow& row : video_app_rows()) {
    // The "max" prefix test runs only at the "max" row, so an id starting with "max" that also
    // matches an earlier row takes that row's name.
    if (contains_any(lower, row.needles) || (row.name == "max" && lower.starts_with("max"))) {
      return AppKind{AppKind::Kind::VideoApp, row.name};
    }
  }
  return AppKind{AppKind::Kind::Unknown, {}};
}

SessionClassification classify_session(std::string_view id, const SessionFields& fields,
                                       PlaybackClass playback, bool playing,
                                       std::optional<double> progress, bool skip_browsers,
                                       const SessionHints& hints) {
  // The texts' own site wins; the address or window hint fills in only when the texts name none.
  const AppKind kind = classify_app_id(id);
  std::optional<std::string_view> site = texts_site(fields);
  if (!site) site = hints.site;
  SessionClassification out;
  std::optional<std::string> source;

  // Moves `source` into the result and returns a copy of `out`. Every ignored decision therefore
  // keeps whatever `parsed`, `app_kind` and `source` were set before it.
  auto finish_ignored = [&](std::string_view reason) {
    out.decision = ignored(reason);
    out.source = std::move(source);
    return out;
  };

  switch (kind.kind) {
    case AppKind::Kind::MusicApp:
      out.app_kind = "music";
      return finish_ignored("music app");
    case AppKind::Kind::Browser: {
      out.app_kind = "browser";
      // The full parse is kept when it gives a title and an episode. Otherwise only the title and
      // subtitle are parsed, and that parse is used when it succeeds, else the full one.
      std::optional<ParsedTitle> p1 = parse_media_fields(fields);
      if (p1 && !p1->title.empty() && p1->episode) {
        out.parsed = std::move(p1);
      } else {
        SessionFields short_fields;
        short_fields.title = fields.title;
        short_fields.subtitle = fields.subtitle;
        std::optional<ParsedTitle> p2 = parse_media_fields(short_fields);
        out.parsed = p2 ? std::move(p2) : std::move(p1);
      }
      // A skipped browser session still reports its parse and site, so the row shows what would
      // have been tracked.
      if (skip_browsers) {
        source = std::string(site.value_or(kSiteOther));
        return finish_ignored("browser skipped (\"Ignore browsers\" is on in Settings)");
      }
      // This ignore comes before `source` is set, so the row of a music site in the browser has no
      // source.
      if (names_music_site(fields, hints.url)) return finish_ignored("music site in the browser");
      source = std::string(site.value_or(kSiteOther));
      break;
    }
    case AppKind::Kind::VideoApp:
      out.app_kind = "video";
      source = std::string(kind.name);
      out.parsed = parse_media_fields(fields);
      // A Music playback type drops a video app only when it is neither a desktop player nor a
      // streaming app. For example, "jellyfin" or "plex" publishing Music is ignored, while "vlc"
      // or "netflix" go on.
      if (playback == PlaybackClass::Music && !is_one_of(kind.name, kDesktopPlayers) &&
          !is_one_of(kind.name, kStreamingApps)) {
        return finish_ignored(kNotVideoMusicSession);
      }
      break;
    case AppKind::Kind::Unknown: {
      out.app_kind = "other";
      // An id containing "zunemusic" reaches this branch from the music test and is reported with
      // the source "wmp".
      const bool zune = text::to_lower_unicode(id).find("zunemusic") != std::string::npos;
      source = zune ? "wmp" : std::string(site.value_or("windows-app"));
      out.parsed = parse_media_fields(fields);
      if (playback == PlaybackClass::Music) return finish_ignored(kNotVideoMusicSession);
      // With no published type, an unknown app is kept only when its parse has an episode or a
      // year, or when both the artist and album title are blank. For example, artist "Some Band"
      // with no episode or year is ignored.
      if (playback == PlaybackClass::Unpublished) {
        if (zune) return finish_ignored(kNotVideoUnknownApp);
        const bool episode_or_year = out.parsed && (out.parsed->episode || out.parsed->year);
        if (!episode_or_year && !(blank(fields.artist) && blank(fields.album_title))) {
          return finish_ignored(kNotVideoUnknownApp);
        }
      }
      break;
    }
  }

  // The candidate path.
  if (!out.parsed) {
    // When nothing parsed, the decision text depends on the app: one app gets its own hint, other
    // streaming apps a general one, and everything else the generic text.
    const bool published_something = !blank(fields.title) || !blank(fields.artist);
    if (kind.kind == AppKind::Kind::VideoApp && published_something && kind.name == "netflix") {
      return finish_ignored(
          "the Netflix app publishes only \"Netflix\", not the show. It runs on Microsoft Edge: install the "
          "Tovik extension in Edge to track it");
    }
    if (kind.kind == AppKind::Kind::VideoApp && published_something && is_one_of(kind.name, kStreamingApps)) {
      return finish_ignored(
          "the app publishes only its own name, not the show (watch it in a browser with the Tovik "
          "extension instead)");
    }
    return finish_ignored("no usable title (the app published nothing, or only its own name)");
  }
  // Every path that reaches here has set `source`: the browser, video-app and unknown branches
  // each assign it before `break`. A paused session is marked by passing `!playing`.
  out.candidate = build_candidate(out.parsed, progress.has_value(), progress.value_or(0.0), !playing,
                                  *source, app_of_id(id), DetectorKind::MediaSession);
  if (!out.candidate) return finish_ignored("no usable title");
  out.decision = "candidate";
  out.source = std::move(source);
  return out;
}

MediaSessionRow session_row(std::string_view id, const SessionFields& fields,
                            std::string_view playback_type, std::string_view status,
                            std::optional<SessionTimeline> timeline, std::optional<double> progress,
                            bool skip_browsers, const SessionHints& hints) {
  // "Image" counts as music, so image sessions of unknown apps and most video apps are dropped.
  const bool music = playback_type == "Music" || playback_type == "Image" || playback_type == kMusicByDesktopEntry;
  const PlaybackClass playback = playback_type == "Video" ? PlaybackClass::Video
                                 : music                  ? PlaybackClass::Music
                                                          : PlaybackClass::Unpublished;
  SessionClassification c =
      classify_session(id, fields, playback, status == "Playing", progress, skip_browsers, hints);
  // The status is checked after classification, so a stopped or closed session still shows its
  // parse and source, but never yields a candidate.
  if (status != "Playing" && status != "Paused") {
    c.candidate.reset();
    c.decision = "ignored: status " + std::string(status) + " (only Playing and Paused count)";
  }
  MediaSessionRow row;
  row.aumid = std::string(id);
  row.app_kind = std::move(c.app_kind);
  row.source = std::move(c.source);
  row.title = fields.title;
  row.artist = fields.artist;
  row.album_title = fields.album_title;
  row.album_artist = fields.album_artist;
  row.subtitle = fields.subtitle;
  row.playback_type = std::string(playback_type);
  row.status = std::string(status);
  row.timeline = std::move(timeline);
  // The value is rounded to three decimals: 0.12345 becomes 123.45, which rounds to 123 and is
  // stored as 0.123.
  if (progress) row.progress = std::round(*progress * 1000.0) / 1000.0;
  row.parsed = std::move(c.parsed);
  row.decision = std::move(c.decision);
  row.candidate = std::move(c.candidate);
  return row;
}

std::optional<double> timeline_progress(std::int64_t start, std::int64_t end, std::int64_t position,
                                        std::int64_t last_updated, std::int64_t now, bool playing) {
  constexpr std::int64_t kMinDuration = 60 * platform::kTicksPerSecond;
  // The system updates a playing session's position now and then; at most 600 s of playing
  // time since its last update are added, so that a stale position cannot run away.
  constexpr std::int64_t kMaxCatchUp = 600 * platform::kTicksPerSecond;
  // For example, start 0, end 1200 s and position 300 s, last updated 20 s ago while playing,
  // gives pos 320 s and progress 320/1200 ≈ 0.267. With the update 900 s ago, only 600 s are
  // added, giving 0.75.
  const std::int64_t duration = end - start;
  if (duration < kMinDuration) return std::nullopt;
  std::int64_t pos = position - start;
  // A `last_updated` of 0 means unknown and adds nothing. The positive-difference test keeps an
  // update time later than `now` from pulling the position back.
  if (last_updated > 0 && playing && now - last_updated > 0) pos += std::min(now - last_updated, kMaxCatchUp);
  if (pos < 0) return std::nullopt;
  // The result is capped at 1.0 for a position past the end.
  return std::min(static_cast<double>(pos) / static_cast<double>(duration), 1.0);
}

std::int64_t now_ticks() { return platform::ticks_from_system_time(std::chrono::system_clock::now()); }

std::int64_t now_ticks(const Clock& clock) { return platform::ticks_from_epoch_millis(clock.epoch_millis()); }

// Codes not listed become "Unknown", which `session_row` ignores like any status other than
// Playing and Paused.
std::string_view playback_status_text(std::int32_t code) {
  switch (code) {
    case platform::kPlaybackClosed: return "Closed";
    case platform::kPlaybackOpened: return "Opened";
    case platform::kPlaybackChanging: return "Changing";
    case platform::kPlaybackStopped: return "Stopped";
    case platform::kPlaybackPlaying: return "Playing";
    case platform::kPlaybackPaused: return "Paused";
    default: return "Unknown";
  }
}

std::string_view playback_type_text(std::optional<std::int32_t> code) {
  // Both "(not published)" and "Unknown" map to `PlaybackClass::Unpublished` in `session_row`.
  if (!code) return "(not published)";
  switch (*code) {
    case platform::kPlaybackTypeMusic: return "Music";
    case platform::kPlaybackTypeVideo: return "Video";
    case platform::kPlaybackTypeImage: return "Image";
    default: return "Unknown";
  }
}

std::string title_of_file_address(std::string_view address) {
  const auto parsed = url::parse(text::trim_white_space(address));
  if (!parsed || parsed->scheme() != "file") return {};
  const std::string path = parsed->pathname();
  // When the path has no slash, `rfind` gives npos, and npos + 1 wraps to 0, so the whole path is
  // taken.
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  std::string decoded;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // A "%" is decoded only when two hex digits follow it; otherwise it is kept as it is. For
    // example, "My%20Show.mkv" becomes "My Show.mkv", keeping the extension.
    if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2])));
      i += 2;
    } else {
      decoded.push_back(name[i]);
    }
  }
  // The decoded bytes may not be valid UTF-8, so they are repaired before use.
  return text::to_valid_utf8(decoded);
}

namespace {

// The visible top-level windows with their processes and what their titles say, read once per
// enumeration and only when a row asks for them.
class OwnWindows {
 public:
  // A null source yields no windows, so `site_for` always finds nothing.
  explicit OwnWindows(platform::WindowSource* source) : source_(source) {}

  // The site that a visible window of process `pid` names in its title, where that window
  // shows what the session plays (its title without the site and browser names is the
  // session's title): a browser's window shows its selected tab, which need not be the one
  // that plays.
  std::optional<std::string_view> site_for(std::uint32_t pid, std::string_view session_title) {
    // Both sides are compared as cleaned, trimmed and lower-cased titles, so a window title
    // carrying the browser suffix still matches the bare session title.
    const std::string wanted = key(clean_window_title(session_title).first);
    if (wanted.empty()) return std::nullopt;
    for (const Entry& w : entries()) {
      // The window must belong to the same process, name a site and show the same key; the first
      // such window in enumeration order wins.
      if (w.pid == pid && w.site && w.key == wanted) return w.site;
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    std::uint32_t pid = 0;
    std::string key;
    std::optional<std::string_view> site;
  };

  static std::string key(std::string_view text) { return text::to_lower_unicode(text::trim_white_space(text)); }

  const std::vector<Entry>& entries() {
    // `read_` is set before the read, so a failed or empty enumeration is not retried by the same
    // instance.
    if (read_ || source_ == nullptr) return entries_;
    read_ = true;
    auto windows = source_->top_level_windows();
    if (!windows) return entries_;
    for (platform::WindowHandle w : *windows) {
      if (!source_->is_visible(w)) continue;
      auto title = source_->window_title(w);
      if (!title || title->empty()) continue;
      auto [text, site] = clean_window_title(*title);
      entries_.push_back(Entry{source_->process_id(w), key(text), site});
    }
    return entries_;
  }

  platform::WindowSource* source_;
  bool read_ = false;
  std::vector<Entry> entries_;
};

// What a desktop entry's categories say of the player: audio without video is a music player.
bool plays_music_only(const std::vector<std::string>& categories) {
  // The category names are compared exactly, with letter case kept.
  const auto has = [&](std::string_view c) { return std::find(categories.begin(), categories.end(), c) != categories.end(); };
  return has("Audio") && !has("Video");
}

MediaSessionRow error_row(std::string aumid, std::string_view error) {
  MediaSessionRow row;
  row.aumid = std::move(aumid);
  row.app_kind = "other";
  row.decision = "ignored: could not read the session (" + std::string(error) + ")";
  return row;
}

MediaSessionRow row_of_session(const platform::MediaSession& s, std::int64_t now, bool skip_browsers,
                               OwnWindows& windows) {
  const std::string name = s.identity.value_or("");
  auto named = [&](MediaSessionRow row) {
    row.name = name;
    return row;
  };
  // Errors are reported in this order: app id, then playback status, then properties. A missing
  // app id gives an empty aumid.
  if (!s.app_id) return named(error_row({}, s.app_id.error()));
  if (!s.playback_status) return named(error_row(*s.app_id, s.playback_status.error()));
  if (!s.properties) return named(error_row(*s.app_id, s.properties.error()));
  const std::string_view status = playback_status_text(*s.playback_status);
  const platform::MediaProperties& p = *s.properties;
  const std::string url = p.url.value_or("");
  SessionFields fields;
  fields.title = p.title.value_or("");
  // A player that publishes no title for an untagged file still publishes its address.
  if (text::trim_white_space(fields.title).empty()) {
    if (std::string from_file = title_of_file_address(url); !from_file.empty()) fields.title = std::move(from_file);
  }
  fields.subtitle = p.subtitle.value_or("");
  fields.artist = p.artist.value_or("");
  fields.album_title = p.album_title.value_or("");
  fields.album_artist = p.album_artist.value_or("");

  std::optional<SessionTimeline> timeline;
  std::optional<double> progress;
  if (s.timeline) {
    // Missing timeline values count as 0. With both start and end missing, the duration is 0,
    // which is under 60 s, so there is no progress.
    const std::int64_t start = s.timeline->start.value_or(0);
    const std::int64_t end = s.timeline->end.value_or(0);
    const std::int64_t position = s.timeline->position.value_or(0);
    const std::int64_t updated = s.timeline->last_updated.value_or(0);
    const auto seconds = [](std::int64_t ticks) {
      return static_cast<double>(ticks) / static_cast<double>(platform::kTicksPerSecond);
    };
    SessionTimeline t{seconds(start), seconds(end), seconds(position), std::nullopt};
    // The age is clamped at 0 when the update time lies after `now`.
    if (updated > 0) t.updated_ago = std::max(seconds(now - updated), 0.0);
    timeline = t;
    progress = timeline_progress(start, end, position, updated, now, status == "Playing");
  }
  std::string_view playback_type = playback_type_text(p.playback_type);
  // The desktop entry's categories matter only when the session publishes no playback type at all.
  if (!p.playback_type && plays_music_only(s.categories)) playback_type = kMusicByDesktopEntry;

  // Where the texts name no site, the page's address may; else the browser's own window whose
  // title shows what plays.
  SessionHints hints{.site = site_of_address(url), .url = url};
  // Windows are consulted only for a browser session with a process id whose address and texts
  // name no site. Because `OwnWindows` reads lazily, a scan without such a session never
  // enumerates windows.
  if (!hints.site && s.process_id && classify_app_id(*s.app_id).kind == AppKind::Kind::Browser &&
      !texts_site(fields)) {
    hints.site = windows.site_for(*s.process_id, fields.title);
  }
  MediaSessionRow row = session_row(*s.app_id, fields, playback_type, status, std::move(timeline), progress,
                                    skip_browsers, hints);
  row.name = name;
  row.url = url;
  return row;
}

}  // namespace

std::expected<std::vector<MediaSessionRow>, std::string> enumerate_media_sessions(
    const ScanEnv& env, bool skip_browsers) {
  // A failure to list sessions fails the whole scan. Errors of single sessions become error rows
  // instead.
  platform::Result<std::vector<platform::MediaSession>> sessions = env.desktop.media_sessions->sessions();
  if (!sessions) return std::unexpected("media sessions: " + sessions.error());
  std::vector<MediaSessionRow> rows;
  rows.reserve(sessions->size());
  OwnWindows windows(env.desktop.windows.get());
  for (const platform::MediaSession& session : *sessions) {
    // The clock is read once per session, so each row's progress and update age use the time of
    // its own turn.
    rows.push_back(row_of_session(session, now_ticks(env.clock), skip_browsers, windows));
  }
  return rows;
}

}  // namespace tovik::detect
