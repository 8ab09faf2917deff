// The MovieBox reader: window read, the title memory and the rewrite of the MovieBox rows.
#include "detect/moviebox_page.hpp"

#include <cmath>

#include "detect/disney_player.hpp"
#include "detect/fields.hpp"
#include "detect/player_windows.hpp"
#include "detect/streaming_window.hpp"
#include "support/text.hpp"

namespace tovik::detect {

// Hands out the one process-wide memory together with a lock on a function-local mutex. The lock
// stays held as long as the caller keeps the returned object, so apply_moviebox_page holds it for
// its whole loop over the rows.
LockedMovieBoxMemory lock_moviebox_memory() {
  static std::mutex mutex;
  static MovieBoxMemory memory;
  return {std::unique_lock(mutex), memory};
}

// Only browser rows count, and only when the lower-cased title contains "moviebox" and the status
// is exactly "Playing" or "Paused". Any other status leaves the row untouched.
bool is_moviebox_browser_session(const MediaSessionRow& row) {
  return row.app_kind == "browser" &&
         text::to_lower_unicode(row.title).find("moviebox") != std::string::npos &&
         (row.status == "Playing" || row.status == "Paused");
}

namespace {

using platform::ControlType;
using platform::Property;

// Compares whole white-space separated words of the class string, so "vjs-mbp-title-bar" does not
// match the word "vjs-mbp-title". An absent class name matches nothing.
bool has_class_word(const std::optional<std::string>& class_name, std::string_view word) {
  if (!class_name) return false;
  std::string_view rest = *class_name;
  while (!rest.empty()) {
    rest = text::trim_white_space_start(rest);
    std::size_t end = 0;
    while (end < rest.size()) {
      const auto c = text::decode_char(rest, end);
      if (text::is_white_space(c.value)) break;
      end += c.size;
    }
    if (rest.substr(0, end) == word) return true;
    rest.remove_prefix(end);
  }
  return false;
}

// Walks the elements in order as a small state machine. A title or clock class opens a section
// that lasts until the next one opens, and every nonblank text element inside it overwrites that
// field. So for a title block followed by texts "Show" and "Extra", the title ends as "Extra".
void read_page_elements(const std::vector<platform::ElementPtr>& elements, MovieBoxPage& page) {
  enum class Section { None, Title, Clock } section = Section::None;
  for (const platform::ElementPtr& element : elements) {
    const platform::ElementProperties& p = element->cached();
    const bool opens_title = has_class_word(p.class_name, "vjs-mbp-title");
    // An element whose class carries both words counts only as a title.
    const bool opens_clock = !opens_title && has_class_word(p.class_name, "vjs-mbp-time-display");
    if (opens_title) section = Section::Title;
    if (opens_clock) section = Section::Clock;
    // Chromium gives a block's text as a text element below it; Firefox gives it as the
    // block's own text, so the element that opens a section may carry the text itself.
    if (section != Section::None && p.control_type == ControlType::Text && p.name) {
      const std::string_view name = text::trim_white_space(*p.name);
      // Blank text is skipped and does not clear what an earlier text set.
      if (name.empty()) continue;
      (section == Section::Title ? page.title : page.clock) = std::string(name);
    }
  }
}

}  // namespace

// Stops at the first matching window whose document address contains "movieboxpro.". A failed
// document read ends the search with Failed instead of trying the next window. If no window
// matches, the outcome stays NotFound.
MovieBoxPageRead read_moviebox_page(const platform::Desktop& desktop) {
  MovieBoxPageRead outcome = MovieBoxPageNotFound{};
  const ReaderWindowTest test{
      [](std::string_view title) {
        return text::to_lower_unicode(title).find("moviebox") != std::string::npos;
      },
      true};
  auto opened = for_each_reader_window(desktop, test, [&](ReaderWindow& window) {
    auto found = read_page_document(
        window, {Property::Name, Property::ClassName, Property::ControlType},
        [](std::string_view address) {
          return text::to_lower_ascii(address).find("movieboxpro.") != std::string::npos;
        });
    if (!found) {
      outcome = MovieBoxPageFailed{found.error()};
      return WindowVerdict::Stop;
    }
    // An empty result means this window has no MovieBox document, so the search goes on to the
    // next window.
    if (!*found) return WindowVerdict::Next;
    MovieBoxPage page{.address = std::move((*found)->address)};
    read_page_elements((*found)->elements, page);
    outcome = std::move(page);
    return WindowVerdict::Stop;
  });
  // A failure to go through the windows replaces whatever outcome was set.
  if (!opened) return MovieBoxPageFailed{opened.error()};
  return outcome;
}

// A page read is stored for a row only when its title starts with the row's title and its clock,
// if parsed, is within 15 seconds of the row's duration. The remembered page title, from this scan
// or an earlier one, is then parsed for an episode and rebuilds the candidate.
void apply_moviebox_page(std::vector<MediaSessionRow>& rows, const MovieBoxPageRead& read) {
  auto [lock, memory] = lock_moviebox_memory();
  const auto* page = std::get_if<MovieBoxPage>(&read);
  for (MediaSessionRow& row : rows) {
    if (!is_moviebox_browser_session(row) || !row.candidate || !row.timeline) continue;
    const double duration = row.timeline->end - row.timeline->start;
    // The negated test also skips a NaN duration, along with anything under a minute.
    if (!(duration >= 60)) continue;
    const NowPlaying old = *row.candidate;
    const std::string old_title = text::to_lower_unicode(old.title);
    // Example: title "Show Name" with a timeline from 0 to 2700.4 gives the key "show name|2700".
    const std::string key = old_title + "|" + std::to_string(static_cast<long long>(std::round(duration)));

    std::optional<std::string> detail;
    if (page) {
      const std::string_view shown =
          page->title ? text::trim_white_space(*page->title) : std::string_view();
      if (shown.empty()) {
        detail = "the MovieBox player shows no title yet";
      } else {
        const std::string& t = *page->title;
        const auto clock = page->clock ? parse_player_clock(*page->clock) : std::nullopt;
        // A clock that is missing or does not parse is treated as absent, and an absent clock does
        // not block the match.
        const bool close = clock && std::abs(clock->duration - duration) <= 15;
        // Example: session title "show" and page title "Show S01E03" match. A page showing "Other
        // Film" does not, and it only fills the detail text.
        if (text::to_lower_unicode(t).starts_with(old_title) && (!clock || close)) {
          // Reaching the limit empties the whole map rather than evicting one entry.
          if (memory.titles.size() >= MovieBoxMemory::kMaxEntries) memory.titles.clear();
          memory.titles.insert_or_assign(key, t);
        } else {
          detail = "the MovieBox player shows \"" + t + "\", another video";
        }
      }
    } else if (const auto* failed = std::get_if<MovieBoxPageFailed>(&read)) {
      detail = "reading the MovieBox page failed: " + failed->error;
    }

    // The lookup runs even when this scan stored nothing, so a title remembered earlier for the
    // same key still applies.
    const auto it = memory.titles.find(key);
    if (it == memory.titles.end()) {
      row.decision =
          "candidate (MovieBox Pro: no episode yet. Switch to the MovieBox tab once while it plays "
          "so Tovik can read it" +
          (detail ? "; " + *detail : std::string()) + ")";
      continue;
    }
    const std::string& m = it->second;
    SessionFields fields;
    fields.title = m;
    auto parsed = parse_media_fields(fields);
    // When no episode is found, the row keeps its old candidate and only the decision text
    // changes.
    if (!parsed || !parsed->episode) {
      row.decision = "candidate (MovieBox Pro: couldn't find the episode in \"" + m + "\")";
      continue;
    }
    row.parsed = parsed;
    // Progress, the paused state (any status other than "Playing"), the source and the app are
    // carried over from the old candidate. Only the title fields come from the page.
    row.candidate = build_candidate(std::move(parsed), old.progress.has_value(), old.progress.value_or(0.0),
                                    row.status != "Playing", old.source, old.app, DetectorKind::MediaSession);
    // The page read this scan gives the link; else the address the browser publishes for the
    // playing page, when it is the MovieBox page.
    const std::string_view address =
        page ? std::string_view(page->address)
             : (text::to_lower_ascii(row.url).find("movieboxpro.") != std::string::npos ? std::string_view(row.url)
                                                                                        : std::string_view());
    // Only an https address becomes the link, with everything from the first "#" cut off. No link
    // is set when build_candidate gave no candidate.
    if (row.candidate && address.starts_with("https://")) {
      row.candidate->link = std::string(address_before(address, "#"));
    }
    row.decision = "candidate (MovieBox Pro player: \"" + m + "\")";
  }
}

}  // namespace tovik::detect
