// Runs the streaming-player readers in their order over the scan's rows.
#include "detect/streaming_readers.hpp"

#include <algorithm>

#include "detect/disney_player.hpp"
#include "detect/moviebox_page.hpp"

namespace tovik::detect {

void run_streaming_readers(std::vector<MediaSessionRow>& rows, const platform::Desktop& desktop,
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

}  // namespace tovik::detect
