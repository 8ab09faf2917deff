#include "detect/window_scan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "detect/media_sessions.hpp"
#include "detect/player_windows.hpp"
#include "support/text.hpp"

namespace tovik::detect {
namespace {

using platform::WindowHandle;

// The Windows executables, then the Linux ones of the same programs (the Linux builds of VLC and
// mpv; of the apps, those that exist for Linux).
constexpr std::array<std::string_view, 17> kPlayerExes = {
    "vlc.exe", "mpc-hc.exe", "mpc-hc64.exe", "mpc-be.exe", "mpc-be64.exe", "mpv.exe", "mpvnet.exe",
    "potplayer.exe", "potplayer64.exe", "potplayermini.exe", "potplayermini64.exe", "wmplayer.exe",
    "microsoft.media.player.exe", "video.ui.exe", "movieboxpro.exe",
    "vlc", "mpv"};

constexpr std::array<std::string_view, 22> kAppExes = {
    "applicationframehost.exe", "netflix.exe", "disneyplus.exe", "primevideo.exe", "appletv.exe", "plex.exe",
    "plex htpc.exe", "plexmediaplayer.exe", "jellyfin media player.exe", "jellyfinmediaplayer.exe",
    "stremio.exe", "kodi.exe", "crunchyroll.exe", "hulu.exe", "max.exe",
    "plex", "plexmediaplayer", "jellyfinmediaplayer", "stremio", "kodi", "kodi.bin", "kodi-x11"};

std::string_view file_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool same_candidate(const NowPlaying& a, const NowPlaying& b) {
  return a.title == b.title && a.episode == b.episode && a.source == b.source;
}

// What one handle's accessibility tree shows of the MovieBox Pro controls.
MovieBoxControls read_handle_controls(platform::AccessibilitySource& accessibility, WindowHandle handle) {
  using platform::ControlType;
  using platform::Property;
  MovieBoxControls found;
  auto automation = create_ui_automation(accessibility);
  if (!automation) return found;
  auto element = (*automation)->element_from_window(handle);
  if (!element || !*element) return found;
  auto cache = (*automation)->create_cache_request(
      {Property::Name, Property::AutomationId, Property::ControlType, Property::RangeValue, Property::RangeMaximum});
  if (!cache) return found;
  const platform::Condition condition = platform::Condition::any_of(
      {platform::Condition::control_type_is(ControlType::Text), platform::Condition::control_type_is(ControlType::Slider)});
  auto array = (*element)->find_all_descendants(condition, *cache);
  if (!array || !*array) return found;
  auto length = (*array)->length();
  if (!length) return found;
  for (std::size_t i = 0; i < *length && !(found.clock && found.bar); ++i) {
    auto item = (*array)->element(i);
    if (!item || !*item) continue;
    const platform::ElementProperties& p = (*item)->cached();
    if (p.control_type == ControlType::Slider) {
      // A value that is not a finite number does not read as one.
      if (!found.bar && p.automation_id == "SliderProgress" && p.range_value && p.range_maximum &&
          std::isfinite(*p.range_value) && std::isfinite(*p.range_maximum) && *p.range_maximum > 0) {
        found.bar = std::clamp(*p.range_value / *p.range_maximum, 0.0, 1.0);
      }
    } else if (!found.clock) {
      const std::string name = p.name.value_or("");
      if (parse_player_clock(name)) found.clock = name;
    }
  }
  return found;
}

}  // namespace

std::optional<std::string_view> classify_exe(std::string_view exe) {
  const std::string name = text::to_lower_unicode(file_name(exe));
  if (is_one_of(name, kPlayerExes)) return "player";
  if (classify_app_id(name).kind == AppKind::Kind::Browser) return "browser";
  if (is_one_of(name, kAppExes)) return "app";
  return std::nullopt;
}

// Windows gives a "\" path; the last "/" is taken too, so that a backend with "/" paths works.
std::optional<std::string> process_image_name(platform::WindowSource& windows, std::uint32_t pid) {
  platform::Result<std::string> path = windows.process_image_path(pid);
  if (!path) return std::nullopt;
  return std::string(file_name(*path));
}

std::optional<std::string> window_text(platform::WindowSource& windows, WindowHandle window) {
  platform::Result<std::string> title = windows.window_title(window);
  if (!title || title->empty()) return std::nullopt;
  return std::move(*title);
}

platform::Result<std::unique_ptr<platform::Automation>> create_ui_automation(
    platform::AccessibilitySource& accessibility) {
  auto automation = accessibility.create_automation();
  if (automation && !*automation) return std::unexpected(std::string("no automation object"));
  return automation;
}

bool is_moviebox_pro_exe(std::string_view exe) {
  return text::to_lower_unicode(file_name(exe)) == "movieboxpro.exe";
}

MovieBoxControls read_moviebox_app_controls(const platform::Desktop& desktop, WindowHandle window) {
  // The player draws its controls in child windows; what an earlier window shows wins.
  std::vector<WindowHandle> handles{window};
  if (auto children = desktop.windows->child_windows(window)) {
    handles.insert(handles.end(), children->begin(), children->end());
  }
  MovieBoxControls out;
  for (WindowHandle handle : handles) {
    if (out.clock && out.bar) break;
    MovieBoxControls found = read_handle_controls(*desktop.accessibility, handle);
    if (!out.clock) out.clock = std::move(found.clock);
    if (!out.bar) out.bar = found.bar;
  }
  return out;
}

std::expected<WindowScan, std::string> scan_windows(const ScanEnv& env) {
  platform::WindowSource& windows = *env.desktop.windows;
  auto handles = windows.top_level_windows();
  if (!handles) return std::unexpected("window titles: " + handles.error());

  // A process's executable is read once per scan, however many windows it has.
  std::map<std::uint32_t, std::optional<std::string>> exe_of_pid;
  auto exe_name = [&](std::uint32_t pid) -> const std::optional<std::string>& {
    auto it = exe_of_pid.find(pid);
    if (it == exe_of_pid.end()) it = exe_of_pid.emplace(pid, process_image_name(windows, pid)).first;
    return it->second;
  };

  std::vector<WindowInfo> listed;
  for (WindowHandle handle : *handles) {
    if (!windows.is_visible(handle)) continue;
    std::optional<std::string> title = window_text(windows, handle);
    if (!title) continue;
    const std::uint32_t pid = windows.process_id(handle);
    if (pid == 0) continue;
    const std::optional<std::string>& exe = exe_name(pid);
    if (!exe) continue;
    WindowInfo info{std::nullopt, *exe, std::move(*title), std::nullopt};
    if (is_moviebox_pro_exe(*exe)) {
      MovieBoxControls controls = read_moviebox_app_controls(env.desktop, handle);
      info.clock = std::move(controls.clock);
      info.bar = controls.bar;
    }
    listed.push_back(std::move(info));
  }

  struct Foreground {
    std::string exe;
    std::string title;
  };
  std::optional<Foreground> front;
  if (std::optional<WindowHandle> handle = windows.foreground_window()) {
    Foreground f;
    f.title = window_text(windows, *handle).value_or("");
    const std::uint32_t pid = windows.process_id(*handle);
    const std::optional<std::string> exe = pid != 0 ? exe_name(pid) : std::nullopt;
    f.exe = exe ? *exe : "pid " + std::to_string(pid);
    front = std::move(f);
  }

  const MonoTime now = env.clock.mono();
  WindowScan scan;
  scan.limit = windows.listing_limit();
  for (WindowInfo& info : listed) {
    const std::optional<std::string_view> role = classify_exe(info.exe);
    if (!role) continue;
    WindowRow row = evaluate_player_window(info.exe, info.title, *role, std::move(info.clock), info.bar, now);
    if (row.candidate) {
      const bool duplicate = std::any_of(scan.windows.begin(), scan.windows.end(), [&](const WindowRow& earlier) {
        return earlier.candidate && same_candidate(*earlier.candidate, *row.candidate);
      });
      if (duplicate) {
        row.candidate.reset();
        row.decision = std::string(kIgnoredDuplicate);
      }
    }
    scan.windows.push_back(std::move(row));
  }
  if (front) {
    const std::optional<std::string_view> role = classify_exe(front->exe);
    WindowRow row = evaluate_player_window(front->exe, front->title, role.value_or("foreground"), std::nullopt,
                                           std::nullopt, now);
    row.candidate.reset();
    row.decision = role ? "info only: foreground window (" + std::string(*role) + "; see its row above)"
                        : std::string("info only: foreground window (not a known player)");
    scan.foreground = std::move(row);
  }
  return scan;
}

}  // namespace tovik::detect
