// Desktop entries: where they are looked up and what their categories say, over the tests'
// entries and folders of the test's own.
#include "platform/linux/desktop_entries.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// desktop_entry_folders lists the user folder first (XDG_DATA_HOME, else HOME/.local/share), then
// the system folders (XDG_DATA_DIRS, else /usr/local/share and /usr/share), each with applications
// appended. Relative and empty entries are dropped, and when every system entry is dropped the
// defaults stand in, as the last row shows.
TEST(DesktopEntryFolders, FollowTheXdgDataFolders) {
  struct Row {
    const char* name;
    // std::nullopt leaves the variable unset for the row; with neither XDG_DATA_HOME nor HOME set,
    // no user folder is listed.
    std::optional<std::string> data_home, home, data_dirs;
    std::vector<fs::path> expected;
  } rows[] = {
      {"defaults", std::nullopt, "/home/u", std::nullopt,
       {"/home/u/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}},
      {"both set", "/d/home", "/home/u", "/a:/b/",
       {"/d/home/applications", "/a/applications", "/b/applications"}},
      {"relative folders are left out", "relative", "/home/u", "x:/a::y",
       {"/home/u/.local/share/applications", "/a/applications"}},
      {"only relative system folders", std::nullopt, std::nullopt, "x:y",
       {"/usr/local/share/applications", "/usr/share/applications"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env({{"XDG_DATA_HOME", row.data_home}, {"HOME", row.home}, {"XDG_DATA_DIRS", row.data_dirs}});
    EXPECT_EQ(desktop_entry_folders(), row.expected);
  }
}

// Ids match with or without the .desktop suffix. An empty id, an id with a folder part or one
// starting with a dot finds nothing. Categories keep the file's order, desktop names included.
TEST(DesktopEntries, CategoriesOfAnEntry) {
  DesktopEntries entries({testing::test_fixture("desktop-entries/applications")});
  const std::vector<std::string> none;
  struct Row {
    const char* id;
    std::vector<std::string> expected;
  } rows[] = {
      {"org.example.TuneBox", {"GNOME", "GTK", "AudioVideo", "Audio", "Player"}},
      {"org.example.TuneBox.desktop", {"GNOME", "GTK", "AudioVideo", "Audio", "Player"}},
      {"org.example.Watch", {"AudioVideo", "Video", "Player"}},
      {"org.example.Plain", {}},    // no Categories key
      {"org.example.Broken", {}},   // not a key file
      {"org.example.Missing", {}},
      {"", {}},
      {"../applications/org.example.Watch", {}},
      {"applications/org.example.Watch", {}},
      {".hidden", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(entries.categories(row.id), row.expected);
  }
}

// Creates the parent folders first, since the test's folders start empty; the stream is closed,
// and its text written, at the end of the statement.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(DesktopEntries, TheFirstFolderWithTheEntryDecidesAndEntriesAreKept) {
  TempDir dir;
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  write(second / "org.example.Player.desktop", "[Desktop Entry]\nName=P\nCategories=AudioVideo;Video;\n");
  write(second / "org.example.Other.desktop", "[Desktop Entry]\nName=O\nCategories=Audio;\n");
  // An entry in the first folder hides the second's, even one without categories.
  write(first / "org.example.Other.desktop", "[Desktop Entry]\nName=O\n");
  DesktopEntries entries({first, second});
  EXPECT_EQ(entries.categories("org.example.Player"), (std::vector<std::string>{"AudioVideo", "Video"}));
  EXPECT_EQ(entries.categories("org.example.Other"), std::vector<std::string>{});

  // What was read once stands for the life of the object.
  fs::remove(second / "org.example.Player.desktop");
  // This file appears only after the object was built and is still found, so a folder is not
  // listed once and for all at construction; only ids already read keep their first answer.
  write(first / "org.example.New.desktop", "[Desktop Entry]\nCategories=Audio;\n");
  EXPECT_EQ(entries.categories("org.example.Player"), (std::vector<std::string>{"AudioVideo", "Video"}));
  EXPECT_EQ(entries.categories("org.example.New"), std::vector<std::string>{"Audio"});
}

// The file holds a valid Categories line but over 300 KiB of comment text. Past the reader's size
// limit the whole file counts as no entry, so categories comes back empty.
TEST(DesktopEntries, AnOversizedFileIsNoEntry) {
  TempDir dir;
  write(dir.path() / "big.desktop", "[Desktop Entry]\nCategories=Audio;\n# " + std::string(300 * 1024, 'x') + "\n");
  DesktopEntries entries({dir.path()});
  EXPECT_EQ(entries.categories("big"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovik::platform
