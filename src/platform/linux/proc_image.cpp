#include "platform/linux/proc_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "support/text.hpp"

namespace tovik::platform {
namespace {

constexpr std::size_t kMaxPathBytes = 64 * 1024;
// What the kernel appends to the link of an executable that was deleted (for example replaced
// by a package upgrade) while the process runs.
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string link_target(const std::string& link, int& error) {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      error = errno;
      return {};
    }
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    if (buffer.size() >= kMaxPathBytes) {
      error = ENAMETOOLONG;
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string short_name(const std::string& comm_path) {
  const int fd = ::open(comm_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, 64> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (n <= 0) return {};
  std::string_view name(buffer.data(), static_cast<std::size_t>(n));
  if (name.ends_with('\n')) name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

Result<std::string> read_process_image_path(std::uint32_t pid) {
  if (pid == 0) return std::unexpected(std::string("process 0 cannot be named"));
  const std::string dir = "/proc/" + std::to_string(pid);
  int error = 0;
  std::string path = link_target(dir + "/exe", error);
  if (!path.empty()) {
    // A file really named so still has a link to it; a deleted executable has none.
    struct stat st {};
    if (path.ends_with(kDeletedSuffix) && ::stat((dir + "/exe").c_str(), &st) == 0 && st.st_nlink == 0) {
      path.resize(path.size() - kDeletedSuffix.size());
    }
    return text::to_valid_utf8(path);
  }
  if (std::string name = short_name(dir + "/comm"); !name.empty()) return text::to_valid_utf8(name);
  return std::unexpected("process " + std::to_string(pid) + " cannot be named (" + std::strerror(error) + ")");
}

}  // namespace tovik::platform
