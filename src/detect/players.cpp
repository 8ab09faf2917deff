/*
 * Reads what the local VLC and MPC-HC / MPC-BE web interfaces report as playing and turns it into
 * at most one candidate per player. Each query builds the player's address, sends one HTTP request
 * through the given client, maps connect failures, a refused password and non-success statuses to
 * error texts, makes the body valid UTF-8 and hands it to the matching reader. The readers take
 * only the answer: read_vlc_status walks VLC's JSON status and meta, and read_mpc_variables
 * scrapes the id'd paragraphs of MPC's variables page. Both pass title, progress and pause state
 * to build_candidate.
 */
#include "detect/players.hpp"

#include <map>
#include <string>

#include "config/platform_words.hpp"
#include "detect/number_text.hpp"
#include "detect/parse.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace tovik::detect {
namespace {

// Formats an HTTP failure as prefix, status code and reason, so prefix "VLC HTTP " with a 404
// whose reason is Not Found gives "VLC HTTP 404 Not Found".
std::string status_text(std::string_view prefix, const http::Response& response) {
  return std::string(prefix) + std::to_string(response.status) + " " + response.reason();
}

// Returns empty when the object is absent, is not an object, lacks the key or holds a non-string
// there, so callers test one empty() for all of these cases.
std::string trimmed_string(const json::Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return {};
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return {};
  return std::string(text::trim_white_space(it->get_ref<const std::string&>()));
}

// A season or episode number from VLC's meta: a non-negative JSON integer (modulo 2^32) or a
// text that reads as an unsigned 32-bit decimal. Floats are not numbers here.
std::optional<std::uint32_t> meta_number(const json::Json* meta, std::string_view key) {
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  auto it = meta->find(key);
  if (it == meta->end()) return std::nullopt;
  // Unsigned values are truncated to 32 bits, so 4294967301 becomes 5.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) {
    const std::int64_t v = it->get<std::int64_t>();
    // A negative integer is rejected rather than wrapped.
    if (v >= 0) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  // Text such as " 7 " is trimmed before parse_u32 reads it.
  if (it->is_string()) return parse_u32(text::trim_white_space(it->get_ref<const std::string&>()));
  return std::nullopt;
}

// A missing or non-numeric field reads as 0, which read_vlc_status takes as no length or no
// elapsed time.
double number_or_zero(const json::Json& status, std::string_view key) {
  auto it = status.find(key);
  if (it == status.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// VLC fills its meta title from the file name by itself ("Show Name S02E05"): such a title is
// only the show with its marker, not an episode title.
bool is_bare_episode_label(std::string_view title, const ParsedTitle& item) {
  // Only a label that parses without an episode title of its own can be bare. It must also match
  // the item's title case-insensitively after trimming, and match its season and episode exactly,
  // so "Show Name S02E05" against show "show name" S2E5 counts as bare.
  const std::optional<ParsedTitle> label = parse_release_name(title);
  if (!label || label->episode_title) return false;
  return text::to_lower_unicode(text::trim_white_space(label->title)) ==
             text::to_lower_unicode(text::trim_white_space(item.title)) &&
         label->season == item.season && label->episode == item.episode;
}

// Builds the result in a new string and resumes the search after each hit, so text inserted from
// `to` is never matched again within the same call.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos).append(to);
  }
  out.append(s, pos);
  s = std::move(out);
}

}  // namespace

std::optional<NowPlaying> read_vlc_status(const json::Json& status) {
  // Only a JSON object whose state string is "playing" or "paused" yields a candidate; any other
  // state, a missing state or a non-object gives none.
  if (!status.is_object()) return std::nullopt;
  auto state_it = status.find("state");
  if (state_it == status.end() || !state_it->is_string()) return std::nullopt;
  const std::string& state = state_it->get_ref<const std::string&>();
  if (state != "playing" && state != "paused") return std::nullopt;

  const json::Json* meta = nullptr;
  // The meta section is optional. Without it meta stays null, and every lookup below returns empty
  // or none.
  static const json::Json::json_pointer kMeta("/information/category/meta");
  if (status.contains(kMeta)) meta = &status.at(kMeta);

  const std::string file_name = trimmed_string(meta, "filename");
  // The file name is parsed first, so its fields serve as fallbacks that VLC's own meta can
  // override.
  std::optional<ParsedTitle> parsed = parse_media_path(file_name);
  const std::string show = trimmed_string(meta, "showName");
  // When VLC gives a show name, it wins over the file name. The show becomes the title, readable
  // meta season and episode numbers replace the parsed ones, and the item is forced to TV.
  if (!show.empty()) {
    ParsedTitle item = parsed.value_or(ParsedTitle{});
    item.title = show;
    if (auto season = meta_number(meta, "seasonNumber")) item.season = season;
    if (auto episode = meta_number(meta, "episodeNumber")) item.episode = episode;
    const std::string title = trimmed_string(meta, "title");
    // The meta title counts as an episode title only when it is neither the file name itself nor a
    // bare show-and-marker label.
    if (!title.empty() && title != file_name && !is_bare_episode_label(title, item)) {
      item.episode_title = title;
    }
    item.kind = MediaKind::Tv;
    parsed = std::move(item);
  } else if (!parsed) {
    parsed = parse_media_path(trimmed_string(meta, "title"));
  }

  const double length = number_or_zero(status, "length");
  const double time = number_or_zero(status, "time");
  std::optional<double> position;
  if (auto it = status.find("position"); it != status.end() && it->is_number()) {
    position = it->get<double>();
  }
  // Progress needs a positive length. VLC's position is used when it is above 0; otherwise
  // time/length is used, so length 1200 and time 300 with no position give 0.25.
  const bool has_progress = length > 0;
  const double progress = !has_progress ? 0 : (position && *position > 0) ? *position : time / length;
  return build_candidate(std::move(parsed), has_progress, progress, state == "paused", "vlc",
                         config::kPlatformWords.vlc_app, DetectorKind::PlayerWebInterface);
}

SourceResult query_vlc(const http::Client& client, const PlayerHttp& vlc) {
  http::Request request;
  request.url = player_address(vlc.port, config::kVlcDefaultPort) + "/requests/status.json";
  // The password travels as HTTP Basic credentials with an empty user name.
  request.headers.push_back({"Authorization", http::basic_authorization("", vlc.password), true});
  request.carries_credential = true;
  auto response = client.send(request);
  if (!response) {
    // A failed connection gets the fixed hint text; any other transport error keeps its own
    // message.
    if (response.error().is_connect()) return std::unexpected(std::string(kVlcNotReachable));
    return std::unexpected(response.error().message);
  }
  // A 401 is tested before the generic status check so that a wrong password gets its own message.
  if (response->status == 401) return std::unexpected(std::string("VLC rejected the password"));
  if (!response->is_success()) return std::unexpected(status_text("VLC HTTP ", *response));
  // VLC writes a file name that is not UTF-8 as its raw bytes into the JSON; read lossily, such
  // a name shows with U+FFFD instead of hiding everything VLC plays.
  response->body = text::to_valid_utf8(response->body);
  auto body = http::body_json(*response);
  // A body that is not valid JSON becomes the query's error.
  if (!body) return std::unexpected(body.error());
  // An empty list means VLC answered but nothing is playing, which the caller can tell apart from
  // a failure.
  std::vector<NowPlaying> items;
  if (auto item = read_vlc_status(*body)) items.push_back(std::move(*item));
  return items;
}

std::optional<NowPlaying> read_mpc_variables(std::string_view page) {
  // Each paragraph with a lowercase id becomes one entry. (?s) lets a value span lines, and the
  // lazy .*? stops at the first closing tag. A repeated id keeps its last value.
  static const Regex kParagraph(R"re((?s)<p id="([a-z]+)">(.*?)</p>)re");
  std::map<std::string, std::string, std::less<>> values;
  for (const RegexMatch& m : kParagraph.find_all(page)) {
    std::string value(text::trim_white_space(m.str(2)));
    // In this order, so that an entity that is itself escaped is decoded twice.
    replace_all(value, "&amp;", "&");
    replace_all(value, "&lt;", "<");
    replace_all(value, "&gt;", ">");
    replace_all(value, "&quot;", "\"");
    replace_all(value, "&#39;", "'");
    replace_all(value, "&#039;", "'");
    replace_all(value, "&apos;", "'");
    replace_all(value, "&nbsp;", " ");
    values[std::string(m.str(1))] = std::move(value);
  }
  auto value_of = [&](std::string_view name) -> const std::string* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  };
  const std::string* state = value_of("state");
  // Only states "1" and "2" give a candidate, and "1" is reported as paused below.
  if (state == nullptr || (*state != "1" && *state != "2")) return std::nullopt;
  const std::string* file = value_of("filepath");
  // filepath is preferred. An absent or empty one falls back to file, and the candidate is dropped
  // only when file is missing too.
  if (file == nullptr || file->empty()) file = value_of("file");
  if (file == nullptr) return std::nullopt;

  auto number = [&](std::string_view name) {
    const std::string* v = value_of(name);
    // A missing or unparseable field reads as 0.
    return v == nullptr ? 0.0 : parse_f64(*v).value_or(0.0);
  };
  const double position = number("position");
  const double duration = number("duration");
  // Progress needs a duration field greater than 0, so position 600 with duration 2400 gives 0.25.
  const bool has_progress = value_of("duration") != nullptr && duration > 0;
  const std::string* version = value_of("version");
  // A version text containing "be" in any case picks the MPC-BE app name; any other version, or
  // none, picks MPC-HC.
  const bool is_be = version != nullptr && text::to_lower_unicode(*version).find("be") != std::string::npos;
  return build_candidate(parse_media_path(*file), has_progress,
                         has_progress ? position / duration : 0.0, *state == "1", "mpc",
                         is_be ? config::kPlatformWords.mpc_be_app : config::kPlatformWords.mpc_hc_app,
                         DetectorKind::PlayerWebInterface);
}

SourceResult query_mpc(const http::Client& client, const PlayerHttp& mpc) {
  http::Request request;
  // Unlike the VLC request, no credential is sent.
  request.url = player_address(mpc.port, config::kMpcDefaultPort) + "/variables.html";
  auto response = client.send(request);
  if (!response) {
    if (response.error().is_connect()) return std::unexpected(std::string(kMpcNotReachable));
    return std::unexpected(response.error().message);
  }
  if (!response->is_success()) return std::unexpected(status_text("MPC HTTP ", *response));
  std::vector<NowPlaying> items;
  // The body is made valid UTF-8 before scraping, and at most one item is returned.
  if (auto item = read_mpc_variables(text::to_valid_utf8(response->body))) {
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace tovik::detect
