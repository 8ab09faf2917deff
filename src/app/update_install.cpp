#include "app/update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovik {
namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path running_program_path() {
#if defined(__linux__)
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return path;
#endif
  return {};
}

std::expected<void, std::string> install_update_package(const std::filesystem::path& program,
                                                        std::span<const std::uint8_t> package) {
#if defined(__linux__)
  // A signed package for another system would leave a program that cannot start.
  static constexpr std::uint8_t kElfMagic[] = {0x7f, 'E', 'L', 'F'};
  if (package.size() < sizeof kElfMagic || std::memcmp(package.data(), kElfMagic, sizeof kElfMagic) != 0) {
    return std::unexpected(std::string("the update package is not a program for this system"));
  }
  if (program.empty()) return std::unexpected(std::string("cannot find the program file to replace"));
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("cannot find the program file " + program.string());
  }
  const std::filesystem::path folder = program.parent_path().empty() ? "." : program.parent_path();
  if (::access(program.c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK | X_OK) != 0) {
    return std::unexpected("cannot install the update: " + program.string() +
                           " is not writable; install the new version by hand");
  }
  std::string temp = (folder / ("." + program.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("cannot install the update: cannot create a file in " + folder.string()));
  std::string failure;
  if (!write_all(fd, package)) failure = errno_text("cannot install the update: cannot write the new program");
  if (failure.empty() && ::fchmod(fd, st.st_mode & 07777) != 0) failure = errno_text("cannot install the update: cannot set the new program's permissions");
  if (failure.empty() && ::fsync(fd) != 0) failure = errno_text("cannot install the update: cannot flush the new program");
  if (::close(fd) != 0 && failure.empty()) failure = errno_text("cannot install the update: cannot close the new program");
  if (failure.empty() && ::rename(temp.c_str(), program.c_str()) != 0) {
    failure = errno_text("cannot install the update: cannot replace " + program.string());
  }
  if (!failure.empty()) {
    ::unlink(temp.c_str());
    return std::unexpected(failure);
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
#else
  (void)program;
  (void)package;
  return std::unexpected(std::string("installing updates is not available on this system"));
#endif
}

}  // namespace tovik
