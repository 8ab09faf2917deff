// The Netflix player reader: the media session publishes only "Netflix", so the reader takes
// the video id from the player page's address (or the player's controls) and the show and
// episode labels the player shows, remembers the labels per id, and rewrites the Netflix rows
// with the title look-up's outcome. Depends on the platform layer and the look-up cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "detect/windows_scan.hpp"
#include "platform/desktop.hpp"
#include "support/clock.hpp"

namespace tovik::detect {

struct NetflixPlayerLabels {
  std::optional<std::string> show{};
  std::optional<std::string> episode_title{};
  std::optional<std::uint32_t> season{};
  std::uint32_t episode = 0;
  bool operator==(const NetflixPlayerLabels&) const = default;
};

// Video id -> the labels last seen for it; answers while the player's controls are hidden.
class NetflixPlayerMemory {
 public:
  static constexpr std::size_t kMaxEntries = 100;  // more than this is emptied before an insert
  void store(std::uint64_t id, NetflixPlayerLabels labels);
  std::optional<NetflixPlayerLabels> find(std::uint64_t id);
  // Under one lock: stores `fresh` when there is one and gives it, else gives what is kept.
  std::optional<NetflixPlayerLabels> settle(std::uint64_t id, std::optional<NetflixPlayerLabels> fresh);
  std::size_t size();
  void clear();

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, NetflixPlayerLabels> map_;
};

NetflixPlayerMemory& netflix_player_memory();

// The outcome of the window read: failed (its text), no id, or an id with the labels.
struct NetflixPlayerFailed { std::string error; };
struct NetflixPlayerNoId {};
struct NetflixPlayerFound {
  std::uint64_t id = 0;
  std::vector<std::string> labels;
};
using NetflixPlayerRead = std::variant<NetflixPlayerFailed, NetflixPlayerNoId, NetflixPlayerFound>;

NetflixPlayerRead read_netflix_player(const platform::Desktop& desktop);

// The labels from the player's Text elements, when one of them is an episode label.
std::optional<NetflixPlayerLabels> player_labels(const std::vector<std::string>& labels);

bool is_netflix_session_without_show(const MediaSessionRow& row);

// What the reader needs besides the read: the monotonic clock that ages failed look-ups and
// the function that starts a look-up task for an id (after `Pending` is stored).
struct NetflixReaderHooks {
  const Clock* clock = &SystemClock::instance();
  std::function<void(std::uint64_t)> start_lookup;
};

// "https://www.netflix.com/title/<id>"
std::string netflix_title_page_url(std::uint64_t id);

void apply_netflix_player(std::vector<MediaSessionRow>& rows, const NetflixPlayerRead& read,
                          const NetflixReaderHooks& hooks);

}  // namespace tovik::detect
