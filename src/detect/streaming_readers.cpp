// Runs the streaming-player readers in their order over the scan's rows.
#include "detect/streaming_readers.hpp"

#include <algorithm>

#include "detect/disney_player.hpp"
#include "detect/moviebox_page.hpp"

namespace tovik::detect {

namespace {

void run_readers(std::vector<MediaSessionRow>& rows, const platform::Desktop& desktop,
                 const NetflixReaderHooks& netflix) {
  if (std::any_of(rows.begin(), rows.end(), is_netflix_session_without_show)) {
    apply_netflix_player(rows, read_netflix_player(desktop), netflix);
  }
  if (std::any_of(rows.begin(), rows.end(), is_disney_session)) {
    apply_disney_player(rows, read_disney_player(desktop));
  }
  // Only rows that the MovieBox reader would rewrite are worth a read of the windows.
  const bool moviebox = std::any_of(rows.begin(), rows.end(), [](const MediaSessionRow& row) {
    return is_moviebox_browser_session(row) && row.candidate && row.timeline &&
           row.timeline->end - row.timeline->start >= 60;
  });
  if (moviebox) apply_moviebox_page(rows, read_moviebox_page(desktop));
}

}  // namespace

void run_streaming_readers(std::vector<MediaSessionRow>& rows, const platform::Desktop& desktop,
                           const NetflixReaderHooks& netflix, bool skip_browsers) {
  if (!skip_browsers) {
    run_readers(rows, desktop, netflix);
    return;
  }
  // The readers see only the rows that are not a browser's, and put them back in their places.
  std::vector<std::size_t> places;
  std::vector<MediaSessionRow> readable;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].app_kind == "browser") continue;
    places.push_back(i);
    readable.push_back(std::move(rows[i]));
  }
  run_readers(readable, desktop, netflix);
  for (std::size_t k = 0; k < places.size(); ++k) rows[places[k]] = std::move(readable[k]);
}

}  // namespace tovik::detect
