// The Disney+ player reader: the media session gives no episode and often no usable position,
// so the reader takes the title, the episode label and the timeline slider from the player
// page, remembers the length and the clock offset per video, and rewrites the Disney+ rows.
// Depends on the platform layer, the parser and the candidates.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "detect/windows_scan.hpp"
#include "platform/desktop.hpp"

namespace tovik::detect {

struct DisneyMemoryEntry {
  std::optional<double> length{};  // seconds
  std::optional<double> offset;  // session position minus player position, seconds
  std::optional<std::string> title{};
  std::optional<std::string> label;  // the player's episode label
  bool operator==(const DisneyMemoryEntry&) const = default;
};

// The last video the player showed and what is known per video. Held under its lock for a
// whole pass over the rows.
struct DisneyMemory {
  static constexpr std::size_t kMaxEntries = 51;  // reaching this keeps only the newest entry
  std::optional<std::string> last_key;
  std::map<std::string, DisneyMemoryEntry> entries;
};

struct LockedDisneyMemory {
  std::unique_lock<std::mutex> lock;
  DisneyMemory& memory;
};
LockedDisneyMemory lock_disney_memory();

struct DisneyPlayer {
  std::string address{};
  std::optional<std::string> title{};
  std::optional<std::string> label{};
  std::optional<double> position{};  // seconds
  std::optional<double> length{};    // seconds
};
struct DisneyPlayerNotFound {};
struct DisneyPlayerFailed { std::string error; };
using DisneyPlayerRead = std::variant<DisneyPlayer, DisneyPlayerNotFound, DisneyPlayerFailed>;

DisneyPlayerRead read_disney_player(const platform::Desktop& desktop);
void apply_disney_player(std::vector<MediaSessionRow>& rows, const DisneyPlayerRead& read);
bool is_disney_session(const MediaSessionRow& row);

// "m:ss" below an hour, else "h:mm:ss"; rounded to whole seconds, negative gives "0:00".
std::string format_clock(double seconds);

// The text before the first of `stops` ("?#" or "#").
std::string_view address_before(std::string_view address, std::string_view stops);

}  // namespace tovik::detect
