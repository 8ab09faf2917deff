// The MovieBox page reader: in a browser the site's media session gives a title without the
// episode, so the reader takes the title and the clock that the page's player shows, remembers
// the page title per (title, duration), and rewrites the MovieBox rows.
// Depends on the platform layer, the parser and the candidates.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "detect/windows_scan.hpp"
#include "platform/desktop.hpp"

namespace tovik::detect {

// "<lower-cased candidate title>|<duration in whole seconds>" -> the page title shown for it.
struct MovieBoxMemory {
  static constexpr std::size_t kMaxEntries = 51;  // reaching this empties it before an insert
  std::map<std::string, std::string> titles;
};

struct LockedMovieBoxMemory {
  std::unique_lock<std::mutex> lock;
  MovieBoxMemory& memory;
};
LockedMovieBoxMemory lock_moviebox_memory();

struct MovieBoxPage {
  std::string address{};
  std::optional<std::string> title{};
  std::optional<std::string> clock{};
};
struct MovieBoxPageNotFound {};
struct MovieBoxPageFailed { std::string error; };
using MovieBoxPageRead = std::variant<MovieBoxPage, MovieBoxPageNotFound, MovieBoxPageFailed>;

MovieBoxPageRead read_moviebox_page(const platform::Desktop& desktop);
void apply_moviebox_page(std::vector<MediaSessionRow>& rows, const MovieBoxPageRead& read);
bool is_moviebox_browser_session(const MediaSessionRow& row);

}  // namespace tovik::detect
