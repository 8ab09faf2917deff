// A scripted desktop for tests: media sessions, windows with their processes, the foreground
// window, child windows and accessibility trees, with a failure injectable at every step. Built
// in code as a `SimScene` or read from a JSON scene (format: tests/fixtures/README.md).
// Depends on the platform interfaces and support/ only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"
#include "support/clock.hpp"

namespace tovik::platform {

// A step that fails with `text`: on the calls numbered in `calls` (1-based, counted per object
// and step), or on every call when `calls` is empty.
struct SimFailure {
  std::string text{};
  std::vector<std::uint32_t> calls{};
};
// Step name -> failure. The steps of each object are listed where the object is declared.
using SimFailures = std::map<std::string, SimFailure, std::less<>>;

// Steps: "app_id", "playback_status", "media_properties", "timeline".
struct SimSession {
  MediaSession session{};
  // When set, the timeline's last update lies this many seconds before the moment of reading.
  std::optional<double> updated_ago_seconds{};
  SimFailures fail{};
};

// Steps: "find_all", "find_first", "length" (counting what a search from here found),
// "fetch" (taking this element out of a search's result), "value".
struct SimElement {
  // What searches compare and caches copy. A property left absent here reads as unreadable;
  // scene files default the texts to "" and the control type to Custom instead.
  ElementProperties properties{};
  std::optional<std::string> value{};  // the value pattern's value; none: no value pattern
  std::vector<Property> unreadable{};  // cached reads of these fail
  std::vector<SimElement> children{};
  SimFailures fail{};
};

// Steps: "title", "child_windows", "accessible_object", "element", and the element steps
// "find_all", "find_first", "length", "value" of the window's own element.
struct SimWindow {
  WindowHandle handle = 0;
  bool visible = true;
  std::string title{};
  std::uint32_t pid = 0;
  std::vector<SimWindow> children{};   // child windows (enumerated depth first)
  std::vector<SimElement> elements{};  // the children of the window's own element
  // How long making the window's element takes, in ms of the scene's monotonic clock: counted
  // against the scan's time for tree reads.
  std::uint32_t read_ms = 0;
  SimFailures fail{};
};

struct SimProcess {
  std::uint32_t pid = 0;
  Result<std::string> image{};  // the executable's full path, or why it cannot be read
};

// Steps: "sessions", "top_level_windows", "create_automation", "create_cache_request".
struct SimScene {
  std::vector<SimSession> sessions{};
  std::vector<SimWindow> windows{};  // top-level windows, topmost first
  std::vector<SimProcess> processes{};
  std::optional<WindowHandle> foreground{};
  SimFailures fail{};
};

std::expected<SimScene, std::string> read_sim_scene(std::string_view json_text);
std::expected<SimScene, std::string> read_sim_scene_file(const std::filesystem::path& path);

struct SimState;

class SimDesktop {
 public:
  // `clock` gives the moment of reading for relative timelines; it must outlive the desktop.
  explicit SimDesktop(SimScene scene, const Clock& clock = SystemClock::instance());
  ~SimDesktop();
  SimDesktop(const SimDesktop&) = delete;
  SimDesktop& operator=(const SimDesktop&) = delete;

  // The three sources over this scene, for one scan; they share its state and call counts.
  // The accessibility source keeps the scan's deadline for tree reads: with one set, making a
  // window's element at or after it fails with kTreeReadsOutOfTimeText (the time that the
  // windows' `read_ms` took counted on top of the clock).
  Desktop desktop() const;

  // How often a step was called: of the scene (its steps and "process_image",
  // "foreground_window"), or of one window (its steps and "visible", "process_id").
  std::uint32_t calls(std::string_view step) const;
  std::uint32_t calls(WindowHandle window, std::string_view step) const;

 private:
  std::shared_ptr<SimState> state_;
};

}  // namespace tovik::platform
