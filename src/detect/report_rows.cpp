/*
 * Writes the detection rows of the diagnostics record as ordered JSON objects whose keys follow
 * insertion order. Optional fields go through or_null, and optional doubles go through
 * number_or_null, so an absent value is written as null. A window row's clock is the one
 * exception: when absent, its key is left out.
 */
#include "detect/report_rows.hpp"

#include <string>

namespace tovik::detect {
namespace {

using json::OrderedJson;

using json::or_null;

// Absent becomes null. A present value goes through json::number_or_null, which writes a number
// that is not finite as null.
OrderedJson number_or_null(const std::optional<double>& value) {
  return value ? json::number_or_null(*value) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson parsed_title_to_json(const ParsedTitle& parsed) {
  OrderedJson out = OrderedJson::object();
  out["title"] = parsed.title;
  out["season"] = or_null(parsed.season);
  out["episode"] = or_null(parsed.episode);
  out["episodeTitle"] = or_null(parsed.episode_title);
  out["year"] = or_null(parsed.year);
  const std::optional<std::string_view> kind = media_kind_name(parsed.kind);
  // A kind with no name is written as null.
  out["kind"] = kind ? OrderedJson(std::string(*kind)) : OrderedJson(nullptr);
  return out;
}

// An absent parse result gives null, not an object with empty fields.
OrderedJson parsed_title_to_json(const std::optional<ParsedTitle>& parsed) {
  return parsed ? parsed_title_to_json(*parsed) : OrderedJson(nullptr);
}

OrderedJson session_timeline_to_json(const SessionTimeline& timeline) {
  OrderedJson out = OrderedJson::object();
  out["start"] = json::number_or_null(timeline.start);
  out["end"] = json::number_or_null(timeline.end);
  out["position"] = json::number_or_null(timeline.position);
  out["updatedAgo"] = number_or_null(timeline.updated_ago);
  return out;
}

OrderedJson media_session_row_to_json(const MediaSessionRow& row) {
  OrderedJson out = OrderedJson::object();
  out["aumid"] = row.aumid;
  out["name"] = row.name;
  out["appKind"] = row.app_kind;
  out["source"] = or_null(row.source);
  out["title"] = row.title;
  out["artist"] = row.artist;
  out["albumTitle"] = row.album_title;
  out["albumArtist"] = row.album_artist;
  out["subtitle"] = row.subtitle;
  out["playbackType"] = row.playback_type;
  out["status"] = row.status;
  // A row without a timeline writes null instead of an object with empty fields.
  out["timeline"] = row.timeline ? session_timeline_to_json(*row.timeline) : OrderedJson(nullptr);
  out["progress"] = number_or_null(row.progress);
  out["parsed"] = parsed_title_to_json(row.parsed);
  out["decision"] = row.decision;
  return out;
}

OrderedJson window_row_to_json(const WindowRow& row) {
  OrderedJson out = OrderedJson::object();
  out["exe"] = row.exe;
  out["title"] = row.title;
  out["role"] = row.role;
  out["source"] = or_null(row.source);
  out["parsed"] = parsed_title_to_json(row.parsed);
  // The clock key appears only when the row has a clock.
  if (row.clock) out["clock"] = *row.clock;
  out["decision"] = row.decision;
  return out;
}

}  // namespace tovik::detect
