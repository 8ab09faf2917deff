/*
 * Finds the folders that hold desktop entries and reads the Categories list of one entry,
 * remembering each answer by id. desktop_entry_folders sets the search order from the XDG
 * variables, and DesktopEntries::categories walks that order. The cache is checked and filled
 * under the mutex, but the files are read without holding it.
 */
#include "platform/linux/desktop_entries.hpp"

#include <glib.h>

#include <cstdlib>
#include <memory>
#include <system_error>

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

// Desktop entries are a few kilobytes; a larger file is no entry worth reading.
constexpr std::uintmax_t kMaxEntryBytes = 256 * 1024;
// Players come and go; a cache that grows past this is started afresh.
constexpr std::size_t kMaxCachedEntries = 256;

// Splits a colon list and keeps only absolute items, e.g. "/a::rel:/b" gives /a and /b; an empty
// list gives none.
std::vector<fs::path> absolute_folders(std::string_view list) {
  std::vector<fs::path> out;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view item = list.substr(0, colon);
    if (!item.empty() && item.front() == '/') out.emplace_back(std::string(item));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// A desktop file id names a file in the folder itself: no path, no hidden or special name.
bool plain_file_name(std::string_view id) {
  return !id.empty() && id.size() <= 255 && id.front() != '.' && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

struct KeyFileFree {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};

std::vector<std::string> read_categories(const fs::path& file) {
  std::error_code ec;
  // On error, file_size returns its error value, which already exceeds the limit.
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > kMaxEntryBytes || ec) return {};
  std::unique_ptr<GKeyFile, KeyFileFree> key_file(g_key_file_new());
  if (!g_key_file_load_from_file(key_file.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return {};
  gsize length = 0;
  gchar** list = g_key_file_get_string_list(key_file.get(), "Desktop Entry", "Categories", &length, nullptr);
  std::vector<std::string> out;
  // The list is null when the key is missing; empty items are dropped.
  for (gsize i = 0; list != nullptr && i < length; ++i) {
    if (list[i] != nullptr && *list[i] != '\0') out.emplace_back(list[i]);
  }
  g_strfreev(list);
  return out;
}

}  // namespace

std::vector<fs::path> desktop_entry_folders() {
  std::vector<fs::path> data;
  const char* home_data = std::getenv("XDG_DATA_HOME");
  if (home_data != nullptr && *home_data == '/') {
    data.emplace_back(home_data);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    data.emplace_back(fs::path(home) / ".local" / "share");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::vector<fs::path> system = absolute_folders(dirs != nullptr ? dirs : "");
  // The defaults apply whenever no absolute folder remains, even if the variable is set.
  if (system.empty()) system = {"/usr/local/share", "/usr/share"};
  data.insert(data.end(), system.begin(), system.end());
  for (fs::path& folder : data) folder /= "applications";
  return data;
}

std::vector<std::string> DesktopEntries::categories(std::string_view desktop_id) {
  std::string id(desktop_id);
  // "vlc.desktop" and "vlc" become the same cache key.
  if (id.ends_with(".desktop")) id.resize(id.size() - 8);
  if (!plain_file_name(id)) return {};
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(id); it != cache_.end()) return it->second;
  }
  // Two threads may read the same entry at once; emplace keeps the first stored result, and each
  // still returns its own.
  std::vector<std::string> found;
  for (const fs::path& folder : folders_) {
    std::error_code ec;
    const fs::path file = folder / (id + ".desktop");
    if (!fs::exists(file, ec)) continue;
    found = read_categories(file);
    break;  // the first folder that has the entry decides, readable or not
  }
  std::lock_guard lock(mutex_);
  // The whole cache is dropped rather than evicting single entries; empty results are cached too.
  if (cache_.size() >= kMaxCachedEntries) cache_.clear();
  cache_.emplace(std::move(id), found);
  return found;
}

}  // namespace tovik::platform
