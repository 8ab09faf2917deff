// The Netflix reader: window read, label memory and the rewrite of the Netflix session rows.
#include "detect/netflix_player.hpp"

#include <algorithm>
#include <charconv>

#include "config/config.hpp"
#include "detect/media_sessions.hpp"
#include "detect/netflix_lookup.hpp"
#include "detect/streaming_window.hpp"
#include "support/text.hpp"

namespace tovik::detect {

// The map is cleared only once it already holds more than kMaxEntries entries, so it can reach
// kMaxEntries + 1 before the next store empties it.
void NetflixPlayerMemory::store(std::uint64_t id, NetflixPlayerLabels labels) {
  std::lock_guard lock(mutex_);
  if (map_.size() > kMaxEntries) map_.clear();
  map_.insert_or_assign(id, std::move(labels));
}

// Fresh labels are stored and returned. Without them, the labels last stored for the id are
// returned, so a player whose labels are briefly hidden keeps its episode.
std::optional<NetflixPlayerLabels> NetflixPlayerMemory::settle(
    std::uint64_t id, std::optional<NetflixPlayerLabels> fresh) {
  std::lock_guard lock(mutex_);
  if (fresh) {
    if (map_.size() > kMaxEntries) map_.clear();
    map_.insert_or_assign(id, *fresh);
    return fresh;
  }
  const auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::optional<NetflixPlayerLabels> NetflixPlayerMemory::find(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::size_t NetflixPlayerMemory::size() {
  std::lock_guard lock(mutex_);
  return map_.size();
}

void NetflixPlayerMemory::clear() {
  std::lock_guard lock(mutex_);
  map_.clear();
}

// The one process-wide memory, shared by every call of apply_netflix_player.
NetflixPlayerMemory& netflix_player_memory() {
  static NetflixPlayerMemory memory;
  return memory;
}

namespace {

using platform::CacheRequest;
using platform::Condition;
using platform::ControlType;
using platform::Property;

constexpr std::string_view kWatchPath = "/watch/";

// Empty text, an overflowing value or any character that is not a digit gives no value.
std::optional<std::uint64_t> read_u64(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The id after the first "/watch/" of a Netflix page address.
std::optional<std::uint64_t> watch_id(std::string_view address) {
  const std::string lower = text::to_lower_ascii(address);
  if (lower.find(config::kNetflixHost) == std::string::npos) return std::nullopt;
  const std::size_t at = lower.find(kWatchPath);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + kWatchPath.size();
  std::size_t end = start;
  while (end < lower.size() && is_ascii_digit(lower[end])) ++end;
  return read_u64(std::string_view(lower).substr(start, end - start));
}

// The first document whose address gives an id; any failure here only means no address.
std::optional<std::uint64_t> address_stage(ReaderWindow& window) {
  auto cache = window.automation.create_cache_request({});
  if (!cache) return std::nullopt;
  auto documents = window.element.find_all_descendants(
      Condition::control_type_is(ControlType::Document), *cache);
  if (!documents || !*documents) return std::nullopt;
  auto count = (*documents)->length();
  if (!count) return std::nullopt;
  // Documents without an address are skipped. The first address that yields an id wins.
  for (std::size_t i = 0; i < *count; ++i) {
    auto document = (*documents)->element(i);
    if (!document || !*document) continue;
    const std::string address = document_address(**document);
    if (address.empty()) continue;
    if (auto id = watch_id(address)) return id;
  }
  return std::nullopt;
}

// Only automation ids of 5 to 10 ASCII digits count, which always fit in 64 bits.
bool is_player_automation_id(const std::optional<std::string>& id) {
  return id && id->size() >= 5 && id->size() <= 10 && std::all_of(id->begin(), id->end(), is_ascii_digit);
}

// The id from the automation ids under the "watch-video" element. None: the window has none.
platform::Result<std::optional<std::uint64_t>> player_id(ReaderWindow& window, const CacheRequest& cache) {
  auto player = window.element.find_first_descendant(Condition::class_name_is("watch-video"), cache);
  // A failed search for the player element counts as having no player. Failures further down are
  // passed on as errors.
  if (!player || !*player) return std::optional<std::uint64_t>();
  auto found = (*player)->find_all_descendants(Condition::always(), cache);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::uint64_t>();
  auto elements = all_elements(**found);
  if (!elements) return std::unexpected(elements.error());
  for (const platform::ElementPtr& element : *elements) {
    const auto& automation_id = element->cached().automation_id;
    if (is_player_automation_id(automation_id)) return read_u64(*automation_id);
  }
  return std::optional<std::uint64_t>();
}

// Labels keep the order the search returns them in, which player_labels relies on because it reads
// each label's neighbours.
platform::Result<std::vector<std::string>> text_labels(ReaderWindow& window, const CacheRequest& cache) {
  std::vector<std::string> labels;
  auto found = window.element.find_all_descendants(Condition::control_type_is(ControlType::Text), cache);
  if (!found || !*found) return labels;  // a failed search gives no labels
  auto elements = all_elements(**found);
  if (!elements) return std::unexpected(elements.error());
  for (const platform::ElementPtr& element : *elements) {
    const auto& name = element->cached().name;
    if (!name) continue;
    const std::string_view label = text::trim_white_space(*name);
    if (!label.empty()) labels.emplace_back(label);
  }
  return labels;
}

}  // namespace

// An id from a document address is preferred over one from the player element. Windows with
// neither are skipped. The first window that has an id, or any failure, ends the search.
NetflixPlayerRead read_netflix_player(const platform::Desktop& desktop) {
  NetflixPlayerRead outcome = NetflixPlayerNoId{};
  const ReaderWindowTest test{[](std::string_view title) { return is_page_window_title(title, "Netflix"); }, true};
  auto opened = for_each_reader_window(desktop, test, [&](ReaderWindow& window) {
    // Failures in the address stage are silent and fall through to the player id.
    std::optional<std::uint64_t> id = address_stage(window);
    auto cache = window.automation.create_cache_request({Property::AutomationId, Property::Name});
    if (!cache) {
      outcome = NetflixPlayerFailed{cache.error()};
      return WindowVerdict::Stop;
    }
    if (!id) {
      auto from_player = player_id(window, *cache);
      if (!from_player) {
        outcome = NetflixPlayerFailed{from_player.error()};
        return WindowVerdict::Stop;
      }
      if (!*from_player) return WindowVerdict::Next;
      id = *from_player;
    }
    // Labels are read from the whole window, not only from under the player element.
    auto labels = text_labels(window, *cache);
    if (!labels) {
      outcome = NetflixPlayerFailed{labels.error()};
      return WindowVerdict::Stop;
    }
    outcome = NetflixPlayerFound{*id, std::move(*labels)};
    return WindowVerdict::Stop;
  });
  if (!opened) return NetflixPlayerFailed{opened.error()};
  return outcome;
}

// The first label shaped like "S2:E5" or "E5" decides. The label before it becomes the show, and
// the one after it the episode title, unless that one is over 200 bytes or is itself an episode
// label. Example: ["Show", "S2:E5", "Pilot"] gives show "Show", season 2, episode 5 and title
// "Pilot".
std::optional<NetflixPlayerLabels> player_labels(const std::vector<std::string>& labels) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto episode = match_player_episode_label(labels[i]);
    if (!episode) continue;
    NetflixPlayerLabels out;
    out.season = episode->season;
    out.episode = episode->episode;
    if (i > 0) out.show = labels[i - 1];
    if (i + 1 < labels.size()) {
      const std::string& next = labels[i + 1];
      if (next.size() <= 200 && !is_player_episode_label(next)) out.episode_title = next;
    }
    return out;
  }
  return std::nullopt;
}

// Only Netflix rows that are playing or paused and still have no candidate get rewritten.
bool is_netflix_session_without_show(const MediaSessionRow& row) {
  return row.source == "netflix" && (row.status == "Playing" || row.status == "Paused") &&
         !row.candidate;
}

std::string netflix_title_page_url(std::uint64_t id) {
  return "https://" + std::string(config::kNetflixLookupHost) + "/title/" + std::to_string(id);
}

namespace {

const std::string& looking_up_text() {
  static const std::string text =
      "looking it up on " + std::string(config::kNetflixBareDomain) + "\u2026";
  return text;
}

// An episode number above UINT32_MAX is dropped. The kind follows is_movie.
ParsedTitle parsed_from_lookup(const NetflixTitle& title) {
  ParsedTitle parsed;
  parsed.title = title.title;
  parsed.episode_title = title.episode_title;
  parsed.season = title.season;
  if (title.episode && *title.episode <= UINT32_MAX) {
    parsed.episode = static_cast<std::uint32_t>(*title.episode);
  }
  parsed.kind = title.is_movie ? MediaKind::Movie : MediaKind::Tv;
  return parsed;
}

// The candidate counts as paused whenever the status is not "Playing". The source is always
// "netflix".
std::optional<NowPlaying> netflix_candidate(const MediaSessionRow& row, std::optional<ParsedTitle> parsed) {
  return build_candidate(std::move(parsed), row.progress.has_value(), row.progress.value_or(0.0),
                         row.status != "Playing", "netflix", stable_app_id(row.aumid), DetectorKind::MediaSession);
}

// Step one for a row with an id: by the look-up cache's entry, which may start a look-up.
void apply_lookup(MediaSessionRow& row, std::uint64_t id, const NetflixReaderHooks& hooks) {
  const std::string video = "Netflix video " + std::to_string(id);
  auto locked = lock_netflix_lookup_cache();
  auto& map = locked.map();
  const auto it = map.find(id);
  const auto* failed = it == map.end() ? nullptr : std::get_if<NetflixLookupCache::Failed>(&it->second);
  // A failed id is retried only after more than 19 whole seconds. The difference is truncated to
  // seconds, so 19.9 s waits and 20 s retries.
  const bool retry =
      failed != nullptr &&
      std::chrono::duration_cast<std::chrono::seconds>(hooks.clock->mono() - failed->at).count() > 19;
  if (it == map.end() || retry) {
    std::string text = looking_up_text();
    if (hooks.start_lookup) {
      // Pending is written while the cache lock is held, before the task starts. The task's own
      // store needs the same lock, so its result cannot land before Pending.
      map.insert_or_assign(id, NetflixLookupCache::Pending{});
      hooks.start_lookup(id);
    } else {
      // Without a runtime to run the task the id must not look pending for ever.
      text = std::string(config::kNetflixBareDomain) + ": the look-up could not be started";
      map.insert_or_assign(id, NetflixLookupCache::Failed{text, hooks.clock->mono()});
    }
    row.decision = "ignored for now: " + video + ": " + text;
    return;
  }
  if (std::holds_alternative<NetflixLookupCache::Pending>(it->second)) {
    row.decision = "ignored for now: " + video + ": " + looking_up_text();
    return;
  }
  if (failed != nullptr) {
    row.decision = "ignored for now: " + video + ": " + failed->error;
    return;
  }
  // After the earlier returns, the only state left is Done.
  const auto& done = std::get<NetflixLookupCache::Done>(it->second);
  if (!done.title) {
    row.decision = "ignored: " + video + " is not on its public title page";
    return;
  }
  row.parsed = parsed_from_lookup(*done.title);
  row.candidate = netflix_candidate(row, row.parsed);
  // build_candidate may reject the looked-up title, and then no link is set.
  if (!row.candidate) {
    row.decision = "ignored: no usable title";
    return;
  }
  row.candidate->link = netflix_title_page_url(id);
  row.decision = "candidate (" + video + ", looked up on " + std::string(config::kNetflixBareDomain) + ")";
}

// Builds a TV candidate from the show label when the row has none. A movie, or a candidate that
// already has both season and episode, is left as it is. A label with a season sets both season
// and episode, and the episode title is filled only when it is missing.
void apply_labels(MediaSessionRow& row, const NetflixPlayerLabels& labels) {
  if (!row.candidate && labels.show) {
    ParsedTitle show;
    show.title = *labels.show;
    show.kind = MediaKind::Tv;
    row.candidate = netflix_candidate(row, show);
    if (row.candidate) row.decision = "candidate (show from the Netflix player)";
  }
  if (!row.candidate) return;
  NowPlaying& candidate = *row.candidate;
  if (candidate.kind == "movie" || (candidate.season && candidate.episode)) return;
  std::string a;
  if (labels.season) {
    candidate.season = labels.season;
    candidate.episode = labels.episode;
    a = "S" + std::to_string(*labels.season) + ":E" + std::to_string(labels.episode);
  } else {
    a = "E" + std::to_string(labels.episode);
  }
  if (!candidate.episode_title) candidate.episode_title = labels.episode_title;
  candidate.kind = "tv";
  // Keeps the parsed title in step with the candidate's fields.
  if (row.parsed) {
    row.parsed->season = candidate.season;
    row.parsed->episode = candidate.episode;
    row.parsed->episode_title = candidate.episode_title;
  }
  const std::string b = candidate.episode_title ? " \"" + *candidate.episode_title + "\"" : "";
  // Example of the appended text: " + S2:E5 \"Pilot\" from the Netflix player".
  row.decision += " + " + a + b + " from the Netflix player";
}

}  // namespace

void apply_netflix_player(std::vector<MediaSessionRow>& rows, const NetflixPlayerRead& read,
                          const NetflixReaderHooks& hooks) {
  // Returns early when no row needs work, so the memory is not touched. The window's labels are
  // settled once per call, under the window's id.
  if (std::none_of(rows.begin(), rows.end(), is_netflix_session_without_show)) return;
  std::optional<NetflixPlayerLabels> labels;
  const auto* found = std::get_if<NetflixPlayerFound>(&read);
  if (found) labels = netflix_player_memory().settle(found->id, player_labels(found->labels));

  for (MediaSessionRow& row : rows) {
    if (!is_netflix_session_without_show(row)) continue;
    // A player that publishes its page's address names the video itself; the window's player
    // may be another one.
    const std::optional<std::uint64_t> own = watch_id(row.url);
    if (own) {
      apply_lookup(row, *own, hooks);
      // The window's labels apply only when its id matches the row's own id. Otherwise the labels
      // remembered for that id are used.
      const auto kept = found && found->id == *own ? labels : netflix_player_memory().find(*own);
      if (kept) apply_labels(row, *kept);
      continue;
    }
    // Rows that publish no id of their own fall back on the window's player and its id.
    if (const auto* failed = std::get_if<NetflixPlayerFailed>(&read)) {
      row.decision = "ignored: Netflix publishes only \"Netflix\" and reading its player failed (" +
                     failed->error + ")";
    } else if (!found) {
      row.decision =
          "ignored: Netflix publishes only \"Netflix\", and its player id is not readable yet (open "
          "the Netflix window or tab; it can take a few seconds after playback starts)";
    } else {
      apply_lookup(row, found->id, hooks);
    }
    // The settled labels apply to every such row. They exist only when the window read found an
    // id.
    if (labels) apply_labels(row, *labels);
  }
}

}  // namespace tovik::detect
