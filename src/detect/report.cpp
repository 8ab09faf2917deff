/*
 * Turns one detection cycle into the diagnostics decisions. rank_for_report picks the top
 * candidate as the loop would, makes one row per candidate labelled used, paused or lower
 * priority, and sorts the rows by score. It then relabels the source rows whose items fed the
 * ranking. The file also copies the reportable settings and strips an address down to its path.
 */
#include "detect/report.hpp"

#include <algorithm>
#include <utility>

#include "support/url.hpp"

namespace tovik::detect {
namespace {

// The notes of a chosen item that cannot be tracked fully; empty when it has everything.
std::vector<std::string> used_notes(const NowPlaying& item) {
  // A missing season or episode adds one note: "movie" for movies, and the title-matching note
  // otherwise.
  std::vector<std::string> notes;
  if (!item.season || !item.episode) {
    notes.push_back(item.kind == "movie" ? "movie"
                                         : "couldn't find season/episode: the page matches by title");
  }
  if (!item.progress) notes.push_back("no progress: shown as Now watching, never auto-marked");
  return notes;
}

std::string used_with_notes(const NowPlaying& item) {
  const std::vector<std::string> notes = used_notes(item);
  if (notes.empty()) return std::string(kUsedDecision);
  // Notes are joined with "; " inside parentheses, for example "USED (movie; no progress: shown as
  // Now watching, never auto-marked)".
  std::string out = std::string(kUsedDecision) + " (";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) out += "; ";
    out += notes[i];
  }
  return out + ")";
}

template <class Row>
void decide_rows(std::vector<Row>& rows, bool paused, const std::optional<NowPlaying>& chosen) {
  for (Row& row : rows) {
    // Rows without a candidate keep the decision their detector wrote.
    if (row.candidate) row.decision = candidate_decision_text(paused, chosen, *row.candidate);
  }
}

}  // namespace

ReportSettings report_settings(const Settings& s) {
  // The credential store and accessibility fields keep their defaults here; the evaluation fills
  // them in later.
  return ReportSettings{s.base_url,          s.paused,           s.skip_browsers,
                        s.detect_media_sessions, s.detect_window_titles, s.vlc.enabled,
                        s.mpc.enabled,       s.plex.enabled,     s.jellyfin.enabled};
}

std::string lower_priority_decision(const NowPlaying& chosen) {
  return "ignored: lower priority than \"" + chosen.title + "\"";
}

std::string candidate_decision_text(bool paused, const std::optional<NowPlaying>& chosen,
                                    const NowPlaying& candidate) {
  if (paused) return std::string(kTrackingPausedDecision);
  // A source row whose candidate equals the chosen one reads plain USED, without the notes that a
  // candidate row gets.
  if (now_playing_eq(chosen, candidate)) return std::string(kUsedDecision);
  // Not paused and a candidate exists, so the ranking chose something.
  return chosen ? lower_priority_decision(*chosen) : lower_priority_decision(candidate);
}

RankedCandidates rank_for_report(CycleReport& cycle, bool paused) {
  RankedCandidates out;
  // A copy for the ranking, so that the rows are built in collection order.
  if (!paused) out.chosen = pick_top_candidate(cycle.candidates);

  // Only the first candidate equal to the chosen one is marked used; later equal candidates read
  // as lower priority than it.
  bool used = false;
  out.rows.reserve(cycle.candidates.size());
  for (const NowPlaying& item : cycle.candidates) {
    CandidateRow row{item, std::string(detector_kind_name(item.detector)), score_candidate(item), {}};
    if (paused) {
      row.decision = std::string(kTrackingPausedDecision);
    } else if (!used && now_playing_eq(out.chosen, item)) {
      used = true;
      row.decision = used_with_notes(item);
    } else {
      row.decision = lower_priority_decision(*out.chosen);
    }
    out.rows.push_back(std::move(row));
  }
  // The sort is stable, so candidates with equal scores keep their collection order.
  std::stable_sort(out.rows.begin(), out.rows.end(),
                   [](const CandidateRow& a, const CandidateRow& b) { return a.score > b.score; });

  decide_rows(cycle.media_sessions, paused, out.chosen);
  decide_rows(cycle.windows, paused, out.chosen);
  for (PlayerRow& row : cycle.players) {
    // Only the first item speaks for the row.
    if (!row.items.empty()) row.decision = candidate_decision_text(paused, out.chosen, row.items.front());
  }
  return out;
}

std::optional<std::string> address_without_query(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return std::nullopt;
  // The query and fragment are cleared, and the scheme, host and path are kept.
  parsed->set_search("");
  parsed->set_hash("");
  return parsed->href();
}

}  // namespace tovik::detect
