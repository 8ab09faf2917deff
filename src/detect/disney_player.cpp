// The Disney+ reader: window read, the per-video memory and the rewrite of the Disney+ rows.
#include "detect/disney_player.hpp"

#include <algorithm>
#include <cmath>

#include "config/config.hpp"
#include "detect/fields.hpp"
#include "detect/media_sessions.hpp"
#include "detect/parse.hpp"
#include "detect/streaming_window.hpp"
#include "support/text.hpp"

namespace tovik::detect {

// Function-local statics give one memory and one mutex for the whole process. The returned lock
// owns the mutex, but the reference outlives nothing by itself, so a caller must keep the lock
// alive for as long as it touches the memory.
LockedDisneyMemory lock_disney_memory() {
  static std::mutex mutex;
  static DisneyMemory memory;
  return {std::unique_lock(mutex), memory};
}

std::string format_clock(double seconds) {
  // Clamped before the conversion, which is undefined beyond the integer's range; 2^53 s is
  // still exact in a double and far beyond any real clock.
  constexpr double kLongest = 9007199254740992.0;
  const double rounded = std::round(seconds);
  // Rounding comes first, so 59.6 becomes 60 and prints "1:00". A negative or NaN input fails the
  // "> 0" test and gives 0.
  const long long total = rounded > 0 ? static_cast<long long>(std::min(rounded, kLongest)) : 0;
  const long long hours = total / 3600, minutes = total / 60 % 60, secs = total % 60;
  auto two = [](long long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  // Below an hour the minutes are not padded, so 605 gives "10:05". At or above an hour, 3725
  // gives "1:02:05".
  if (total < 3600) return std::to_string(total / 60) + ":" + two(secs);
  return std::to_string(hours) + ":" + two(minutes) + ":" + two(secs);
}

std::string_view address_before(std::string_view address, std::string_view stops) {
  // When no stop character is found, find_first_of returns npos and substr keeps the whole
  // address.
  return address.substr(0, address.find_first_of(stops));
}

bool is_disney_session(const MediaSessionRow& row) {
  // Only Disney+ rows that are playing or paused are rewritten. Rows in any other status pass
  // through unchanged.
  return row.source == "disney" && (row.status == "Playing" || row.status == "Paused");
}

namespace {

using platform::ControlType;
using platform::Property;

bool is_player_page(std::string_view address) {
  // The address is lower-cased before matching. It must hold the Disney domain and also a "/play/"
  // or "/video/" path.
  const std::string lower = text::to_lower_ascii(address);
  return lower.find(config::kDisneyDomain) != std::string::npos &&
         (lower.find("/play/") != std::string::npos || lower.find("/video/") != std::string::npos);
}

bool contains(const std::optional<std::string>& s, std::string_view needle) {
  return s && s->find(needle) != std::string::npos;
}

// Reads the player's values from the descendants of its page, in tree order.
void read_page_elements(const std::vector<platform::ElementPtr>& elements, DisneyPlayer& player) {
  for (const platform::ElementPtr& element : elements) {
    const platform::ElementProperties& p = element->cached();
    const std::string name = p.name.value_or("");
    const auto type = p.control_type;
    // Only the first text element whose name holds a season or episode marker becomes the label.
    // An element taken as label or slider never reaches the title test below.
    if (type == ControlType::Text && !player.label &&
        !std::holds_alternative<std::monostate>(find_season_episode(name))) {
      player.label = name;
      continue;
    }
    // The first slider named "Timeline" or with a progress-bar class is read. If its maximum is
    // not a usable clock, length stays empty, so a later matching slider replaces both values.
    if (type == ControlType::Slider && !player.length &&
        (name == "Timeline" || contains(p.class_name, "progress-bar"))) {
      // A page may put anything in a slider: what no clock can show counts as not read.
      auto clock_value = [](std::optional<double> v) {
        return v && std::isfinite(*v) && *v >= 0 ? v : std::nullopt;
      };
      player.position = clock_value(p.range_value);
      player.length = clock_value(p.range_maximum);
      continue;
    }
    // The title is also taken once, from the first element with a hive-video class or a hivePlayer
    // automation id.
    if (player.title) continue;
    const std::string_view trimmed = text::trim_white_space(name);
    if (!trimmed.empty() && (contains(p.class_name, "hive-video") ||
                             (p.automation_id && p.automation_id->starts_with("hivePlayer")))) {
      player.title = std::string(trimmed);
    }
  }
}

}  // namespace

DisneyPlayerRead read_disney_player(const platform::Desktop& desktop) {
  // The outcome stays NotFound when no window passes the title test or none shows a player page.
  DisneyPlayerRead outcome = DisneyPlayerNotFound{};
  const ReaderWindowTest test{
      [](std::string_view title) {
        return text::to_lower_unicode(title).find("disney+") != std::string::npos;
      },
      false};
  auto opened = for_each_reader_window(desktop, test, [&](ReaderWindow& window) {
    auto page = read_page_document(
        window,
        {Property::Name, Property::ClassName, Property::AutomationId, Property::ControlType,
         Property::RangeValue, Property::RangeMaximum},
        is_player_page);
    // An error while reading a page stops the scan and is reported as a failure.
    if (!page) {
      outcome = DisneyPlayerFailed{page.error()};
      return WindowVerdict::Stop;
    }
    // An empty result means this window is not on a player page, so the next window is tried.
    if (!*page) return WindowVerdict::Next;
    DisneyPlayer player{.address = std::move((*page)->address)};
    read_page_elements((*page)->elements, player);
    outcome = std::move(player);
    return WindowVerdict::Stop;
  });
  // If the windows could not be walked at all, that error replaces whatever outcome was recorded.
  if (!opened) return DisneyPlayerFailed{opened.error()};
  return outcome;
}

namespace {

std::string app_of(std::string_view aumid) {
  // The part after the last backslash or slash is kept. An id with neither is returned whole.
  const std::size_t cut = aumid.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? aumid : aumid.substr(cut + 1));
}

// For example, ".../play/abc/x" yields "abc". An address without "/play/", such as a "/video/"
// page, is keyed by the whole address.
std::string video_key(std::string_view address) {
  constexpr std::string_view kPlay = "/play/";
  const std::size_t at = address.find(kPlay);
  if (at == std::string_view::npos) return std::string(address);
  const std::string_view rest = address.substr(at + kPlay.size());
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace

void apply_disney_player(std::vector<MediaSessionRow>& rows, const DisneyPlayerRead& read) {
  // The lock is held for the whole pass over the rows, so the memory is read and written as one
  // step.
  auto [lock, memory] = lock_disney_memory();
  const auto* player = std::get_if<DisneyPlayer>(&read);
  const auto* failed = std::get_if<DisneyPlayerFailed>(&read);
  for (MediaSessionRow& row : rows) {
    if (!is_disney_session(row)) continue;

    std::optional<double> p;
    if (row.timeline) {
      // The session position is taken relative to its start. While playing, the seconds since its
      // last update are added, capped at 600. For example, position 130, start 10 and 5 s ago give
      // 125. Only a positive result is kept.
      double value = row.timeline->position - row.timeline->start;
      if (row.status == "Playing" && row.timeline->updated_ago) {
        value += std::min(*row.timeline->updated_ago, 600.0);
      }
      if (value > 0) p = value;
    }
    std::optional<std::string> session_title;
    if (row.parsed && !row.parsed->title.empty()) session_title = row.parsed->title;

    std::optional<DisneyMemoryEntry> entry;
    bool length_read = false;
    if (player) {
      const std::string key = video_key(address_before(player->address, "?#"));
      DisneyMemoryEntry& stored = memory.entries[key];
      if (player->title) stored.title = player->title;
      if (player->label) stored.label = player->label;
      // A length is trusted only when it is at least 60 s and not below the player's position.
      if (player->position && player->length && *player->length >= 60 &&
          *player->length >= *player->position) {
        stored.length = player->length;
        length_read = true;
        // The offset is stored only when the two clocks differ by at most 600 s. For example,
        // session 125 and player 120 give an offset of 5.
        if (p && std::abs(*p - *player->position) <= 600) stored.offset = *p - *player->position;
      }
      entry = stored;
      // Once the map holds kMaxEntries keys, every entry but the current video's is dropped.
      if (memory.entries.size() >= DisneyMemory::kMaxEntries) {
        std::erase_if(memory.entries, [&](const auto& kv) { return kv.first != key; });
      }
      memory.last_key = key;
    } else if (memory.last_key) {
      const auto it = memory.entries.find(*memory.last_key);
      if (it != memory.entries.end() && it->second.title && session_title &&
          text::equals_ignore_ascii_case(*it->second.title, *session_title)) {
        entry = it->second;
      }
    }

    std::optional<double> progress;
    std::optional<std::string> detail;
    if (length_read) {
      progress = *player->position / *player->length;
      detail = format_clock(*player->position) + " of " + format_clock(*player->length) + " from the player";
    } else if (entry && entry->length && p) {
      const double length = *entry->length;
      // The session time minus the offset is clamped to [0, length]. For example, 125 − 5 = 120 of
      // 2400 gives 0.05, shown as "2:00 of 40:00".
      const double q = std::clamp(*p - entry->offset.value_or(0.0), 0.0, length);
      progress = q / length;
      detail = format_clock(q) + " of " + format_clock(length) +
               " (length remembered, time from the media session)";
    }

    // The player's remembered title wins over the session's. The episode label is passed as the
    // subtitle so the parser can find the season and episode.
    const std::optional<std::string> title = entry && entry->title ? entry->title : session_title;
    std::optional<ParsedTitle> parsed;
    if (title) {
      SessionFields fields;
      fields.title = *title;
      fields.subtitle = entry && entry->label ? *entry->label : std::string();
      parsed = parse_media_fields(fields);
    }
    // When nothing parses, the row keeps its earlier result, and only the failure note is
    // appended.
    if (!parsed) {
      if (failed) row.decision += " (reading the Disney+ player failed: " + failed->error + ")";
      continue;
    }
    row.parsed = parsed;
    // Progress is rounded to three decimals, so 0.123456 becomes 0.123.
    if (progress) row.progress = std::round(*progress * 1000.0) / 1000.0;
    row.candidate = build_candidate(std::move(parsed), progress.has_value(), progress.value_or(0.0),
                                    row.status != "Playing", "disney", app_of(stable_app_id(row.aumid)),
                                    length_read ? DetectorKind::PlayerControls : DetectorKind::MediaSession);
    if (!row.candidate) {
      row.decision = "ignored: no usable title";
      continue;
    }
    // The link is set only when the player was read in this pass, with its query and fragment
    // removed.
    if (player) row.candidate->link = std::string(address_before(player->address, "?#"));
    // The messages go in priority order: a clock detail, then a read failure, then a player found
    // without controls, then no player window.
    if (detail) {
      row.decision = "candidate (Disney+ " + *detail + ")";
    } else if (failed) {
      row.decision = "candidate (reading the Disney+ player failed: " + failed->error + ")";
    } else if (player) {
      row.decision =
          "candidate (Disney+: move the mouse over the player once so its controls show; Tovik then "
          "reads the episode and length)";
    } else {
      row.decision = "candidate (Disney+ player window not found: no episode or progress)";
    }
  }
}

}  // namespace tovik::detect
