// The two written forms of the diagnostics record. The site form is made from the full form's
// value, so that both carry the same values by construction.
#include <utility>

#include "detect/report.hpp"
#include "detect/report_rows.hpp"

namespace tovik::detect {
namespace {

using json::OrderedJson;

using json::or_null;

// An absent item becomes JSON null instead of an empty object.
OrderedJson item_or_null(const std::optional<NowPlaying>& item) {
  return item ? now_playing_to_ordered(*item) : OrderedJson(nullptr);
}

// Maps each row through writer into an array in vector order; an empty vector gives [].
template <class Row, class Writer>
OrderedJson array_of(const std::vector<Row>& rows, Writer writer) {
  OrderedJson out = OrderedJson::array();
  for (const Row& row : rows) out.push_back(writer(row));
  return out;
}

// An ordered value as a generic one: the same values, every object's keys in ascending order.
json::Json to_generic(const OrderedJson& value) {
  // Inserting each key into a generic object sorts the keys, which is how the site form gets its
  // ascending key order.
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      json::Json out = json::Json::object();
      for (const auto& [key, member] : value.items()) out[key] = to_generic(member);
      return out;
    }
    case OrderedJson::value_t::array: {
      json::Json out = json::Json::array();
      for (const OrderedJson& member : value) out.push_back(to_generic(member));
      return out;
    }
    case OrderedJson::value_t::string: return value.get<std::string>();
    case OrderedJson::value_t::boolean: return value.get<bool>();
    // Each scalar keeps its kind, so signed and unsigned integers and floats are not converted
    // into one another.
    case OrderedJson::value_t::number_integer: return value.get<std::int64_t>();
    case OrderedJson::value_t::number_unsigned: return value.get<std::uint64_t>();
    case OrderedJson::value_t::number_float: return value.get<double>();
    // Null and any other kind become null.
    default: return nullptr;
  }
}

}  // namespace

// Keys are inserted in this order, and the full form prints them in the same order.
OrderedJson report_settings_to_json(const ReportSettings& s) {
  OrderedJson out = OrderedJson::object();
  out["baseUrl"] = s.base_url;
  out["paused"] = s.paused;
  out["skipBrowsers"] = s.skip_browsers;
  out["detectMediaSessions"] = s.detect_media_sessions;
  out["detectWindowTitles"] = s.detect_window_titles;
  out["vlc"] = s.vlc;
  out["mpc"] = s.mpc;
  out["plex"] = s.plex;
  out["jellyfin"] = s.jellyfin;
  out["credentialStore"] = s.credential_store;
  out["accessibility"] = s.accessibility;
  return out;
}

OrderedJson candidate_row_to_json(const CandidateRow& row) {
  OrderedJson out = OrderedJson::object();
  out["item"] = now_playing_to_ordered(row.item);
  out["detector"] = row.detector;
  out["score"] = row.score;
  out["decision"] = row.decision;
  return out;
}

OrderedJson page_info_to_json(const PageInfo& page) {
  OrderedJson out = OrderedJson::object();
  out["mainUrl"] = or_null(page.main_url);
  out["lastSiteLoad"] = or_null(page.last_site_load);
  out["lastPagePull"] = or_null(page.last_page_pull);
  return out;
}

// Every optional part is written as null rather than left out, so every report has the same
// top-level keys.
OrderedJson detection_report_to_json(const DetectionReport& r) {
  OrderedJson out = OrderedJson::object();
  out["appVersion"] = r.app_version;
  out["os"] = r.os;
  out["generatedAt"] = r.generated_at;
  out["settings"] = report_settings_to_json(r.settings);
  out["detectors"] = detector_statuses_to_json(r.detectors);
  out["mediaSessions"] = array_of(r.media_sessions, media_session_row_to_json);
  out["mediaSessionsError"] = or_null(r.media_sessions_error);
  out["windows"] = array_of(r.windows, window_row_to_json);
  out["windowsError"] = or_null(r.windows_error);
  // The foreground window uses the same row form as the windows list.
  out["foreground"] = r.foreground ? window_row_to_json(*r.foreground) : OrderedJson(nullptr);
  out["players"] = array_of(r.players, player_row_to_json);
  out["candidates"] = array_of(r.candidates, candidate_row_to_json);
  out["wouldEmit"] = item_or_null(r.would_emit);
  out["current"] = item_or_null(r.current);
  out["lastEmit"] = r.last_emit ? last_emit_to_json(*r.last_emit) : OrderedJson(nullptr);
  out["page"] = page_info_to_json(r.page);
  return out;
}

std::string detection_report_full_text(const DetectionReport& report) {
  return json::dump(detection_report_to_json(report));
}

json::Json detection_report_site_value(const DetectionReport& report) {
  // The site form starts from the full value, so the values are the same and only the key order
  // changes.
  json::Json value = to_generic(detection_report_to_json(report));
  // These two keys are left out of the site form entirely.
  value.erase("foreground");
  value.erase("lastEmit");
  // The full value always writes windows as an array; the check leaves any other value untouched.
  json::Json& windows = value["windows"];
  if (windows.is_array()) {
    json::Json kept = json::Json::array();
    for (json::Json& row : windows) {
      const auto role = row.find("role");
      const auto source = row.find("source");
      const bool player = role != row.end() && role->is_string() && *role == "player";
      // A row stays when its role is the string "player" or its source is anything but null; all
      // other rows are removed.
      const bool has_source = source != row.end() && !source->is_null();
      // Kept rows are moved into the new array, and the old array is replaced by it just below.
      if (player || has_source) kept.push_back(std::move(row));
    }
    windows = std::move(kept);
  }
  return value;
}

std::string detection_report_site_text(const DetectionReport& report) {
  return json::dump(detection_report_site_value(report));
}

}  // namespace tovik::detect
