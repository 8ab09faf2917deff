// Private folders by lstat: a link is refused rather than followed, so that nobody can point
// the program's socket into a folder of theirs.
#include "platform/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovik::platform {
namespace {

// Writes the permission bits as four octal digits after a leading zero: 0750 gives '0' at index 3,
// then '5', then '7', so "0750".
std::string octal_mode(mode_t mode) {
  std::string out = "0000";
  for (int i = 3; i >= 1; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + (mode & 7));
    mode >>= 3;
  }
  return out;
}

std::string refused(const std::filesystem::path& folder, const std::string& why) {
  return "cannot use the folder " + folder.string() + ": " + why;
}

}  // namespace

// lstat judges the entry itself, so a symbolic link is refused as "not a folder"; the first failed
// rule is the one reported.
std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return std::unexpected(refused(folder, "it is not an absolute path"));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(refused(folder, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refused(folder, "it is not a folder"));
  if (st.st_uid != ::geteuid()) return std::unexpected(refused(folder, "it belongs to another user"));
  // Any group or other bit refuses the folder: mode 0750 fails on its group bits, 0700 passes.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(refused(folder, "other users may use it (mode " + octal_mode(st.st_mode & 0777) + ")"));
  }
  return {};
}

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return std::unexpected(refused(folder, "it is not an absolute path"));
  std::filesystem::path target = folder.lexically_normal();
  // "/a/b/" stays "/a/b/" after normalising, with an empty file name; its parent path "/a/b" is
  // the folder meant. The root is left as it is.
  if (!target.has_filename() && target != target.root_path()) target = target.parent_path();  // "a/b/"
  std::error_code ec;
  // A failure here is left to show in mkdir's errno below; an existing folder is checked as it
  // stands, whatever its mode.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  // mkdir takes the umask off 0700, which can only make the folder more private.
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(refused(folder, std::strerror(errno)));
  }
  return check_private_folder(target);
}

// The runtime folder is taken only when non-empty and private by the check above; `own` is
// returned unchecked.
std::filesystem::path runtime_or_own_folder(std::string_view runtime_folder, const std::filesystem::path& own) {
  if (!runtime_folder.empty() && check_private_folder(std::filesystem::path(runtime_folder))) {
    return std::filesystem::path(runtime_folder);
  }
  return own;
}

}  // namespace tovik::platform
