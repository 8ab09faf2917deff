/*
 * Loads the per-label window states from one JSON object, writes them back, and merges a newly
 * taken state into a saved one aspect by aspect. Loading reads the text only from a bounded
 * regular file, parses it without exceptions and copies only fields of the right JSON type, so a
 * damaged file gives defaults rather than a failure. Saving builds the whole object first, then
 * writes a sibling ".tmp" file, syncs it and renames it over the target, and removes the temporary
 * when any of these steps fails. The merge works on values alone and touches no file.
 */
#include "shell/window_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "support/json.hpp"

namespace tovik::shell {
namespace {

// A missing key or a value of the wrong JSON type leaves `out` as it was, so the WindowState
// default stands: "width": "800" or 800.5 keeps width at 0. Booleans get their own branch because
// an integer field must not take true or false, and a bool field must not take 1.
template <class T>
void read_field(const json::Json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->template get<bool>();
  } else {
    if (it->is_number_integer()) out = it->template get<T>();
  }
}

// errno must still hold the failing call's code, which is why callers build the message before
// close or unlink can change it.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The whole file when it is a regular file of at most `kMaxStateBytes`; none otherwise. Opened
// without blocking, so that a FIFO in its place cannot hold the start.
std::optional<std::string> read_state_file(const std::filesystem::path& file) {
  // O_CLOEXEC keeps the descriptor out of child processes; fstat on this descriptor, not a stat of
  // the path, checks the very file that is then read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxStateBytes)) {
    text.emplace();
    char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // st_size was only a snapshot, so the bound is checked again on every chunk; exactly
      // kMaxStateBytes is accepted, one byte more is not.
      if (n < 0 || text->size() + static_cast<std::size_t>(n) > kMaxStateBytes) {
        text.reset();  // unreadable, or grown past the bound since the size was taken
        break;
      }
      // An empty regular file yields an empty string, not nullopt; it then fails to parse into an
      // object and gives an empty set.
      if (n == 0) break;
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

WindowStates load_window_states(const std::filesystem::path& file) {
  WindowStates states;
  const std::optional<std::string> text = read_state_file(file);
  if (!text) return states;
  // With exceptions off, malformed text gives a discarded value, which is no object, so the next
  // test covers bad syntax as well as a top-level array or number.
  const json::Json root = json::Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return states;
  for (const auto& [label, value] : root.items()) {
    if (!value.is_object()) continue;
    WindowState s;
    read_field(value, "width", s.width);
    read_field(value, "height", s.height);
    read_field(value, "x", s.x);
    read_field(value, "y", s.y);
    read_field(value, "prev_x", s.prev_x);
    read_field(value, "prev_y", s.prev_y);
    read_field(value, "maximized", s.maximized);
    read_field(value, "visible", s.visible);
    read_field(value, "decorated", s.decorated);
    read_field(value, "fullscreen", s.fullscreen);
    // A label whose object holds none of the known keys still gets an entry, with all defaults.
    states[label] = s;
  }
  return states;
}

std::expected<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  // OrderedJson keeps each entry's keys in the order written here; labels come in the map's sorted
  // order.
  json::OrderedJson root = json::OrderedJson::object();
  for (const auto& [label, s] : states) {
    json::OrderedJson value;
    value["width"] = s.width;
    value["height"] = s.height;
    value["x"] = s.x;
    value["y"] = s.y;
    value["prev_x"] = s.prev_x;
    value["prev_y"] = s.prev_y;
    value["maximized"] = s.maximized;
    value["visible"] = s.visible;
    value["decorated"] = s.decorated;
    value["fullscreen"] = s.fullscreen;
    root[label] = value;
  }
  const std::string text = root.dump(2);

  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return std::unexpected("cannot create " + file.parent_path().string() + ": " + error.message());
  // The temporary sits in the same folder so that the rename stays on one file system; O_TRUNC
  // discards a leftover from an earlier failed save, and 0600 limits it to the owner.
  const std::filesystem::path temporary = file.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_error("cannot write " + temporary.string()));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure too, so the loop cannot spin without progress.
    if (n <= 0) {
      const std::string message = system_error("cannot write " + temporary.string());
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(message);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename so that the file that takes the target's name has its
  // contents on disk; an error from close also counts as a failed write.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string message = system_error("cannot write " + temporary.string());
    ::unlink(temporary.c_str());
    return std::unexpected(message);
  }
  // rename replaces the old file in one step: a reader sees either the old file whole or the new
  // one whole.
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const std::string message = system_error("cannot replace " + file.string());
    ::unlink(temporary.c_str());
    return std::unexpected(message);
  }
  return {};
}

// Example: saved 800×600 at (10,20), current 1024×768 at (0,0), flags kSize gives 1024×768 at
// (10,20). prev_x and prev_y travel with the position bit; flags 0 returns `saved` unchanged.
WindowState merge_window_state(const WindowState& saved, const WindowState& current, unsigned flags) {
  WindowState out = saved;
  if (flags & state_flags::kSize) {
    out.width = current.width;
    out.height = current.height;
  }
  if (flags & state_flags::kPosition) {
    out.x = current.x;
    out.y = current.y;
    out.prev_x = current.prev_x;
    out.prev_y = current.prev_y;
  }
  if (flags & state_flags::kMaximized) out.maximized = current.maximized;
  if (flags & state_flags::kVisible) out.visible = current.visible;
  if (flags & state_flags::kDecorations) out.decorated = current.decorated;
  if (flags & state_flags::kFullscreen) out.fullscreen = current.fullscreen;
  return out;
}

}  // namespace tovik::shell
