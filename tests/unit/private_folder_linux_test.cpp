// Private folders for the single-instance socket: made 0700 where missing, refused when they
// are open to others, another user's, a link or no folder, and the runtime folder used only
// when it is private.
#include "platform/private_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/test_paths.hpp"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

// lstat reads a link's own mode rather than its target's. The mask keeps the setuid, setgid and
// sticky bits along with the permissions.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// chmod sets the mode exactly after creation, since the creation mode is narrowed by the umask.
fs::path folder_with_mode(const fs::path& p, mode_t mode) {
  fs::create_directories(p);
  ::chmod(p.c_str(), mode);
  return p;
}

TEST(PrivateFolder, MissingFolderIsMadeForTheUserAlone) {
  testing::TempDir dir;
  // A permissive umask does not open it up.
  const mode_t old_umask = ::umask(0);
  const fs::path folder = dir.path() / "cache" / "app" / "instance";
  const auto made = ensure_private_folder(folder);
  // A second call on the now existing folder, written with a trailing slash, must also succeed.
  const auto again = ensure_private_folder(folder.string() + "/");
  ::umask(old_umask);
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(PrivateFolder, FoldersThatOthersCouldUseAreRefused) {
  testing::TempDir dir;
  const fs::path open_folder = folder_with_mode(dir.path() / "open", 0755);
  const fs::path group_folder = folder_with_mode(dir.path() / "group", 0770);
  // The message leaves out the sticky bit: 01777 is reported as 0777.
  const fs::path sticky_tmp = folder_with_mode(dir.path() / "tmp", 01777);
  const fs::path target = folder_with_mode(dir.path() / "target", 0700);
  // A link is refused even though its target would pass.
  fs::create_directory_symlink(target, dir.path() / "link");
  std::ofstream(dir.path() / "file") << "x";
  struct Row {
    std::string name;
    fs::path folder;
    std::string why;
  };
  std::vector<Row> rows = {
      {"open to others", open_folder, "other users may use it (mode 0755)"},
      {"open to the group", group_folder, "other users may use it (mode 0770)"},
      {"like /tmp", sticky_tmp, "other users may use it (mode 0777)"},
      {"a link to a private folder", dir.path() / "link", "it is not a folder"},
      {"a file", dir.path() / "file", "it is not a folder"},
      {"relative", "instance", "it is not an absolute path"},
  };
  // Another user's folder: made so as root, else one that root owns.
  if (::geteuid() == 0) {
    const fs::path theirs = folder_with_mode(dir.path() / "theirs", 0700);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    rows.push_back({"another user's", theirs, "it belongs to another user"});
  } else {
    rows.push_back({"another user's", "/", "it belongs to another user"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto checked = ensure_private_folder(row.folder);
    ASSERT_FALSE(checked.has_value());
    // Every refusal names the folder and the one reason, in a fixed form.
    EXPECT_EQ(checked.error(), "cannot use the folder " + row.folder.string() + ": " + row.why);
    // Nothing is changed on the way.
    if (row.folder == open_folder) EXPECT_EQ(mode_of(open_folder), 0755u);
  }
}

TEST(PrivateFolder, TheRuntimeFolderIsUsedOnlyWhenPrivate) {
  testing::TempDir dir;
  const fs::path own = dir.path() / "own";
  const fs::path runtime = folder_with_mode(dir.path() / "run", 0700);
  const fs::path shared = folder_with_mode(dir.path() / "shared", 0755);
  // Only an absolute, existing, private runtime folder is taken. An empty, relative, shared or
  // missing one gives the own folder.
  EXPECT_EQ(runtime_or_own_folder(runtime.string(), own), runtime);
  EXPECT_EQ(runtime_or_own_folder("", own), own);
  EXPECT_EQ(runtime_or_own_folder("run", own), own);
  EXPECT_EQ(runtime_or_own_folder(shared.string(), own), own);
  EXPECT_EQ(runtime_or_own_folder((dir.path() / "missing").string(), own), own);
  EXPECT_FALSE(fs::exists(own));  // choosing makes nothing
}

}  // namespace
}  // namespace tovik::platform
