#include "detect/media_sessions.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "config/config.hpp"
#include "support/text.hpp"

namespace tovik::detect {
namespace {

using namespace std::string_view_literals;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

struct VideoAppRow {
  std::initializer_list<std::string_view> needles;
  std::string_view name;
};

// The first row that matches names the app; "max" also matches an id that begins with it.
const std::array<VideoAppRow, 17>& video_app_rows() {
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

constexpr std::array<std::string_view, 5> kDesktopPlayers = {"vlc", "mpc", "mpv", "potplayer", "wmp"};

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool blank(std::string_view s) { return text::trim_white_space(s).empty(); }

// The site that the session's texts name: the artist and album fields and the subtitle as a
// domain or a site's display name, then the site that the title's suffix names, then the title
// as a display name.
std::optional<std::string_view> session_site(const SessionFields& f) {
  for (const std::string* field : {&f.artist, &f.album_title, &f.album_artist, &f.subtitle}) {
    if (auto domain = site_from_domain(*field); domain && domain->site) return domain->site;
    if (auto name = site_name(*field)) return name;
  }
  if (auto cleaned = clean_window_title(f.title).second) return cleaned;
  return site_name(f.title);
}

bool names_music_site(const SessionFields& f) {
  const std::string haystack = text::to_lower_unicode(f.artist + " " + f.album_title + " " + f.title);
  for (std::string_view host : config::kMusicHosts) {
    if (haystack.find(host) != std::string::npos) return true;
  }
  return haystack.find(config::kMusicHostPrefix) != std::string::npos;
}

std::string app_of_id(std::string_view id) {
  const std::size_t cut = id.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? id : id.substr(cut + 1));
}

std::string ignored(std::string_view reason) { return "ignored: " + std::string(reason); }

constexpr std::string_view kNotVideoUnknownApp = "not video (unknown app that does not say it is playing video)";
constexpr std::string_view kNotVideoMusicSession = "not video (the app reports a music session)";

}  // namespace

AppKind classify_app_id(std::string_view id) {
  const std::string lower = text::to_lower_unicode(id);
  const bool zune_music = lower.find("zunemusic") != std::string::npos;
  if (contains_any(lower, {"spotify", "itunes", "applemusic", "tidal", "deezer", "amazonmusic", "plexamp",
                           "foobar", "musicbee", "aimp", "winamp", "podcast", "audible", "soundcloud",
                           "pandora", "youtubemusic"}) ||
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
    if (contains_any(lower, row.needles) || (row.name == "max" && lower.starts_with("max"))) {
      return AppKind{AppKind::Kind::VideoApp, row.name};
    }
  }
  return AppKind{AppKind::Kind::Unknown, {}};
}

SessionClassification classify_session(std::string_view id, const SessionFields& fields,
                                       PlaybackClass playback, bool playing,
                                       std::optional<double> progress, bool skip_browsers) {
  const AppKind kind = classify_app_id(id);
  const std::optional<std::string_view> site = session_site(fields);
  SessionClassification out;
  std::optional<std::string> source;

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
      if (skip_browsers) {
        source = std::string(site.value_or(kSiteOther));
        return finish_ignored("browser skipped (\"Ignore browsers\" is on in Settings)");
      }
      if (names_music_site(fields)) return finish_ignored("music site in the browser");
      source = std::string(site.value_or(kSiteOther));
      break;
    }
    case AppKind::Kind::VideoApp:
      out.app_kind = "video";
      source = std::string(kind.name);
      out.parsed = parse_media_fields(fields);
      if (playback == PlaybackClass::Music && !is_one_of(kind.name, kDesktopPlayers) &&
          !is_one_of(kind.name, kStreamingApps)) {
        return finish_ignored(kNotVideoMusicSession);
      }
      break;
    case AppKind::Kind::Unknown: {
      out.app_kind = "other";
      const bool zune = text::to_lower_unicode(id).find("zunemusic") != std::string::npos;
      source = zune ? "wmp" : std::string(site.value_or("windows-app"));
      out.parsed = parse_media_fields(fields);
      if (playback == PlaybackClass::Music) return finish_ignored(kNotVideoMusicSession);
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
                            bool skip_browsers) {
  const PlaybackClass playback = playback_type == "Video"                            ? PlaybackClass::Video
                                 : playback_type == "Music" || playback_type == "Image" ? PlaybackClass::Music
                                                                                        : PlaybackClass::Unpublished;
  SessionClassification c =
      classify_session(id, fields, playback, status == "Playing", progress, skip_browsers);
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
  const std::int64_t duration = end - start;
  if (duration < kMinDuration) return std::nullopt;
  std::int64_t pos = position - start;
  if (last_updated > 0 && playing && now - last_updated > 0) pos += std::min(now - last_updated, kMaxCatchUp);
  if (pos < 0) return std::nullopt;
  return std::min(static_cast<double>(pos) / static_cast<double>(duration), 1.0);
}

std::int64_t now_ticks() { return platform::ticks_from_system_time(std::chrono::system_clock::now()); }

std::int64_t now_ticks(const Clock& clock) { return platform::ticks_from_epoch_millis(clock.epoch_millis()); }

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
  if (!code) return "(not published)";
  switch (*code) {
    case platform::kPlaybackTypeMusic: return "Music";
    case platform::kPlaybackTypeVideo: return "Video";
    case platform::kPlaybackTypeImage: return "Image";
    default: return "Unknown";
  }
}

namespace {

MediaSessionRow error_row(std::string aumid, std::string_view error) {
  MediaSessionRow row;
  row.aumid = std::move(aumid);
  row.app_kind = "other";
  row.decision = "ignored: could not read the session (" + std::string(error) + ")";
  return row;
}

MediaSessionRow row_of_session(const platform::MediaSession& s, std::int64_t now, bool skip_browsers) {
  if (!s.app_id) return error_row({}, s.app_id.error());
  if (!s.playback_status) return error_row(*s.app_id, s.playback_status.error());
  if (!s.properties) return error_row(*s.app_id, s.properties.error());
  const std::string_view status = playback_status_text(*s.playback_status);
  const platform::MediaProperties& p = *s.properties;
  SessionFields fields;
  fields.title = p.title.value_or("");
  fields.subtitle = p.subtitle.value_or("");
  fields.artist = p.artist.value_or("");
  fields.album_title = p.album_title.value_or("");
  fields.album_artist = p.album_artist.value_or("");

  std::optional<SessionTimeline> timeline;
  std::optional<double> progress;
  if (s.timeline) {
    const std::int64_t start = s.timeline->start.value_or(0);
    const std::int64_t end = s.timeline->end.value_or(0);
    const std::int64_t position = s.timeline->position.value_or(0);
    const std::int64_t updated = s.timeline->last_updated.value_or(0);
    const auto seconds = [](std::int64_t ticks) {
      return static_cast<double>(ticks) / static_cast<double>(platform::kTicksPerSecond);
    };
    SessionTimeline t{seconds(start), seconds(end), seconds(position), std::nullopt};
    if (updated > 0) t.updated_ago = std::max(seconds(now - updated), 0.0);
    timeline = t;
    progress = timeline_progress(start, end, position, updated, now, status == "Playing");
  }
  MediaSessionRow row = session_row(*s.app_id, fields, playback_type_text(p.playback_type), status,
                                    std::move(timeline), progress, skip_browsers);
  row.url = p.url.value_or("");
  return row;
}

}  // namespace

std::expected<std::vector<MediaSessionRow>, std::string> enumerate_media_sessions(
    const ScanEnv& env, bool skip_browsers) {
  platform::Result<std::vector<platform::MediaSession>> sessions = env.desktop.media_sessions->sessions();
  if (!sessions) return std::unexpected("media sessions: " + sessions.error());
  std::vector<MediaSessionRow> rows;
  rows.reserve(sessions->size());
  for (const platform::MediaSession& session : *sessions) {
    rows.push_back(row_of_session(session, now_ticks(env.clock), skip_browsers));
  }
  return rows;
}

}  // namespace tovik::detect
