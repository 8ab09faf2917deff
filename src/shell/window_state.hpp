// The saved state of the tracked windows: ".window-state.json" in the per-user configuration
// folder, one object keyed by label; the aspects that a save writes and a restore applies are
// a bit set. No Qt here, so the shell applies what this gives back, and the atomic write is
// done by hand rather than with QSaveFile.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tovik::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

namespace state_flags {
inline constexpr unsigned kSize = 1, kPosition = 2, kMaximized = 4, kVisible = 8, kDecorations = 16,
                          kFullscreen = 32;
}

struct WindowState {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  int prev_x = 0;  // the position before the window was maximized
  int prev_y = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = true;
  bool fullscreen = false;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

// The file holds a few windows' sizes and places; a longer one counts as damaged, as a settings
// file over its own bound does.
inline constexpr std::size_t kMaxStateBytes = 1024 * 1024;

// The states in the file; an empty set when it is missing, unreadable, no regular file or
// longer than `kMaxStateBytes`, and entries that are not objects are skipped.
WindowStates load_window_states(const std::filesystem::path& file);
// Writes the whole file atomically (temporary file in the same folder, flushed, renamed).
std::expected<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states);

// `saved` with the aspects of `flags` taken from `current`; the others keep their saved value.
WindowState merge_window_state(const WindowState& saved, const WindowState& current, unsigned flags);

}  // namespace tovik::shell
