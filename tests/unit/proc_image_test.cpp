// The executable of a process from /proc: the link's target, the short name where the link
// cannot be read, a deleted executable's path without the kernel's mark, and the errors.
#include "platform/linux/proc_image.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/peer_process.hpp"
#include "support/test_paths.hpp"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

TEST(ReadProcessImagePath, GivesTheExecutablesFullPath) {
  const auto image = read_process_image_path(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(*image, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(fs::path(*image).filename(), "proc_image_test");
}

TEST(ReadProcessImagePath, FallsBackToTheShortNameOfAProcessWithoutLink) {
  // An ended child that is not reaped yet keeps its short name but loses its executable link.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  const auto image = read_process_image_path(static_cast<std::uint32_t>(child));
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(*image, "proc_image_test");
}

// Starts a copy of sleep under `path` and waits (bounded) until the copy runs.
std::optional<testing::ChildProcess> run_copy(const fs::path& path) {
  fs::copy_file("/bin/sleep", path);
  fs::permissions(path, fs::perms::owner_all);
  auto child = testing::ChildProcess::start({path.string(), "60"});
  if (!child) return std::nullopt;
  const std::string exe = "/proc/" + std::to_string(child->pid()) + "/exe";
  for (int i = 0; i < 3000; ++i) {
    std::error_code ec;
    if (fs::read_symlink(exe, ec).filename() == path.filename()) return std::move(*child);
    ::usleep(10'000);
  }
  return std::nullopt;
}

TEST(ReadProcessImagePath, NamesADeletedExecutableByItsPath) {
  testing::TempDir dir;
  const fs::path copy = dir.path() / "vlc";
  auto child = run_copy(copy);
  ASSERT_TRUE(child) << "the copy of sleep did not start";
  // The file goes while the program runs, as a package upgrade replaces a running player.
  fs::remove(copy);
  const auto image = read_process_image_path(static_cast<std::uint32_t>(child->pid()));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(*image, copy.string());
}

TEST(ReadProcessImagePath, KeepsTheMarkInTheNameOfAFileThatExists) {
  testing::TempDir dir;
  const fs::path copy = dir.path() / "player (deleted)";
  auto child = run_copy(copy);
  ASSERT_TRUE(child) << "the copy of sleep did not start";
  const auto image = read_process_image_path(static_cast<std::uint32_t>(child->pid()));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(*image, copy.string());
}

TEST(ReadProcessImagePath, ErrorsNameTheProcess) {
  EXPECT_EQ(read_process_image_path(0).error(), "process 0 cannot be named");
  // Above the kernel's largest process id.
  EXPECT_EQ(read_process_image_path(4'194'305).error(), "process 4194305 cannot be named (No such file or directory)");
}

}  // namespace
}  // namespace tovik::platform
