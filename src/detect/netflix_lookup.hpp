// The streaming title look-up: the process-wide cache of looked-up video ids, the description
// scraped from a public title page, and the scraping itself. The network task is in
// netflix_lookup_task.hpp (it needs the runtime). Pure functions and one locked map.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/clock.hpp"

namespace tovik::detect {

struct NetflixTitle {
  std::string title{};
  std::optional<std::string> episode_title{};
  std::optional<std::uint32_t> season{};  // present only when at least one season was counted
  std::optional<std::uint64_t> episode{};
  std::optional<std::uint64_t> runtime{};  // seconds
  bool is_movie = false;
  bool operator==(const NetflixTitle&) const = default;
};

// Video id -> look-up state. Entries are never removed: one per distinct id seen.
class NetflixLookupCache {
 public:
  struct Pending {};                             // a task for the id is running
  struct Done { std::optional<NetflixTitle> title; };  // none: the page does not describe it
  struct Failed { std::string error; MonoTime at; };   // monotonic time of the failure
  using State = std::variant<Pending, Done, Failed>;
  using Map = std::map<std::uint64_t, State>;

  // The map, held under the cache's lock for as long as this object lives.
  class Locked {
   public:
    explicit Locked(NetflixLookupCache& cache) : lock_(cache.mutex_), map_(cache.map_) {}
    Map& map() { return map_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Map& map_;
  };

  Locked lock() { return Locked(*this); }
  std::optional<State> get(std::uint64_t id);
  void store(std::uint64_t id, State state);
  void clear();

 private:
  std::mutex mutex_;
  Map map_;
};

// The process-wide cache.
NetflixLookupCache& netflix_lookup_cache();
inline NetflixLookupCache::Locked lock_netflix_lookup_cache() { return netflix_lookup_cache().lock(); }

// The player's own episode label, "S2:E5" or "E5": groups 1 (season, optional) and 2 (episode).
bool is_player_episode_label(std::string_view label);
struct PlayerEpisodeLabel {
  std::optional<std::uint32_t> season;
  std::uint32_t episode = 0;
};
std::optional<PlayerEpisodeLabel> match_player_episode_label(std::string_view label);

// The unescaped value of the object's first "title" field.
std::optional<std::string> scrape_title(std::string_view object_text);

// What a title page's body says about `video_id` (the outcome that `Done` stores).
std::optional<NetflixTitle> scrape_title_page(std::string_view body, std::uint64_t video_id);

// The error texts of a failed look-up; `domain` is the service's bare domain.
std::string lookup_request_error_text(std::string_view domain, std::string_view error);
std::string lookup_status_error_text(std::string_view domain, long status);

}  // namespace tovik::detect
