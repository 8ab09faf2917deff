// The JSON forms of the rows that the diagnostics record carries: the parsed title, a media
// session's timeline and row, and a window row. Keys in declared order; absent values are null
// except a window's clock, whose key is left out; numbers that are not finite are null. The
// candidate that a row produced is not written. Pure; depends on the rows' records only.
#pragma once

#include <optional>

#include "detect/parse.hpp"
#include "detect/windows_scan.hpp"
#include "support/json.hpp"

namespace tovik::detect {

// {"title","season","episode","episodeTitle","year","kind"}; "kind" is "tv", "movie" or null.
json::OrderedJson parsed_title_to_json(const ParsedTitle& parsed);
// The parsed title's form, or null.
json::OrderedJson parsed_title_to_json(const std::optional<ParsedTitle>& parsed);

json::OrderedJson session_timeline_to_json(const SessionTimeline& timeline);
json::OrderedJson media_session_row_to_json(const MediaSessionRow& row);
json::OrderedJson window_row_to_json(const WindowRow& row);

}  // namespace tovik::detect
