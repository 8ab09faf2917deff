// What an installed application says of itself in its desktop entry (the .desktop file in the
// XDG data folders): its categories, such as "AudioVideo;Audio;Player;". The entries are read
// with GLib's key-file reader and kept for the life of the object, since an entry rarely
// changes while the program runs. Depends on GLib and the standard library only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::platform {

// The folders that hold desktop entries, most important first: "applications" under
// $XDG_DATA_HOME (or ~/.local/share), then under each folder of $XDG_DATA_DIRS (or
// /usr/local/share and /usr/share). Relative folders are left out, as the XDG rules say.
std::vector<std::filesystem::path> desktop_entry_folders();

class DesktopEntries {
 public:
  explicit DesktopEntries(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}

  // The Categories of the entry with this desktop file id ("vlc", "org.gnome.Rhythmbox3", with
  // or without ".desktop"), from the first folder that has it; empty when no folder has a
  // readable entry, or when the id is not a plain file name. Safe to call from several threads.
  std::vector<std::string> categories(std::string_view desktop_id);

 private:
  std::vector<std::filesystem::path> folders_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>, std::less<>> cache_;
};

}  // namespace tovik::platform
