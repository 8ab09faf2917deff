// Reads a scripted desktop from a JSON scene (format: tests/fixtures/README.md). Strict about
// names, so that a misspelt key or step fails the test that uses the scene instead of being
// ignored; lenient about numbers (an integer is a fine number of seconds).
#include <algorithm>
#include <cmath>
#include <limits>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/sim/sim_desktop.hpp"
#include "support/json.hpp"

namespace tovik::platform {
namespace {

using json::Json;

// Carries one reading failure as a single text, "scene: " + where + ": " + what, where `where` is
// the dotted path to the bad value, e.g. "scene: sessions[0].timeline: give either `last_updated`
// or `updated_ago`".
class SceneError {
 public:
  SceneError(std::string where, std::string what) : text_("scene: " + where + ": " + what) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Every reader returns either the value it built or the first SceneError it met; reading stops at
// that first error.
template <class T>
using Read = std::expected<T, SceneError>;

// Returns a bare std::unexpected, so the same call converts into the Read<T> of whichever reader
// returns it.
std::unexpected<SceneError> error(const std::string& where, std::string what) {
  return std::unexpected(SceneError(where, std::move(what)));
}

// This is where the reader is strict: a non-object, or any key not in `keys`, fails. Keys that are
// listed but absent pass, because the field readers decide what is optional.
Read<void> check_keys(const Json& v, const std::string& where, std::initializer_list<std::string_view> keys) {
  if (!v.is_object()) return error(where, "expected an object, found " + json::describe(v));
  for (const auto& [key, _] : v.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return error(where, "unknown key `" + key + "`");
  }
  return {};
}

// The pointer points into `v` and stays valid only while `v` lives. nullptr means the key is
// absent, which callers treat like JSON null.
const Json* field(const Json& v, std::string_view key) {
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// An absent or null key reads as none. Any other non-string, such as a number, is an error and is
// not converted to text.
Read<std::optional<std::string>> optional_text(const Json& v, std::string_view key, const std::string& where) {
  const Json* f = field(v, key);
  if (f == nullptr || f->is_null()) return std::optional<std::string>{};
  if (!f->is_string()) return error(where + "." + std::string(key), "expected a string, found " + json::describe(*f));
  return std::optional<std::string>{f->get<std::string>()};
}

// This is the lenient side: both integer and floating JSON numbers are accepted and read as
// double.
Read<std::optional<double>> optional_number(const Json& v, std::string_view key, const std::string& where) {
  const Json* f = field(v, key);
  if (f == nullptr || f->is_null()) return std::optional<double>{};
  if (!f->is_number()) return error(where + "." + std::string(key), "expected a number, found " + json::describe(*f));
  return std::optional<double>{f->get<double>()};
}

template <class T>
Read<std::optional<T>> optional_integer(const Json& v, std::string_view key, const std::string& where) {
  const Json* f = field(v, key);
  if (f == nullptr || f->is_null()) return std::optional<T>{};
  using Limits = std::numeric_limits<T>;
  // Non-negative integers come through this branch and only need the upper bound. For T = int32_t,
  // 3000000000 exceeds the maximum and falls to the error.
  if (f->is_number_unsigned()) {
    const auto u = f->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(Limits::max())) return std::optional<T>{static_cast<T>(u)};
  } else if (f->is_number_integer()) {
    const auto i = f->get<std::int64_t>();
    // The lower bound is checked in int64. A non-negative value is compared as unsigned so that T
    // = uint64_t has no signed overflow. For T = uint32_t, -1 fails because the minimum cast to
    // int64 is 0.
    if (i >= static_cast<std::int64_t>(Limits::min()) &&
        (i < 0 || static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(Limits::max()))) {
      return std::optional<T>{static_cast<T>(i)};
    }
  }
  return error(where + "." + std::string(key), "expected an integer in range, found " + json::describe(*f));
}

// A failure is its text, or {"text": ..., "calls": [n, ...]}.
Read<SimFailures> read_failures(const Json& v, const std::string& where, std::initializer_list<std::string_view> steps) {
  // No `fail` key, or null, yields an empty map, meaning no step fails.
  SimFailures out;
  const Json* f = field(v, "fail");
  if (f == nullptr || f->is_null()) return out;
  const std::string at = where + ".fail";
  if (!f->is_object()) return error(at, "expected an object, found " + json::describe(*f));
  for (const auto& [step, value] : f->items()) {
    // Only the steps named by the caller for this kind of object are accepted, so a misspelt step
    // breaks the scene instead of silently never failing.
    if (std::find(steps.begin(), steps.end(), step) == steps.end()) return error(at, "unknown step `" + step + "`");
    SimFailure failure;
    // A bare string is the short form: the step fails with that text on every call, because
    // `calls` stays empty.
    if (value.is_string()) {
      failure.text = value.get<std::string>();
    } else {
      const std::string here = at + "." + step;
      if (auto r = check_keys(value, here, {"text", "calls"}); !r) return std::unexpected(r.error());
      auto text = optional_text(value, "text", here);
      if (!text) return std::unexpected(text.error());
      // In the object form `text` is required; only `calls` may be left out, which again means
      // every call fails.
      if (!*text) return error(here, "missing field `text`");
      failure.text = **text;
      if (const Json* calls = field(value, "calls"); calls != nullptr) {
        if (!calls->is_array()) return error(here + ".calls", "expected an array of call numbers");
        for (const auto& n : *calls) {
          // Call numbers are 1-based and capped at 1,000,000. This rejects 0, negatives and
          // fractions, and keeps the cast to uint32_t lossless.
          if (!n.is_number_unsigned() || n.get<std::uint64_t>() == 0 || n.get<std::uint64_t>() > 1'000'000) {
            return error(here + ".calls", "expected call numbers from 1, found " + json::describe(n));
          }
          failure.calls.push_back(static_cast<std::uint32_t>(n.get<std::uint64_t>()));
        }
      }
    }
    out.emplace(step, std::move(failure));
  }
  return out;
}

// Pairs a name used in scene files with the code stored in the records.
struct NamedCode {
  std::string_view name;
  std::int32_t code;
};
// Playback status names map to the kPlayback* constants. Matching in code_of is exact, so
// "playing" is unknown.
constexpr NamedCode kStatuses[] = {{"Closed", kPlaybackClosed},   {"Opened", kPlaybackOpened},
                                   {"Changing", kPlaybackChanging}, {"Stopped", kPlaybackStopped},
                                   {"Playing", kPlaybackPlaying}, {"Paused", kPlaybackPaused}};
constexpr NamedCode kPlaybackTypes[] = {{"Unknown", kPlaybackTypeUnknown}, {"Music", kPlaybackTypeMusic},
                                        {"Video", kPlaybackTypeVideo}, {"Image", kPlaybackTypeImage}};
// Control type names map to the numeric codes stored as ControlType. 50025 ("Custom") is also the
// default that read_element uses.
constexpr NamedCode kControlTypes[] = {
    {"Button", 50000}, {"Edit", 50004}, {"Hyperlink", 50005}, {"Image", 50006}, {"ListItem", 50007},
    {"List", 50008}, {"Slider", 50015}, {"Text", 50020}, {"Custom", 50025}, {"Group", 50026},
    {"Document", 50030}, {"Window", 50032}, {"Pane", 50033}};
// Property enum values are stored as int32 so that code_of can be reused. read_element calls it
// with numbers disallowed, so `unreadable` takes names only.
constexpr NamedCode kProperties[] = {
    {"name", static_cast<std::int32_t>(Property::Name)},
    {"class_name", static_cast<std::int32_t>(Property::ClassName)},
    {"automation_id", static_cast<std::int32_t>(Property::AutomationId)},
    {"control_type", static_cast<std::int32_t>(Property::ControlType)},
    {"range_value", static_cast<std::int32_t>(Property::RangeValue)},
    {"range_maximum", static_cast<std::int32_t>(Property::RangeMaximum)}};

// A code given by its name or as a number.
template <std::size_t N>
Read<std::int32_t> code_of(const Json& f, const std::string& where, const NamedCode (&names)[N],
                           bool numbers_allowed = true) {
  // A string must equal one of the table's names exactly, including case.
  if (f.is_string()) {
    for (const auto& n : names) {
      if (n.name == f.get<std::string>()) return n.code;
    }
    return error(where, "unknown name " + json::describe(f));
  }
  // A whole number is wrapped in a one-key object so that optional_integer's int32 range check can
  // be reused. Its message is then replaced by one that speaks of a code.
  if (numbers_allowed && f.is_number_integer()) {
    Json holder = {{"code", f}};
    auto code = optional_integer<std::int32_t>(holder, "code", where);
    if (!code) return error(where, "expected a code in range, found " + json::describe(f));
    return **code;
  }
  // Reached by floats, booleans, objects and arrays, and by any number when numbers are
  // disallowed.
  return error(where, "expected a name, found " + json::describe(f));
}

// Absent or null gives none. Otherwise the value is read by name or number, with the error path
// extended by the key, e.g. "sessions[1].status".
template <std::size_t N>
Read<std::optional<std::int32_t>> read_code(const Json& v, std::string_view key, const std::string& where,
                                            const NamedCode (&names)[N]) {
  const Json* f = field(v, key);
  if (f == nullptr || f->is_null()) return std::optional<std::int32_t>{};
  auto code = code_of(*f, where + "." + std::string(key), names);
  if (!code) return std::unexpected(code.error());
  return std::optional<std::int32_t>{*code};
}

// Seconds in the scene, ticks in the records.
Read<std::optional<std::int64_t>> seconds_as_ticks(const Json& v, std::string_view key, const std::string& where) {
  auto s = optional_number(v, key, where);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::optional<std::int64_t>{};
  const double ticks = **s * kTicksPerSecond;
  if (!std::isfinite(ticks) || std::fabs(ticks) > 9e18) return error(where + "." + std::string(key), "out of range");
  return std::optional<std::int64_t>{std::llround(ticks)};
}

// Declares both `var_r` and `var` in the enclosing scope, so each name can be used once per scope.
// It only works inside functions that return a Read<...>.
#define TRY(var, expr)                                   \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

Read<SimSession> read_session(const Json& v, const std::string& where) {
  // Besides the scripted steps, the identity, desktop_entry, categories and pid fields are
  // accepted and copied into the session.
  if (auto r = check_keys(v, where, {"app_id", "status", "properties", "timeline", "fail", "identity", "desktop_entry", "categories", "pid"}); !r) {
    return std::unexpected(r.error());
  }
  SimSession s;
  // Failures are read first because `app_id` and `status` may be left out exactly when their step
  // is scripted to fail; the value is then never reached.
  TRY(fail, read_failures(v, where, {"app_id", "playback_status", "media_properties", "timeline"}));
  s.fail = std::move(fail);
  TRY(app_id, optional_text(v, "app_id", where));
  if (app_id) s.session.app_id = *app_id;
  else if (!s.fail.contains("app_id")) return error(where, "missing field `app_id`");
  TRY(status, read_code(v, "status", where, kStatuses));
  if (status) s.session.playback_status = *status;
  else if (!s.fail.contains("playback_status")) return error(where, "missing field `status`");
  TRY(identity, optional_text(v, "identity", where));
  s.session.identity = identity;
  TRY(desktop_entry, optional_text(v, "desktop_entry", where));
  s.session.desktop_entry = desktop_entry;
  // An absent or null list leaves categories empty. Each item must be a string; one bad item fails
  // the whole session.
  if (const Json* c = field(v, "categories"); c != nullptr && !c->is_null()) {
    if (!c->is_array()) return error(where + ".categories", "expected a list of texts, found " + json::describe(*c));
    for (const Json& item : *c) {
      if (!item.is_string()) return error(where + ".categories", "expected a text, found " + json::describe(item));
      s.session.categories.push_back(item.get<std::string>());
    }
  }
  TRY(pid, optional_integer<std::uint32_t>(v, "pid", where));
  s.session.process_id = pid;

  // With no `properties` key the session still holds a default MediaProperties rather than none.
  MediaProperties props;
  if (const Json* p = field(v, "properties"); p != nullptr && !p->is_null()) {
    const std::string at = where + ".properties";
    if (auto r = check_keys(*p, at, {"title", "subtitle", "artist", "album_title", "album_artist", "playback_type", "url"}); !r) {
      return std::unexpected(r.error());
    }
    TRY(title, optional_text(*p, "title", at));
    TRY(subtitle, optional_text(*p, "subtitle", at));
    TRY(artist, optional_text(*p, "artist", at));
    TRY(album_title, optional_text(*p, "album_title", at));
    TRY(album_artist, optional_text(*p, "album_artist", at));
    TRY(type, read_code(*p, "playback_type", at, kPlaybackTypes));
    TRY(url, optional_text(*p, "url", at));
    // The braces are positional, so they must follow the declaration order of MediaProperties'
    // members.
    props = {title, subtitle, artist, album_title, album_artist, type, url};
  }
  s.session.properties = props;

  if (const Json* t = field(v, "timeline"); t != nullptr && !t->is_null()) {
    const std::string at = where + ".timeline";
    if (auto r = check_keys(*t, at, {"start", "end", "position", "last_updated", "updated_ago"}); !r) {
      return std::unexpected(r.error());
    }
    TRY(start, seconds_as_ticks(*t, "start", at));
    TRY(end, seconds_as_ticks(*t, "end", at));
    TRY(position, seconds_as_ticks(*t, "position", at));
    // Unlike start, end and position, `last_updated` is taken as a raw integer and is not
    // converted from seconds.
    TRY(last_updated, optional_integer<std::int64_t>(*t, "last_updated", at));
    TRY(ago, optional_number(*t, "updated_ago", at));
    // The two fields say the same thing in two ways, absolute or relative to the moment of
    // reading, so only one may be given.
    if (last_updated && ago) return error(at, "give either `last_updated` or `updated_ago`");
    s.session.timeline = MediaTimeline{start, end, position, last_updated};
    // Kept apart from the record so that the desktop can resolve it against its clock when the
    // timeline is read.
    s.updated_ago_seconds = ago;
  } else {
    // A session without a timeline does not fail the scene; its timeline reads as this error
    // instead.
    s.session.timeline = std::unexpected(std::string("the session has no timeline"));
  }
  return s;
}

// Depth counts nesting below the window's own element. The limit of 64 bounds the recursion on
// hostile or runaway scene files.
Read<SimElement> read_element(const Json& v, const std::string& where, int depth) {
  if (depth > 64) return error(where, "elements nested too deeply");
  if (auto r = check_keys(v, where, {"name", "class_name", "automation_id", "control_type", "range_value",
                                     "range_maximum", "value", "unreadable", "children", "fail"});
      !r) {
    return std::unexpected(r.error());
  }
  SimElement e;
  TRY(name, optional_text(v, "name", where));
  TRY(class_name, optional_text(v, "class_name", where));
  TRY(automation_id, optional_text(v, "automation_id", where));
  TRY(control_type, read_code(v, "control_type", where, kControlTypes));
  TRY(range_value, optional_number(v, "range_value", where));
  TRY(range_maximum, optional_number(v, "range_maximum", where));
  TRY(value, optional_text(v, "value", where));
  // Scene files default the texts to "" and the control type to 50025 (Custom). The range values
  // stay optional, so absent ones remain absent.
  e.properties = {.name = name.value_or(""),
                  .class_name = class_name.value_or(""),
                  .automation_id = automation_id.value_or(""),
                  .control_type = static_cast<ControlType>(control_type.value_or(50025)),
                  .range_value = range_value,
                  .range_maximum = range_maximum};
  e.value = value;
  if (const Json* u = field(v, "unreadable"); u != nullptr) {
    if (!u->is_array()) return error(where + ".unreadable", "expected an array of property names");
    for (const auto& p : *u) {
      TRY(code, code_of(p, where + ".unreadable", kProperties, /*numbers_allowed=*/false));
      e.unreadable.push_back(static_cast<Property>(code));
    }
  }
  TRY(fail, read_failures(v, where, {"find_all", "find_first", "length", "fetch", "value"}));
  e.fail = std::move(fail);
  if (const Json* c = field(v, "children"); c != nullptr) {
    if (!c->is_array()) return error(where + ".children", "expected an array of elements");
    for (std::size_t i = 0; i < c->size(); ++i) {
      // Each child's path carries its index, e.g. "windows[0].elements[2].children[1]", so errors
      // point at the exact element.
      TRY(child, read_element((*c)[i], where + ".children[" + std::to_string(i) + "]", depth + 1));
      e.children.push_back(std::move(child));
    }
  }
  return e;
}

// `handles` is shared across the whole scene, top-level and child windows alike, so a handle must
// be unique everywhere and not just among siblings.
Read<SimWindow> read_window(const Json& v, const std::string& where, std::set<WindowHandle>& handles, int depth) {
  if (depth > 64) return error(where, "windows nested too deeply");
  // `readMs` is the one key in camelCase; spelling it `read_ms` fails as an unknown key.
  if (auto r = check_keys(v, where, {"handle", "visible", "title", "pid", "readMs", "children", "elements", "fail"}); !r) {
    return std::unexpected(r.error());
  }
  SimWindow w;
  TRY(handle, optional_integer<WindowHandle>(v, "handle", where));
  // Zero counts as missing, so every window has a handle above 0.
  if (!handle || *handle == 0) return error(where, "missing field `handle` (a number above 0)");
  if (!handles.insert(*handle).second) return error(where, "handle " + std::to_string(*handle) + " is used twice");
  w.handle = *handle;
  // Without `visible` the window keeps its default of visible.
  if (const Json* vis = field(v, "visible"); vis != nullptr) {
    if (!vis->is_boolean()) return error(where + ".visible", "expected a boolean, found " + json::describe(*vis));
    w.visible = vis->get<bool>();
  }
  TRY(title, optional_text(v, "title", where));
  w.title = title.value_or("");
  TRY(pid, optional_integer<std::uint32_t>(v, "pid", where));
  w.pid = pid.value_or(0);
  TRY(read_ms, optional_integer<std::uint32_t>(v, "readMs", where));
  w.read_ms = read_ms.value_or(0);
  TRY(fail, read_failures(v, where, {"title", "child_windows", "accessible_object", "element", "find_all",
                                     "find_first", "length", "value"}));
  w.fail = std::move(fail);
  if (const Json* c = field(v, "children"); c != nullptr) {
    if (!c->is_array()) return error(where + ".children", "expected an array of windows");
    for (std::size_t i = 0; i < c->size(); ++i) {
      TRY(child, read_window((*c)[i], where + ".children[" + std::to_string(i) + "]", handles, depth + 1));
      w.children.push_back(std::move(child));
    }
  }
  if (const Json* es = field(v, "elements"); es != nullptr) {
    if (!es->is_array()) return error(where + ".elements", "expected an array of elements");
    for (std::size_t i = 0; i < es->size(); ++i) {
      // Element depth restarts at 0 for each window; window nesting has its own limit.
      TRY(e, read_element((*es)[i], where + ".elements[" + std::to_string(i) + "]", 0));
      w.elements.push_back(std::move(e));
    }
  }
  return w;
}

// Here `fail` is a plain text, the reason the image path cannot be read, not a map of steps.
Read<SimProcess> read_process(const Json& v, const std::string& where) {
  if (auto r = check_keys(v, where, {"pid", "image", "fail"}); !r) return std::unexpected(r.error());
  SimProcess p;
  TRY(pid, optional_integer<std::uint32_t>(v, "pid", where));
  if (!pid) return error(where, "missing field `pid`");
  p.pid = *pid;
  TRY(image, optional_text(v, "image", where));
  TRY(fail, optional_text(v, "fail", where));
  // Exactly one of `image` and `fail` must be given; it decides whether `image` holds a path or an
  // error.
  if (image && fail) return error(where, "give either `image` or `fail`");
  if (image) p.image = *image;
  else if (fail) p.image = std::unexpected(*fail);
  else return error(where, "missing field `image`");
  return p;
}

// An absent or null list is empty. Items are read in order, each with the path "key[i]", and the
// first bad item fails the list.
template <class T, class F>
Read<std::vector<T>> read_list(const Json& scene, std::string_view key, F&& read_one) {
  std::vector<T> out;
  const Json* list = field(scene, key);
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return error(std::string(key), "expected an array, found " + json::describe(*list));
  for (std::size_t i = 0; i < list->size(); ++i) {
    TRY(item, read_one((*list)[i], std::string(key) + "[" + std::to_string(i) + "]"));
    out.push_back(std::move(item));
  }
  return out;
}

// Errors at this level use "top" as their path.
Read<SimScene> read_scene(const Json& v) {
  if (auto r = check_keys(v, "top", {"sessions", "windows", "processes", "foreground", "fail"}); !r) {
    return std::unexpected(r.error());
  }
  SimScene scene;
  TRY(sessions, read_list<SimSession>(v, "sessions", read_session));
  // Declared here so that the lambda passes the same set into every top-level window's recursion.
  std::set<WindowHandle> handles;
  TRY(windows, read_list<SimWindow>(v, "windows", [&](const Json& w, const std::string& at) {
        return read_window(w, at, handles, 0);
      }));
  TRY(processes, read_list<SimProcess>(v, "processes", read_process));
  // The foreground handle is stored as given.
  TRY(foreground, optional_integer<WindowHandle>(v, "foreground", "top"));
  TRY(fail, read_failures(v, "top", {"sessions", "top_level_windows", "create_automation", "create_cache_request"}));
  scene.sessions = std::move(sessions);
  scene.windows = std::move(windows);
  scene.processes = std::move(processes);
  scene.foreground = foreground;
  scene.fail = std::move(fail);
  return scene;
}

#undef TRY

}  // namespace

// JSON syntax errors get the same "scene: " prefix as the errors found while reading the scene.
std::expected<SimScene, std::string> read_sim_scene(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed) return std::unexpected("scene: " + parsed.error());
  auto scene = read_scene(*parsed);
  if (!scene) return std::unexpected(scene.error().text());
  return std::move(*scene);
}

std::expected<SimScene, std::string> read_sim_scene_file(const std::filesystem::path& path) {
  // Binary mode hands the file's bytes to the parser unchanged; the whole file is read into
  // memory.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("scene: cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  auto scene = read_sim_scene(s.str());
  // Prefixes the file name, so a test failure reads e.g. "player.json: scene: sessions[0]: missing
  // field `app_id`".
  if (!scene) return std::unexpected(path.filename().string() + ": " + scene.error());
  return scene;
}

}  // namespace tovik::platform
